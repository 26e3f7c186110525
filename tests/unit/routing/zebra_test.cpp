// Routing-suite files: settings and interface lists in, daemon files and supervisor command out.
#include <sys/stat.h>

#include "routing_api.h"

using namespace tvrouting;

namespace {

const std::map<std::string, std::string> BASE = {
    {"lan_ifname", "br0"},   {"lan_ipaddr", "192.168.1.1"},    {"lan_netmask", "255.255.255.0"},
    {"wan_ipaddr", "198.51.100.7"}, {"wan_netmask", "255.255.255.0"}, {"dr_lan_tx", "0"},
    {"dr_lan_rx", "0"},      {"dr_wan_tx", "0"},               {"dr_wan_rx", "0"},
    {"routing_bgp_as", "65001"}, {"routing_bgp_neighbor_ip", "198.51.100.1"},
    {"routing_bgp_neighbor_as", "65002"}, {"zebra_conf", "hostname r\n"},
};

const std::vector<std::string> LIST_A = {"lo", "ixp0", "ixp1", "etherip0", "br0"};
const std::vector<std::string> LIST_B = {"br0"};

class RoutingZebra : public RoutingStore {
 protected:
  void SetUp() override {
    // The base SetUp must come first, since set() would otherwise write into the store that was
    // configured before the test.
    RoutingStore::SetUp();
    set(BASE);
  }
};

// Checks that the daemons are started in the order of the words in wk_mode, and that each one has
// its file in /tmp.
TEST_F(RoutingZebra, SupervisorFollowsTheWordsInOrder) {
  struct row {
    const char* mode;
    const char* lan_tx;
    std::vector<std::string> daemons;  // after "zebra"
  };
  // The words differ from the daemon names: "router" gives ripd and "ospf6" gives ospf6d. A word
  // must match in full, so "ospfx" starts nothing.
  const row rows[] = {
      {"ospf bgp", "2", {"ospfd", "bgpd"}},
      {"bgp ospf", "2", {"bgpd", "ospfd"}},
      {"router ospf6", "1", {"ripd", "ospf6d"}},
      {"ospf bgp router", "0", {"ospfd"}},  // every version "0": BGP and RIP skipped
      {"gateway", "2", {}},
      {"ospfx olsr", "2", {}},
  };
  for (const auto& r : rows) {
    set({{"wk_mode", r.mode}, {"dr_lan_tx", r.lan_tx}});
    // Files left by the row before would satisfy the exists() checks, or break the check for an
    // empty directory, so each row starts with a new one.
    std::filesystem::remove_all(root() + "/tmp");
    std::filesystem::create_directories(root() + "/tmp");
    auto argv = zebra_write_all(root(), LIST_A, LIST_B, "ixp1", "198.51.100.7", 0);
    // Without any daemon there is no command at all, and not even zebra.conf is written.
    if (r.daemons.empty()) {
      EXPECT_TRUE(argv.empty()) << r.mode;
      EXPECT_TRUE(std::filesystem::is_empty(root() + "/tmp")) << r.mode;
      continue;
    }
    // "%s -d" is a single argument that holds a blank; the text form of the command checked below
    // therefore puts it in quotes.
    std::vector<std::string> want = {"watchquagga", "-dz", "-r", "%s -d", "zebra"};
    want.insert(want.end(), r.daemons.begin(), r.daemons.end());
    EXPECT_EQ(argv, want) << r.mode;
    for (const auto& d : r.daemons) EXPECT_TRUE(exists("/tmp/" + d + ".conf")) << d;
    EXPECT_TRUE(exists("/tmp/zebra.conf"));
  }
  EXPECT_EQ(zebra_command_text({"watchquagga", "-dz", "-r", "%s -d", "zebra", "ospfd"}),
            "watchquagga -dz -r '%s -d' zebra ospfd");
}

TEST_F(RoutingZebra, StoredTextCountsAsRipAndBgpCondition) {
  set({{"wk_mode", "router"}, {"zebra_copt", "1"}, {"ripd_copt", "1"}, {"ripd_conf", "router rip\n"}});
  // The versions in BASE are all "0", which would leave RIP out, but ripd_copt "1" with a stored
  // text lets it run. The size of six is the five fixed words plus ripd.
  auto argv = zebra_write_all(root(), LIST_A, LIST_B, "ixp1", "198.51.100.7", 0);
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv.back(), "ripd");
  EXPECT_EQ(file("/tmp/ripd.conf"), "router rip\n");
}

