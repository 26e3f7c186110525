#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

namespace {

// Follows links, unlike lstat_of below. The mask keeps the setuid, setgid and sticky bits too, and
// -1, which no mode can equal, stands for a failed stat.
int mode_of(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Names with a leading dot are left out, "." and ".." among them. A folder that cannot be opened
// counts as 0.
int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) closedir(d);
  return n;
}

TEST(LibFiles, AtomicWriteModes) {
  libtest::temp_dir d;
  // With this mask a plain create asking for 0644 would end up as 0600, so the check below fails
  // unless the mode is set explicitly.
  mode_t old = umask(077);
  std::string f = d / "conf";
  EXPECT_EQ(write_file_atomic(f, "a=1\n", 0644), 0);
  EXPECT_EQ(mode_of(f), 0644);  // exact mode despite the umask
  EXPECT_EQ(read_file_or(f), "a=1\n");
  umask(0);
  EXPECT_EQ(write_file_atomic(f, "secret\n", 0600), 0);
  EXPECT_EQ(mode_of(f), 0600);
  EXPECT_EQ(read_file_or(f), "secret\n");
  EXPECT_EQ(entries(d.path), 1);  // no temporary left behind
  // A missing parent folder is an error; it is not created on the way.
  EXPECT_EQ(write_file_atomic(d / "nodir/x", "x"), -1);
  EXPECT_EQ(write_file_atomic(f, "", 0700), 0);
  EXPECT_EQ(mode_of(f), 0700);
  // The fallback "unread" would come back if the file could not be read, so "" proves that it
  // exists and is empty.
  EXPECT_EQ(read_file_or(f, "unread"), "");
  umask(old);
}

// A 32-bit build must see files past 2 GiB (disk images, swap files on USB storage).
TEST(LibFiles, LargeFileExists) {
  libtest::temp_dir d;
  std::string f = d / "big.img";
  ASSERT_EQ(write_file(f, ""), 0);
  // 3 GiB is 3221225472, above the signed 32-bit limit of 2147483647. The cast comes before the
  // shift so that the shift is done in 64 bits.
  ASSERT_EQ(truncate64(f.c_str(), off64_t(3) << 30), 0);  // sparse, 3 GiB
  EXPECT_TRUE(f_exists(f));
  EXPECT_FALSE(d_exists(f));
  EXPECT_EQ(entries(d.path), 1);
}

TEST(LibFiles, WriteAppendRead) {
  libtest::temp_dir d;
  mode_t old = umask(022);
  std::string f = d / "w";
  // The umask of 022 would turn 0666 into 0644; the exact mode is expected all the same.
  EXPECT_EQ(write_file(f, "first", 0666), 0);
  EXPECT_EQ(mode_of(f), 0666);
  EXPECT_EQ(write_file(f, "2nd", 0600), 0);  // existing file narrowed before the content
  EXPECT_EQ(mode_of(f), 0600);
  EXPECT_EQ(read_file_or(f), "2nd");
  EXPECT_EQ(append_file(f, "+more"), 0);
  EXPECT_EQ(read_file_or(f), "2nd+more");
  EXPECT_EQ(writeint(f, -42), 0);
  EXPECT_EQ(read_file_or(f), "-42");
  EXPECT_EQ(writeproc(f, "1"), 0);
  EXPECT_EQ(read_file_or(f), "1");
  // The value comes first, then a printf-style format for the path, which here names the same file
  // w.
  EXPECT_EQ(writevaproc("7", "%s/%s", d.path.c_str(), "w"), 0);
  EXPECT_EQ(read_file_or(f), "7");
  EXPECT_EQ(writeproc(d / "absent", "1"), -1);  // never creates
  EXPECT_FALSE(f_exists(d / "absent"));
  EXPECT_TRUE(f_exists(f));
  EXPECT_FALSE(f_exists(d.path));
  EXPECT_TRUE(d_exists(d.path));
  EXPECT_FALSE(d_exists(f));
  std::string out = "x";
  EXPECT_FALSE(read_file(d / "absent", out));
  EXPECT_EQ(read_file_or(d / "absent", "def"), "def");
  EXPECT_EQ(writeprocsysnet("tv_no_such_key_here", "1"), -1);
  umask(old);
}

