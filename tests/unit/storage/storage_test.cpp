/*
 * Checks the storage code from recognising a file system to the files written for the daemons that
 * share it. Most tests feed text or settings into a function and compare the complete result, so
 * no disk has to be mounted and no daemon started. Tests that read settings use a fixture with an
 * emptied store in its own temporary directory; the others pass everything as arguments. Mounting
 * itself is replaced by callbacks that record each attempt.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/nvram/nvram.h"
#include "storage/daemons.h"
#include "storage/shares.h"
#include "storage/storage.h"

using namespace tvstorage;

namespace {

// Owns one directory under /tmp for as long as the object lives.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tv_storage_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // Removal can fail while something still writes into the tree, so it is tried up to 100 times,
    // 20 ms apart. After about two seconds it gives up without an error, since a destructor should
    // not throw.
    for (int i = 0; i < 100; i++) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (!ec) return;
      usleep(20000);
    }
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // The parent directory must already exist; nothing here creates it. Binary mode keeps bytes
  // unchanged, and the file is closed when the statement ends.
  void write(const std::string& rel, const std::string& content) const {
    std::ofstream(*this / rel, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

class StorageStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory of the flash file is created before the store is told to use it.
    std::filesystem::create_directories(dir / "flash");
    nvram_configure({dir / "nvram", dir / "flash/nvram.bin", 1 << 20});
    // Every test starts without settings, so the defaults apply until it sets something.
    nvram_clear();
  }
  TempDir dir;
};

// Keeps the password visible in the result, so that the passwd text can be compared exactly.
std::string fake_hash(const std::string& p) { return "H(" + p + ")"; }

}  // namespace

// Lines as the real disktype prints them (Debian's names every ext file system Ext4).
TEST(StorageFsType, ProbeLines) {
  // Leading blanks are allowed and Ext3 counts as ext2. Text that only mentions a type, such as a
  // volume named "FAT", must not match, and swap or an unknown file system gives an empty type.
  struct { const char* line; const char* type; } cases[] = {
      {"FAT16 file system (hints score 4 of 5)", "vfat"},
      {"  FAT32 file system (hints score 5 of 5)", "vfat"},
      {"Ext2 file system", "ext2"},
      {"Ext3 file system", "ext2"},
      {"Ext4 file system", "ext4"},
      {"XFS file system, version 5", "xfs"},
      {"UDF file system", "udf"},
      {"ISO9660 file system", "iso9660"},
      {"NTFS file system", "ntfs"},
      {"Linux swap, version 2, subversion 1, 4 KiB pages, little-endian", ""},
      {"Blank disk/medium", ""},
      {"  Volume name \"FAT\"", ""},
      {"HFS Plus file system", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_fs_type(c.line), c.type) << c.line;
}

TEST(StorageNames, WholeDiskAndHotplugNames) {
  // A digit at the end does not decide it: sda1 is a partition, but mmcblk0 and nvme0n1 are whole
  // disks whose partitions add "p1". Loop and ram devices are neither.
  struct { const char* name; bool whole; bool hotplug; } cases[] = {
      {"sda", true, true},     {"sda1", false, true},       {"sr0", true, true},
      {"mmcblk0", true, true}, {"mmcblk0p1", false, true},  {"nvme0n1", true, true},
      {"nvme0n1p1", false, true}, {"discs", false, true},   {"loop0", false, false},
      {"ram0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_disk_name(c.name), c.whole) << c.name;
    EXPECT_EQ(hotplug_block_name(c.name), c.hotplug) << c.name;
  }
}

TEST(StorageNames, ReadAheadUsesTheWholeDisk) {
  // The flag says whether the path names a partition. If it does, the disk is the component before
  // the last one, otherwise the last one itself.
  EXPECT_EQ(disk_of_devpath("/devices/pci0/usb1/host0/block/sda", false), "sda");
  EXPECT_EQ(disk_of_devpath("/devices/pci0/usb1/host0/block/sda/sda1", true), "sda");
  EXPECT_EQ(disk_of_devpath("/devices/platform/mmc0/block/mmcblk0/mmcblk0p2", true), "mmcblk0");
  EXPECT_EQ(disk_of_devpath("/devices/pci0/nvme/nvme0/nvme0n1", false), "nvme0n1");
}

TEST_F(StorageStore, MountPointAndArguments) {
  // Without a setting the label is placed under /mnt. A set value replaces the whole path, except
  // "mnt", which again puts the label below it.
  EXPECT_EQ(mount_point("sda1"), "/mnt/sda1");
  nvram_set("usb_mntpoint", "data");
  EXPECT_EQ(mount_point("sda1"), "/data");
  // Over 31 characters is refused, never cut (the unmount and the status use the whole value).
  nvram_set("usb_mntpoint", std::string(30, 'x'));
  // The slash counts towards the limit: 1 + 30 = 31 characters are accepted, 1 + 31 = 32 are
  // refused with an empty string.
  EXPECT_EQ(mount_point("sda1"), "/" + std::string(30, 'x'));
  nvram_set("usb_mntpoint", std::string(31, 'x'));
  EXPECT_EQ(mount_point("sda1"), "");
  nvram_set("usb_mntpoint", "mnt");
  // The same limit with a label: "/mnt/" has 5 characters, so 26 more fit and 27 do not.
  EXPECT_EQ(mount_point(std::string(26, 'l')), "/mnt/" + std::string(26, 'l'));
  EXPECT_EQ(mount_point(std::string(27, 'l')), "");

  using V = std::vector<std::string>;
  // The type found on the disk is ntfs, but the driver name handed to mount is ntfs3.
  EXPECT_EQ(mount_argv("ntfs", "/dev/sda1", "/mnt/sda1", false),
            (V{"/bin/mount", "-t", "ntfs3", "-o", "nls=utf8,noatime,nosuid,nodev", "/dev/sda1",
               "/mnt/sda1"}));
  // The last argument makes no difference for ntfs; for ext2 it drops the "-t" option, so mount
  // works out the type itself.
  EXPECT_EQ(mount_argv("ntfs", "/dev/sda1", "/p", true), mount_argv("ntfs", "/dev/sda1", "/p", false));
  EXPECT_EQ(mount_argv("vfat", "/dev/sda1", "/p", false),
            (V{"/bin/mount", "-t", "vfat", "-o", "iocharset=utf8,nosuid,nodev", "/dev/sda1", "/p"}));
  EXPECT_EQ(mount_argv("ext2", "/dev/sda", "/p", false),
            (V{"/bin/mount", "-t", "ext2", "-o", "nosuid,nodev", "/dev/sda", "/p"}));
  EXPECT_EQ(mount_argv("ext2", "/dev/sda", "/p", true),
            (V{"/bin/mount", "-o", "nosuid,nodev", "/dev/sda", "/p"}));
}

TEST(StorageJffs2, DataDetection) {
  TempDir d;
  // Erased flash reads as 0xff, so this image of 256 KiB stands for a partition without any data.
  std::string erased(256 * 1024, '\xff');
  d.write("erased", erased);
  std::string le = erased;
  // Offset 65536 is the start of the second 64 KiB, so looking at the beginning of the image alone
  // would miss this node.
  le.replace(65536, 4, "\x85\x19\x03\x20", 4);  // little-endian clean marker in block 1
  d.write("le", le);
  std::string be = erased;
  be.replace(0, 4, "\x19\x85\xe0\x02", 4);  // big-endian inode node
  d.write("be", be);
  std::string junk = erased;
  // The same bytes at offset 2 must not count, because nodes start at multiples of 4.
  junk.replace(2, 4, "\x85\x19\x03\x20", 4);  // unaligned: no node
  d.write("junk", junk);
  EXPECT_FALSE(holds_jffs2(d / "erased"));
  EXPECT_TRUE(holds_jffs2(d / "le"));
  EXPECT_TRUE(holds_jffs2(d / "be"));
  EXPECT_FALSE(holds_jffs2(d / "junk"));
  EXPECT_TRUE(holds_jffs2(d / "missing"));  // unreadable: never erased blindly
}

TEST_F(StorageStore, FtpConfiguration) {
  nvram_set("lan_ipaddr", "192.168.1.1");
  nvram_set("proftpd_port", "2121");
  // The value 2 in type marks an FTP user: alice has 3 (1 + 2) and bob has 2, while carol has 1
  // and is left out. The colon in "ev:il" would split the passwd line into wrong fields, so that
  // user is dropped too.
  nvram_set("samba3_users",
            R"([{"user":"alice","pass":"a1","type":3},{"user":"bob","pass":"b1","type":2},)"
            R"({"user":"carol","pass":"c1","type":1},{"user":"ev:il","pass":"x","type":2}])");
  // Only Music and Docs may appear. Smb lists no FTP user, the subdirectory "../.." would lead out
  // of the mount point, and the slash in "a/b" would make the label more than one directory name.
  nvram_set("samba3_shares",
            R"([{"mp":"/mnt","sd":"music","label":"Music","perms":"rw","public":0,"users":["alice","bob"]},)"
            R"({"mp":"/mnt","sd":"docs","label":"Docs","perms":"ro","public":0,"users":["bob"]},)"
            R"({"mp":"/mnt","sd":"x","label":"Smb","perms":"rw","public":1,"users":["carol"]},)"
            R"({"mp":"/mnt","sd":"../..","label":"Up","perms":"rw","public":0,"users":["bob"]},)"
            R"({"mp":"/mnt","sd":"y","label":"a/b","perms":"rw","public":0,"users":["bob"]}])");
  ftp_setup s = ftp_generate(fake_hash);
  EXPECT_EQ(s.passwd,
            "alice:H(a1):0:0:Ftp User,,,:/tmp/proftpd/users/alice:/bin/sh\n"
            "bob:H(b1):0:0:Ftp User,,,:/tmp/proftpd/users/bob:/bin/sh\n");
  EXPECT_NE(s.conf.find("DefaultAddress  192.168.1.1\nServerType      standalone\n"), std::string::npos);
  EXPECT_NE(s.conf.find("Port            2121\n"), std::string::npos);
  // Writing is allowed by a Limit block that only a share with "rw" gets; the read-only Docs share
  // has an empty Directory section.
  EXPECT_NE(s.conf.find("<Directory      \"~/Music\">\n  <Limit WRITE>\n    AllowAll\n  </Limit>\n</Directory>\n"),
            std::string::npos);
  EXPECT_NE(s.conf.find("<Directory      \"~/Docs\">\n</Directory>\n"), std::string::npos);
  EXPECT_EQ(s.conf.find("Smb"), std::string::npos);  // no FTP user among its users
  EXPECT_EQ(s.conf.find("~/Up"), std::string::npos);
  EXPECT_EQ(s.conf.find("a/b"), std::string::npos);
  EXPECT_NE(s.conf.find("AuthUserFile\t/tmp/proftpd/etc/passwd\n"), std::string::npos);
  using B = std::vector<std::pair<std::string, std::string>>;
  // Each share is bound once for each of its FTP users, into that user's home under the share's
  // label. Music has two users and Docs one, which makes three binds in the order of the shares.
  EXPECT_EQ(s.binds, (B{{"/mnt/music", "/tmp/proftpd/users/alice/Music"},
                        {"/mnt/music", "/tmp/proftpd/users/bob/Music"},
                        {"/mnt/docs", "/tmp/proftpd/users/bob/Docs"}}));

  // From here on logins go to a RADIUS server, and an anonymous area is switched on as well.
  nvram_set("proftpd_rad", "1");
  nvram_set("proftpd_authserverip", "10.0.0.5");
  nvram_set("proftpd_authserverport", "1812");
  nvram_set("proftpd_acctserverport", "1813");
  nvram_set("proftpd_sharedkey", "s3cret");
  nvram_set("proftpd_anon", "1");
  nvram_set("proftpd_anon_dir", "/mnt/pub");
  s = ftp_generate(fake_hash);
  // The password file is no longer consulted once RADIUS is used.
  EXPECT_EQ(s.conf.find("AuthUserFile"), std::string::npos);
  EXPECT_NE(s.conf.find("AuthOrder mod_radius.c\nRadiusEngine\ton\n"
                        "RadiusAuthServer\t10.0.0.5:1812\ts3cret 5\n"
                        "RadiusAcctServer\t10.0.0.5:1813\ts3cret 5\n"
                        "RadiusUserInfo 0 0 /mnt /bin/false\n"),
            std::string::npos);
  EXPECT_NE(s.conf.find("<Anonymous      \"/mnt/pub\">\nUser           ftp\n"), std::string::npos);
  // The anonymous section runs as user ftp, so that account has to be in the generated passwd.
  EXPECT_NE(s.passwd.find("ftp:x:0:0:Ftp Anon,,,:/tmp/root:/bin/sh\n"), std::string::npos);

  nvram_set("proftpd_sharedkey", "two words\nDefaultRoot /");  // would add a directive
  s = ftp_generate(fake_hash);
  // A key that cannot be written as one word removes the RADIUS part altogether, not just the line
  // with the key.
  EXPECT_EQ(s.conf.find("Radius"), std::string::npos);
  EXPECT_EQ(s.conf.find("DefaultRoot /"), std::string::npos);
}

TEST_F(StorageStore, MediaServerConfiguration) {
  nvram_set("router_name", "Tarvex");
  // The types value is a sum: 1 for A, 2 for V and 4 for P. So 5 gives "AP", 7 gives "VAP" and 2
  // gives "V". Entries with types 0 or an empty mount point are dropped, an empty subdirectory
  // means the mount point itself, and a leading slash is not doubled.
  nvram_set("dlna_shares",
            R"([{"mp":"/mnt","sd":"music","types":5},{"mp":"/mnt","sd":"/music","types":7},)"
            R"({"mp":"/mnt","sd":"none","types":0},{"mp":"","sd":"x","types":1},)"
            R"({"mp":"/mnt","sd":"","types":2}])");
  nvram_set("dlna_merge", "1");
  nvram_set("dlna_thumb", "1");
  // A size of -1 keeps the database off the flash.
  dlna_setup s = dlna_generate(-1);
  EXPECT_FALSE(s.flash_db);
  EXPECT_EQ(s.conf.rfind("port=8200\nnetwork_interface=br0\n"
                         "media_dir=AP,/mnt/music\nmedia_dir=VAP,/mnt/music\nmedia_dir=V,/mnt\n"
                         "friendly_name=Tarvex\nalbum_art_names=Cover.jpg/",
                         0),
            0u);
  EXPECT_NE(s.conf.find("merge_media_dirs=yes\nenable_subtitles=no\nkeep_metadata=no\n"
                        "keep_metadata_with_media=no\ninotify=yes\n"),
            std::string::npos);
  EXPECT_EQ(s.conf.find("no_album_art"), std::string::npos);
  EXPECT_FALSE(dlna_generate(134217728LL).flash_db);  // exactly 128 MiB stays in /tmp
  // One byte more than 128 MiB moves the database to /jffs, and db_dir then becomes the first
  // line.
  s = dlna_generate(134217729LL);
  EXPECT_TRUE(s.flash_db);
  EXPECT_EQ(s.conf.rfind("db_dir=/jffs/minidlna\nport=8200\n", 0), 0u);
  nvram_set("router_name", "x\nmedia_dir=/");
  // A name with a newline could add a media_dir line of its own, so it is replaced by an empty
  // one.
  EXPECT_NE(dlna_generate(-1).conf.find("friendly_name=\n"), std::string::npos);
}

TEST(StorageShares, OverLongFieldsAreRefusedNeverCut) {
  // The values sit on both sides of each limit: 64 characters for names, passwords, subdirectories
  // and labels, and 32 for the mount point ("/mnt/" plus 27).
  const std::string l64(64, 'a'), l65(65, 'a'), mp32 = "/mnt/" + std::string(27, 'm');
  auto users = share_users(R"([{"user":"u1","pass":")" + l64 + R"(","type":1},)"
                           R"({"user":"u2","pass":")" + l65 + R"(","type":1},)"
                           R"({"user":")" + l65 + R"(","pass":"p","type":1}])");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].name, "u1");
  EXPECT_EQ(users[0].password, l64);
  struct c { std::string field, value; bool kept; };
  const c cases[] = {{"mp", mp32, true}, {"mp", mp32 + "x", false}, {"sd", l64, true}, {"sd", l65, false},
                     {"label", l64, true}, {"label", l65, false}, {"perms", "rwx", false}};
  for (const c& x : cases) {
    // The tested field is appended after the regular ones, so its key occurs twice in the object.
    // The checks rely on the later value winning.
    std::string one = R"({"mp":"/mnt","sd":"d","label":"L","perms":"rw","public":0,"users":["u1"],")" + x.field +
                      R"(":")" + x.value + R"("})";
    // A second, valid share follows, which shows that a refused entry does not end the reading of
    // the list.
    auto got = shares("[" + one + R"(,{"mp":"/mnt","sd":"e","label":"M","perms":"ro","public":1}])");
    ASSERT_EQ(got.size(), x.kept ? 2u : 1u) << x.field << " " << x.value.size();
    EXPECT_EQ(got.back().label, "M");
    if (x.kept) EXPECT_EQ(x.field == "mp" ? got[0].mountpoint : x.field == "sd" ? got[0].subdir : got[0].label,
                          x.value);
  }
  // An over-long name in the users list costs only that name; the share and its other users stay.
  auto s = shares(R"([{"mp":"/mnt","sd":"d","label":"L","perms":"rw","public":0,"users":["u1",")" + l65 +
                  R"(",")" + l64 + R"("]}])");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].users, (std::vector<std::string>{"u1", l64}));
  auto m = media_dirs(R"([{"mp":"/mnt","sd":")" + l65 + R"(","types":1},{"mp":"/mnt","sd":"ok","types":1}])");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subdir, "ok");
}

// Runs the choice of nodes without real devices: one callback says which nodes exist, the other
// stands for the mount and records the device and label it was given.
TEST(StorageMount, WhichNodesAreMounted) {
  struct c {
    const char* name;
    bool old_naming, partitioned;
    std::vector<std::string> nodes, mountable;  // nodes present; nodes whose mount succeeds
    std::vector<std::string> tried;             // "node label" in order
    bool mounted;
  };
  const std::string D = "/dev/discs/disc0";
  // In the first row part1 does not exist and is skipped without an attempt, part2 mounts, and
  // part3 is therefore not tried. The whole disk still is, and its failure does not change the
  // result. With the new naming the whole disk is tried only if the disk has no partitions. The
  // whole-disk label is "disc0" in one scheme and "disc" plus the name in the other.
  const c cases[] = {
      {"old naming: first partition that mounts, then the whole disk too", true, true,
       {D + "/part2", D + "/part3"}, {D + "/part2"},
       {D + "/part2 disc02", D + "/disc disc0"}, true},
      {"old naming: no partition mounts, the whole disk is tried", true, true,
       {D + "/part1"}, {D + "/disc"}, {D + "/part1 disc01", D + "/disc disc0"}, true},
      {"old naming, not partitioned", true, false, {}, {D + "/disc"}, {D + "/disc disc0"}, true},
      {"new naming: first partition that mounts, no whole disk", false, true,
       {"/dev/sda1", "/dev/sda2", "/dev/sda3"}, {"/dev/sda2", "/dev/sda3"},
       {"/dev/sda1 sda1", "/dev/sda2 sda2"}, true},
      {"new naming: nothing mounts", false, true, {"/dev/sda1"}, {}, {"/dev/sda1 sda1"}, false},
      {"new naming, not partitioned", false, false, {}, {"/dev/sda"}, {"/dev/sda discsda"}, true},
  };
  for (const c& x : cases) {
    std::string entry = x.old_naming ? "disc0" : "sda";
    std::string disk = x.old_naming ? D + "/disc" : "/dev/sda";
    std::vector<std::string> tried;
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
      return std::find(v.begin(), v.end(), s) != v.end();
    };
    bool got = mount_disk(
        x.old_naming, x.partitioned, entry, disk, "ext2", [&](const std::string& p) { return has(x.nodes, p); },
        [&](const std::string& dev, const std::string& type, const std::string& label) {
          EXPECT_EQ(type, "ext2");
          tried.push_back(dev + " " + label);
          // Follows the convention of an exit status, where 0 means the mount succeeded.
          return has(x.mountable, dev) ? 0 : 1;
        });
    // Compares the order as well as the set of attempts.
    EXPECT_EQ(tried, x.tried) << x.name;
    EXPECT_EQ(got, x.mounted) << x.name;
  }
}
