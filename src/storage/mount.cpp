// Disk detection and mounting: probe with disktype, mount the disk or a partition, restart
// the share services around it, restore a settings backup found on the disk.
#include "storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include "lib/digest/digest.h"
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"

namespace {

const char* const DUMP = "/tmp/disktype.dump";
const char* const PARTDUMP = "/tmp/parttype.dump";

bool opens(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void stop_share_services() {
  for (const char* s : {"dlna", "samba3", "nfs", "rsync", "ftpsrv"}) stopservice(s);
}

// Probes a node into a dump file with the real disktype (argument vector, no shell).
void probe(const std::string& node, const char* dump) {
  run_opts o;
  o.redirect = std::string(">") + dump;
  // The firmware installs it in /usr/sbin; elsewhere it is found on PATH.
  const char* tool = f_exists("/usr/sbin/disktype") ? "/usr/sbin/disktype" : "disktype";
  _evalpid({tool, node}, o);
}

// Lines of a file, each cut to 255 characters, without the line end.
std::vector<std::string> read_lines(const char* path, size_t max = SIZE_MAX) {
  std::vector<std::string> out;
  std::string text;
  if (!read_file(path, text)) return out;
  size_t i = 0;
  while (out.size() < max && i < text.size()) {
    size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(i, std::min(e - i, size_t(255)));
    out.push_back(line.substr(0, line.find('\0')));
    i = e + 1;
  }
  return out;
}

std::string mntpoint_setting() {
  std::string m = nvram_safe_get("usb_mntpoint");
  return m.empty() ? "mnt" : m;
}

}  // namespace

namespace tvstorage {

// With the setting at mnt or empty, label sda1 gives /mnt/sda1. Another setting, say usb, gives
// /usb whatever the label, so all disks share that point. An empty result means the path was too
// long and nothing may be mounted.
std::string mount_point(const std::string& label) {
  std::string m = mntpoint_setting();
  std::string p = m == "mnt" ? "/mnt/" + label : "/" + m;
  if (p.size() > 31) {
    // A cut name would differ from the one the status line and the unmount use.
    tv_logerr("usb", "mount point %s is longer than 31 characters; not mounted", p.c_str());
    return "";
  }
  return p;
}

// Where a driver needs other modules, they come before it in the list, since insmod does not
// resolve dependencies. An unknown type gives an empty list.
const char* fs_modules(const std::string& type) {
  if (type == "ntfs") return "antfs ntfs3";
  if (type == "ext2") return "mbcache ext2";
  if (type == "ext4") return "mbcache jbd2 ext4";
  if (type == "vfat")
    return "nls_base nls_cp932 nls_cp936 nls_cp950 nls_cp437 nls_iso8859-1 nls_iso8859-2 "
           "nls_utf8 fat vfat msdos";
  if (type == "xfs") return "xfs";
  if (type == "udf") return "crc-itu-t udf";
  if (type == "iso9660") return "isofs";
  return "";
}

// The retry drops the type and its options so that mount detects the file system itself; for ntfs
// both tries use the same command. nosuid and nodev are in each form, so set-uid bits and device
// nodes on a removable disk have no effect.
std::vector<std::string> mount_argv(const std::string& type, const std::string& dev,
                                    const std::string& point, bool retry) {
  if (type == "ntfs")
    return {"/bin/mount", "-t", "ntfs3", "-o", "nls=utf8,noatime,nosuid,nodev", dev, point};
  if (retry) return {"/bin/mount", "-o", "nosuid,nodev", dev, point};
  if (type == "vfat")
    return {"/bin/mount", "-t", "vfat", "-o", "iocharset=utf8,nosuid,nodev", dev, point};
  return {"/bin/mount", "-t", type, "-o", "nosuid,nodev", dev, point};
}

// Tells disks from partitions by length: sda has 3 characters and sda1 has 4, mmcblk0 and nvme0n1
// have 7 and mmcblk0p1 has 9.
bool whole_disk_name(std::string_view n) {
  if (starts_with(n, "sd") || starts_with(n, "sr")) return n.size() == 3;
  if (starts_with(n, "mmcblk") || starts_with(n, "nvme")) return n.size() == 7;
  return false;
}

bool hotplug_block_name(std::string_view n) {
  for (const char* p : {"disc", "sd", "sr", "mmcblk", "nvme"})
    if (starts_with(n, p)) return true;
  return false;
}

// For a partition the last component is dropped first: /block/sda/sda1 becomes /block/sda and
// yields sda. A partition path without a slash yields an empty string.
std::string disk_of_devpath(const std::string& devpath, bool is_partition) {
  std::string p = devpath;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (is_partition) {
    size_t s = p.rfind('/');
    p = s == std::string::npos ? "" : p.substr(0, s);
  }
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string md5_file(const std::string& path) {
  std::string data;
  if (!read_file(path, data)) return "";
  return digest_hex(md5(data));
}

bool restore_backup(const std::string& root) {
  std::string file = root + "/nvrambak.bin";
  if (!f_exists(file)) return false;
  std::string hash = md5_file(file);
  // backup_hash holds the MD5 of the last restored file, so the same backup is not applied again
  // at every mount, while a changed file is. An empty hash means the file could not be read.
  if (hash.empty() || nvram_match("backup_hash", hash)) return false;
  // Keep the settings about to be replaced on the device, beside the flash image (else in
  // /tmp), never on the removable disk: they hold the secrets.
  std::string flash = nvram_current_config().flash_path;
  // A flash_path without a slash means the working directory. /tmp is the second choice, and when
  // neither copy can be written the restore is given up.
  size_t slash = flash.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : flash.substr(0, slash);
  mkdir_p(dir, 0700);
  std::string saved = dir + "/nvrambak.replaced.bin";
  if (nvram_backup(saved) != 0) {
    saved = "/tmp/nvrambak.replaced.bin";
    if (nvram_backup(saved) != 0) {
      tv_logerr("usb", "settings backup %s not restored: the current settings cannot be saved",
                file.c_str());
      return false;
    }
  }
  if (nvram_restore(file) != 0) {
    tv_logerr("usb", "settings backup %s cannot be restored", file.c_str());
    return false;
  }
  tv_loginfo("usb", "settings restored from %s (previous settings saved to %s)", file.c_str(),
             saved.c_str());
  // Recorded only after the restore succeeded, so a failed one is tried again at the next mount.
  nvram_set("backup_hash", hash);
  nvram_commit();
  eval_va("event", "3", "1", "15");
  return true;
}

}  // namespace tvstorage

using namespace tvstorage;

// Takes one line of disktype output. The first matching word in table order wins; Ext3 maps to
// ext2, so such a disk is first tried as ext2. An empty result means the line names no known file
// system.
std::string usb_fs_type(std::string_view line) {
  if (line.find("file system") == std::string_view::npos) return "";
  console_printf("[USB Device] file system: %.*s\n", (int)line.size(), line.data());
  static const struct { const char* word; const char* type; } table[] = {
      {"FAT", "vfat"}, {"Ext2", "ext2"}, {"XFS", "xfs"},   {"UDF", "udf"},
      {"ISO9660", "iso9660"}, {"Ext3", "ext2"}, {"NTFS", "ntfs"}, {"Ext4", "ext4"},
  };
  for (const auto& t : table)
    if (line.find(t.word) != std::string_view::npos) return t.type;
  return "";
}

// Reads leading digits: the 0 of disc0 gives /proc/scsi/usb-storage-0/0, and a name without
// leading digits, such as sda, also gives 0. The bound of 100000 keeps n from overflowing. If that
// file does not confirm, an entry from 0 to 15 under /proc/scsi/usb-storage is enough, whichever
// disk it belongs to.
int usb_storage_attached(std::string_view name) {
  int n = 0;
  size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && n < 100000)
    n = n * 10 + (name[i++] - '0');
  std::string text;
  if (read_file(strfmt("/proc/scsi/usb-storage-%d/%d", n, n), text) &&
      text.find("Attached: Yes") != std::string::npos)
    return 1;
  for (int k = 0; k < 16; k++)
    if (f_exists(strfmt("/proc/scsi/usb-storage/%d", k))) return 1;
  return 0;
}

// Returns 0 on success, -1 when there is no usable mount point, else the status of the second
// mount attempt. Past the mount point check, the share services are started again and
// custom_configs is handled even when mounting failed.
int usb_mount_device(const std::string& dev, const std::string& type, const std::string& label) {
  std::string point = mount_point(label);
  if (point.empty()) return -1;
  stop_share_services();
  insmod(fs_modules(type));
  mkdir_p("/tmp/mnt/" + label);
  mkdir_p(point);
  int rc = _evalpid(mount_argv(type, dev, point, false));
  if (rc != 0) rc = _evalpid(mount_argv(type, dev, point, true));

  writeprocsys("vm/min_free_kbytes", nvram_default_get("vm.min_free_kbytes", "4096"));
  writeprocsys("vm/overcommit_memory", nvram_default_get("vm.overcommit_memory", "2"));
  writeprocsys("vm/overcommit_ratio", nvram_default_get("vm.overcommit_ratio", "80"));

  for (const char* s : {"samba3", "nfs", "rsync", "ftpsrv", "dlna"}) startservice(s, true);
  // Set before run_rc_usb starts, so that its process can read the reason and the mount point from
  // nvram.
  nvram_set("usb_reason", "blockdev_add");
  nvram_set("usb_dev", point);
  startservice("run_rc_usb", true);

  if (rc == 0) {
    std::string script = nvram_safe_get("usb_runonmount");
    if (!script.empty() && f_exists(script)) {
      setenv("PATH",
             "/sbin:/bin:/usr/sbin:/usr/bin:/jffs/sbin:/jffs/bin:/jffs/usr/sbin:/jffs/usr/bin:"
             "/mmc/sbin:/mmc/bin:/mmc/usr/sbin:/mmc/usr/bin:/opt/bin:/opt/sbin:/opt/usr/bin:"
             "/opt/usr/sbin", 1);
      setenv("LD_LIBRARY_PATH",
             "/lib:/usr/lib:/jffs/lib:/jffs/usr/lib:/mmc/lib:/mmc/usr/lib:/opt/lib:/opt/usr/lib",
             1);
      _evalpid({script, dev});
    }
    restore_backup(point);
  }
  for (const std::string& w : split_words(nvram_safe_get("custom_configs"))) {
    if (w.size() > 31) continue;
    eval_va("service", w, "stop");
    eval_va("service", w, "start");
  }
  return rc;
}

namespace tvstorage {

// Chooses what to mount; exists and mount come from the caller, so the choice itself touches no
// device. In the new naming a partitioned disk gets its first mountable partition among 1 to 6; an
// unpartitioned one is mounted whole.
bool mount_disk(bool old_naming, bool partitioned, const std::string& entry, const std::string& disk,
                const std::string& type, const std::function<bool(const std::string&)>& exists,
                const std::function<int(const std::string&, const std::string&, const std::string&)>& mount) {
  bool mounted = false;
  if (old_naming && partitioned) {
    for (const char* w : {"part1", "part2", "part3", "part4", "part5", "part6"}) {
      std::string part = "/dev/discs/" + entry + "/" + w;
      // w + 4 skips the word part, so part1 of disc0 gets the label disc01.
      if (exists(part) && mount(part, type, entry + (w + 4)) == 0) {
        mounted = true;
        break;
      }
    }
    // The old naming also tries the whole disk, whether a partition mounted or not.
    if (mount(disk, type, entry) == 0) mounted = true;
  } else if (partitioned) {
    for (const char* n : {"1", "2", "3", "4", "5", "6"}) {
      std::string part = "/dev/" + entry + n;
      if (exists(part) && mount(part, type, entry + n) == 0) {
        mounted = true;
        break;
      }
    }
  } else {
    // As labels, disc0 stays disc0, while sda becomes discsda.
    mounted = mount(disk, type, old_naming ? entry : "disc" + entry) == 0;
  }
  return mounted;
}

}  // namespace tvstorage

namespace {

// One scan: the first candidate entry, probed and mounted. True when mounted with a type.
bool scan_once(bool old_naming, const char* want) {
  DIR* d = opendir(old_naming ? "/dev/discs" : "/dev");
  if (!d) return false;
  std::string entry;
  // Takes the first suitable entry in directory order, which is not sorted. want is a full path,
  // so /dev/sdb accepts only the entry sdb.
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (want && "/dev/" + n != want) continue;
    if (old_naming) {
      if (!starts_with(n, "disc") || !usb_storage_attached(std::string_view(n).substr(4)))
        continue;
    } else {
      if (!(starts_with(n, "sd") || starts_with(n, "sr") || starts_with(n, "mmcblk") ||
            starts_with(n, "nvme")))
        continue;
      // Memory cards do not show up under the USB storage entries, so mmcblk names skip that
      // check.
      if (!starts_with(n, "mmcblk") && !usb_storage_attached(n)) continue;
      if (!whole_disk_name(n)) continue;
    }
    entry = n;
    break;
  }
  closedir(d);
  if (entry.empty()) return false;

