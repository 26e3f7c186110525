// QoS library and classification: the commands built (recorded), and the HTB tree with its
// filters loaded for real by tc in a fresh network namespace.
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>

#include "../firewall/fw_test_util.h"
#include "lib/qos/qos.h"
#include "lib/shutils/shutils.h"
#include "qos/qos.h"

namespace qostest {
namespace {

using fwtest::slurp;

std::vector<std::vector<std::string>>* g_rec = nullptr;
int g_fail_kind = 0;  // 1: tc refuses sfq and hfsc
bool g_u32_mark = true;  // what the recorded kernel shows for a mark filter
// Stands in for qos_exec. The command is stored before the result is decided, so a refused command
// is in the list as well, and nothing is run.
int record(const std::vector<std::string>& argv, bool) {
  g_rec->push_back(argv);
  if (g_fail_kind == 1 && argv[0] == "tc") {
    for (const auto& w : argv)
      if (w == "sfq" || w == "hfsc") return 2;
  }
  return 0;
}

// Builds the form the expectations are written in. Word limits are lost, so an argument holding a
// space looks like two.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Fixture that replaces the two hooks through which the QoS code runs commands and reads their
// output, so that tests can compare the command list. The hooks and paths are globals; TearDown()
// has to put the hooks back because the fakes refer to the test's own list.
class QosTest : public fwtest::FirewallTest {
 protected:
  std::vector<std::vector<std::string>> rec;
  void SetUp() override {
    FirewallTest::SetUp();
    g_rec = &rec;
    g_fail_kind = 0;
    qos_exec = record;
    qos_output = [](const std::vector<std::string>&) { return std::string(g_u32_mark ? "mark 0x1 0xffff" : ""); };
    g_u32_mark = true;
    // Called after the fakes are in place, so that what was found out about the kernel in an
    // earlier test is not reused.
    qos_reset_probe();
    // The client lists are written below the test's own directory, where they can be read back.
    qos_macs_path = dir + "/aqos_macs";
    qos_ips_path = dir + "/aqos_ips";
    // This cache file fixes which firewall extensions count as present, here none, so the rules do
    // not depend on the machine running the test.
    fwtest::spit(fw_ext_cache_path, "fw_ext TRIGGER=0 IMQ=0 webstr=0 ipp2p=0 ndpi=0 mac-destination=0\n");
  }
  // The real hooks return first: g_rec still points into this object, which is about to go away,
  // and a later call to record() would write through it.
  void TearDown() override {
    qos_exec = qos_exec_default;
    qos_output = [](const std::vector<std::string>& a) { return eval_output(a); };
    qos_reset_probe();
    deinit_qos("xx", "xx", "xx");
    FirewallTest::TearDown();
  }
  // Gives the recorded commands that start with prefix, in the order they were issued; an empty
  // prefix gives the whole list. Order checks rely on this.
  std::vector<std::string> cmds(const std::string& prefix = "") {
    std::vector<std::string> v;
    for (const auto& a : rec) {
      std::string j = join(a);
      if (j.rfind(prefix, 0) == 0) v.push_back(j);
    }
    return v;
  }
  // Needs the complete command, while count() accepts anything that begins with the given text.
  bool has(const std::string& cmd) {
    for (const auto& c : cmds())
      if (c == cmd) return true;
    return false;
  }
  int count(const std::string& prefix) { return (int)cmds(prefix).size(); }
};

TEST_F(QosTest, QosMarksAndRecords) {
  EXPECT_EQ(qos_nfmark(0), "0x0/0xffff");
  // The mark is printed in hexadecimal with a 16-bit mask: 213 is 0xd5.
  EXPECT_EQ(qos_nfmark(213), "0xd5/0xffff");
  EXPECT_EQ(get_tcfmark(100, 1), "0x64");
  // With 1 as second argument the mark itself is returned, with 2 its mask.
  EXPECT_EQ(get_tcfmark(100, 2), "0xffff");
  auto s = qos_services("http tcp 80:80 10 | dns both 53 20 |broken| ftp tcp 21 30 |");
  // The ftp record after the broken one is valid but is no longer read.
  ASSERT_EQ(s.size(), 2u);  // the record that does not read ends the list
  EXPECT_EQ(s[1].name, "dns");
  EXPECT_EQ(s[1].level, 20);
  // The service at the end is optional: a missing one and the word none both read as empty.
  auto d = qos_devs("eth2 100 200 0 30 | wlan0 1 2 3 4 none | eth3 1 2 3 10 ssh |");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].service, "");
  EXPECT_EQ(d[1].service, "");
  EXPECT_EQ(d[2].service, "ssh");
  auto m = qos_macs("00:11:22:33:44:55 100 200 user 0 30 | 00:11:22:33:44:66 1 2 |");
  // The second record stops after two limits, so it does not read and only the first remains.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].origin, "user");
}

