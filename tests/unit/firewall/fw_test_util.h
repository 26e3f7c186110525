// Firewall test fixture: a private settings store, a fake system, and real loads of generated
// rulesets with iptables inside a fresh network namespace.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "lib/nvram/nvram.h"

namespace fwtest {

// Callback for nftw. remove() deletes files and empty directories only, so the walk must visit
// contents before their directory; a non-zero result stops the walk.
inline int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

// Gives an empty string for a file that can't be opened, so callers can't tell missing from empty.
// Appending by count keeps NUL bytes intact.
inline std::string slurp(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

// Returns void because ASSERT_NE needs it. A failed assertion leaves only this function, and the
// caller carries on.
inline void spit(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// getline drops the newline, so "a\nb\n" and "a\nb" both give two lines, and empty text gives
// none.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) v.push_back(l);
  return v;
}

// Compares whole lines, so a rule that merely starts with the wanted text does not count.
inline bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

inline int index_of(const std::string& text, const std::string& line) {
  auto v = lines_of(text);
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] == line) return (int)i;
  return -1;
}

inline bool have_program(const char* name) {
  for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (access((std::string(d) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// in_netns replaces the -1 with the child's exit code, or with 128 if a signal ended it.
struct shell_result {
  int status = -1;
  std::string out;
};

// Runs argv lists one after another in a forked child inside a new network namespace; stops at
// the first failure (unless allowed). Output of every command is collected.
inline shell_result in_netns(const std::vector<std::vector<std::string>>& cmds,
                             const std::function<bool(const std::vector<std::string>&)>& may_fail = nullptr) {
  // A file rather than a pipe collects the output: the child can't block on a full pipe, so the
  // parent may wait for it first and read afterwards.
  char outp[] = "/tmp/fwtest.out.XXXXXX";
  int ofd = mkstemp(outp);
  // Empties the stdio buffers before forking; otherwise the child would inherit pending text and
  // its own fflush would write it into the captured output.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ofd, 1);
    // Both descriptors share one file offset, so stdout and stderr follow each other instead of
    // overwriting.
    dup2(ofd, 2);
    // Done in the child, so the test process keeps its own network namespace. All commands of one
    // call share the new one, which lets a later command see what an earlier one loaded.
    if (unshare(CLONE_NEWNET) != 0) { perror("unshare"); _exit(99); }
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    for (const auto& c : cmds) {
      fflush(nullptr);
      pid_t p = fork();
      if (p == 0) {
        std::vector<char*> a;
        for (const auto& w : c) a.push_back(const_cast<char*>(w.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when execvp fails, for example because the program is not installed; it
        // shows up as FAILED(127).
        _exit(127);
      }
      int st = 0;
      waitpid(p, &st, 0);
      int rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      if (rc != 0 && !(may_fail && may_fail(c))) {
        std::string line = "FAILED(" + std::to_string(rc) + "):";
        for (const auto& w : c) line += " " + w;
        fprintf(stderr, "%s\n", line.c_str());
        fflush(nullptr);
        _exit(rc);
      }
    }
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  shell_result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  r.out = slurp(outp);
  close(ofd);
  unlink(outp);
  return r;
}

// Rule lines per table ("-A"/"-I" lines), to compare a ruleset with iptables-save's view of it.
inline std::map<std::string, int> rule_counts(const std::string& text) {
  // "*nat" followed by two "-A" lines, then "*filter" and one "-I" line, gives nat=2 and filter=1.
  // A table without rules gets no entry.
  std::map<std::string, int> m;
  std::string table;
  for (const auto& l : lines_of(text)) {
    if (!l.empty() && l[0] == '*') table = l.substr(1);
    else if (l.rfind("-A ", 0) == 0 || l.rfind("-I ", 0) == 0) m[table]++;
  }
  return m;
}

// Loads a ruleset for real (default backend) in a fresh netns and checks that every rule line
// arrived; also the legacy backend's --test where installed.
inline void expect_loads(const std::string& ruleset, const std::string& what = "") {
  char path[] = "/tmp/fwtest.ipt.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  spit(path, ruleset);
  auto r = in_netns({{"iptables-restore", path}, {"iptables-save"}});
  EXPECT_EQ(r.status, 0) << what << "\n" << r.out << "\n--- ruleset ---\n" << ruleset;
  if (r.status == 0) {
    auto want = rule_counts(ruleset), got = rule_counts(r.out);
    // Counts are compared, not text, since iptables-save may print a rule differently. got[table]
    // yields 0 for a table that is missing from the output; tables found only in the output are
    // not compared.
    for (auto& [table, n] : want) EXPECT_EQ(got[table], n) << what << ": rules of table " << table << "\n" << r.out;
  }
  if (have_program("iptables-legacy-restore")) {
    // --test parses the ruleset without committing it, so there is nothing to save and count, and
    // only the status matters.
    auto t = in_netns({{"iptables-legacy-restore", "--test", path}});
    EXPECT_EQ(t.status, 0) << what << " (legacy --test)\n" << t.out;
  }
  unlink(path);
}

// The fake system a ruleset is generated for.
struct fake_system {
  std::string wan = "eth1", wan_ip = "198.51.100.7", ifs = "lo eth0 eth1 br0", sta;
  bool gateway = true, active = true;
  std::set<std::string> bridges = {"br0"}, existing = {"lo", "eth0", "eth1", "br0"};
  std::map<std::string, std::string> addrs = {{"eth1", "198.51.100.7"}};
  unsigned ext = 0;

  // The lambdas hold this and read the fields when called, so a field changed later is still seen
  // and the object must outlive the environment. ext alone is copied here.
  fw_env env() {
    fw_env e;
    e.wan_face = [this] { return wan; };
    e.wan_ipaddr = [this] { return wan_ip; };
    e.gateway = [this] { return gateway; };
    e.wan_active = [this](std::string_view) { return active; };
    e.if_lists = [this] { return ifs; };
    e.is_bridge = [this](std::string_view n) { return bridges.count(std::string(n)) > 0; };
    e.is_vlan = [](std::string_view n) { return n.find('.') != std::string_view::npos; };
    e.if_exists = [this](std::string_view n) { return existing.count(std::string(n)) > 0; };
    e.if_addr = [this](std::string_view n) {
      auto it = addrs.find(std::string(n));
      return it == addrs.end() ? std::string() : it->second;
    };
    e.sta = [this] { return sta; };
    e.ext = ext;
    return e;
  }
};

using settings = std::vector<std::pair<std::string, std::string>>;

// Factory-like settings of a DHCP WAN gateway.
inline settings base_settings() {
  return {{"lan_ifname", "br0"},   {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
          {"wan_proto", "dhcp"},   {"wan_ifname", "eth1"},        {"filter", "on"},
          {"log_enable", "0"},     {"log_level", "0"},            {"sshd_port", "22"},
          {"sshd_enable", "1"},    {"http_lanport", "80"},        {"http_wanport", "8080"},
          {"block_loopback", "0"}, {"block_wan", "1"},            {"block_ident", "1"},
          {"block_snmp", "1"},     {"remote_ip_any", "1"},        {"remote_ip", "0.0.0.0 0"},
          {"dnsmasq_enable", "1"}, {"ipv6_enable", "0"},          {"pptp_pass", "1"},
          {"l2tp_pass", "1"},      {"ipsec_pass", "1"},           {"sfe", "0"}};
}

class FirewallTest : public ::testing::Test {
 protected:
  std::string dir;
  nvram_config saved;
  fake_system sys;

  void SetUp() override {
    char tmpl[] = "/tmp/fwtest.XXXXXX";
    dir = mkdtemp(tmpl);
    // Kept so that TearDown can put the previous configuration back; the copy below changes just
    // the two storage paths.
    saved = nvram_current_config();
    nvram_config cfg = saved;
    cfg.live_dir = dir + "/nvram";
    cfg.flash_path = dir + "/flash.bin";
    // Must precede the nvram_set calls, so that the base settings land in this test's own
    // directory.
    nvram_configure(cfg);
    for (auto& [k, v] : base_settings()) nvram_set(k, v);
    fw_ext_cache_path = dir + "/fw_ext";
    fw_lock_path = dir + "/fw_lock";
  }
  void TearDown() override {
    nvram_configure(saved);
    // FTW_DEPTH hands over contents before their directory, as rm_entry needs. FTW_PHYS keeps the
    // walk from following symbolic links, so a link is removed and not its target.
    nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  void set(const settings& s) {
    for (auto& [k, v] : s) {
      // This marker value removes the key, which lets a settings list express "not set" as
      // distinct from an empty value.
      if (v == "\x01unset") nvram_unset(k);
      else nvram_set(k, v);
    }
  }
  fw_ctx ctx() { return fw_make_ctx(sys.env()); }
  // Builds the ruleset; actions and notes returned through out parameters.
  std::string build(std::vector<fw_action>* actions = nullptr, std::vector<std::string>* notes = nullptr) {
    fw_ctx c = ctx();
    fw_run r(c);
    build_ruleset(r);
    if (actions) *actions = r.actions;
    if (notes) *notes = r.notes;
    return r.out;
  }
};

}  // namespace fwtest
