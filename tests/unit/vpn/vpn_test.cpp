// Generators of the VPN services: settings in, text out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "common/temp_store.h"
#include "vpn/ppp_util.h"
#include "vpn/vpn.h"

namespace {

class VpnStore : public TempStore {};

// The newline put in front lets the first line match as well. The whole line must match up to its
// newline, so "port 1194" is not found in "port 11940", and a last line without a newline does not
// count.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Offset of the line's start within text, or npos. The added newline shifts the text by one, and
// the match begins at the newline before the line, so the two cancel out and the first line gives
// 0.
size_t pos(const std::string& text, const std::string& line) { return ("\n" + text).find("\n" + line + "\n"); }

// A small working server setup: switched on, UDP, tun device, with certificates. Tests lay their
// own settings over it. It sets only the keys listed here and leaves others as they were, so it
// does not replace clearing the store.
void base_server() {
  for (auto [k, v] : std::vector<std::pair<const char*, const char*>>{
           {"openvpn_switch", "1"}, {"openvpn_proto", "udp"}, {"openvpn_port", "1194"},
           {"openvpn_tuntap", "tun"}, {"openvpn_net", "10.8.0.0"}, {"openvpn_tunmask", "255.255.255.0"},
           {"openvpn_ca", "CA"}, {"openvpn_crt", "CRT"}, {"openvpn_key", "KEY"}, {"openvpn_dh_btn", "1"},
           {"openvpn_scramble", "off"}, {"openvpn_lzo", "off"}, {"openvpn_tlscip", "0"},
           {"openvpn_dupcn", "0"}, {"openvpn_proxy", "0"}, {"openvpn_auth", "sha256"}})
    nvram_set(k, v);
}

TEST_F(VpnStore, ServerConfigurationOrderAndKeyLines) {
  base_server();
  set({{"openvpn_config", "verb 4"}});
  std::string c = vpn::ovpn_server_conf();
  // Everything before the first keepalive is compared exactly, so the key files must open the text
  // in this order with nothing between them.
  EXPECT_EQ(c.substr(0, c.find("keepalive")),
            "ca /tmp/openvpn/ca.crt\ncert /tmp/openvpn/cert.pem\nkey /tmp/openvpn/key.pem\n");
  // Only the relative order is checked, and other lines may stand in between. The custom text from
  // openvpn_config is expected after the generated lines named here.
  std::vector<std::string> order = {"keepalive 10 120", "port 1194", "proto udp", "auth sha256",
                                    "client-config-dir /tmp/openvpn/ccd", "tls-server",
                                    "ifconfig-pool-persist /tmp/openvpn/ip-pool 86400", "fast-io",
                                    "mtu-disc yes", "server 10.8.0.0 255.255.255.0", "dev tun2",
                                    "dh none", "route-up /tmp/openvpn/route-up.sh", "verb 4"};
  size_t last = 0;
  for (const std::string& l : order) {
    size_t p = pos(c, l);
    // The test must stop at a missing line: npos + 1 wraps round to 0 and would spoil the order
    // check for the lines after it.
    ASSERT_NE(p, std::string::npos) << l << "\n" << c;
    // Comparing p + 1 lets a line at offset 0 pass while last is still 0. For later lines it
    // demands a strictly greater offset.
    EXPECT_GT(p + 1, last) << l;
    last = p + 1;
  }
  // The value "off" for scramble and lzo means no line at all, not a line that says off.
  EXPECT_FALSE(has_line(c, "scramble off"));
  EXPECT_EQ(c.find("comp-lzo"), std::string::npos);
}

TEST_F(VpnStore, ServerEdgeCases) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> kv;
    std::vector<std::string> present, absent;
  } cases[] = {
      {{{"openvpn_dc2", "AES-128-GCM"}}, {"data-ciphers :AES-128-GCM"}, {}},
      {{{"openvpn_redirgate", "2"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}},
       {"push \"route 192.168.1.0 255.255.255.0 vpn_gateway\""}, {}},
      {{{"openvpn_proto", "tcp-server"}, {"openvpn_fragment", "1300"}}, {"tcp-nodelay", "mtu-disc yes"},
       {"fragment 1300", "fast-io"}},
      {{{"openvpn_fragment", "1300"}, {"openvpn_mssfix", "1"}}, {"fragment 1300", "mssfix"}, {"mtu-disc yes"}},
      {{{"openvpn_tls_btn", "3"}, {"openvpn_tlsauth", "K"}}, {}, {"tls-auth /tmp/openvpn/ta.key 0"}},
      {{{"openvpn_tls_btn", "0"}, {"openvpn_tlsauth", "K"}}, {"tls-auth /tmp/openvpn/ta.key 0"}, {}},
      {{{"openvpn_lzo", "compress lz4-v2"}}, {"compress lz4-v2"}, {}},
      {{{"openvpn_lzo", "adaptive"}}, {"comp-lzo adaptive"}, {}},
      {{{"openvpn_scramble", "xormask 5"}}, {}, {"disable-dco"}},  // not one word: refused
      {{{"openvpn_port", "1194\nup /bin/sh"}}, {"port 1194"}, {"up /bin/sh"}},
      {{{"openvpn_net", "10.8.0.0 255.0.0.0\nup x"}}, {"dev tun2"}, {"up x"}},
      {{{"openvpn_tuntap", "tap"}, {"openvpn_gateway", "192.168.1.1"}, {"openvpn_mask", "255.255.255.0"},
        {"openvpn_startip", "192.168.1.200"}, {"openvpn_endip", "192.168.1.210"}},
       {"server-bridge 192.168.1.1 255.255.255.0 192.168.1.200 192.168.1.210", "dev tap2"}, {"dev tun2"}},
      {{{"openvpn_tuntap", "tap"}, {"openvpn_proxy", "1"}}, {"server-bridge nogw", "dev tap2"}, {}},
      {{{"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "1"}},
       {"script-security 3", "auth-user-pass-verify /tmp/openvpn/quickAuth.sh via-env"}, {}},
      {{{"openvpn_redirgate", "1"}, {"openvpn_v6netmask", "fd00::/64"}, {"ipv6_enable", "1"}},
       {"push \"redirect-gateway ipv6 def1\"", "server-ipv6 fd00::/64"}, {}},
  };
  for (const Case& t : cases) {
    // Without this, keys that base_server does not set, such as openvpn_fragment or
    // openvpn_tlsauth, would carry over from the row before.
    nvram_clear();
    base_server();
    set(t.kv);
    std::string c = vpn::ovpn_server_conf();
    for (const std::string& l : t.present) EXPECT_TRUE(has_line(c, l)) << l << "\n" << c;
    for (const std::string& l : t.absent) EXPECT_EQ(c.find(l), std::string::npos) << l << "\n" << c;
  }
}

TEST_F(VpnStore, ServerSwitchOffWritesOnlyKeysAndCustomText) {
  set({{"openvpn_switch", "0"}, {"openvpn_tls_btn", "2"}, {"openvpn_static", "S"}, {"openvpn_config", "dev tun9"}});
  // The whole text is compared, so any further generated line would fail here. With
  // openvpn_tls_btn at 2 the static key is announced as "secret".
  EXPECT_EQ(vpn::ovpn_server_conf(), "secret /tmp/openvpn/static.key\ndev tun9\n");
}

TEST_F(VpnStore, ServerAuthFileAndFirewallScript) {
  set({{"openvpn_userpassnum", "3"}, {"openvpn_userpass", "a=1 b=x=y broken c=3"}});
  // An entry is split at its first "=", so the password of b keeps the second one. The count of 3
  // includes the incomplete entry, which leaves c=3 outside the range.
  EXPECT_EQ(vpn::ovpn_server_auth_file(), "a 1\nb x=y\n");  // third entry incomplete
  base_server();
  set({{"openvpn_allowcnwan", "1"}, {"openvpn_allowcnlan", "1"}});
  std::string up = vpn::ovpn_server_route_up();
  // The network stands in single quotes, while get_wanface stays open to the shell, because the
  // interface is looked up when the script runs.
  EXPECT_TRUE(has_line(up, "iptables -t nat -A POSTROUTING -s '10.8.0.0/255.255.255.0' -o $(get_wanface) -j MASQUERADE"));
  EXPECT_TRUE(has_line(up, "iptables -t nat -A POSTROUTING -o br+ -s '10.8.0.0/255.255.255.0' -j MASQUERADE"));
  set({{"openvpn_net", "10.8.0.0$(reboot)"}});
  up = vpn::ovpn_server_route_up();
  // The address becomes part of a shell script, so a value that is not a plain address has to
  // remove the whole rule. Checking for MASQUERADE as well shows that no rule is left with an
  // empty or shortened source.
  EXPECT_EQ(up.find("reboot"), std::string::npos);
  EXPECT_EQ(up.find("MASQUERADE"), std::string::npos);
}

TEST(VpnPolicy, RulesFromEntries) {
  // Each entry line gives a rule text and a verdict. Comments, also those after an entry, and the
  // carriage return are taken off first. An entry that starts with a digit gets "from" in front,
  // even when it proves wrong, as "1x" does. The refused ones include a prefix above 32, an octet
  // above 255, an empty prefix, a host name and a "to" without an address.
  auto r = vpn::ovpn_pbr_rules(
      "192.168.1.10\n# comment\niif br1\n10.0.0.0/33\n10.0.0.300\n192.168.1.0/24 # lan\n10.1.2.3/\nto 1.2.3.4\r\n"
      "192.168.1.10 to 198.51.100.7\n192.168.1.0/24 to 198.51.100.0/24 tos 0x10\n192.168.1.10 to 198.51.100.300\n"
      "192.168.1.10 to vpn.example\n1x\nto\n10.0.0.6 10.0.0.7\n");
  // Refused entries stay in the result with false, so a caller has to look at valid before using
  // text. Comparing the pairs as one list also fixes their order.
  std::vector<std::pair<std::string, bool>> got;
  for (auto& x : r) got.emplace_back(x.text, x.valid);
  std::vector<std::pair<std::string, bool>> want = {
      {"from 192.168.1.10", true}, {"iif br1", true},          {"from 10.0.0.0/33", false},
      {"from 10.0.0.300", false},  {"from 192.168.1.0/24", true}, {"from 10.1.2.3/", false},
      {"to 1.2.3.4", true},        {"from 192.168.1.10 to 198.51.100.7", true},
      {"from 192.168.1.0/24 to 198.51.100.0/24 tos 0x10", true},
      {"from 192.168.1.10 to 198.51.100.300", false}, {"from 192.168.1.10 to vpn.example", false},
      {"from 1x", false},          {"to", false},               {"from 10.0.0.6 10.0.0.7", false}};
  EXPECT_EQ(got, want);
}

TEST_F(VpnStore, ClientConfiguration) {
  set({{"openvpncl_remoteip", "vpn.example.net"}, {"openvpncl_remoteport", "1194"}, {"openvpncl_proto", "udp"},
       {"openvpncl_tuntap", "tun"}, {"openvpncl_ca", "CA"}, {"openvpncl_multirem", "1"},
       {"openvpncl_remoteip2", "198.51.100.2"}, {"openvpncl_remoteport2", "443"},
       {"openvpncl_remoteip3", "bad host;x"}, {"openvpncl_remoteport3", "1"}, {"openvpncl_route", "192.168.1.10"},
       {"openvpncl_spbr", "1"}, {"openvpncl_tls_btn", "0"}, {"openvpncl_tlsauth", "K"},
       {"openvpncl_scramble", "obfuscate"}, {"openvpncl_scrmblpw", "pw"}, {"openvpncl_tlscip", "0"}});
  // The tests below cover several choices at once. openvpncl_multirem adds the extra remotes, and
  // a malformed one is left out without losing the others. Policy routing must keep the server
  // from taking over the default route, hence redirect-private and the filter on redirect-gateway.
  // The TLS key has direction 1 here, where the server uses 0, since the two ends need opposite
  // directions.
  std::string c = vpn::ovpn_client_conf();
  for (const char* l : {"ca /tmp/openvpncl/ca.crt", "nobind", "client", "dev tun1", "remote vpn.example.net 1194",
                        "server-poll-timeout 20", "remote 198.51.100.2 443", "scramble obfuscate pw",
                        "redirect-private def1", "pull-filter ignore \"redirect-gateway\"", "fast-io",
                        "tls-auth /tmp/openvpncl/ta.key 1", "route-pre-down /tmp/openvpncl/route-down.sh"})
    EXPECT_TRUE(has_line(c, l)) << l << "\n" << c;
  EXPECT_EQ(c.find("bad host"), std::string::npos);
  // OpenVPN's "client" already implies tls-client, so the separate line is not expected.
  EXPECT_EQ(c.find("tls-client"), std::string::npos);
}

TEST_F(VpnStore, ClientRouteUpPolicyAndKillSwitch) {
  set({{"openvpncl_tuntap", "tun"}, {"openvpncl_route", "192.168.1.10\niif br1\n10.0.0.300"},
       {"openvpncl_spbr", "2"}, {"openvpncl_killswitch", "1"}, {"openvpncl_splitdns", "1"},
       {"wan_dns", ""}, {"wan_get_dns", "198.18.0.1 198.18.0.2"}, {"wan_gateway", "198.18.0.1"},
       {"wan_proto", "disabled"}});
  std::string up = vpn::ovpn_client_route_up();
  EXPECT_NE(up.find("-s '192.168.1.10' -p udp --dport 53 -j DNAT --to 198.18.0.1"), std::string::npos) << up;
  EXPECT_NE(up.find("-i 'br1' -p tcp --dport 53 -j DNAT --to 198.18.0.1"), std::string::npos);
  EXPECT_EQ(up.find("10.0.0.300"), std::string::npos);
  // The kill switch sends traffic from the LAN bridge to the WAN interface through the vpn-pbr
  // chain.
  EXPECT_NE(up.find("iptables -I FORWARD -i br0 -o $(get_wanface) -j vpn-pbr"), std::string::npos);
  EXPECT_TRUE(has_line(up, "ip route add default via 198.18.0.1 table 10 >/dev/null 2>&1"));
  EXPECT_NE(up.find("> /tmp/gateway.txt"), std::string::npos);
  EXPECT_EQ(up.find(">>/tmp/gateway.txt"), std::string::npos);
  std::string down = vpn::ovpn_client_route_down();
  // iptables -D finds a rule by its content, so chain, interfaces and target have to repeat those
  // of the insert in the route-up script. The quotes around get_wanface matter to the shell only.
  EXPECT_TRUE(has_line(down, "iptables -D FORWARD -i br0 -o \"$(get_wanface)\" -j vpn-pbr"));
}

TEST(VpnPpp, QuotingAndLineRemoval) {
  std::string q;
  // Plain words stay bare. A blank, a quote or a backslash puts the value in double quotes, with
  // the last two escaped by a backslash. An empty value becomes a pair of quotes, so that it still
  // counts as a field.
  const std::pair<const char*, const char*> cases[] = {
      {"alice", "alice"}, {"a b", "\"a b\""}, {"x\"y", "\"x\\\"y\""}, {"b\\s", "\"b\\\\s\""}, {"", "\"\""}};
  for (auto [in, out] : cases) {
    ASSERT_TRUE(vpn::ppp_quote(in, q));
    EXPECT_EQ(q, out) << in;
  }
  // A line break would end the entry in the middle and begin a new one, so such a value is refused
  // instead of quoted.
  EXPECT_FALSE(vpn::ppp_quote("a\nb", q));
  const std::string db = "10\t\t1\t\t2\t\tbob\n5\t\t5\t\t5\t\tbobby\n7\t\t7\t\t7\t\tbob.\n";
  // Fields count from 0, so field 3 between double tabs is the name. It has to be equal as a
  // whole: "bobby" and "bob." stay. The next check does the same with field 0 and single tabs,
  // where "12" must not remove the line of 123.
  EXPECT_EQ(vpn::without_lines(db, 3, "bob", "\t\t"), "5\t\t5\t\t5\t\tbobby\n7\t\t7\t\t7\t\tbob.\n");
  EXPECT_EQ(vpn::without_lines("12\tppp0\t1.2.3.4\tu\n123\tppp1\t1.2.3.5\tv\n", 0, "12", "\t"),
            "123\tppp1\t1.2.3.5\tv\n");
}

TEST_F(VpnStore, PptpdFiles) {
  set({{"pptpd_mtu", "1450"}, {"pptpd_mru", "1450"}, {"wan_wins", "0.0.0.0"}, {"pptpd_wins1", "192.168.1.5"},
       {"dnsmasq_enable", "1"}, {"lan_ipaddr", "192.168.1.1"}, {"pptpd_dns2", "8.8.8.8;x"},
       {"pptpd_forcemppe", "1"}, {"pptpd_conn", "5"}, {"pptpd_lip", "192.168.1.1"},
       {"pptpd_rip", "192.168.1.100-150"}, {"pptpd_bcrelay", "1"}, {"lan_ifname", "br0"},
       {"pptpd_radius", "1"}, {"pptpd_radserver", "192.168.1.9"}, {"pptpd_radpass", "sec"},
       {"lan_netmask", "255.255.255.0"}});
  std::string o = vpn::pptpd_options();
  for (const char* l : {"plugin radius.so", "mppe required,stateless,no40,no56", "mtu 1450", "ms-wins 192.168.1.5",
                        "ms-dns 192.168.1.1"})
    EXPECT_TRUE(has_line(o, l)) << l;
  EXPECT_EQ(o.find("8.8.8.8"), std::string::npos);
  EXPECT_EQ(o.find("ms-wins 0.0.0.0"), std::string::npos);
  EXPECT_EQ(vpn::pptpd_conf(), "bcrelay br0\nconnections 5\nlocalip 192.168.1.1\nremoteip 192.168.1.100-150\n");
  std::string rc = vpn::pptpd_radiusclient_conf();
  // Without a port setting the service name "radius" takes its place. Accounting has no such
  // default: its line is missing until pptpd_acctport is set.
  EXPECT_TRUE(has_line(rc, "authserver 192.168.1.9:radius"));
  EXPECT_EQ(rc.find("acctserver"), std::string::npos);
  set({{"pptpd_acctport", "1813"}});
  EXPECT_TRUE(has_line(vpn::pptpd_radiusclient_conf(), "acctserver 192.168.1.9:1813"));
  EXPECT_EQ(vpn::pptpd_radius_servers(), "192.168.1.9\tsec\n");
  EXPECT_NE(vpn::pptpd_ip_up().find("--to-destination 192.168.1.255"), std::string::npos);
}

// Authentication and accounting servers are listed each under its own ports.
TEST_F(VpnStore, PppoeServerRadiusLinesStandAlone) {
  // A null bauth means no backup server, which the loop writes as address 0.0.0.0. A backup joins
  // a line only if it has a port for that service. In the last row the backup's 1813 has no
  // effect, because the main server has no accounting port and so there is no such line to join.
  // The port "x1813" counts as none.
  const struct {
    const char *auth, *acct, *bauth, *bacct;
    const char* want;
  } cases[] = {
      {"1812", "", nullptr, nullptr, "authserver 10.0.0.9:1812\n"},
      {"1812", "x1813", nullptr, nullptr, "authserver 10.0.0.9:1812\n"},
      {"", "1813", nullptr, nullptr, "acctserver 10.0.0.9:1813\n"},
      {"1812", "1813", nullptr, nullptr, "authserver 10.0.0.9:1812\nacctserver 10.0.0.9:1813\n"},
      {"1812", "1813", "1812", "", "authserver 10.0.0.9:1812, 10.0.0.8:1812\nacctserver 10.0.0.9:1813\n"},
      {"1812", "", "1812", "1813", "authserver 10.0.0.9:1812, 10.0.0.8:1812\n"},
  };
  for (const auto& c : cases) {
    set({{"pppoeserver_authserverip", "10.0.0.9"}, {"pppoeserver_authserverport", c.auth},
         {"pppoeserver_acctserverport", c.acct},
         {"pppoeserver_authserverip_backup", c.bauth ? "10.0.0.8" : "0.0.0.0"},
         {"pppoeserver_authserverport_backup", c.bauth ? c.bauth : ""},
         {"pppoeserver_acctserverport_backup", c.bacct ? c.bacct : ""}});
    std::string rc = vpn::pppoe_radiusclient_conf();
    // Keeps just the two kinds of server lines, in the order they appear, so the rest of the
    // configuration can change without breaking the table.
    std::string servers;
    for (const std::string& l : split_words(rc, "\n"))
      if (starts_with(l, "authserver") || starts_with(l, "acctserver")) servers += l + "\n";
    EXPECT_EQ(servers, c.want) << c.auth << "/" << c.acct;
  }
}

TEST_F(VpnStore, PppoeServerFiles) {
  set({{"pppoeserver_chaps", "alice>pw1>0.0.0.0>on bob>pw 2>10.0.0.5>on carol>x>1.2.3.4>off dave>y>1.2.3.5"},
       {"pppoeserver_interface", "eth1"}, {"eth1_ipaddr", "10.0.0.1"}, {"pppoeserver_sessionlimit", "1"},
       {"pppoeserver_clcount", "10"}, {"pppoeserver_pool", "10.0.0.100"}, {"pppoeserver_mtu", "1492"},
       {"pppoeserver_authserverip", "10.0.0.9"}, {"pppoeserver_authserverport", "1812"},
       {"pppoeserver_acctserverport", "1813"}, {"pppoeserver_sharedkey", "k1"},
       {"pppoeserver_authserverip_backup", "0.0.0.0"}});
  // "bob>pw 2>..." is split at the blank: "bob>pw" lacks fields, "2>10.0.0.5>on" too
  EXPECT_EQ(vpn::pppoe_chap_secrets(), "alice * pw1 *\n");
  std::string o = vpn::pppoe_options();
  EXPECT_TRUE(has_line(o, "noktune"));
  EXPECT_TRUE(has_line(o, "chap-secrets /tmp/pppoeserver/chap-secrets"));
  // The -L address is read from the setting named after the interface, here eth1_ipaddr. Each
  // option and its value are separate words, so no shell has to split them.
  EXPECT_EQ(vpn::pppoe_server_argv(),
            (std::vector<std::string>{"pppoe-server", "-k", "-I", "eth1", "-L", "10.0.0.1", "-i", "-x", "1", "-N",
                                      "10", "-R", "10.0.0.100", "-X", "/var/run/pppoeserver.pid", "-O",
                                      "/tmp/pppoeserver/pppoe-server-options"}));
  std::string rc = vpn::pppoe_radiusclient_conf();
  EXPECT_TRUE(has_line(rc, "authserver 10.0.0.9:1812"));
  EXPECT_TRUE(has_line(rc, "acctserver 10.0.0.9:1813"));
  EXPECT_EQ(vpn::pppoe_radius_servers(), "10.0.0.9 k1\n");
  set({{"pppoeserver_authserverip_backup", "10.0.0.8"}, {"pppoeserver_authserverport_backup", "1812"},
       {"pppoeserver_acctserverport_backup", "1813"}, {"pppoeserver_sharedkey_backup", "k2"}});
  EXPECT_TRUE(has_line(vpn::pppoe_radiusclient_conf(), "authserver 10.0.0.9:1812, 10.0.0.8:1812"));
  // The backup adds a line with its own key here, whereas in the client configuration it is
  // appended to the main server's line.
  EXPECT_EQ(vpn::pppoe_radius_servers(), "10.0.0.9 k1\n10.0.0.8 k2\n");
  set({{"pppoeserver_interface", "eth1;x"}});
  // An interface name with other characters in it gives an empty list, so there is no command to
  // run.
  EXPECT_TRUE(vpn::pppoe_server_argv().empty());
}

}  // namespace