TEST_F(QosTest, QosHtbTreeCommands) {
  // Upload and download rates are 1000 and 8000 kbit: eth1 gets the upload tree and imq0 the
  // download tree.
  init_qos("htb", 1000, 8000, "eth1", 1500, "imq0", "sfq");
  // In HTB, default 30 sends traffic that no filter or mark has claimed to class 1:30.
  EXPECT_TRUE(has("tc qdisc add dev eth1 root handle 1: htb default 30"));
  EXPECT_TRUE(has("tc class add dev eth1 parent 1: classid 1:1 htb rate 1000kbit ceil 1000kbit"));
  // Each level is guaranteed a share of the link and may borrow up to the full rate: 30 percent of
  // 1000 is 300 for 1:100, and 10 percent is 100 for 1:40.
  EXPECT_TRUE(has("tc class add dev eth1 parent 1:1 classid 1:100 htb rate 300kbit ceil 1000kbit prio 0 quantum 1500"));
  EXPECT_TRUE(has("tc class add dev eth1 parent 1:1 classid 1:40 htb rate 100kbit ceil 1000kbit prio 4 quantum 1500"));
  EXPECT_TRUE(has("tc qdisc add dev eth1 parent 1:30 handle 30: sfq perturb 10 quantum 1500"));
  // The same shares apply to the download side: 25 percent of 8000 is 2000.
  EXPECT_TRUE(has("tc class add dev imq0 parent 1:1 classid 1:10 htb rate 2000kbit ceil 8000kbit prio 1 quantum 1500"));
  EXPECT_EQ(count("tc class add dev imq1"), 0);
  // The root class 1:1 has 1: as parent and so does not match this prefix; just the five levels
  // are counted.
  EXPECT_EQ(count("tc class add dev eth1 parent 1:1 classid"), 5);
}

TEST_F(QosTest, QosHfscFormAndFallbacks) {
  init_qos("hfsc", 1000, 8000, "eth1", 1400, "imq0", "cake", "imq1");
  EXPECT_TRUE(has("tc qdisc add dev eth1 root handle 1: hfsc default 30"));
  // The highest level gets a real-time guarantee (rt) besides its link share, while 1:20 has a
  // link share only. The upper limit takes the place of the HTB ceiling.
  EXPECT_TRUE(has("tc class add dev eth1 parent 1:1 classid 1:100 hfsc rt rate 300kbit ls rate 300kbit ul rate 1000kbit"));
  EXPECT_TRUE(has("tc class add dev eth1 parent 1:1 classid 1:20 hfsc ls rate 200kbit ul rate 1000kbit"));
  // The optional last argument names a further device, which gets a tree of its own.
  EXPECT_TRUE(has("tc qdisc add dev imq1 parent 1:40 handle 40: cake unlimited"));
  EXPECT_EQ(qos_current().type, "hfsc");

  // a kernel without hfsc and sfq: htb with pfifo leaves
  rec.clear();
  g_fail_kind = 1;
  init_qos("hfsc", 1000, 8000, "eth1", 1500, "imq0", "sfq");
  EXPECT_TRUE(has("tc qdisc add dev eth1 root handle 1: htb default 30"));
  EXPECT_TRUE(has("tc qdisc add dev eth1 parent 1:100 handle 100: pfifo limit 128"));
  EXPECT_TRUE(has("tc qdisc add dev imq0 parent 1:40 handle 40: pfifo limit 128"));
  EXPECT_EQ(count("tc qdisc add dev eth1 parent 1:10 handle 10: sfq"), 0);  // tried once only
  // The type reported is the one actually loaded, not the one asked for, so that classes added
  // later fit the tree.
  EXPECT_EQ(qos_current().type, "htb");
}

