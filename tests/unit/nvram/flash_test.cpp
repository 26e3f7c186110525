// Flash image: damage handling, commits cut short, first load, async commit.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "nvram_fixture.h"

using namespace nvtest;

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// The store a fresh boot loads from the flash image, seen from a new process.
pairs loaded_after_reboot(const nvram_config& cfg, const std::string& live) {
  char path[] = "/tmp/nvload.XXXXXX";
  int fd = mkstemp(path);
  int rc = in_child([&] {
    nvram_config c = cfg;
    c.live_dir = live;
    nvram_configure(c);
    std::string out;
    for (auto& [k, v] : nvram_getall_pairs()) out.append(k).append(1, '\0').append(v).append(1, '\0');
    return write(fd, out.data(), out.size()) == ssize_t(out.size()) ? 0 : 1;
  });
  close(fd);
  std::string data = read_all(path);
  unlink(path);
  EXPECT_EQ(rc, 0);
  pairs kv;
  for (size_t i = 0; i < data.size();) {
    size_t a = data.find('\0', i), b = data.find('\0', a + 1);
    kv.emplace_back(data.substr(i, a - i), data.substr(a + 1, b - a - 1));
    i = b + 1;
  }
  return kv;
}

pairs generation(char tag, int keys, size_t len) {
  pairs kv;
  for (int i = 0; i < keys; ++i) {
    char k[16];
    snprintf(k, sizeof k, "gen_%03d", i);
    kv.emplace_back(k, std::string(len + i, tag));
  }
  return kv;
}

using NvramFlash = NvramStore;

struct damage_case {
  const char* name;
  std::function<void(std::string&)> damage;
};

TEST_F(NvramFlash, DamagedImageIsReportedKeptAsideAndNotLoaded) {
  const damage_case cases[] = {
      {"flipped payload byte", [](std::string& s) { s[s.size() / 2] ^= 0x20; }},
      {"flipped header byte", [](std::string& s) { s[9] ^= 1; }},
      {"truncated", [](std::string& s) { s.resize(s.size() / 2); }},
      {"cut in header", [](std::string& s) { s.resize(10); }},
      {"trailing junk", [](std::string& s) { s += "x"; }},
      {"bad magic", [](std::string& s) { s[0] = 'X'; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reboot();
    nvram_clear();
    nvram_set("v", "old");
    ASSERT_EQ(nvram_commit(), 0);
    nvram_set("v", "new");
    nvram_set("extra", "value with spaces");
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_TRUE(exists(flash() + ".prev"));
    std::string img = read_all(flash());
    c.damage(img);
    write_all(flash(), img);
    reboot();
    testing::internal::CaptureStderr();
    std::string v = nvram_safe_get("v");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_EQ(v, "old");  // the previous good image
    EXPECT_FALSE(nvram_exists("extra"));
    EXPECT_EQ(read_all(flash() + ".bad"), img);
    // The previous image is back in place: a second boot without a commit keeps it.
    EXPECT_EQ(read_all(flash()), read_all(flash() + ".prev"));
    reboot();
    EXPECT_EQ(nvram_safe_get("v"), "old");
  }
}

// The boot that replaces a damaged image by the previous one stops before the previous image
// is in place (its temporary name is blocked here, as a power cut would stop it): the next
// boot must still find the previous settings, never an empty store.
TEST_F(NvramFlash, RecoveryCutShortLoadsThePreviousImageAgain) {
  nvram_set("v", "old");
  ASSERT_EQ(nvram_commit(), 0);
  nvram_set("v", "new");
  ASSERT_EQ(nvram_commit(), 0);
  std::string img = read_all(flash());
  img[img.size() / 2] ^= 0x20;
  write_all(flash(), img);
  std::string blocked = flash() + ".tmp." + std::to_string(getpid());
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0700), 0);  // a folder that cannot be unlinked
  reboot();
  testing::internal::CaptureStderr();
  EXPECT_EQ(nvram_safe_get("v"), "old");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(err.find("cannot reinstate"), std::string::npos) << err;
  rmdir((blocked + "/x").c_str());
  rmdir(blocked.c_str());
  reboot();
  testing::internal::CaptureStderr();
  EXPECT_EQ(nvram_safe_get("v"), "old");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("damaged"), std::string::npos) << err;  // recovered once more
  reboot();
  EXPECT_EQ(nvram_safe_get("v"), "old");
  EXPECT_EQ(read_all(flash()), read_all(flash() + ".prev"));
}

