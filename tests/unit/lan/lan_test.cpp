/*
 * Checks interface defaults chosen by board number, the WAN MAC address derived from settings, and
 * the radio number read from an interface name. The MAC cases share a base address set by the test
 * body, and each case then adds or overrides settings on top of it.
 */
#include "lan/lan.h"
#include "lan_fixture.h"

namespace {

TEST(LanBoard, PortListsAndWanDefault) {
  // The WAN default has to be one of the ports listed for the same board: 10511 has no ixp1 and so
  // uses ixp0.
  EXPECT_EQ(lan_board_ports(10511), "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm");
  EXPECT_EQ(lan_board_wan(10511), "ixp0");
  EXPECT_EQ(lan_board_ports(0), "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm");
  EXPECT_EQ(lan_board_wan(0), "ixp1");
  EXPECT_EQ(lan_board_wan(48409), "ixp1");
}

struct MacCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> settings;
  const char* expected;
};

class LanWanMac : public LanStore, public ::testing::WithParamInterface<MacCase> {};

TEST_P(LanWanMac, StationModeRule) {
  set({{"et0macaddr", "00:11:22:33:44:FF"}, {"et0macaddr_safe", "00:11:22:33:44:FF"}});
  set(GetParam().settings);
  EXPECT_EQ(wan_station_mac(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanWanMac,
    ::testing::Values(
        MacCase{"plus_one", {{"wan_proto", "dhcp"}}, "00:11:22:33:45:00"},
        MacCase{"disabled_unchanged", {{"wan_proto", "disabled"}}, "00:11:22:33:44:FF"},
        MacCase{"port_swap_et1", {{"wan_proto", "dhcp"}, {"port_swap", "1"}, {"et1macaddr", "02:00:00:00:00:10"}},
                "02:00:00:00:00:11"},
        MacCase{"port_swap_without_et1", {{"wan_proto", "static"}, {"port_swap", "1"}}, "00:11:22:33:45:01"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

TEST(LanPlatform, WirelessInstanceNumber) {
  const std::pair<const char*, int> cases[] = {
      {"wl0", 0}, {"wl1", 1}, {"wlan0", 0}, {"wlan12.3", 12}, {"wlan", -1}, {"eth0", -1}, {"wl", -1}};
  for (auto [name, n] : cases) EXPECT_EQ(get_wl_instance(name), n) << name;
}

}  // namespace