TEST_F(QosTest, QosClassifyWanShaping) {
  set({{"wshaper_dev", "WAN"}, {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}, {"wan_iface", "eth1"},
       {"svqos_svcs", "dns both 53 20 | http tcp 80 10 |"}, {"svqos_pkts", "ACK | ICMP | RM -rf |"},
       {"svqos_macs", "00:11:22:33:44:55 100 200 user 0 30 | 00:11:22:33:44:66 0 0 user 0 30 |"},
       {"svqos_ips", "192.168.1.50 100 200 0 30 |"}});
  // The tree comes first because the client classes are hung below it and an unlimited client
  // takes the link rates from it. Clearing rec then leaves only the commands of
  // classify_traffic().
  init_qos("htb", 1000, 8000, "eth1", 1500, "imq0", "sfq");
  rec.clear();
  classify_traffic();
  // tc filter table: IPv4 lines of the five levels on the WAN device and on imq0
  EXPECT_TRUE(has("tc filter add dev imq0 protocol ip parent 1: prio 15 u32 match mark 0x64 0xffff flowid 1:100"));
  EXPECT_TRUE(has("tc filter add dev imq0 protocol ip parent 1: prio 3 u32 match mark 0x28 0xffff flowid 1:40"));
  // ipv6_enable is not set, so no IPv6 filters are written.
  EXPECT_EQ(count("tc filter add dev imq0 protocol ipv6"), 0);
  // one record of protocol both: udp dport/sport, tcp dport/sport
  auto svcs = cmds("iptables -t mangle -A SVQOS_SVCS");
  // The mark of a service is its level: 20 is 0x14 and 10 is 0xa. Services follow the order of the
  // setting, and the chain ends with a RETURN.
  EXPECT_EQ(svcs, (std::vector<std::string>{
                      "iptables -t mangle -A SVQOS_SVCS -p udp -m udp --dport 53 -j MARK --set-mark 0x14/0xffff",
                      "iptables -t mangle -A SVQOS_SVCS -p udp -m udp --sport 53 -j MARK --set-mark 0x14/0xffff",
                      "iptables -t mangle -A SVQOS_SVCS -p tcp -m tcp --dport 53 -j MARK --set-mark 0x14/0xffff",
                      "iptables -t mangle -A SVQOS_SVCS -p tcp -m tcp --sport 53 -j MARK --set-mark 0x14/0xffff",
                      "iptables -t mangle -A SVQOS_SVCS -p tcp -m tcp --dport 80 -j MARK --set-mark 0xa/0xffff",
                      "iptables -t mangle -A SVQOS_SVCS -p tcp -m tcp --sport 80 -j MARK --set-mark 0xa/0xffff",
                      "iptables -t mangle -A SVQOS_SVCS -j RETURN"}));
  // Small ACK packets go straight into 1:100 by CLASSIFY, without a mark.
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_OUT -p tcp -m tcp --tcp-flags ACK ACK -m length --length 0:64 -j CLASSIFY --set-class 1:100"));
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_OUT -p icmp -j CLASSIFY --set-class 1:100"));
  // The entry "RM -rf" is not a known packet type, so it must not reach a command.
  EXPECT_EQ(count("iptables -t mangle -A FILTER_OUT -p tcp -m tcp --tcp-flags RM"), 0);
  // clients: MACs 210 and 220, the address 230
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_IN -m mac --mac-source 00:11:22:33:44:55 -m mark --mark 0x0/0xffff -j MARK --set-mark 0xd5/0xffff"));
  // Each client has a base number and level 30 adds 3 to it: 210 gives 213 (0xd5), 220 gives 223
  // (0xdf) and 230 gives 233 (0xe9). Only packets still unmarked are changed, so an earlier mark
  // is kept.
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_IN -m mac --mac-source 00:11:22:33:44:66 -m mark --mark 0x0/0xffff -j MARK --set-mark 0xdf/0xffff"));
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_OUT -d 192.168.1.50 -m mark --mark 0x0/0xffff -j MARK --set-mark 0xe9/0xffff"));
  // On the WAN side the first limit of the record applies, here 100, as both rate and ceiling.
  EXPECT_TRUE(has("tc class add dev eth1 parent 1:1 classid 1:210 htb rate 100kbit ceil 100kbit prio 3 quantum 1500"));
  // A limit of 0 means no limit of its own, so this client gets the full download rate.
  EXPECT_TRUE(has("tc class add dev imq0 parent 1:1 classid 1:220 htb rate 8000kbit ceil 8000kbit prio 3 quantum 1500"));
  // Mark and class share one number: 0xd5 is 213 and leads to 1:213.
  EXPECT_TRUE(has("tc filter add dev eth1 protocol ip parent 1: prio 5 u32 match mark 0xd5 0xffff flowid 1:213"));
  EXPECT_TRUE(has("insmod xt_physdev"));  // recorded, never run on this machine
  EXPECT_EQ(slurp(qos_macs_path), "00:11:22:33:44:55\n00:11:22:33:44:66\n");
  EXPECT_EQ(slurp(qos_ips_path), "192.168.1.50\n");
  // chain order: restore first, client and service rules, then the jump for unmarked packets
  auto in = cmds("iptables -t mangle -A FILTER_IN");
  ASSERT_GE(in.size(), 4u);
  // The mark saved for the connection is restored first; the rules after it test for mark 0 and so
  // leave packets of known connections alone.
  EXPECT_EQ(in.front(), "iptables -t mangle -A FILTER_IN -j CONNMARK --restore-mark");
  EXPECT_EQ(in.back(), "iptables -t mangle -A FILTER_IN -j RETURN");
  // no IMQ target here: no diversion written
  EXPECT_EQ(count("iptables -t mangle -A INPUT"), 0);
  EXPECT_TRUE(has("iptables -t mangle -I PREROUTING -j FILTER_IN"));
  // The matching delete keeps repeated runs from piling up jumps to the same chain.
  EXPECT_TRUE(has("iptables -t mangle -D PREROUTING -j FILTER_IN"));
}

