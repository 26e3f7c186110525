/*
 * Checks how bridge settings are parsed and looked up. Entries are separated by blanks and their
 * fields by ">", and an incomplete entry usually ends the reading, so its place in the list
 * decides which later entries count. The first tests give text straight to the parsers; the
 * LanStore ones put the same format into settings and query it by port or bridge name, including
 * the fallbacks for the main LAN bridge.
 */
#include "lan/lan.h"
#include "lan_fixture.h"

namespace {

TEST(LanBridgeParse, BridgesFieldsDefaultsAndStop) {
  // Fields are name, mode, priority, MTU, forward delay and max age. br2 stops after the mode, so
  // its delay and age become 15 and 20 and the has_ flags stay false.
  auto v = parse_bridges("br1>STP>4096>1400>10>25 br2>Off br3 br4>RSTP");
  ASSERT_EQ(v.size(), 2u);  // br3 has no mode: it and everything after it are ignored
  EXPECT_EQ(v[0].name, "br1");
  EXPECT_EQ(v[0].mode, "STP");
  EXPECT_TRUE(v[0].has_prio);
  EXPECT_EQ(v[0].prio, "4096");
  EXPECT_TRUE(v[0].has_mtu);
  EXPECT_EQ(v[0].mtu, "1400");
  EXPECT_EQ(v[0].fwd_delay, "10");
  EXPECT_EQ(v[0].max_age, "25");
  EXPECT_EQ(v[1].name, "br2");
  EXPECT_FALSE(v[1].has_prio);
  EXPECT_FALSE(v[1].has_mtu);
  EXPECT_EQ(v[1].fwd_delay, "15");
  EXPECT_EQ(v[1].max_age, "20");
}

TEST(LanBridgeParse, BridgesifOptionalFieldsAndGaps) {
  const char* val = "br1>ixp0>3 EOP>x br1>eth0>1>0>1>100 >eth1 br2>eth2";
  // The flag decides what ">eth1", which has no bridge name, does: false skips it and still reads
  // br2, giving 4 entries, while true ends the list there.
  auto skip = parse_bridgesif(val, false);
  ASSERT_EQ(skip.size(), 4u);
  EXPECT_EQ(skip[0].opt, std::vector<std::string>{"3"});
  EXPECT_EQ(skip[1].bridge, "EOP");
  EXPECT_EQ(skip[2].opt, (std::vector<std::string>{"1", "0", "1", "100"}));
  EXPECT_EQ(skip[3].port, "eth2");
  auto stop = parse_bridgesif(val, true);
  EXPECT_EQ(stop.size(), 3u);  // ends at ">eth1"
}

TEST(LanBridgeParse, StationInterfaceOfRadio) {
  // The part after the last dot must begin with "sta" and the name with "wlan"; the rest before
  // that dot is returned, so "wlan1.2.sta" gives "wlan1.2".
  const std::pair<const char*, const char*> cases[] = {
      {"wlan0.sta1", "wlan0"}, {"wlan1.2.sta", "wlan1.2"}, {"wlan0.1", ""},
      {"wlan0", ""},           {"eth0.sta1", ""},          {"wlan0.xsta", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(sta_vif_radio(in), out) << in;
}

TEST(LanBridgeParse, SteeringMasks) {
  EXPECT_TRUE(rps_queue_masks(1).empty());
  EXPECT_TRUE(rps_queue_masks(0).empty());
  // The list has eight slots. Slot i holds 1 << i while i is below the argument and 0 after that;
  // 128 still gives eight masks, and 0 or 1 gives none.
  EXPECT_EQ(rps_queue_masks(2), (std::vector<unsigned long>{1, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rps_queue_masks(4), (std::vector<unsigned long>{1, 2, 4, 8, 0, 0, 0, 0}));
  EXPECT_EQ(rps_queue_masks(128), (std::vector<unsigned long>{1, 2, 4, 8, 16, 32, 64, 128}));
}

TEST_F(LanStore, FindPortBridgeStopsAtFirstIncompleteEntry) {
  set({{"bridgesif", "br1>ixp0>10 br2>bond0 br3> br4>eth1"}, {"lan_ifname", "br0"}});
  EXPECT_EQ(find_port_bridge("ixp0"), "br1");
  EXPECT_EQ(find_port_bridge("bond0"), "br2");
  EXPECT_EQ(find_port_bridge("eth1"), "");
  // eth1 stands after the incomplete "br3>", so the search finds nothing and port_bridge falls
  // back to lan_ifname.
  EXPECT_EQ(port_bridge("eth1"), "br0");
  EXPECT_EQ(port_bridge("bond0"), "br2");
}

TEST_F(LanStore, SpanningTreeConfiguration) {
  set({{"bridges", "br1>RSTP>100>>7>12 br2>Off"}, {"lan_ifname", "br0"}});
  // The empty fourth field still holds its place, so 7 is read as the forward delay and 12 as the
  // max age.
  EXPECT_EQ(getBridgeSTPType("br1"), "RSTP");
  EXPECT_EQ(getBridgeSTP("br1"), 1);
  EXPECT_EQ(getBridgeForwardDelay("br1"), 7);
  EXPECT_EQ(getBridgeMaxAge("br1"), 12);
  EXPECT_EQ(getBridgeSTP("br2"), 0);
  EXPECT_EQ(getBridgeForwardDelay("br2"), 15);
  EXPECT_EQ(getBridgeMaxAge("br2"), 20);
  // br0 is not listed in bridges, so its mode comes from lan_stp: unset reads as "Off", "1" as
  // "On", and a mode name is returned as it is.
  EXPECT_EQ(getBridgeSTPType("br0"), "Off");
  set({{"lan_stp", "1"}});
  EXPECT_EQ(getBridgeSTPType("br0"), "On");
  set({{"lan_stp", "RSTP"}});
  EXPECT_EQ(getBridgeSTPType("br0"), "RSTP");
  EXPECT_EQ(getBridgeSTP("br0"), 1);
}

}  // namespace
