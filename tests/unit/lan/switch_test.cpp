/*
 * Checks how the per-port VLAN settings become a switch plan: port lists by VLAN id, settings for
 * each port, and the VLAN interfaces of the CPU port. The tests fill the store, build the plan
 * once and look entries up through two small helpers. Media names and the detection of the switch
 * interface are tested separately, the latter on a made-up directory tree.
 */
#include "lan/lan.h"
#include "lan_fixture.h"
#include "lib/shutils/shutils.h"

namespace {

std::string ports_of(const switch_plan& p, const std::string& id) {
  for (const auto& [i, t] : p.vlan_ports)
    if (i == id) return t;
  // This marker tells a VLAN missing from the plan from one whose port list is empty.
  return "<none>";
}

const switch_port_media* port_of(const switch_plan& p, int port) {
  for (const auto& m : p.ports)
    if (m.port == port) return &m;
  return nullptr;
}

TEST(LanSwitchMedia, Codes) {
  // With the first flag false the others do not matter. Otherwise a false second flag means 1000,
  // even if the third is set; the third picks 10 over 100, and the last picks HD over FD.
  EXPECT_EQ(switch_media_text(false, true, true, true), "AUTO");
  EXPECT_EQ(switch_media_text(true, true, true, false), "10FD");
  EXPECT_EQ(switch_media_text(true, true, true, true), "10HD");
  EXPECT_EQ(switch_media_text(true, true, false, true), "100HD");
  EXPECT_EQ(switch_media_text(true, true, false, false), "100FD");
  EXPECT_EQ(switch_media_text(true, false, false, false), "1000FD");
  EXPECT_EQ(switch_media_text(true, false, true, true), "1000HD");
}

TEST_F(LanStore, SwitchPlanTaggedPortsAndCodes) {
  set({{"port0vlans", "1 16000"},
       {"port1vlans", "0 17000 18000 19000"},
       {"port2vlans", "0 17000"},
       {"port3vlans", "0 21000"},
       {"port5vlans", "0 1 16000"},
       {"portvlanlist", "1 2"},
       {"portvlan_count", "3"},
       {"lan_ifnames", "vlan0 ath0"},
       {"vlan0ports", "1 2 3 5*"}});
  switch_plan p = build_switch_plan();
  // VLAN index 0 -> id 1, index 1 -> id 2, index 2 -> id 2 is past the list: id 2 itself
  EXPECT_EQ(ports_of(p, "1"), "1 2 3 5*");
  // Port 0 lists index 1 and port 5 lists indices 0 and 1, so both meet in id 2. Port 5 carries
  // the "*" that vlan0ports gives it.
  EXPECT_EQ(ports_of(p, "2"), "0t 5*");
  ASSERT_NE(port_of(p, 1), nullptr);
  EXPECT_EQ(port_of(p, 1)->media, "10FD");
  EXPECT_EQ(port_of(p, 2)->media, "1000FD");
  EXPECT_EQ(port_of(p, 3)->enable, "0");
  EXPECT_EQ(port_of(p, 0)->enable, "1");
  EXPECT_EQ(port_of(p, 0)->media, "AUTO");
  ASSERT_NE(port_of(p, 5), nullptr);
  EXPECT_EQ(port_of(p, 5)->media, "");  // ports above 4 get no media
  // Port 5 belongs to two VLANs, and each gives one interface named after the VLAN id, not the
  // index.
  EXPECT_EQ(p.cpu_vlans.size(), 2u);
  EXPECT_EQ(p.cpu_vlans[0].second, "vlan1");
  EXPECT_EQ(p.cpu_vlans[1].second, "vlan2");
  // port4vlans is not set, so the plan has no entry for port 4 at all.
  EXPECT_EQ(port_of(p, 4), nullptr);
}

TEST_F(LanStore, SwitchPlanWithoutCpuMarkerKeepsWords) {
  set({{"port5vlans", "0 16000"}, {"port1vlans", "0"}, {"portvlanlist", "7"}, {"portvlan_count", "1"},
       {"vlan0ports", "1 2"}});
  switch_plan p = build_switch_plan();
  // vlan0ports has no "*" here, so port 5 is written as "5t".
  EXPECT_EQ(ports_of(p, "7"), "1 5t");
}

TEST_F(LanStore, SwitchPlanIgnoresIndicesOutsideCount) {
  set({{"port5vlans", "0"}, {"port1vlans", "0 5 abc"}, {"portvlanlist", "1 2 3 4 5 6"},
       {"portvlan_count", "2"}});
  switch_plan p = build_switch_plan();
  // Both indices below portvlan_count get an entry, even index 1, which no port uses.
  EXPECT_EQ(p.vlan_ports.size(), 2u);
  EXPECT_EQ(ports_of(p, "1"), "1 5");
  // Index 5 would lead to id 6 in the list, but it is not below the count of 2 and is ignored, as
  // is "abc".
  EXPECT_EQ(ports_of(p, "6"), "<none>");
}

TEST_F(LanStore, SwitchInterfaceDetection) {
  std::string root = path("switch");
  // No directory exists yet, so this is the fallback name.
  EXPECT_EQ(switch_ifname(root), "eth0");
  mkdir_p(root + "/eth2");
  write_file(root + "/eth2/enable", "1");
  EXPECT_EQ(switch_ifname(root), "eth2");
  mkdir_p(root + "/eth1");
  write_file(root + "/eth1/enable", "1");
  // Both eth1 and eth2 now have an enable file, and eth1 takes precedence.
  EXPECT_EQ(switch_ifname(root), "eth1");
}

}  // namespace