TEST_F(QosTest, QosClassifyBridgedWanAndIpv6) {
  set({{"wshaper_dev", "WAN"}, {"wan_proto", "disabled"}, {"ipv6_enable", "1"}, {"svqos_pkts", "ICMP |"}});
  // no WAN interface (wan_proto disabled): only imq0 gets its filters
  classify_traffic();
  EXPECT_EQ(count("tc filter add dev eth1"), 0);
  // The space after ip is needed, since the prefix would otherwise count the ipv6 filters too.
  EXPECT_EQ(count("tc filter add dev imq0 protocol ip "), 5);
  EXPECT_EQ(count("tc filter add dev imq0 protocol ipv6 "), 5);
  // IPv6 uses priority 16 where IPv4 has 15, because tc ties one priority on a parent to a single
  // protocol.
  EXPECT_TRUE(has("tc filter add dev imq0 protocol ipv6 parent 1: prio 16 u32 match mark 0x64 0xffff flowid 1:100"));
  EXPECT_TRUE(has("ip6tables -t mangle -A FILTER_OUT -p ipv6-icmp -j CLASSIFY --set-class 1:100"));
  EXPECT_TRUE(has("ip6tables -t mangle -I POSTROUTING -j FILTER_OUT"));
  EXPECT_EQ(count("iptables -t mangle -A PREROUTING"), 0);  // no loopback mark without a WAN
}

TEST_F(QosTest, QosInterfaceClients) {
  set({{"wshaper_dev", "WAN"}, {"svqos_svcs", "dns both 53 20 |"},
       {"svqos_devs", "eth2 0 0 0 30 | eth3 100 100 0 10 ssh | bad;if 0 0 0 30 |"}});
  // Calls the client part alone, so the chains it writes can be checked without the rest of the
  // classification.
  client_rules();
  EXPECT_TRUE(has("iptables -t mangle -N FILTER_eth2_IN"));
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_IN -i eth2 -j FILTER_eth2_IN"));
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_OUT -o eth3 -j FILTER_eth3_OUT"));
  // eth2 (no service of its own) marks its remaining traffic 213; eth3 only its ssh
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_eth2_IN -m mark --mark 0x0/0xffff -j MARK --set-mark 0xd5/0xffff"));
  // The listed service is marked within the client's own range, 0xd6 or 214, apart from the 213 of
  // its other traffic.
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_eth2_IN -p udp -m udp --dport 53 -m mark --mark 0x0/0xffff -j MARK --set-mark 0xd6/0xffff"));
  // eth3 names ssh, which svqos_svcs does not list, and still gets its rule for port 22.
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_eth3_OUT -p tcp -m tcp --dport 22:22 -m mark --mark 0x0/0xffff -j MARK --set-mark 0xde/0xffff"));
  // A rule for all remaining traffic would start with the mark test, whereas service rules start
  // with the protocol, so this prefix finds only the former.
  EXPECT_EQ(count("iptables -t mangle -A FILTER_eth3_IN -m mark"), 0);
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_eth3_IN -j RETURN"));
  // The semicolon makes the interface name unusable, and no chain may be created for it.
  EXPECT_EQ(count("iptables -t mangle -N FILTER_bad"), 0);
}