TEST_F(NvramFlash, DamagedImageWithoutPreviousStartsEmpty) {
  nvram_set("v", "only");
  ASSERT_EQ(nvram_commit(), 0);
  std::string img = read_all(flash());
  img[img.size() - 2] ^= 1;
  write_all(flash(), img);
  reboot();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(nvram_getall_pairs().empty());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("damaged"), std::string::npos);
  EXPECT_TRUE(exists(flash() + ".bad"));
  // The next commit writes a good image again.
  nvram_set("after", "1");
  ASSERT_EQ(nvram_commit(), 0);
  reboot();
  EXPECT_EQ(nvram_safe_get("after"), "1");
}

TEST_F(NvramFlash, ErasedImageLoadsEmptyQuietly) {
  for (std::string erased : {std::string(), std::string(4096, '\xff')}) {
    mkdir((dir + "/flash").c_str(), 0700);
    write_all(flash(), erased);
    reboot();
    EXPECT_TRUE(nvram_getall_pairs().empty());
    EXPECT_FALSE(exists(flash() + ".bad"));
  }
}

TEST_F(NvramFlash, RestoreRefusesDamagedBackup) {
  nvram_set("a", "1");
  std::string bk = dir + "/bk.bin";
  ASSERT_EQ(nvram_backup(bk), 0);
  std::string img = read_all(bk);
  nvram_set("a", "2");
  for (size_t cut : {img.size() - 1, size_t(3)}) {
    write_all(bk, img.substr(0, cut));
    EXPECT_EQ(nvram_restore(bk), -1);
    EXPECT_EQ(nvram_safe_get("a"), "2");
  }
  std::string flipped = img;
  flipped.back() ^= 4;
  write_all(bk, flipped);
  EXPECT_EQ(nvram_restore(bk), -1);
  EXPECT_EQ(nvram_restore(dir + "/missing"), -1);
  EXPECT_EQ(nvram_safe_get("a"), "2");
}

// A commit killed at any moment leaves an image holding either the old or the new store.
TEST_F(NvramFlash, CommitKilledAtRandomMomentsLeavesOldOrNew) {
  const pairs A = generation('a', 60, 900), B = generation('b', 45, 1500);
  ASSERT_EQ(nvram_set_many(A), 0);
  ASSERT_EQ(nvram_commit(), 0);
  std::mt19937 rng(12345);
  int saw_a = 0, saw_b = 0;
  for (int iter = 0; iter < 60; ++iter) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // Alternate whole generations and commit each (B keys replace A keys fully).
      for (int i = 0;; ++i) {
        const pairs& g = (i % 2) ? A : B;
        nvram_clear();
        nvram_set_many(g);
        nvram_commit();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pairs got = loaded_after_reboot(cfg, dir + "/live" + std::to_string(iter));
    ASSERT_FALSE(exists(flash() + ".bad")) << "iteration " << iter;
    if (got == A)
      ++saw_a;
    else if (got == B)
      ++saw_b;
    else
      FAIL() << "iteration " << iter << ": image holds " << got.size() << " pairs, neither store";
  }
  EXPECT_GT(saw_a + saw_b, 0);
}

