#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

extern char** environ;

namespace {

// Starts `prog` under the name `name` (a symlink in dir) with extra args; our own child.
pid_t spawn_named(const libtest::temp_dir& d, const std::string& name, const char* prog,
                  std::vector<std::string> args) {
  std::string link = d / name;
  unlink(link.c_str());
  if (symlink(prog, link.c_str()) < 0) return -1;
  std::vector<char*> av;
  av.push_back(const_cast<char*>(link.c_str()));
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, link.c_str(), nullptr, nullptr, av.data(), environ) != 0) return -1;
  return pid;
}

void reap(pid_t pid) {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Waits (bounded) until /proc shows the pid's state as `state`.
bool wait_state(pid_t pid, char state) {
  for (int i = 0; i < 500; ++i) {
    std::string st = read_file_or("/proc/" + std::to_string(pid) + "/stat");
    auto p = st.rfind(')');
    if (p != std::string::npos && p + 2 < st.size() && st[p + 2] == state) return true;
    usleep(10000);
  }
  return false;
}

TEST(LibProc, PidofAndKillall) {
  libtest::temp_dir d;
  std::string name = "tvlp" + std::to_string(getpid());
  pid_t a = spawn_named(d, name, "/bin/sleep", {"30"});
  pid_t b = spawn_named(d, name, "/bin/sleep", {"31"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(wait_state(a, 'S'));
  ASSERT_TRUE(wait_state(b, 'S'));
  auto pids = pidsof(name);
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> want{std::min(a, b), std::max(a, b)};
  EXPECT_EQ(pids, want);
  int first = pidof(name);
  EXPECT_TRUE(first == a || first == b);
  EXPECT_EQ(pidof(d / name), first);  // a path names its base name
  EXPECT_EQ(pidof(name + "x"), -1);
  EXPECT_EQ(pidof(name.substr(0, name.size() - 1)), -1);  // no prefix match
  // Never the caller itself (other test processes of the same name may run in parallel).
  auto self = pidsof("unit_tests");
  EXPECT_EQ(std::find(self.begin(), self.end(), getpid()), self.end());

  EXPECT_EQ(killall(name, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(waitpid(a, &st, 0), a);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  ASSERT_EQ(waitpid(b, &st, 0), b);
  EXPECT_EQ(killall(name, SIGTERM), -1);
}

TEST(LibProc, LongNamesAndZombies) {
  libtest::temp_dir d;
  std::string name = "tvlib_long_sleeper_" + std::to_string(getpid());  // comm keeps 15 chars
  pid_t a = spawn_named(d, name, "/bin/sleep", {"30"});
  ASSERT_GT(a, 0);
  ASSERT_TRUE(wait_state(a, 'S'));
  EXPECT_EQ(pidof(name), a);
  EXPECT_EQ(pidof(name.substr(0, 15)), a);        // what comm holds
  EXPECT_EQ(pidof(name.substr(0, 16) + "zz"), -1);  // same comm, other program
  reap(a);

  std::string zname = "tvlz" + std::to_string(getpid());
  pid_t z = spawn_named(d, zname, "/bin/true", {});
  ASSERT_GT(z, 0);
  ASSERT_TRUE(wait_state(z, 'Z'));
  EXPECT_EQ(pidof(zname), -1);
  reap(z);
}

TEST(LibProc, PidFromFile) {
  libtest::temp_dir d;
  std::string name = "tvlf" + std::to_string(getpid());
  pid_t a = spawn_named(d, name, "/bin/sleep", {"30"});
  ASSERT_GT(a, 0);
  ASSERT_TRUE(wait_state(a, 'S'));
  std::string f = d / "p.pid";
  struct c { std::string content; std::string expect_name; int expect; };
  const c cases[] = {
      {std::to_string(a) + "\n", name, a},
      {std::to_string(a), name, a},
      {std::to_string(a) + "\n", "other", -1},   // pid of another program
      {" " + std::to_string(a), name, -1},       // strict number
      {std::to_string(a) + "x", name, -1},
      {"1", "init", -1},                          // never pid 1
      {"0", name, -1},
      {"-5", name, -1},
      {"", name, -1},
      {"99999999999", name, -1},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(write_file(f, k.content), 0);
    EXPECT_EQ(pid_from_file(f, k.expect_name), k.expect) << "'" << k.content << "'";
  }
  EXPECT_EQ(pid_from_file(d / "missing", name), -1);
  reap(a);
}

// pidof keeps the pid it found as a hint and checks it first: a good hint answers even where
// the /proc scan would find another process first; a hint to a process of another name, a
// dead one, or one in a file we do not own alone is passed over for the scan.
TEST(LibProc, PidofHint) {
  libtest::temp_dir d;
  std::string name = "tvlh" + std::to_string(getpid());
  pid_t a = spawn_named(d, name, "/bin/sleep", {"30"});
  pid_t b = spawn_named(d, name, "/bin/sleep", {"31"});
  pid_t other = spawn_named(d, name + "o", "/bin/sleep", {"32"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(other, 0);
  ASSERT_TRUE(wait_state(a, 'S'));
  ASSERT_TRUE(wait_state(b, 'S'));
  ASSERT_TRUE(wait_state(other, 'S'));
  std::string hint = std::string(pidof_hint_dir) + "/" + name;
  unlink(hint.c_str());

  int found = pidof(name);  // by the scan, which leaves the hint
  ASSERT_TRUE(found == a || found == b);
  EXPECT_EQ(read_file_or(hint), std::to_string(found));
  int second = found == a ? b : a;
  ASSERT_EQ(write_file(hint, std::to_string(second), 0600), 0);
  EXPECT_EQ(pidof(name), second);  // the hint, though the scan would have found the other

  ASSERT_EQ(write_file(hint, std::to_string(other), 0600), 0);
  EXPECT_EQ(pidof(name), found);  // a process of another name
  EXPECT_EQ(read_file_or(hint), std::to_string(found));
  ASSERT_EQ(write_file(hint, std::to_string(second), 0666), 0);
  EXPECT_EQ(pidof(name), found);  // writable by others
  ASSERT_EQ(write_file(hint, std::to_string(second), 0600), 0);
  ASSERT_EQ(chown(hint.c_str(), 65534, 65534), 0);
  EXPECT_EQ(pidof(name), found);  // another user's
  unlink(hint.c_str());
  ASSERT_EQ(symlink((d / "target").c_str(), hint.c_str()), 0);
  ASSERT_EQ(write_file(d / "target", std::to_string(second), 0600), 0);
  EXPECT_EQ(pidof(name), found);  // a link
  EXPECT_EQ(read_file_or(d / "target"), std::to_string(second));  // not written through

  reap(a);
  reap(b);
  reap(other);
  ASSERT_EQ(write_file(hint, std::to_string(found), 0600), 0);
  EXPECT_EQ(pidof(name), -1);  // dead
}

}  // namespace

TEST(LibProc, PidTextAndStatLine) {
  const struct {
    const char* text;
    int pid;
  } pids[] = {{"1234\n", 1234}, {"42", 42}, {"7 \t\r\n", 7}, {"1", -1},           {"0", -1},
              {"-5", -1},       {"", -1},   {" 12", -1},   {"12 x", -1},        {"2147483647", 2147483647},
              {"2147483648", -1}, {"+3", -1}, {"0x10", -1}, {"99999999999999999999", -1}};
  for (const auto& c : pids) EXPECT_EQ(parse_pid_text(c.text), c.pid) << c.text;

  const struct {
    const char* stat;
    bool ok;
    const char* comm;
    char state;
  } stats[] = {{"4321 (udhcpc) S 1 4321", true, "udhcpc", 'S'},
               {"7 (a) b) Z 1", true, "a) b", 'Z'},  // a name may hold ") "; the last ")" ends it
               {"8 () R", true, "", 'R'},
               {"9 (x)", true, "x", '\0'},
               {"10 x) (y", false, "", 0},
               {"11 no name", false, "", 0}};
  for (const auto& c : stats) {
    std::string_view comm;
    char state = 1;
    EXPECT_EQ(proc_stat_comm(c.stat, comm, state), c.ok) << c.stat;
    if (!c.ok) continue;
    EXPECT_EQ(comm, c.comm) << c.stat;
    EXPECT_EQ(state, c.state) << c.stat;
  }
}
