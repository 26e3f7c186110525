/*
 * Checks VLAN tag and bonding settings, from parsing up to the argument lists for ip and insmod.
 * Parsing and validation are separate steps for VLAN tags: the parser accepts odd values, and
 * vlan_tag_valid must be asked before an entry is used. The bonding tests read their values from
 * the temporary settings store instead.
 */
#include "lan/lan.h"
#include "lan_fixture.h"

namespace {

TEST(LanVlanTags, ParseDefaultsAndStop) {
  // Fields are interface, VLAN id, priority and a QinQ flag. "eth1" has no id and ends the list,
  // so eth0>40 is never read.
  auto v = parse_vlan_tags("eth0>10 ixp0>20>5>1 ixp1>30>2>0 eth1 eth0>40");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].name(), "eth0.10");
  EXPECT_EQ(v[0].prio, "0");
  EXPECT_FALSE(v[0].qinq);
  EXPECT_TRUE(v[1].qinq);
  EXPECT_EQ(v[1].prio, "5");
  EXPECT_FALSE(v[2].qinq);
}

TEST(LanVlanTags, HostileEntriesAreInvalid) {
  // Each text still parses to one entry, even the one with a tab, and is refused only by the
  // validity check. Ids must be 1 to 4094 and priorities 0 to 7; the long name exceeds the 15
  // characters Linux allows for an interface.
  const char* bad[] = {"eth\t0>10", "eth0>10;reboot", "$(reboot)>1", "eth0>0", "eth0>4095",
                       "eth0>10>8", "eth0>10>x", "averyveryverylongname>100", "eth0>-1", "'a'>1"};
  for (const char* e : bad) {
    auto v = parse_vlan_tags(e);
    ASSERT_EQ(v.size(), 1u) << e;
    EXPECT_FALSE(vlan_tag_valid(v[0])) << e;
  }
  EXPECT_TRUE(vlan_tag_valid(parse_vlan_tags("ixp0>4094>7>1")[0]));
}

TEST(LanVlanTags, QinqCommand) {
  auto t = parse_vlan_tags("ixp0>20>5>1")[0];
  EXPECT_EQ(vlan_qinq_argv(t),
            (std::vector<std::string>{"ip", "link", "add", "link", "ixp0", "name", "ixp0.20", "type", "vlan",
                                      "proto", "802.1ad", "id", "20", "egress-qos-map", "0:5", "1:5", "2:5",
                                      "3:5", "4:5", "5:5", "6:5", "7:5"}));
}

TEST_F(LanStore, BondMembership) {
  set({{"bondings", "bond0>ixp0 bond0>eth0 bond1 bond1>eth1"}});
  EXPECT_EQ(is_bond_member("ixp0"), 1);
  EXPECT_EQ(is_bond_member("eth0"), 1);
  EXPECT_EQ(is_bond_member("eth1"), 0);  // after the incomplete entry
  // Only the port side of an entry counts, so a bond is not a member of itself.
  EXPECT_EQ(is_bond_member("bond0"), 0);
}

TEST_F(LanStore, BondingModuleOptions) {
  EXPECT_EQ(bonding_insmod_argv(),
            (std::vector<std::string>{"insmod", "bonding", "miimon=1000", "downdelay=200", "updelay=200",
                                      "mode=balance-rr", "max_bonds=1", "xmit_hash_policy=layer2+3"}));
  set({{"bonding_type", "802.3ad"}, {"bonding_number", "2"}, {"bonding_policy", "layer3+4"}});
  EXPECT_EQ(bonding_insmod_argv().back(), "xmit_hash_policy=layer3+4");
  // Index 5 follows "insmod", "bonding" and the three timing options.
  EXPECT_EQ(bonding_insmod_argv()[5], "mode=802.3ad");
  set({{"bonding_type", "balance-rr miimon=1"}});
  // The blank would smuggle a second option into the mode, so no command is built, although the
  // number and policy are still valid.
  EXPECT_TRUE(bonding_insmod_argv().empty());
}

}  // namespace