TEST(LibFiles, DirsLinksUnlink) {
  libtest::temp_dir d;
  EXPECT_EQ(mkdir_p(d / "a/b/c", 0700), 0);
  EXPECT_TRUE(d_exists(d / "a/b/c"));
  // Repeating the call on an existing folder is a success, not an error.
  EXPECT_EQ(mkdir_p(d / "a/b/c"), 0);
  ASSERT_EQ(write_file(d / "file", "x"), 0);
  EXPECT_EQ(mkdir_p(d / "file/sub"), -1);
  EXPECT_EQ(symlink_force("/target/one", d / "ln"), 0);
  // The second call must replace the link left by the first, where plain symlink() would fail with
  // EEXIST. Neither target needs to exist.
  EXPECT_EQ(symlink_force("/target/two", d / "ln"), 0);
  char buf[64] = {};
  // readlink adds no terminator, so the zeroed buffer and the size less one keep buf a valid
  // string.
  ASSERT_GT(readlink((d / "ln").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "/target/two");
  EXPECT_EQ(unlink_quiet(d / "ln"), 0);
  // A name already gone counts as success; only a real failure, such as the folder below, gives
  // -1.
  EXPECT_EQ(unlink_quiet(d / "ln"), 0);
  EXPECT_EQ(unlink_quiet(d / "a"), -1);  // a folder is not removed
}

}  // namespace

// ---- names another user took first in a shared (sticky, world-writable) folder -------------

