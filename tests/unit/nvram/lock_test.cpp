// The store lock and the commit's copies: a held lock is waited for only so long, the lock
// file is only ever our own, the environment is made under the lock, and commits cut short
// leave no copies behind once the next commit ran.
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "nvram_fixture.h"

using namespace nvtest;

namespace {

using NvramLock = NvramStore;

// Runs fn in a child and waits at most `seconds` for it; 124 when it had to be killed.
int in_child_bounded(const std::function<int()>& fn, int seconds) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return 124;
    }
    usleep(10000);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

long long ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

}  // namespace

// A process holding the lock (shared or exclusive) makes others give up after the bound with
// an error and a failure status, never hang.
TEST_F(NvramLock, HeldLockIsWaitedForOnlySoLong) {
  ASSERT_EQ(nvram_set("k", "1"), 0);
  cfg.lock_wait_ms = 300;
  nvram_configure(cfg);
  int lock = open((cfg.live_dir + "/store.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  for (int op : {LOCK_SH, LOCK_EX}) {
    ASSERT_EQ(flock(lock, op), 0);
    EXPECT_EQ(in_child_bounded([] {
                auto t0 = std::chrono::steady_clock::now();
                int rc = nvram_set("k", "2");
                long long took = ms_since(t0);
                return rc == -1 && took >= 250 && took < 3000 ? 0 : 1;
              }, 20), 0) << "lock op " << op;
    char errp[] = "/tmp/nvlock.err.XXXXXX";
    int efd = mkstemp(errp);
    int status = in_child_bounded([efd] {  // the command: an error and a failure status
      dup2(efd, 2);
      char a0[] = "nvram", a1[] = "set", a2[] = "k=3";
      char* argv[] = {a0, a1, a2, nullptr};
      return nvram_cli_main(3, argv);
    }, 20);
    close(efd);
    std::string err = read_all(errp);
    unlink(errp);
    EXPECT_TRUE(status != 0 && status != 124) << status;
    EXPECT_NE(err.find("another process holds it"), std::string::npos) << err;
    ASSERT_EQ(flock(lock, LOCK_UN), 0);
  }
  ASSERT_EQ(flock(lock, LOCK_EX), 0);  // a stuck writer: readers give up too
  EXPECT_EQ(in_child_bounded([] {
              std::string v;
              return nvram_get("k", v) ? 1 : 0;
            }, 20), 0);
  close(lock);
  EXPECT_EQ(nvram_safe_get("k"), "1");
  EXPECT_EQ(nvram_set("k", "4"), 0);  // and once it is free, all is well
}

// The first open makes the data file under the lock: while another process holds it, no
// process writes the environment's first pages.
TEST_F(NvramLock, NewEnvironmentIsMadeUnderTheLock) {
  cfg.lock_wait_ms = 300;
  nvram_configure(cfg);
  ASSERT_EQ(mkdir(cfg.live_dir.c_str(), 0700), 0);
  int lock = open((cfg.live_dir + "/store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  EXPECT_EQ(in_child_bounded([] { return nvram_set("k", "1") == -1 ? 0 : 1; }, 20), 0);
  struct stat st;
  EXPECT_TRUE(stat((cfg.live_dir + "/data.mdb").c_str(), &st) != 0 || st.st_size == 0);
  ASSERT_EQ(flock(lock, LOCK_UN), 0);
  close(lock);
  EXPECT_EQ(nvram_set("k", "1"), 0);
  EXPECT_EQ(in_child([] { return nvram_safe_get("k") == "1" ? 0 : 1; }), 0);
}

// Whatever holds the lock's name (a fifo, a file another user may write) is replaced by our
// own 0600 file before it is used.
TEST_F(NvramLock, PlantedLockFileIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  struct plant {
    const char* name;
    std::function<int(const std::string&)> make;
  };
  const plant plants[] = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }},
      {"foreign 0666 file", [](const std::string& p) {
         int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         int rc = fd < 0 ? -1 : fchmod(fd, 0666) | fchown(fd, 65534, 65534);
         if (fd >= 0) close(fd);
         return rc;
       }},
  };
  for (const plant& pl : plants) {
    reboot();
    ASSERT_EQ(mkdir(cfg.live_dir.c_str(), 0700), 0);
    std::string lock = cfg.live_dir + "/store.lock";
    ASSERT_EQ(pl.make(lock), 0) << pl.name;
    EXPECT_EQ(in_child_bounded([] { return nvram_set("k", "1") == 0 ? 0 : 1; }, 20), 0) << pl.name;
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << pl.name;
    EXPECT_EQ(st.st_uid, 0u) << pl.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << pl.name;
  }
}

// What a commit killed at each of its steps leaves (a temporary image, a temporary previous
// copy, the previous copy already the image) is gone after the next commit: the folder then
// holds the image and one previous copy, the previous one holding the settings before.
TEST_F(NvramLock, NextCommitLeavesImageAndOnePreviousCopy) {
  std::string flash_dir = cfg.flash_path.substr(0, cfg.flash_path.rfind('/'));
  struct leftover {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const leftover cases[] = {
      {"temporary image", [](const std::string& p) { write_all(p + ".tmp.99999", "half"); }},
      {"temporary previous copy",
       [](const std::string& p) { ASSERT_EQ(link(p.c_str(), (p + ".prev.tmp.99999").c_str()), 0); }},
      {"previous copy is the image", [](const std::string& p) {
         unlink((p + ".prev").c_str());
         ASSERT_EQ(link(p.c_str(), (p + ".prev").c_str()), 0);
       }},
  };
  int n = 0;
  for (const leftover& c : cases) {
    ASSERT_EQ(nvram_set("gen", std::to_string(n)), 0);
    ASSERT_EQ(nvram_commit(), 0);
    std::string before = read_all(cfg.flash_path);
    c.make(cfg.flash_path);
    ASSERT_EQ(nvram_set("gen", std::to_string(++n)), 0);
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(names_in(flash_dir), (std::set<std::string>{"nvram.bin", "nvram.bin.prev"})) << c.name;
    EXPECT_EQ(read_all(cfg.flash_path + ".prev"), before) << c.name;
    struct stat a, b;
    ASSERT_EQ(stat(cfg.flash_path.c_str(), &a), 0);
    ASSERT_EQ(stat((cfg.flash_path + ".prev").c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino) << c.name;
    ++n;
  }
}