// Processes starting together after boot: one loads the image, all see the same store.
TEST_F(NvramFlash, FirstLoadRaceFree) {
  ASSERT_EQ(nvram_set_many(generation('f', 50, 100)), 0);
  ASSERT_EQ(nvram_commit(), 0);
  size_t want = nvram_size();
  for (int round = 0; round < 5; ++round) {
    reboot();
    std::vector<pid_t> kids;
    for (int i = 0; i < 12; ++i) {
      pid_t pid = fork();
      if (pid == 0) _exit(nvram_size() == want && nvram_getall_pairs().size() == 50 ? 0 : 1);
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int st;
      waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_EQ(nvram_size(), want);
  }
}

TEST_F(NvramFlash, CommitWithoutChangeKeepsImage) {
  nvram_set("a", "1");
  ASSERT_EQ(nvram_commit(), 0);
  struct stat st1, st2;
  stat(flash().c_str(), &st1);
  ASSERT_EQ(nvram_commit(), 0);
  stat(flash().c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_FALSE(exists(flash() + ".prev"));
  EXPECT_EQ(st1.st_mode & 0777, 0600u);
}

TEST_F(NvramFlash, AsyncCommitReachesFlash) {
  nvram_set("async", "yes");
  ASSERT_EQ(nvram_async_commit(), 0);
  // The detached child finishes on its own; wait for its result (bounded).
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    done = read_all(flash()).find("async") != std::string::npos;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(loaded_after_reboot(cfg, dir + "/live2"), (pairs{{"async", "yes"}}));
}

using NvramConcurrency = NvramStore;

TEST_F(NvramConcurrency, ParallelWritersLoseNothing) {
  constexpr int procs = 16, keys = 500;
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < keys; ++i)
        bad += nvram_set("p" + std::to_string(p) + "_" + std::to_string(i),
                         "value " + std::to_string(p * 100000 + i)) != 0;
      _exit(bad ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto all = nvram_getall_pairs();
  ASSERT_EQ(all.size(), size_t(procs * keys));
  size_t used = 1;
  for (auto& [k, v] : all) used += k.size() + v.size() + 2;
  EXPECT_EQ(nvram_size(), used);
  for (int p = 0; p < procs; ++p)
    for (int i = 0; i < keys; i += 37)
      EXPECT_EQ(nvram_safe_get("p" + std::to_string(p) + "_" + std::to_string(i)),
                "value " + std::to_string(p * 100000 + i));
}

// Every process takes a reader slot; those of processes gone without clean-up are reclaimed.
TEST_F(NvramConcurrency, ShortLivedProcessesDoNotExhaustReaders) {
  nvram_set("r", "1");
  for (int i = 0; i < 700; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(nvram_safe_get("r") == "1" ? 0 : 1);  // no exit handlers run
    int st;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "process " << i;
  }
  EXPECT_EQ(in_child([] { return nvram_set("r", "2") == 0 && nvram_safe_get("r") == "2" ? 0 : 1; }), 0);
}

// Whether process pid waits for a lock (/proc/locks marks a blocked request with "->").
bool waits_for_lock(pid_t pid) {
  std::string locks = read_all("/proc/locks");
  std::string mark = "-> FLOCK  ADVISORY  ";
  for (size_t at = locks.find(mark); at != std::string::npos; at = locks.find(mark, at + 1)) {
    size_t f = locks.find(' ', at + mark.size());  // after READ/WRITE
    if (f != std::string::npos && atoi(locks.c_str() + f + 1) == pid) return true;
  }
  return false;
}

bool wait_until_blocked(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {  // up to 30 s
    if (waits_for_lock(pid)) return true;
    usleep(10000);
  }
  return false;
}

// Processes share the store through one flock on store.lock: a live read holds it shared, a
// write exclusive. A writer waits for a reader (else it could reuse pages the reader still
// reads), readers wait for a writer, and readers do not wait for each other.
TEST_F(NvramConcurrency, WritersWaitForReadersAndReadersForWriters) {
  ASSERT_EQ(nvram_set("k", "1"), 0);
  int lock = open((cfg.live_dir + "/store.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_SH), 0);  // a reader inside its transaction
  fflush(nullptr);
  pid_t writer = fork();
  if (writer == 0) _exit(nvram_set("k", "2") == 0 ? 0 : 1);
  ASSERT_TRUE(wait_until_blocked(writer));
  EXPECT_EQ(in_child([] { return nvram_safe_get("k") == "1" ? 0 : 1; }), 0);  // readers pass
  ASSERT_EQ(flock(lock, LOCK_UN), 0);
  int st = 0;
  ASSERT_EQ(waitpid(writer, &st, 0), writer);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  ASSERT_EQ(flock(lock, LOCK_EX), 0);  // a writer inside its transaction
  pid_t reader = fork();
  if (reader == 0) _exit(nvram_safe_get("k") == "2" ? 0 : 1);
  ASSERT_TRUE(wait_until_blocked(reader));
  ASSERT_EQ(flock(lock, LOCK_UN), 0);
  ASSERT_EQ(waitpid(reader, &st, 0), reader);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  close(lock);
}

TEST_F(NvramConcurrency, ReaderNeverSeesTornValue) {
  const std::string a(5000, 'a'), b = std::string(9000, 'b') + "end";
  nvram_set("torn", a);
  fflush(nullptr);
  pid_t writer = fork();
  if (writer == 0) {
    for (int i = 0; i < 3000; ++i) nvram_set("torn", (i % 2) ? a : b);
    _exit(0);
  }
  int rc = in_child([&] {
    int bad = 0, seen_b = 0;
    for (int i = 0; i < 20000; ++i) {
      std::string v = nvram_safe_get("torn");
      if (v != a && v != b) ++bad;
      seen_b += v == b;
    }
    return bad ? 1 : 0;
  });
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(rc, 0);
}

}  // namespace