namespace {

constexpr uid_t kOther = 65534;

// A folder like /tmp in which a test plays both root and the other user. Each test makes its own,
// and temp_dir removes it at the end.
struct shared_dir {
  libtest::temp_dir d;
  std::string victim;  // a root file a planted link points at
  shared_dir() {
    // mkdtemp makes the folder 0700, so it has to be opened up; chmod is not subject to the umask.
    chmod(d.path.c_str(), 01777);
    victim = d / "victim";
    write_file(victim, "precious\n", 0644);
  }
  void plant_link(const std::string& name) {
    ASSERT_EQ(symlink(victim.c_str(), (d / name).c_str()), 0);
    // lchown changes the owner of the link itself. chown would follow it and give the victim away
    // instead.
    ASSERT_EQ(lchown((d / name).c_str(), kOther, kOther), 0);
  }
  void plant_file(const std::string& name, int mode) {
    write_file(d / name, "theirs\n", mode);
    ASSERT_EQ(chown((d / name).c_str(), kOther, kOther), 0);
  }
  std::string victim_text() const { return read_file_or(victim); }
};

// Looks at the name itself, so a link shows as a link. On failure the zeroed struct comes back,
// which no file type test matches.
struct stat lstat_of(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st;
}

// The name itself, not what it points to: under fs.protected_symlinks a planted link in a
// sticky folder cannot be followed, so access() or stat() would say it is missing.
bool present(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(LibFilesShared, WritersReplaceWhatOthersPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  shared_dir s;
  struct writer {
    const char* name;
    std::function<int(const std::string&)> write;
    const char* content;
  };
  // Every way of writing a file by name, behind one signature so that the loop can treat them
  // alike. The last two have a child process's output redirected to the path.
  const writer writers[] = {
      {"write_file", [](const std::string& p) { return write_file(p, "ours\n", 0600); }, "ours\n"},
      {"write_file_atomic", [](const std::string& p) { return write_file_atomic(p, "ours\n", 0600); }, "ours\n"},
      {"append_file", [](const std::string& p) { return append_file(p, "ours\n"); }, "ours\n"},
      {"redirect", [](const std::string& p) {
         run_opts o;
         o.redirect = ">" + p;
         return _evalpid({"echo", "ours"}, o);
       }, "ours\n"},
      {"redirect_append", [](const std::string& p) {
         run_opts o;
         o.redirect = ">>" + p;
         return _evalpid({"echo", "ours"}, o);
       }, "ours\n"},
  };
  for (const writer& w : writers) {
    for (bool link : {true, false}) {
      // Each writer and kind gets its own name, such as append_file.link, so no case meets what an
      // earlier one left.
      std::string name = std::string(w.name) + (link ? ".link" : ".file");
      if (link) s.plant_link(name);
      else s.plant_file(name, 0666);
      EXPECT_EQ(w.write(s.d / name), 0) << name;
      EXPECT_EQ(s.victim_text(), "precious\n") << name;
      struct stat st = lstat_of(s.d / name);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_uid, 0u) << name;
      // For the appending writers this also shows that the planted text is dropped: keeping it
      // would give "theirs" before "ours".
      EXPECT_EQ(read_file_or(s.d / name), w.content) << name;
    }
  }
  // Our own file is appended to, and our own link followed to our own file.
  write_file(s.d / "mine", "a\n", 0644);
  EXPECT_EQ(append_file(s.d / "mine", "b\n"), 0);
  EXPECT_EQ(read_file_or(s.d / "mine"), "a\nb\n");
  ASSERT_EQ(symlink((s.d / "mine").c_str(), (s.d / "mylink").c_str()), 0);
  EXPECT_EQ(append_file(s.d / "mylink", "c\n"), 0);
  EXPECT_EQ(read_file_or(s.d / "mine"), "a\nb\nc\n");
  EXPECT_TRUE(S_ISLNK(lstat_of(s.d / "mylink").st_mode));
}

TEST(LibFilesShared, OwnFileAndDir) {
  if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  shared_dir s;
  write_file(s.d / "mine", "x", 0644);
  write_file(s.d / "open", "x", 0666);
  s.plant_file("theirs", 0644);
  s.plant_link("link");
  mkdir((s.d / "mydir").c_str(), 0755);
  EXPECT_TRUE(own_file(s.d / "mine"));
  EXPECT_FALSE(own_file(s.d / "open"));  // anyone may write it
  EXPECT_FALSE(own_file(s.d / "theirs"));
  // The link points at a root-owned 0644 file, so a check that followed it would wrongly say yes.
  EXPECT_FALSE(own_file(s.d / "link"));
  EXPECT_FALSE(own_file(s.d / "mydir"));
  EXPECT_TRUE(own_dir(s.d / "mydir"));
  EXPECT_FALSE(own_dir(s.d / "mine"));
}

TEST(LibFilesShared, PrivateDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  shared_dir s;
  // made when missing, with the exact mode whatever the umask
  mode_t old = umask(077);
  EXPECT_EQ(ensure_private_dir(s.d / "new/sub", 0755), 0);
  umask(old);
  EXPECT_EQ(lstat_of(s.d / "new/sub").st_mode & 07777, 0755u);
  // kept when ours and closed to others, and given the asked-for mode
  mkdir((s.d / "mine").c_str(), 0755);
  write_file(s.d / "mine/key", "k", 0600);
  EXPECT_EQ(ensure_private_dir(s.d / "mine", 0700), 0);
  EXPECT_EQ(lstat_of(s.d / "mine").st_mode & 07777, 0700u);
  EXPECT_TRUE(own_file(s.d / "mine/key"));
  // someone else's folder, our folder open to all, a link, a file: moved aside, made anew
  mkdir((s.d / "theirs").c_str(), 0700);
  chown((s.d / "theirs").c_str(), kOther, kOther);
  mkdir((s.d / "open").c_str(), 0777);
  chmod((s.d / "open").c_str(), 0777);
  mkdir((s.d / "target").c_str(), 0700);
  chown((s.d / "target").c_str(), kOther, kOther);
  symlink((s.d / "target").c_str(), (s.d / "link").c_str());
  lchown((s.d / "link").c_str(), kOther, kOther);
  s.plant_file("file", 0644);
  for (const char* n : {"theirs", "open", "link", "file"}) {
    EXPECT_EQ(ensure_private_dir(s.d / n, 0700), 0) << n;
    struct stat st = lstat_of(s.d / n);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << n;
    EXPECT_EQ(st.st_uid, 0u) << n;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << n;
    EXPECT_TRUE(present(s.d / (std::string(n) + ".untrusted.0"))) << n;
  }
  EXPECT_TRUE(S_ISLNK(lstat_of(s.d / "link.untrusted.0").st_mode));  // moved aside, not followed
  // a second planted one gets the next name
  rmdir((s.d / "open").c_str());
  mkdir((s.d / "open").c_str(), 0777);
  chmod((s.d / "open").c_str(), 0777);
  EXPECT_EQ(ensure_private_dir(s.d / "open", 0700), 0);
  EXPECT_TRUE(present(s.d / "open.untrusted.1"));
  // a shared sticky folder may be asked for: then sticky is what makes it acceptable
  EXPECT_EQ(ensure_private_dir(s.d / "logs", 01777), 0);
  EXPECT_EQ(lstat_of(s.d / "logs").st_mode & 07777, 01777u);
  EXPECT_EQ(ensure_private_dir(s.d / "logs", 01777), 0);
  EXPECT_FALSE(present(s.d / "logs.untrusted.0"));
}