// The tree and filters as tc really loads them: wan0 (veth) and an ifb named imq0.
TEST_F(QosTest, QosTreeLoadsInNetns) {
  if (!fwtest::have_program("tc")) GTEST_SKIP() << "no tc";
  set({{"wshaper_dev", "WAN"}, {"wan_ifname", "wan0"}, {"wan_iface", "wan0"}, {"svqos_svcs", "http tcp 80 10 |"},
       {"svqos_ips", "192.168.1.50 100 200 0 30 |"}});
  char outp[] = "/tmp/qostest.XXXXXX";
  int ofd = mkstemp(outp);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ofd, 1);
    dup2(ofd, 2);
    if (unshare(CLONE_NEWNET) != 0) _exit(99);
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    qos_exec = qos_exec_default;
    qos_output = [](const std::vector<std::string>& a) { return eval_output(a); };
    if (system("ip link add wan0 type veth peer name wan1 && ip link add imq0 type ifb && "
               "ip link set wan0 up && ip link set imq0 up") != 0)
      _exit(98);
    // whether this kernel has sfq: the same discipline on the spare end
    printf("@@SFQ %s\n", system("tc qdisc add dev wan1 root sfq 2>/dev/null") == 0 ? "present" : "missing");
    fflush(nullptr);
    init_qos("htb", 1000, 8000, "wan0", 1500, "imq0", "sfq");
    // the classification's tc part (the mangle part needs the firewall's tables)
    qos_exec = [](const std::vector<std::string>& a, bool s) { return a[0] == "tc" ? qos_exec_default(a, s) : 0; };
    classify_traffic();
    fflush(nullptr);
    printf("@@MARKS %s\n", qos_u32_mark_missing() ? "missing" : "present");
    for (const auto& p : qos_classify_pairs()) printf("@@PAIR %d %s\n", p.mark, p.flowid.c_str());
    printf("@@QDISC\n");
    fflush(nullptr);
    int rc = system("tc -j qdisc show dev wan0; echo; echo @@CLASS; tc class show dev wan0; "
                    "echo @@FILTER; tc -s filter show dev wan0; echo @@IMQ; tc class show dev imq0; "
                    "echo @@JFILTER; tc -j filter show dev wan0");
    _exit(rc == 0 ? 0 : 97);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::string out = slurp(outp);
  close(ofd);
  unlink(outp);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("\"kind\":\"htb\",\"handle\":\"1:\",\"root\":true"), std::string::npos) << out;
  bool sfq = out.find("@@SFQ present") != std::string::npos;
  EXPECT_NE(out.find(sfq ? "\"kind\":\"sfq\",\"handle\":\"30:\",\"parent\":\"1:30\""
                         : "\"kind\":\"pfifo\",\"handle\":\"30:\",\"parent\":\"1:30\""),
            std::string::npos)
      << out;
  for (const char* cls : {"class htb 1:100 parent 1:1 leaf 100: prio 0 rate 300Kbit ceil 1Mbit",
                          "class htb 1:10 parent 1:1 leaf 10: prio 1 rate 250Kbit ceil 1Mbit",
                          "class htb 1:20 parent 1:1 leaf 20: prio 2 rate 200Kbit ceil 1Mbit",
                          "class htb 1:30 parent 1:1 leaf 30: prio 3 rate 150Kbit ceil 1Mbit",
                          "class htb 1:40 parent 1:1 leaf 40: prio 4 rate 100Kbit ceil 1Mbit",
                          "class htb 1:210 parent 1:1 rate 100Kbit ceil 100Kbit",
                          "class htb 1:213 parent 1:210 leaf 213: prio 3",
                          "class htb 1:40 parent 1:1 leaf 40: prio 4 rate 800Kbit ceil 8Mbit"})
    EXPECT_NE(out.find(cls), std::string::npos) << cls << "\n" << out;
  EXPECT_NE(out.find("protocol ip pref 1 u32"), std::string::npos) << out;  // small ACKs
  if (out.find("@@MARKS present") != std::string::npos) {
    for (const char* f : {"protocol ip pref 15 u32", "protocol ip pref 3 u32", "*flowid 1:40", "*flowid 1:213"})
      EXPECT_NE(out.find(f), std::string::npos) << f << "\n" << out;
    // the mark of a class's filter, from the JSON form (a 32-bit tc prints marks wrongly as text)
    auto mark_of = [&](const std::string& flowid) -> std::string {
      size_t at = out.find("\"flowid\":\"" + flowid + "\"", out.find("@@JFILTER"));
      if (at == std::string::npos) return "";
      std::string entry = out.substr(at, out.find('}', at) - at);
      auto field = [&](const std::string& k) {
        size_t v = entry.find("\"" + k + "\":\"");
        return v == std::string::npos ? "" : entry.substr(v + k.size() + 4, entry.find('"', v + k.size() + 4) - v - k.size() - 4);
      };
      return field("fwmark_value") + "/" + field("fwmark_mask");
    };
    for (auto [flowid, mark] : {std::pair{"1:40", "0x28/0xffff"}, {"1:213", "0xd5/0xffff"}, {"1:10", "0xa/0xffff"}})
      EXPECT_EQ(mark_of(flowid), mark) << flowid << "\n" << out;
  } else {
    // no mark match in this kernel: no catch-all filter left, the pairs go to CLASSIFY rules
    EXPECT_EQ(out.find("protocol ip pref 3 u32"), std::string::npos) << out;
    EXPECT_EQ(out.find("protocol ip pref 15 u32"), std::string::npos) << out;
    for (const char* p : {"@@PAIR 100 1:100", "@@PAIR 40 1:40", "@@PAIR 213 1:213", "@@PAIR 10 1:10"})
      EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
  }
}