TEST_F(RoutingZebra, FileThatCannotBeWrittenLeavesItsDaemonOut) {
  set({{"wk_mode", "ospf bgp"}, {"dr_lan_tx", "2"}});
  // A directory that is not empty can neither be opened for writing nor replaced by a file, so
  // this write fails even for root, where permission bits would not stop it.
  std::filesystem::create_directories(root() + "/tmp/ospfd.conf/blocked");
  auto argv = zebra_write_all(root(), LIST_A, LIST_B, "ixp1", "198.51.100.7", 0);
  // Only ospfd drops out; bgpd, which comes after it in wk_mode, is still written and started.
  EXPECT_EQ(argv, (std::vector<std::string>{"watchquagga", "-dz", "-r", "%s -d", "zebra", "bgpd"}));
  struct stat st;
  ASSERT_EQ(stat((root() + "/tmp/bgpd.conf").c_str(), &st), 0);
  // The mask removes the file type bits, which leaves read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RoutingZebra, OspfInterfacesAndNetworks) {
  set({{"ixp0_bridged", "0"}, {"ixp0_ipaddr", "10.0.0.1"}, {"ixp0_netmask", "255.255.0.0"},
       {"etherip0_bridged", "0"}, {"etherip0_ipaddr", "10.1.0.1"}, {"etherip0_netmask", "255.255.255.252"},
       {"br1_ipaddr", "10.9.0.1"}, {"br1_netmask", "255.255.255.0"}, {"ospfd_default_route", "0"},
       {"router_name", "tarvex"}});
  std::string t = ospfd_text(LIST_A, {"br0", "br1"}, "ixp1");
  std::vector<std::string> ifs, nets;
  for (const auto& l : lines_of(t)) {
    // rfind with position 0 matches only at the start of the line, so indented text that contains
    // the word is not counted.
    if (l.rfind("interface ", 0) == 0) ifs.push_back(l);
    if (l.rfind(" network ", 0) == 0) nets.push_back(l);
  }
  // etherip0 gets a network line but no interface line
  EXPECT_EQ(ifs, (std::vector<std::string>{"interface ixp0", "interface ixp1", "interface br0",
                                           "interface br1"}));
  // ixp1 is the WAN interface here and has no address setting of its own; its network comes from
  // wan_ipaddr and wan_netmask.
  EXPECT_EQ(nets, (std::vector<std::string>{
                      " network 10.0.0.1/16 area 0.0.0.0", " network 198.51.100.7/24 area 0.0.0.0",
                      " network 10.1.0.1/30 area 0.0.0.0", " network 192.168.1.1/24 area 0.0.0.0",
                      " network 10.9.0.1/24 area 0.0.0.0"}));
  // The router id is the LAN address from BASE.
  EXPECT_TRUE(has_line(t, " ospf router-id 192.168.1.1"));
  EXPECT_TRUE(has_line(t, " no default-information originate"));
  EXPECT_TRUE(has_line(t, "hostname tarvex"));
  // The closing text is 13 characters long: 2 for each "!" line and 9 for "line vty", newlines
  // included.
  EXPECT_EQ(t.substr(t.size() - 13), "!\nline vty\n!\n");
}

TEST_F(RoutingZebra, LogLinesFollowTheirSwitches) {
  set({{"zebra_log", "1"}, {"zebra_copt", "0"}});
  // zebra_log alone does not add the line to the manager's text; zebra_copt must be "1" as well.
  // The two OSPF texts need only zebra_log.
  EXPECT_EQ(zebra_manager_text(), "hostname r\n");
  EXPECT_TRUE(has_line(ospfd_text(LIST_A, LIST_B, "ixp1"), "log file /var/log/ospf.log"));
  EXPECT_TRUE(has_line(ospf6d_text("ixp1", 0), "log file /var/log/ospf6.log"));
  set({{"zebra_copt", "1"}});
  // The log line goes in front of the stored text.
  EXPECT_EQ(zebra_manager_text(), "log file /var/log/zebra.log\nhostname r\n");
  // a text stored back with the line does not get a second one
  set({{"zebra_conf", "log file /var/log/zebra.log\nhostname r\n"}});
  EXPECT_EQ(zebra_manager_text(), "log file /var/log/zebra.log\nhostname r\n");
  set({{"zebra_log", "0"}});
  EXPECT_FALSE(has_line(ospfd_text(LIST_A, LIST_B, "ixp1"), "log file /var/log/ospf.log"));
}

// Two families of keys work together here: wlan0_wdsN_* decides the interface blocks and their
// costs, while wl_wdsN_* decides which interfaces are passive.
TEST_F(RoutingZebra, Ospf6WdsLinksCostsAndPassiveInterfaces) {
  set({{"wlan0_br1_enable", "1"}, {"wlan0_mode", "ap"}, {"wlan0_wds1_enable", "1"},
       {"wlan0_wds1_if", "wlan0.sta1"}, {"wlan0_wds1_desc", "shed"}, {"wlan0_wds1_ospf", "10"},
       {"wlan0_wds2_enable", "1"}, {"wlan0_wds2_if", "wlan0.sta2"}, {"wlan0_wds2_desc", "x\nrouter bgp 1"},
       {"wlan0_wds2_ospf", "0"}, {"wlan0_wds3_enable", "0"}, {"wlan0_wds3_if", "wlan0.sta3"},
       {"wl_wds1_ospf", "-1"}, {"wl_wds1_if", "wlan0.sta2"}, {"wl_wds2_ospf", "0"}, {"wl_wds2_if", "wlan0.sta1"}});
  std::string t = ospf6d_text("ixp1", 1);
  // Link 1 has cost 10 and a description, so it gets both lines. Link 2 has cost 0 and a
  // description with a newline, so it gets neither; the newline would otherwise put "router bgp 1"
  // into the file as a line of its own. Link 3 is disabled and absent. Only wlan0.sta2 is passive,
  // because wl_wds1_ospf is "-1" and names it, while wl_wds2_ospf is "0".
  EXPECT_EQ(t,
            "!\n!\n!\n!\ninterface br0\n!\ninterface ixp1\n"
            "!\n! 'Subnet' WDS bridge\ninterface br1\n"
            "!\n! WDS: shed\ninterface wlan0.sta1\n ip ospf cost 10\n"
            "!\ninterface wlan0.sta2\n"
            "!\n"
            "router ospf6\n redistribute kernel\n redistribute connected\n redistribute static\n"
            " passive-interface wlan0.sta2\n"
            "!\nline vty\n!\n");
}