  std::string disk = old_naming ? "/dev/discs/" + entry + "/disc" : "/dev/" + entry;
  probe(disk, DUMP);
  eval_va("hdparm", "-S", "242", disk);
  std::string ra = nvram_safe_get("drive_ra");
  if (valid_uint_range(ra, 0, 1 << 24)) eval_va("blockdev", "--setra", ra, disk);

  bool partitioned = false, gpt = false;
  std::string type;
  // The last recognised file system line wins: a disk with FAT and then Ext4 gives ext4, which
  // mount_disk then passes on for each partition it tries.
  for (const std::string& line : read_lines(DUMP)) {
    if (line.find("Partition") != std::string::npos) partitioned = true;
    console_printf("[USB Device] partition: %s\n", line.c_str());
    if (line.find("EFI GPT") != std::string::npos) gpt = true;
    std::string t = usb_fs_type(line);
    if (!t.empty()) type = t;
  }

  bool gpt_mounted = false;
  // GPT partitions are probed one by one, so each is mounted with its own type. Their labels carry
  // an underscore, sda_1, unlike sda1 from mount_disk.
  if (gpt) {
    for (const char* n : {"1", "2", "3", "4", "5", "6"}) {
      std::string part = "/dev/" + entry + n;
      if (!f_exists(part)) continue;
      probe(part, PARTDUMP);
      for (const std::string& line : read_lines(PARTDUMP, 5)) {
        std::string t = usb_fs_type(line);
        if (!t.empty() && usb_mount_device(part, t, entry + "_" + n) == 0) gpt_mounted = true;
      }
    }
  }