TEST_F(QosTest, QosMarkMatchMissingUsesClassify) {
  // Set before init_qos() and classify_traffic(), so that the first look at a filter already finds
  // no mark in it.
  g_u32_mark = false;
  set({{"wshaper_dev", "WAN"}, {"wan_ifname", "eth1"}, {"wan_iface", "eth1"}, {"svqos_pkts", "ACK |"},
       {"svqos_macs", "00:11:22:33:44:55 100 200 user 0 30 |"}});
  init_qos("htb", 1000, 8000, "eth1", 1500, "imq0", "sfq");
  classify_traffic();
  // The filter is found to lack its mark match only after it has been added. It would then catch
  // all traffic, so it has to be deleted again.
  EXPECT_TRUE(has("tc filter del dev eth1 parent 1: protocol ip prio 15"));
  EXPECT_EQ(count("tc filter add dev imq0"), 0);
  EXPECT_EQ(count("tc filter add dev eth1 protocol ip parent 1: prio 5"), 0);
  // The CLASSIFY rules do the work of the missing filters: mark 0x28 is 40 and goes to 1:40, mark
  // 0xd5 to 1:213.
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_OUT -m mark --mark 0x28/0xffff -j CLASSIFY --set-class 1:40"));
  EXPECT_TRUE(has("iptables -t mangle -A FILTER_OUT -m mark --mark 0xd5/0xffff -j CLASSIFY --set-class 1:213"));
  auto out = cmds("iptables -t mangle -A FILTER_OUT");
  // Gives the position of a command in the chain; one that is absent gets the position just past
  // the end.
  auto at = [&](const std::string& c) { return std::find(out.begin(), out.end(), c) - out.begin(); };
  // control packets are classified after the marks, so they win
  EXPECT_LT(at("iptables -t mangle -A FILTER_OUT -m mark --mark 0x28/0xffff -j CLASSIFY --set-class 1:40"),
            at("iptables -t mangle -A FILTER_OUT -p tcp -m tcp --tcp-flags ACK ACK -m length --length 0:64 -j CLASSIFY --set-class 1:100"));
}

}  // namespace
}  // namespace qostest
