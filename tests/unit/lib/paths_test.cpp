// The table of fixed paths and the guard in front of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

namespace {

// String literals of a C/C++ source (comments and character constants skipped).
std::vector<std::string> literals_of(const std::string& t) {
  std::vector<std::string> out;
  size_t i = 0, n = t.size();
  while (i < n) {
    if (t.compare(i, 2, "//") == 0) {
      i = t.find('\n', i);
      if (i == std::string::npos) break;
    } else if (t.compare(i, 2, "/*") == 0) {
      i = t.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (t[i] == 'R' && i + 1 < n && t[i + 1] == '"' &&
               (i == 0 || !(isalnum((unsigned char)t[i - 1]) || t[i - 1] == '_'))) {
      size_t open = t.find('(', i);
      std::string end = ")" + t.substr(i + 2, open - i - 2) + "\"";
      size_t close = t.find(end, open);
      out.push_back(t.substr(open + 1, close - open - 1));
      i = close + end.size();
    } else if (t[i] == '"' || t[i] == '\'') {
      char q = t[i];
      size_t j = i + 1;
      while (j < n && t[j] != q) j += t[j] == '\\' ? 2 : 1;
      if (q == '"') out.push_back(t.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// Every path under /tmp, /var or /etc named in the sources, in whatever literal it stands
// (an argument, a file text handed to a daemon, a script).
std::map<std::string, std::string> source_paths() {
  static const std::regex path(R"((^|[^A-Za-z0-9_.%*/+-])(/(tmp|var|etc)(/[A-Za-z0-9_.%*+-]*)*)(?![A-Za-z0-9_]))");
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(TV_SRC_DIR)) {
    std::string ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    for (const std::string& lit : literals_of(ss.str())) {
      for (std::sregex_iterator m(lit.begin(), lit.end(), path), end; m != end; ++m) {
        std::string p = (*m)[2];
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        out.emplace(p, std::filesystem::relative(e.path(), TV_SRC_DIR).string());
      }
    }
  }
  return out;
}

}  // namespace

TEST(FixedPaths, TableIsSortedAndUnique) {
  ASSERT_GT(fixed_path_count, 0u);
  for (unsigned i = 1; i < fixed_path_count; ++i)
    EXPECT_LT(std::string_view(fixed_paths[i - 1].path), std::string_view(fixed_paths[i].path))
        << fixed_paths[i].path;
  EXPECT_EQ(find_fixed_path("/tmp/.fw_lock")->kind, path_kind::lock);
  EXPECT_EQ(find_fixed_path("/tmp/dhcpc")->kind, path_kind::link);
  EXPECT_EQ(find_fixed_path("/tmp/nvram/store.lock")->kind, path_kind::lock);
  EXPECT_EQ(find_fixed_path("/tmp/not-a-path-of-ours"), nullptr);
}

// A path the program uses under /tmp, /var or /etc cannot skip the table.
TEST(FixedPaths, EveryPathOfTheSourcesIsInTheTable) {
  auto paths = source_paths();
  EXPECT_GT(paths.size(), 100u);  // the scan finds them at all
  EXPECT_TRUE(paths.count("/tmp/udhcpstaticroutes"));
  EXPECT_TRUE(paths.count("/tmp/dnsmasq.leases"));  // inside the daemon's file text
  std::string missing;
  for (const auto& [p, file] : paths)
    if (!find_fixed_path(p)) missing += "  " + p + " (" + file + ")\n";
  EXPECT_EQ(missing, "") << "add these to fixed_paths (src/lib/shutils/paths.cpp)";
}

// ---- the guard, against each kind of entry another user plants ----------------------------

namespace {

constexpr uid_t kOther = 65534;

struct planted {
  const char* name;
  // Plants at p; victim is a root file, fresh a name nobody uses yet.
  std::function<void(const std::string& p, const std::string& victim, const std::string& fresh)> make;
};

const planted kPlants[] = {
    {"link to a root file", [](const std::string& p, const std::string& v, const std::string&) {
       ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0);
       ASSERT_EQ(lchown(p.c_str(), kOther, kOther), 0);
     }},
    {"link to a new path", [](const std::string& p, const std::string&, const std::string& f) {
       ASSERT_EQ(symlink(f.c_str(), p.c_str()), 0);
       ASSERT_EQ(lchown(p.c_str(), kOther, kOther), 0);
     }},
    {"fifo", [](const std::string& p, const std::string&, const std::string&) {
       ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
       ASSERT_EQ(chown(p.c_str(), kOther, kOther), 0);
     }},
    {"folder", [](const std::string& p, const std::string&, const std::string&) {
       ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
       ASSERT_EQ(chown(p.c_str(), kOther, kOther), 0);
     }},
    {"0666 script", [](const std::string& p, const std::string&, const std::string&) {
       ASSERT_EQ(write_file(p, "#!/bin/sh\necho theirs\n", 0666), 0);
     }},
    {"file of another user", [](const std::string& p, const std::string&, const std::string&) {
       ASSERT_EQ(write_file(p, "0.0.0.0/1 10.0.0.1\n", 0644), 0);
       ASSERT_EQ(chown(p.c_str(), kOther, kOther), 0);
     }},
};

struct use {
  const char* name;
  std::function<int(const std::string&)> run;  // 0 when the use went through
  bool makes;                                  // leaves an entry of ours at the path
  mode_t kind;
};

const use kUses[] = {
    {"read_file", [](const std::string& p) { std::string s; return read_file(p, s) ? 0 : -1; }, false, 0},
    {"pid_from_file", [](const std::string& p) { return pid_from_file(p, "sh") > 0 ? 0 : -1; }, false, 0},
    {"write_file", [](const std::string& p) { return write_file(p, "ours\n", 0644); }, true, S_IFREG},
    {"append_file", [](const std::string& p) { return append_file(p, "ours\n"); }, true, S_IFREG},
    {"open_lock_file", [](const std::string& p) {
       int fd = open_lock_file(p);
       if (fd >= 0) close(fd);
       return fd < 0 ? -1 : 0;
     }, true, S_IFREG},
    {"symlink_force", [](const std::string& p) { return symlink_force("/sbin/rc", p); }, true, S_IFLNK},
    {"guard_entry", [](const std::string& p) { return guard_entry(p, path_kind::script); }, false, 0},
    {"redirect", [](const std::string& p) {
       run_opts o;
       o.redirect = ">" + p;
       return _evalpid({"true"}, o);
     }, true, S_IFREG},
};

}  // namespace

// Whatever another user planted, no use blocks, follows it, or takes its content: a read is
// refused, a write or a link made replaces it (a folder moved aside), a guarded entry is
// cleared; the root file a link points at stays as it was and no new path appears.
TEST(FixedPathGuard, PlantedEntriesAreNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  libtest::temp_dir d;
  chmod(d.path.c_str(), 01777);
  std::string victim = d / "victim", fresh = d / "fresh";
  ASSERT_EQ(write_file(victim, "precious\n", 0644), 0);
  int n = 0;
  for (const planted& pl : kPlants) {
    for (const use& u : kUses) {
      std::string what = std::string(u.name) + " on a " + pl.name;
      std::string p = d / ("entry" + std::to_string(n++));
      pl.make(p, victim, fresh);
      // In a child with a bound: a blocking open of a fifo would never return.
      fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) _exit(u.run(p) == 0 ? 0 : 1);
      int st = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          kill(pid, SIGKILL);
          waitpid(pid, &st, 0);
          ADD_FAILURE() << what << ": blocked";
        }
        usleep(5000);
      }
      bool went = WIFEXITED(st) && WEXITSTATUS(st) == 0;
      EXPECT_EQ(read_file_or(victim), "precious\n") << what;
      EXPECT_NE(access(fresh.c_str(), F_OK), 0) << what;
      struct stat ls {};
      bool there = lstat(p.c_str(), &ls) == 0;
      if (u.makes) {
        EXPECT_TRUE(went) << what;
        ASSERT_TRUE(there) << what;
        EXPECT_EQ(ls.st_mode & S_IFMT, u.kind) << what;
        EXPECT_EQ(ls.st_uid, 0u) << what;
        if (u.kind == S_IFREG) EXPECT_EQ(ls.st_mode & 022, 0u) << what;
      } else if (std::string(u.name) != "guard_entry") {  // a read
        EXPECT_FALSE(went) << what;
      } else {
        EXPECT_TRUE(went && !there) << what;  // cleared: removed or moved aside
      }
    }
  }
}

// Our own entries pass, and a link of our own is followed to our own file.
TEST(FixedPathGuard, OwnEntriesAreUsed) {
  libtest::temp_dir d;
  std::string f = d / "f", l = d / "l";
  ASSERT_EQ(write_file(f, "ours\n", 0644), 0);
  ASSERT_EQ(symlink(f.c_str(), l.c_str()), 0);
  EXPECT_EQ(read_file_or(f), "ours\n");
  EXPECT_EQ(read_file_or(l), "ours\n");
  EXPECT_EQ(guard_entry(f, path_kind::file), 0);
  EXPECT_EQ(guard_entry(l, path_kind::link), 0);
  EXPECT_EQ(access(f.c_str(), F_OK), 0);
  EXPECT_EQ(access(l.c_str(), F_OK), 0);
  ASSERT_EQ(mkdir((d / "mine").c_str(), 0755), 0);  // our own folder where a file goes: refused
  EXPECT_NE(write_file(d / "mine", "x", 0644), 0);
  EXPECT_TRUE(std::filesystem::is_directory(d / "mine"));
}
