#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

namespace {

int mode_of(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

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
  EXPECT_EQ(write_file_atomic(d / "nodir/x", "x"), -1);
  EXPECT_EQ(write_file_atomic(f, "", 0700), 0);
  EXPECT_EQ(mode_of(f), 0700);
  EXPECT_EQ(read_file_or(f, "unread"), "");
  umask(old);
}

// A 32-bit build must see files past 2 GiB (disk images, swap files on USB storage).
TEST(LibFiles, LargeFileExists) {
  libtest::temp_dir d;
  std::string f = d / "big.img";
  ASSERT_EQ(write_file(f, ""), 0);
  ASSERT_EQ(truncate64(f.c_str(), off64_t(3) << 30), 0);  // sparse, 3 GiB
  EXPECT_TRUE(f_exists(f));
  EXPECT_FALSE(d_exists(f));
  EXPECT_EQ(entries(d.path), 1);
}

TEST(LibFiles, WriteAppendRead) {
  libtest::temp_dir d;
  mode_t old = umask(022);
  std::string f = d / "w";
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
  EXPECT_EQ(mkdir_p(d / "a/b/c"), 0);
  ASSERT_EQ(write_file(d / "file", "x"), 0);
  EXPECT_EQ(mkdir_p(d / "file/sub"), -1);
  EXPECT_EQ(symlink_force("/target/one", d / "ln"), 0);
  EXPECT_EQ(symlink_force("/target/two", d / "ln"), 0);
  char buf[64] = {};
  ASSERT_GT(readlink((d / "ln").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "/target/two");
  EXPECT_EQ(unlink_quiet(d / "ln"), 0);
  EXPECT_EQ(unlink_quiet(d / "ln"), 0);
  EXPECT_EQ(unlink_quiet(d / "a"), -1);  // a folder is not removed
}

}  // namespace