  // Without a recognised type mount_disk is not called at all. The status line below names the
  // configured base, such as /mnt, not the full mount point.
  bool mounted = !type.empty() &&
                 mount_disk(old_naming, partitioned, entry, disk, type, f_exists, usb_mount_device);
  if (!type.empty() && mounted)
    append_file(DUMP, strfmt("Status: <b>Mounted on /%s</b>\n", mntpoint_setting().c_str()));
  else if (!type.empty())
    append_file(DUMP, "Status: <b>Not mounted</b>\n");
  else if (!gpt_mounted)
    append_file(DUMP, "Status: <b>Not mounted - Unsupported file system or disk not formated</b>\n");
  return mounted;
}

}  // namespace

void usb_mount_all(const char* dev) {
  bool old_naming = false;
  if (dev) {
    // Waits for the given node to open, up to ten tries one second apart; i reaching 10 means it
    // never did.
    int i = 0;
    for (; i < 10 && !opens(dev); i++) sleep(1);
    if (i == 10) return;
    old_naming = d_exists("/dev/discs");
  } else {
    bool found = false;
    for (int i = 0; i < 15 && !found; i++) {
      if (d_exists("/dev/discs")) {
        old_naming = found = true;
        break;
      }
      for (const char* n : {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sr0", "/dev/sr1", "/dev/sdd"})
        if (opens(n)) found = true;
      if (!found) sleep(1);
    }
    if (!found) return;
  }
  // At most 15 scans, with a one-second pause after only the first three, so late devices get
  // about 3 extra seconds and further passes run back to back.
  for (int pass = 1; pass <= 15; pass++) {
    if (scan_once(old_naming, dev)) break;
    if (pass <= 3) sleep(1);
  }
}

void usb_unmount(const char* dev) {
  // Open files on the disk would make umount fail as busy, so the sharing services stop first.
  for (const char* s : {"run_rc_usb", "dlna", "samba3", "nfs", "rsync", "ftpsrv"}) stopservice(s);
  writeprocsys("vm/drop_caches", "3");
  std::string target = dev ? dev : "/" + mntpoint_setting();
  nvram_set("usb_reason", "blockdev_remove");
  nvram_set("usb_dev", target);
  startservice("run_rc_usb", true);
  // A removed disk leaves its partitions' mounts behind too: release each of them.
  bool done = false;
  if (dev) {
    std::string mounts;
    read_file("/proc/mounts", mounts);
    std::vector<std::string> points;
    for (const std::string& line : split_words(mounts, "\n")) {
      std::vector<std::string> f = split_words(line, " ");
      // Keeps the disk and its partitions: for /dev/sda, /dev/sda1 leaves 1; for /dev/mmcblk0,
      // /dev/mmcblk0p2 leaves p2 and then 2. For /dev/sda, /dev/sdab leaves b and is skipped.
      if (f.size() < 2 || !starts_with(f[0], target)) continue;
      std::string rest = f[0].substr(target.size());
      if (!rest.empty() && rest[0] == 'p') rest.erase(0, 1);
      if (rest.find_first_not_of("0123456789") != std::string::npos) continue;
      points.push_back(f[1]);
    }
    // Newest mount first, because a later mount may sit inside an earlier one.
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
      eval_va("/bin/umount", *it);
      done = true;
    }
  }
  // Without a device, or when none of its mounts was listed, the target itself is handed to
  // umount.
  if (!done) eval_va("/bin/umount", target);
  unlink_quiet(DUMP);
  for (const char* s : {"samba3", "ftpsrv", "nfs", "rsync", "dlna"}) startservice(s, true);
  stopservice("run_rc_usb");
}