// The function returns whether a file can be made and hands the text back through its last
// argument.
TEST_F(RoutingZebra, BgpFile) {
  std::string t;
  ASSERT_TRUE(bgpd_text("ixp1", "198.51.100.7", t));
  EXPECT_EQ(t,
            "router bgp 65001\n  network 192.168.1.1/24\n  network 198.51.100.7/24\n"
            "neighbor br0 local-as 65001\nneighbor ixp1 local-as 65001\n"
            "neighbor 198.51.100.1 remote-as 65002\naccess-list all permit any\n");
  // Without a WAN interface and address the file is still made, just without the WAN network.
  ASSERT_TRUE(bgpd_text("", "0.0.0.0", t));
  EXPECT_FALSE(has_line(t, "  network 198.51.100.7/24"));
  set({{"routing_bgp_neighbor_ip", "1.2.3.4\nrouter rip"}});
  // A neighbor address with a second line in it costs only the neighbor line.
  ASSERT_TRUE(bgpd_text("ixp1", "198.51.100.7", t));
  EXPECT_EQ(t.find("remote-as"), std::string::npos);
  set({{"routing_bgp_as", "65001\npassword x"}});
  // A bad AS number refuses the whole file, since every BGP file here opens with it.
  EXPECT_FALSE(bgpd_text("ixp1", "198.51.100.7", t));
}

// A version of "0" in one direction produces no version line but a distribute-list that denies
// that direction. Here both WAN directions are "0", so ixp1 is denied out and in while br0 gets
// its two version lines.
TEST_F(RoutingZebra, RipFile) {
  set({{"dr_lan_tx", "2"}, {"dr_lan_rx", "1 2"}, {"dr_wan_tx", "0"}, {"dr_wan_rx", "0"}});
  EXPECT_EQ(ripd_text("ixp1"),
            "router rip\n  network br0\n  network ixp1\nredistribute connected\n"
            "interface br0\n  ip rip send version 2\n  ip rip receive version 1 2\n"
            "interface ixp1\n"
            "router rip\n  distribute-list private out ixp1\n  distribute-list private in  ixp1\n"
            "access-list private deny any\n");
  set({{"dr_lan_tx", "0"}, {"dr_lan_rx", "3"}});
  // An empty WAN name leaves out everything about the WAN. A receive value of "3" yields neither a
  // version line nor a deny list, so only the "out" list for br0 remains.
  std::string t = ripd_text("");
  EXPECT_EQ(t,
            "router rip\n  network br0\nredistribute connected\ninterface br0\n"
            "router rip\n  distribute-list private out br0\naccess-list private deny any\n");
}

// Storing must also forget: ripd starts with an old stored text but has no file, so its text has
// to go.
TEST_F(RoutingZebra, WritememoryStoresFilesAndUnsetsMissingOnes) {
  set({{"ripd_copt", "1"}, {"ripd_conf", "old"}});
  // The unnamed stream closes at the end of the statement, so the file is complete before
  // quagga_store reads it.
  std::ofstream(root() + "/tmp/zebra.conf") << "hostname z\n";
  std::ofstream(root() + "/tmp/ospfd.conf") << "router ospf\n ospf router-id 1.2.3.4\n";
  ASSERT_EQ(quagga_store(root()), 0);
  EXPECT_EQ(nvram_safe_get("zebra_copt"), "1");
  EXPECT_EQ(nvram_safe_get("zebra_conf"), "hostname z\n");
  EXPECT_EQ(nvram_safe_get("ospfd_conf"), "router ospf\n ospf router-id 1.2.3.4\n");
  for (const char* d : {"ospf6d", "bgpd", "ripd"}) {
    EXPECT_EQ(nvram_safe_get(std::string(d) + "_copt"), "0") << d;
    // The key must be gone, not merely empty, and nvram_safe_get alone would not show the
    // difference.
    EXPECT_FALSE(nvram_exists(std::string(d) + "_conf")) << d;
  }
  // the next start writes the stored text unchanged
  EXPECT_EQ(ospfd_text(LIST_A, LIST_B, "ixp1"), "router ospf\n ospf router-id 1.2.3.4\n");
}

}  // namespace
