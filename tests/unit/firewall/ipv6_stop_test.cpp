// IPv6 filter commands (run for real), the stopped ruleset, the lock and the extension probe.
#include <sys/file.h>

#include <algorithm>

#include "fw_test_util.h"
#include "lib/shutils/shutils.h"

namespace fwtest {
namespace {

// Leaves out module loading, which acts on the whole kernel and is not confined by a network
// namespace.
std::vector<std::vector<std::string>> runnable(const std::vector<std::vector<std::string>>& cmds) {
  std::vector<std::vector<std::string>> v;
  for (const auto& c : cmds)
    if (c[0] != "insmod") v.push_back(c);
  return v;
}

// Matches commands shaped like "ip6tables -t mangle -D ...". In a fresh namespace the rule to
// delete isn't there yet, so that failure is expected. The size check guards c[3].
bool delete_may_fail(const std::vector<std::string>& c) { return c.size() > 3 && c[1] == "-t" && c[3] == "-D"; }

// Puts each command on its own line with single spaces between words, so has_line can compare a
// whole command with an expected string.
std::string joined(const std::vector<std::vector<std::string>>& cmds) {
  std::string s;
  for (const auto& c : cmds) {
    for (size_t i = 0; i < c.size(); i++) s += (i ? " " : "") + c[i];
    s += "\n";
  }
  return s;
}

// name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores. present and absent hold complete command lines as joined() prints them.
struct v6_case {
  const char* name;
  settings set;
  std::vector<std::string> present, absent;
};

class FirewallIpv6 : public FirewallTest, public ::testing::WithParamInterface<v6_case> {};

TEST_P(FirewallIpv6, CommandsRunForReal) {
  const auto& c = GetParam();
  set({{"ipv6_enable", "1"}});
  set(c.set);
  std::vector<std::string> notes;
  auto cmds = ipv6_filter_commands(ctx(), &notes);
  std::string text = joined(cmds);
  for (const auto& l : c.present) EXPECT_TRUE(has_line(text, l)) << l << "\n" << text;
  for (const auto& l : c.absent) EXPECT_FALSE(has_line(text, l)) << l;
  // The policies are closed before anything is flushed.
  EXPECT_EQ(cmds[0], (std::vector<std::string>{"ip6tables", "-P", "INPUT", "DROP"}));
  auto run = runnable(cmds);
  // Runs last in the same namespace, so the resulting rules are in r.out when a check fails.
  run.push_back({"ip6tables-save"});
  auto r = in_netns(run, delete_may_fail);
  EXPECT_EQ(r.status, 0) << r.out;
}

// Each case is applied on top of the base settings. In remote_anyone the expected ports are the
// LAN ones, 80 and 22, although http_wanport is 8080 and sshd_wanport is 2200. The tunnel case
// also expects IPv4 rules, because protocol 41 carries IPv6 inside IPv4 packets.
INSTANTIATE_TEST_SUITE_P(
    Filter, FirewallIpv6,
    ::testing::Values(
        v6_case{"filter_on_log_off", {},
                {"ip6tables -A INPUT -j REJECT --reject-with icmp6-adm-prohibited",
                 "ip6tables -A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT",
                 "ip6tables -A INPUT -i eth1 -s fc00::/7 -j DROP"},
                {"ip6tables -I INPUT -j ACCEPT"}},
        v6_case{"filter_off", {{"filter", "off"}}, {"ip6tables -I INPUT -j ACCEPT", "ip6tables -I FORWARD -j ACCEPT"},
                {"ip6tables -A INPUT -j REJECT --reject-with icmp6-adm-prohibited"}},
        v6_case{"logging", {{"log_enable", "1"}, {"log_level", "2"}, {"log_rejected", "1"}, {"log_accepted", "1"}},
                {"ip6tables -N logaccept", "ip6tables -A INPUT -j logreject", "ip6tables -A logaccept -j ACCEPT",
                 "ip6tables -A logreject -p tcp -j REJECT --reject-with icmp6-adm-prohibited"},
                {}},
        v6_case{"remote_anyone", {{"remote_management", "1"}, {"remote_mgt_ssh", "1"}, {"sshd_wanport", "2200"}},
                {"ip6tables -A INPUT -i eth1 -p tcp --dport 80 -j ACCEPT",
                 "ip6tables -A INPUT -i eth1 -p tcp --dport 22 -j ACCEPT"},
                {}},
        v6_case{"remote_restricted_opens_nothing",
                {{"remote_management", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "203.0.113.10 20"}}, {},
                {"ip6tables -A INPUT -i eth1 -p tcp --dport 80 -j ACCEPT"}},
        v6_case{"tunnel_and_3g", {{"ipv6_typ", "ipv6in4"}, {"ipv6_tun_end_ipv4", "203.0.113.1"}, {"wan_proto", "3g"}},
                {"iptables -I INPUT -p 41 -j ACCEPT", "iptables -I INPUT -p icmp -s 203.0.113.1 -j ACCEPT",
                 "ip6tables -A FORWARD -o ip6tun -j ACCEPT", "ip6tables -t mangle -I POSTROUTING -o eth1 -j HL --hl-set 65"},
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Even with the WAN closed, DHCP replies from port 67 to 68 must stay accepted, so that the
// address lease can be obtained and renewed. Text checks come first, then a real load shows that
// iptables takes the whole ruleset.
TEST_F(FirewallTest, FirewallStoppedRulesetClosedAndLoads) {
  set({{"log_enable", "1"}, {"log_level", "1"}});
  std::string text = closed_ruleset(ctx());
  for (const char* l : {"-A INPUT -i eth1 -j DROP", "-A FORWARD -i eth1 -j DROP", "-A INPUT -i lo -j ACCEPT",
                        "-A INPUT -i eth1 -p udp --sport 67 --dport 68 -j ACCEPT", ":grp_20 - [0:0]"})
    EXPECT_TRUE(has_line(text, l)) << l;
  EXPECT_EQ(text.find("SNAT"), std::string::npos);
  expect_loads(text, "stopped");

  // WAN disabled or bridged into the LAN: nothing of the LAN is closed.
  set({{"wan_proto", "disabled"}});
  text = closed_ruleset(ctx());
  EXPECT_EQ(text.find("-j DROP\n-A FORWARD"), std::string::npos);
  EXPECT_FALSE(has_line(text, "-A INPUT -i br0 -j DROP"));
  set({{"wan_proto", "dhcp"}, {"wan_ifname", "br0"}});
  // The fake system has to agree with the wan_ifname setting. With br0 as both LAN and WAN
  // interface, no WAN candidate may remain.
  sys.wan = "br0";
  EXPECT_TRUE(wan_candidates(ctx()).empty());
}

// Another process's view of the lock.
bool lock_free_elsewhere(const std::string& path) {
  // flock belongs to the open file description, so the child opens the path itself; an inherited
  // descriptor would share the parent's lock. LOCK_NB makes a held lock fail at once, and the
  // child's exit drops any lock it got. A file that can't be opened counts as not free.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int st;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST_F(FirewallTest, FirewallLockIsReentrantFlock) {
  acquire_firewall_lock();
  EXPECT_FALSE(lock_free_elsewhere(fw_lock_path));
  acquire_firewall_lock();  // start_qos inside start_firewall
  release_firewall_lock();
  // Two acquires and one release leave the lock held: the inner release must not let other
  // processes in.
  EXPECT_FALSE(lock_free_elsewhere(fw_lock_path));
  release_firewall_lock();
  EXPECT_TRUE(lock_free_elsewhere(fw_lock_path));
  // The file stays after release. If it were unlinked, one process could hold a lock on the old
  // file while another locked a new one of the same name.
  EXPECT_EQ(access(fw_lock_path.c_str(), F_OK), 0);
}

TEST_F(FirewallTest, FirewallLockSerialisesProcesses) {
  // Children append "<id> in" / "<id> out" under the lock; no two sections interleave.
  std::string log = dir + "/sections";
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; i++) {
    fflush(nullptr);
    pid_t p = fork();
    if (p == 0) {
      for (int k = 0; k < 20; k++) {
        // Lives for one loop pass, so the lock is released only after the "out" line is written.
        firewall_lock l;
        append_file(log, std::to_string(i) + " in\n");
        // Gives up the processor in the middle of the section, so that another child would get its
        // chance to interleave if the lock did not hold.
        sched_yield();
        append_file(log, std::to_string(i) + " out\n");
      }
      // Leaves without returning into the test framework, whose TearDown would delete the
      // directory the other children still use.
      _exit(0);
    }
    kids.push_back(p);
  }
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  auto v = lines_of(slurp(log));
  // Six children times 20 passes times 2 lines is 240. The loop below reads v[i + 1], so it relies
  // on this exact, even count.
  ASSERT_EQ(v.size(), 6u * 20 * 2);
  for (size_t i = 0; i < v.size(); i += 2) {
    std::string id = v[i].substr(0, v[i].find(' '));
    EXPECT_EQ(v[i], id + " in");
    EXPECT_EQ(v[i + 1], id + " out");
  }
}

// The device under a PPP WAN faces the ISP: routed or not, it gets no IPv6 accepts (as in IPv4),
// while another routed port does.
TEST_F(FirewallTest, FirewallIpv6PppCarrierGetsNoAccepts) {
  // ppp0 is the WAN while wan_ifname stays eth1, which makes eth1 the carrier. Both eth1 and eth2
  // are set unbridged, so eth2 serves as the control: its accept shows that the missing eth1 rules
  // are due to the carrier role, not to routed ports getting none.
  sys.wan = "ppp0";
  sys.ifs = "lo eth0 eth1 eth2 br0 ppp0";
  sys.existing = {"lo", "eth0", "eth1", "eth2", "br0", "ppp0"};
  set({{"ipv6_enable", "1"}, {"wan_proto", "pppoe"}, {"wan_ifname", "eth1"}, {"eth1_bridged", "0"},
       {"eth2_bridged", "0"}});
  std::string text = joined(ipv6_filter_commands(ctx(), nullptr));
  for (const char* l : {"ip6tables -A INPUT -i eth1 -j ACCEPT",
                        "ip6tables -A FORWARD -m conntrack --ctstate NEW -i eth1 -j ACCEPT",
                        "ip6tables -A INPUT -i ppp0 -j ACCEPT"})
    EXPECT_FALSE(has_line(text, l)) << l << "\n" << text;
  EXPECT_TRUE(has_line(text, "ip6tables -A INPUT -i eth2 -j ACCEPT")) << text;
  // IPv4 treats the carrier the same way.
  std::string v4 = build();
  EXPECT_FALSE(has_line(v4, "-A INPUT -i eth1 -j ACCEPT")) << v4;
  EXPECT_TRUE(has_line(v4, "-A INPUT -i eth2 -j ACCEPT")) << v4;
}

TEST_F(FirewallTest, FirewallExtensionProbeAndCache) {
  unsigned have = fw_probe_extensions();
  // Debian's iptables and a stock kernel have none of the board's extensions.
  EXPECT_EQ(have & (FW_EXT_TRIGGER | FW_EXT_IMQ | FW_EXT_WEBSTR | FW_EXT_IPP2P | FW_EXT_NDPI), 0u);
  // No cache exists yet in the test's fresh directory, so this call has to probe, and it leaves
  // behind the file read next.
  EXPECT_EQ(fw_extensions(), have);
  std::string cached = slurp(fw_ext_cache_path);
  EXPECT_NE(cached.find("TRIGGER=0"), std::string::npos) << cached;
  // The cache is what later runs use.
  spit(fw_ext_cache_path, "fw_ext TRIGGER=1 IMQ=0 webstr=1 ipp2p=0 ndpi=0 mac-destination=0\n");
  // The probe found neither extension, so getting exactly these two bits proves that the answer
  // came from the file.
  EXPECT_EQ(fw_extensions(), unsigned(FW_EXT_TRIGGER | FW_EXT_WEBSTR));
}

// A cache that is not ours (writable by others, a link) is not believed: probed again and
// replaced by a file of our own; a link's target is left alone.
TEST_F(FirewallTest, FirewallExtensionCacheTrustedOnlyWhenOurs) {
  const std::string claim = "fw_ext TRIGGER=1 IMQ=0 webstr=1 ipp2p=0 ndpi=0 mac-destination=0\n";
  unsigned probed = fw_probe_extensions();
  // The claim must contradict the probe; otherwise the results below could not tell which source
  // was used.
  ASSERT_EQ(probed & FW_EXT_TRIGGER, 0u);
  spit(fw_ext_cache_path, claim);
  // Sets the mode explicitly, because the one spit leaves depends on the umask.
  chmod(fw_ext_cache_path.c_str(), 0666);
  EXPECT_EQ(fw_extensions(), probed);
  struct stat st;
  // lstat looks at the path itself, so a link left in place would not pass as a regular file.
  ASSERT_EQ(lstat(fw_ext_cache_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(slurp(fw_ext_cache_path).find("TRIGGER=0"), std::string::npos);

  const std::string target = dir + "/planted";
  spit(target, claim);
  // The target has an acceptable mode, so only the link can be the reason for refusing it.
  chmod(target.c_str(), 0644);
  // symlink fails if the name already exists, so the cache file written by the previous step has
  // to go first.
  unlink(fw_ext_cache_path.c_str());
  ASSERT_EQ(symlink(target.c_str(), fw_ext_cache_path.c_str()), 0);
  EXPECT_EQ(fw_extensions(), probed);
  ASSERT_EQ(lstat(fw_ext_cache_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(target), claim);
  // ours (root, 0644) is believed
  unlink(fw_ext_cache_path.c_str());
  spit(fw_ext_cache_path, claim);
  chmod(fw_ext_cache_path.c_str(), 0644);
  // The same text that was refused twice is now accepted, which shows that the mode and the link
  // decided it, not the content.
  EXPECT_EQ(fw_extensions(), unsigned(FW_EXT_TRIGGER | FW_EXT_WEBSTR));
}

}  // namespace
}  // namespace fwtest
