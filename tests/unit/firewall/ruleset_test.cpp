// Ruleset generator: settings in, ruleset lines out; every ruleset also loaded for real.
#include <algorithm>

#include "fw_test_util.h"

namespace fwtest {
namespace {

// One row of the generator table: a configuration, an optional change to the simulated system, and
// the lines the resulting ruleset must and must not hold. Rows are filled by position, and present
// and absent have the same type, so a row with the two lists swapped still compiles and then tests
// the opposite.
struct gen_case {
  // Becomes the last part of the gtest name and the label of the load check. It may hold ASCII
  // letters, digits and underscores and has to be unique in the table, since gtest refuses to
  // register a parameterized test with an invalid or repeated name.
  const char* name;
  settings set;
  // Takes the fake system as an argument because the table is built before a fixture object
  // exists. A nullptr in a row turns into an empty std::function, which must be tested before it
  // is called.
  std::function<void(fake_system&)> sys;
  // Looked up one by one, so this list proves presence and says nothing about order. The strings
  // are handed over exactly as spelled, including the two blanks after eth1 in the DROP line for
  // the disabled range in forward_port_ranges.
  std::vector<std::string> present;
  // A line here rules out that one spelling. If the generator's wording changes, an outdated
  // string passes without testing anything, so absent lines have to be updated together with the
  // present lines of similar rows.
  std::vector<std::string> absent;
};

// Value that the remote_management_https_port row gives to https_lanport while expecting the
// redirect to end at port 443. The hex escape stops at the u because u is not a hex digit; a word
// starting with a to f would be swallowed into the escape and change the string.
const char* kUnset = "\x01unset";

std::vector<gen_case> cases() {
  return {
      {"log_off_targets", {}, nullptr,
       {"-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT", "-A INPUT -j DROP", "-A FORWARD -j DROP",
        "-A INPUT -i br0 -m state --state NEW -j ACCEPT", "-A INPUT -i eth1 -p udp --sport 67 --dport 68 -j ACCEPT",
        "-A POSTROUTING -s 192.168.1.1/24 -o eth1 -j SNAT --to-source 198.51.100.7",
        "-A INPUT -i eth1 -p icmp -j DROP", "-A FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
        "-A INPUT -i eth1 -p igmp -j DROP"},
       {":logdrop - [0:0]", ":logbrute - [0:0]", "-A logdrop -j DROP",
        "-A FORWARD -i eth1 -p udp --destination 224.0.0.0/4 -j ACCEPT"}},
      {"multicast_lan", {{"block_multicast", "0"}}, nullptr,
       {"-A INPUT -i eth1 -p igmp -j ACCEPT", "-A FORWARD -i eth1 -p udp --destination 224.0.0.0/4 -j ACCEPT"}, {}},
      {"multicast_routed_guest_only",
       {{"block_multicast", "1"}, {"br1_multicast", "1"}, {"br1_ipaddr", "192.168.2.1"}, {"br1_netmask", "255.255.255.0"}},
       [](fake_system& s) { s.ifs = "lo eth0 eth1 br0 br1"; s.bridges = {"br0", "br1"}; },
       {"-A INPUT -i eth1 -p igmp -j ACCEPT", "-A FORWARD -i eth1 -p udp --destination 224.0.0.0/4 -j ACCEPT"}, {}},
      {"multicast_on_bridged_port_ignored", {{"block_multicast", "1"}, {"eth0_multicast", "1"}}, nullptr,
       {"-A INPUT -i eth1 -p igmp -j DROP"}, {}},
      {"log_level_1", {{"log_enable", "1"}, {"log_level", "1"}, {"log_dropped", "1"}, {"log_rejected", "1"}}, nullptr,
       {":logaccept - [0:0]", ":logdrop - [0:0]", ":logreject - [0:0]",
        "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT", "-A INPUT -j logdrop",
        "-A logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" --log-tcp-sequence --log-tcp-options --log-ip-options",
        "-A logreject -j LOG --log-prefix \"WEBDROP \" --log-tcp-sequence --log-tcp-options --log-ip-options",
        "-A logreject -p tcp -j REJECT --reject-with tcp-reset", "-A logaccept -j ACCEPT"},
       {"-A INPUT -j DROP"}},
      {"log_level_2_accepted",
       {{"log_enable", "1"}, {"log_level", "2"}, {"log_accepted", "1"}, {"filter_invalid", "1"}, {"log_dropped", "1"}},
       nullptr,
       {"-A INPUT -m state --state RELATED,ESTABLISHED -j logaccept", "-A INPUT -m state --state INVALID -j logdrop",
        "-A logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" --log-tcp-sequence --log-tcp-options --log-ip-options",
        "-A logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" --log-tcp-sequence --log-tcp-options --log-ip-options"},
       {}},
      {"log_enable_0_ignores_level", {{"log_enable", "0"}, {"log_level", "2"}}, nullptr, {"-A INPUT -j DROP"},
       {":logaccept - [0:0]"}},
      {"wan_down_closed", {{"dns_redirect", "1"}}, [](fake_system& s) { s.active = false; },
       {"-A INPUT -i lo -j ACCEPT", "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
        "-A INPUT -i eth1 -p udp --sport 67 --dport 68 -j ACCEPT", "-A INPUT -i eth1 -j DROP",
        "-A FORWARD -i eth1 -j DROP", "-A PREROUTING -i br0 -p udp --dport 53 -j DNAT --to 192.168.1.1"},
       {"-A POSTROUTING -s 192.168.1.1/24 -o eth1 -j SNAT --to-source 198.51.100.7", "-A INPUT -j DROP",
        "-A FORWARD -j lan2wan"}},
      {"wan_down_pppoe_closes_carrier_too", {{"wan_proto", "pppoe"}},
       [](fake_system& s) { s.active = false; s.wan = "ppp0"; },
       {"-A INPUT -i ppp0 -j DROP", "-A INPUT -i eth1 -j DROP", "-A FORWARD -i ppp0 -j DROP",
        "-A FORWARD -i eth1 -j DROP"},
       {}},
      {"wan_disabled_port_is_routed_network",
       {{"wan_proto", "disabled"}, {"eth1_bridged", "0"}, {"eth1_ipaddr", "10.1.1.1"}, {"eth1_netmask", "255.255.255.0"}},
       [](fake_system& s) { s.active = false; s.gateway = false; s.wan = ""; },
       {"-A INPUT -i eth1 -j ACCEPT"}, {"-A INPUT -i eth1 -j DROP", "-A FORWARD -i eth1 -j DROP"}},
      {"filter_off_management_block", {{"filter", "off"}}, nullptr,
       {"-A INPUT -p tcp -i eth1 --dport 8080 -j DROP", "-A INPUT -p tcp -i eth1 --dport 80 -j DROP",
        "-A INPUT -p tcp -i eth1 --dport 443 -j DROP", "-A INPUT -p tcp -i eth1 --dport 69 -j DROP",
        "-A INPUT -i eth1 -p tcp --dport 22 -j DROP", "-A INPUT -p tcp -i eth1 --dport 23 -j DROP",
        "-A FORWARD -j lan2wan", "-A POSTROUTING -o br0 -s 192.168.1.1/24 -d 192.168.1.1/24 -j MASQUERADE"},
       {"-A INPUT -j DROP", "-A FORWARD -j DROP", "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT"}},
      {"no_gateway", {{"dmz_enable", "1"}, {"dmz_ipaddr", "50"}}, [](fake_system& s) { s.gateway = false; },
       {"-A INPUT -p tcp -i eth1 --dport 80 -j DROP"},
       {"-A POSTROUTING -s 192.168.1.1/24 -o eth1 -j SNAT --to-source 198.51.100.7", "-A PREROUTING -j upnp",
        "-A PREROUTING -d 198.51.100.7 -j DNAT --to-destination 192.168.1.50"}},
      {"forward_spec_kinds",
       {{"forward_spec",
         "web>on>tcp>8000>192.168.1.10>80 dns>on>both>5353>192.168.1.11>53 "
         "ssh>on>tcp>2222>192.168.1.12>22>203.0.113.0/24 off>off>tcp>9000>192.168.1.13>90 "
         "self>on>tcp>8443>192.168.1.1>443"}},
       nullptr,
       {"-A PREROUTING -p tcp -m tcp -d 198.51.100.7 --dport 8000 -j DNAT --to-destination 192.168.1.10:80",
        "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.10 --dport 80 -j ACCEPT",
        "-A PREROUTING -p udp -m udp -d 198.51.100.7 --dport 5353 -j DNAT --to-destination 192.168.1.11:53",
        "-A FORWARD -i eth1 -p udp -m udp -d 192.168.1.11 --dport 53 -j ACCEPT",
        "-A PREROUTING -p tcp -m tcp -s 203.0.113.0/24 -d 198.51.100.7 --dport 2222 -j DNAT --to-destination 192.168.1.12:22",
        "-A FORWARD -p tcp -m tcp -s 203.0.113.0/24 -d 192.168.1.12 --dport 22 -j ACCEPT",
        "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.13 --dport 90 -j DROP",
        "-I INPUT -i eth1 -p tcp -m tcp -d 192.168.1.1 --dport 443 -j ACCEPT"},
       {"-A PREROUTING -p tcp -m tcp -d 198.51.100.7 --dport 9000 -j DNAT --to-destination 192.168.1.13:90"}},
      {"forward_spec_dual_access", {{"wan_proto", "pppoe_dual"}, {"forward_spec", "web>on>tcp>8000>192.168.1.10>80"}},
       [](fake_system& s) { s.wan = "ppp0"; },
       {"-A PREROUTING -i ppp0 -p tcp -m tcp --dport 8000 -j DNAT --to-destination 192.168.1.10:80",
        "-A POSTROUTING -o eth1 -j SNAT --to-source 198.51.100.7"},
       {}},
      {"forward_port_ranges",
       {{"forward_port", "game>on>both>27000>27015>20 nas>on>tcp>6000>6010>192.168.1.30 old>off>udp>7000>7001>31"}},
       nullptr,
       {"-A PREROUTING -p tcp -d 198.51.100.7 --dport 27000:27015 -j DNAT --to-destination 192.168.1.20",
        "-A PREROUTING -p udp -d 198.51.100.7 --dport 27000:27015 -j DNAT --to-destination 192.168.1.20",
        "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.20 --dport 27000:27015 -j ACCEPT",
        "-A FORWARD -i eth1 -p udp -m udp -d 192.168.1.20 --dport 27000:27015 -j ACCEPT",
        "-A PREROUTING -p tcp -d 198.51.100.7 --dport 6000:6010 -j DNAT --to-destination 192.168.1.30",
        "-A FORWARD -i eth1  -p udp -m udp -d 192.168.1.31 --dport 7000:7001 -j DROP"},
       {}},
      {"dmz_last_and_disabled_range_to_dmz_host",
       {{"dmz_enable", "1"}, {"dmz_ipaddr", "50"}, {"forward_port", "x>off>tcp>100>200>192.168.1.50"}}, nullptr,
       {"-A PREROUTING -d 198.51.100.7 -j DNAT --to-destination 192.168.1.50",
        "-A FORWARD -o br0 -d 192.168.1.50 -j ACCEPT"},
       {"-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.50 --dport 100:200 -j DROP"}},
      {"upnp_mappings",
       {{"upnp_enable", "1"}, {"forward_port0", "8081-8081>192.168.1.20:80-80:tcp:on,desc"},
        {"forward_port1", "5000>192.168.1.21:5001:both:off"}, {"forward_port2", "6000>192.168.1.0:6000:tcp:on"},
        {"forward_port60", "7000>192.168.1.22:7000:tcp:on"}, {"forward_port3", "9000-9001>192.168.1.23:9100-9101,udp,on,game"}},
       nullptr,
       {"-A upnp -i eth1 -p udp -d 198.51.100.7 --dport 9000 -j DNAT --to-destination 192.168.1.23:9100",
        "-A upnp -i eth1 -p udp -m udp -d 192.168.1.23 --dport 9100 -j ACCEPT",
        "-A upnp -i eth1 -p tcp -d 198.51.100.7 --dport 8081 -j DNAT --to-destination 192.168.1.20:80",
        "-A upnp -i eth1 -p tcp -m tcp -d 192.168.1.20 --dport 80 -j ACCEPT",
        "-A upnp -i eth1 -p tcp -m tcp -d 192.168.1.21 --dport 5001 -j DROP",
        "-A upnp -i eth1 -p udp -m udp -d 192.168.1.21 --dport 5001 -j DROP", "-A PREROUTING -j upnp"},
       {"-A upnp -i eth1 -p tcp -d 198.51.100.7 --dport 5000 -j DNAT --to-destination 192.168.1.21:5001",
        "-A upnp -i eth1 -p tcp -d 198.51.100.7 --dport 6000 -j DNAT --to-destination 192.168.1.0:6000",
        "-A upnp -i eth1 -p tcp -d 198.51.100.7 --dport 7000 -j DNAT --to-destination 192.168.1.22:7000"}},
      {"upnp_off_reads_nothing", {{"upnp_enable", "0"}, {"forward_port0", "8081>192.168.1.20:80:tcp:on"}}, nullptr,
       {}, {"-A upnp -i eth1 -p tcp -d 198.51.100.7 --dport 8081 -j DNAT --to-destination 192.168.1.20:80"}},
      {"one_to_one", {{"forward_ip", "srv>on>198.51.100.9>192.168.1.40 old>off>198.51.100.10>192.168.1.41"}}, nullptr,
       {"-A PREROUTING -i eth1 -d 198.51.100.9 -j DNAT --to-destination 192.168.1.40",
        "-A FORWARD -i eth1 -d 192.168.1.40 -j ACCEPT", "-A FORWARD -i eth1 -d 192.168.1.41 -j DROP",
        "-A POSTROUTING -o eth1 -s 192.168.1.40 -j SNAT --to-source 198.51.100.9"},
       {"-A POSTROUTING -o eth1 -s 192.168.1.41 -j SNAT --to-source 198.51.100.10"}},
      {"loopback_blocked", {{"block_loopback", "1"}}, nullptr, {},
       {"-A POSTROUTING -o br0 -s 192.168.1.1/24 -d 192.168.1.1/24 -j MASQUERADE"}},
      {"loopback_allowed", {{"block_loopback", "0"}}, nullptr,
       {"-A POSTROUTING -o br0 -m pkttype --pkt-type broadcast -j RETURN",
        "-A POSTROUTING -o br0 -s 192.168.1.1/24 -d 192.168.1.1/24 -j MASQUERADE"},
       {}},
      {"remote_management_anyone",
       {{"remote_management", "1"}, {"remote_mgt_ssh", "1"}, {"sshd_wanport", "2200"}, {"limit_ssh", "1"}}, nullptr,
       {"-A PREROUTING -p tcp -d 198.51.100.7 --dport 8080 -j DNAT --to-destination 192.168.1.1:80",
        "-A PREROUTING -p tcp -d 198.51.100.7 --dport 2200 -j DNAT --to-destination 192.168.1.1:22",
        "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 80 -j ACCEPT",
        "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 22 -j logbrute",
        "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 22 -j ACCEPT", ":logbrute - [0:0]",
        "-A logbrute -m recent --set --name BRUTEFORCE --rsource"},
       {}},
      {"remote_management_source_blocks",
       {{"remote_management", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "203.0.113.10 20"}}, nullptr,
       {"-A PREROUTING -p tcp -s 203.0.113.10/31 -d 198.51.100.7 --dport 8080 -j DNAT --to-destination 192.168.1.1:80",
        "-A PREROUTING -p tcp -s 203.0.113.12/30 -d 198.51.100.7 --dport 8080 -j DNAT --to-destination 192.168.1.1:80",
        "-A PREROUTING -p tcp -s 203.0.113.16/30 -d 198.51.100.7 --dport 8080 -j DNAT --to-destination 192.168.1.1:80",
        "-A PREROUTING -p tcp -s 203.0.113.20/32 -d 198.51.100.7 --dport 8080 -j DNAT --to-destination 192.168.1.1:80",
        "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 80 -m conntrack --ctstate DNAT -j ACCEPT"},
       {"-A PREROUTING -p tcp -d 198.51.100.7 --dport 8080 -j DNAT --to-destination 192.168.1.1:80",
        "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 80 -j ACCEPT"}},
      {"remote_ssh_telnet_source_blocks",
       {{"remote_mgt_ssh", "1"}, {"sshd_wanport", "2200"}, {"limit_ssh", "1"}, {"remote_mgt_telnet", "1"},
        {"telnet_wanport", "2323"}, {"telnetd_enable", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "203.0.113.8 0"}},
       nullptr,
       {"-A PREROUTING -p tcp -s 203.0.113.8/32 -d 198.51.100.7 --dport 2200 -j DNAT --to-destination 192.168.1.1:22",
        "-A PREROUTING -p tcp -s 203.0.113.8/32 -d 198.51.100.7 --dport 2323 -j DNAT --to-destination 192.168.1.1:23",
        "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 22 -m conntrack --ctstate DNAT -j logbrute",
        "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 22 -m conntrack --ctstate DNAT -j ACCEPT",
        "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 23 -m conntrack --ctstate DNAT -j ACCEPT"},
       {"-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 22 -j ACCEPT"}},
      {"remote_management_https_port", {{"remote_management", "1"}, {"remote_mgt_https", "1"}, {"https_lanport", kUnset}},
       nullptr, {"-A PREROUTING -p tcp -d 198.51.100.7 --dport 8080 -j DNAT --to-destination 192.168.1.1:443"}, {}},
      {"passthrough_blocks", {{"pptp_pass", "0"}, {"l2tp_pass", "0"}, {"ipsec_pass", "0"}}, nullptr,
       {"-A FORWARD -o eth1 -p tcp --dport 1723 -j DROP", "-A FORWARD -o eth1 -p udp --dport 1701 -j DROP",
        "-A FORWARD -o eth1 -p udp --dport 500 -j DROP"},
       {"-A FORWARD -o eth1 -s 192.168.1.1/24 -p gre -j ACCEPT"}},
      {"restrictions_move_established", {{"filter_rule5", "$STAT:1$NAME:x"}}, nullptr,
       {"-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT"}, {}},
      {"isolated_guest_and_routed",
       {{"br1_isolation", "1"}, {"br1_ipaddr", "192.168.2.1"}, {"br1_netmask", "255.255.255.0"}, {"filter_port", "tcp>6881>6889>x udp>1>2 disable>5>6"}},
       [](fake_system& s) { s.ifs = "lo eth0 eth1 br0 br1"; s.bridges = {"br0", "br1"}; },
       {"-A INPUT -i br1 -p udp --dport 67 -j ACCEPT", "-A INPUT -i br1 -m state --state NEW -j DROP",
        "-A INPUT -i br1 -j ACCEPT", "-A FORWARD -i br1 -d 192.168.1.1/255.255.255.0 -m state --state NEW -j DROP",
        "-A FORWARD -i br0 -o br1 -m state --state NEW -j DROP",
        "-A POSTROUTING -s 192.168.2.1/24 -o eth1 -j SNAT --to-source 198.51.100.7",
        "-A FORWARD -i br0 -p tcp --dport 6881:6889 -j DROP", "-A FORWARD -i br0 -p udp --dport 1:2 -j DROP"},
       {}},
      {"lan_address_unusable", {{"lan_ipaddr", "192.168.1"}, {"forward_port", "x>on>tcp>100>200>20"}}, nullptr,
       {"-A INPUT -j DROP"}, {}},
      {"transparent_proxy_and_tor",
       {{"privoxy_enable", "1"}, {"privoxy_transp_enable", "1"}, {"privoxy_transp_exclude", "192.168.1.9"},
        {"tor_enable", "1"}, {"tor_transparent", "1"}, {"dns_redirectdot", "1"}},
       nullptr,
       {"-A PREROUTING -p tcp -s 192.168.1.9 --dport 80 -j ACCEPT",
        "-A PREROUTING -p tcp -s 192.168.1.1 -d 192.168.1.1 --dport 80 -j RETURN",
        "-A PREROUTING -p tcp -s 192.168.1.1/255.255.255.0 -d 192.168.1.1 --dport 80 -j ACCEPT",
        "-A PREROUTING -p tcp ! -d 198.51.100.7 --dport 80 -j DNAT --to 192.168.1.1:8118",
        "-A PREROUTING -i br0 -p tcp --syn -j DNAT --to 192.168.1.1:9040",
        "-A PREROUTING -i br0 -p udp --dport 853 -j DNAT --to 192.168.1.1:53"},
       {}},
      {"no_gateway_second_bridge_snat", {{"wl_br1_enable", "1"}}, [](fake_system& s) { s.gateway = false; },
       {"-A POSTROUTING -o eth1 -j SNAT --to-source 198.51.100.7"}, {}},
      {"filter_off_remote_web_open", {{"filter", "off"}, {"remote_management", "1"}}, nullptr,
       {"-A INPUT -i eth1 -p tcp --dport 22 -j DROP",
        "-A PREROUTING -p tcp -d 198.51.100.7 --dport 8080 -j DNAT --to-destination 192.168.1.1:80"},
       {"-A INPUT -p tcp -i eth1 --dport 8080 -j DROP", "-A INPUT -p tcp -i eth1 --dport 80 -j DROP"}},
      {"static_route_snat", {{"static_route", "10.5.0.0:255.255.0.0:192.168.1.2:1:br0:1 10.6.0.0:255.255.0.0:192.168.1.2:1:br0:0"}},
       nullptr, {"-A POSTROUTING -s 10.5.0.0/16 -o eth1 -j SNAT --to-source 198.51.100.7"},
       {"-A POSTROUTING -s 10.6.0.0/16 -o eth1 -j SNAT --to-source 198.51.100.7"}},
      {"extra_bridges", {{"bridges", "br2>On>32768 br9>On>32768"}}, [](fake_system& s) { s.existing.insert("br2"); },
       {"-A INPUT -i br2 -j ACCEPT", "-A OUTPUT -o br2 -j ACCEPT", "-A FORWARD -i br2 -o eth1 -j ACCEPT"},
       {"-A INPUT -i br9 -j ACCEPT"}},
      {"iptv_vlan", {{"dtag_vlan8", "1"}, {"wan_vdsl", "1"}, {"tvnicfrom", "eth2"}, {"tvnicaddr", "10.9.9.9"}}, nullptr,
       {"-A POSTROUTING -o eth2 -j SNAT --to-source 10.9.9.9", "-A INPUT -i eth2 -j ACCEPT",
        "-A FORWARD -i eth2 -j ACCEPT", "-A FORWARD -o eth2 -j ACCEPT"},
       {}},
      {"second_wireless_bridge_nat_2", {{"wl0_br1_enable", "1"}, {"wl0_br1_nat", "2"}}, nullptr,
       {"-A FORWARD -o br0 -i br1 -j ACCEPT", "-A FORWARD -i br0 -o br1 -m state --state ESTABLISHED,RELATED -j ACCEPT",
        "-A FORWARD -i br1 -o eth1 -j ACCEPT"},
       {"-A INPUT -i br1 -j ACCEPT"}},
      {"openvpn_killswitch", {{"openvpncl_enable", "1"}, {"openvpncl_killswitch", "1"}}, nullptr,
       {"-A FORWARD -o eth1 -j DROP"}, {}},
      {"per_interface_dns_redirect", {{"br1_dns_redirect", "1"}, {"br1_dns_ipaddr", "9.9.9.9"}},
       [](fake_system& s) { s.ifs = "lo eth0 eth1 br0 br1"; s.bridges = {"br0", "br1"}; },
       {"-A PREROUTING -i br1 -p udp --dport 53 -j DNAT --to 9.9.9.9", "-A PREROUTING -i br1 -p tcp --dport 53 -j DNAT --to 9.9.9.9"},
       {}},
      {"pppoe_carrier_is_no_other_network", {{"wan_proto", "pppoe"}}, [](fake_system& s) { s.wan = "ppp0"; },
       {"-A FORWARD -i br0 -j trigger_out", "-A FORWARD -i eth0 -m state --state NEW -j ACCEPT"},
       {"-A FORWARD -i eth1 -m state --state NEW -j ACCEPT", "-A FORWARD -i eth1 -j trigger_out"}},
      {"tos_ttl_mangle", {{"filter_tos", "1"}, {"wan_proto", "3g"}}, [](fake_system& s) { s.wan = "ppp0"; },
       {"-A PREROUTING -i ppp0 -j MARK --set-mark 0x100000", "-A POSTROUTING -m mark --mark 0x100000 -j TOS --set-tos 0x00",
        "-I POSTROUTING -o ppp0 -j TTL --ttl-set 65"},
       {}},
      {"wan_priority_vlan", {{"wan_priority", "1"}}, [](fake_system& s) { s.wan = "eth1.7"; },
       {"-A POSTROUTING -m mark --mark 0x100000 -j CLASSIFY --set-class 0:1",
        "-A POSTROUTING -o eth1.7 -p udp --dport 67 -j CLASSIFY --set-class 0:0"},
       {}},
      {"pptp_link_gre_on_its_underlay",
       {{"wan_proto", "pptp"}, {"pptp_ifname", "eth1"}, {"pptp_get_ip", "198.18.2.10"}},
       [](fake_system& s) { s.wan = "ppp0"; },
       {"-A INPUT -i ppp0 -p 47 -j ACCEPT", "-A INPUT -i eth1 -p 47 -j ACCEPT"},
       {}},
      {"services_from_wan",
       {{"proftpd_enable", "1"}, {"proftpd_wan", "1"}, {"proftpd_port", "21"}, {"limit_ftp", "1"},
        {"openvpn_enable", "1"}, {"openvpn_proto", "udp"}, {"openvpn_port", "1194"}, {"openvpn_tuntap", "tun"},
        {"pptpd_enable", "1"}, {"snmpd_enable", "1"}, {"block_snmp", "0"}, {"block_ident", "0"}, {"wk_mode", "ospf"}},
       nullptr,
       {"-A INPUT -i eth1 -p tcp --dport 21 -j logbrute", "-A INPUT -i eth1 -p tcp --dport 21 -j ACCEPT",
        "-A INPUT -i eth1 -p udp --dport 1194 -j ACCEPT", "-A INPUT -i tun2 -j ACCEPT", "-A FORWARD -i tun2 -j ACCEPT",
        "-A INPUT -i eth1 -p tcp --dport 1723 -j ACCEPT", "-A INPUT -i eth1 -p 47 -j ACCEPT",
        "-A INPUT -i eth1 -p udp --dport 161 -j ACCEPT", "-A INPUT -i eth1 -p tcp --dport 113 -j ACCEPT",
        "-A INPUT -i eth1 -p ospf -j ACCEPT", "-A FORWARD -p ospf -j ACCEPT"},
       {}},
  };
}

// Joins the helpers of FirewallTest (set, build, sys) with gtest's GetParam. It adds no state of
// its own, and gtest constructs a new fixture object for every row.
class FirewallGen : public FirewallTest, public ::testing::WithParamInterface<gen_case> {};

// Runs one row from start to end: settings, then the system change, then the build, then the text
// checks and the load. The checks are EXPECT, not ASSERT, so a single run reports every wrong line
// of a row, and the load is still tried after a text mismatch.
TEST_P(FirewallGen, LinesAndRealLoad) {
  const gen_case& c = GetParam();
  set(c.set);
  // Has to come before build(), which takes no system argument and so can reflect the change only
  // if it is already in place. The test guards the rows with nullptr, as calling an empty
  // std::function throws std::bad_function_call.
  if (c.sys) c.sys(sys);
  std::string text = build();
  // A missing line prints the whole ruleset too, because the cause is usually a near match that
  // can be spotted only in the full text.
  for (const auto& l : c.present) EXPECT_TRUE(has_line(text, l)) << "missing: " << l << "\n" << text;
  for (const auto& l : c.absent) EXPECT_FALSE(has_line(text, l)) << "unexpected: " << l;
  // Applies to every row, whatever its lists say. It searches the raw text, so the sequence is
  // caught inside an address, a chain name or an option alike, and a new row cannot use a setting
  // containing it that ends up in the ruleset.
  EXPECT_EQ(text.find("xxx"), std::string::npos) << text;
  // The string checks look at selected lines only. Loading covers the remaining ones as well, for
  // example a jump to a chain that was not declared or an option in the wrong place.
  expect_loads(text, c.name);
}

// Names each test after its row instead of its index, giving
// Families/FirewallGen.LinesAndRealLoad/log_off_targets. One family can then be run with a filter,
// and inserting a row does not rename the ones after it.
INSTANTIATE_TEST_SUITE_P(Families, FirewallGen, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirewallTest, FirewallDmzRuleIsLastPrerouting) {
  set({{"dmz_enable", "1"}, {"dmz_ipaddr", "50"}, {"forward_spec", "web>on>tcp>8000>192.168.1.10>80"}});
  std::string text = build();
  expect_loads(text, "dmz");
  auto v = lines_of(text);
  // Both start at -1, meaning not found. Without the separate check that dmz is at least 0, a
  // ruleset with no PREROUTING line at all would leave the two equal and pass.
  int last = -1, dmz = -1;
  for (size_t i = 0; i < v.size(); i++) {
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test. The table is not looked at, so a PREROUTING line appended in another table further
    // down would count as the last one too.
    if (v[i].rfind("-A PREROUTING", 0) == 0) last = (int)i;
    if (v[i] == "-A PREROUTING -d 198.51.100.7 -j DNAT --to-destination 192.168.1.50") dmz = (int)i;
  }
  EXPECT_GE(dmz, 0);
  EXPECT_EQ(dmz, last);
}

// Each list mixes faults of a different kind, and the test asks three things: the bad values leave
// no trace in the ruleset, each skipped entry is reported, and what remains still loads. The inj
// entry carries a newline and a tab inside its address field, so copying it unchecked would start
// a new ruleset line. The port_trigger entry has six fields, where the entries that work in the
// extensions test have seven.
TEST_F(FirewallTest, FirewallBadEntriesSkippedWithNote) {
  set({{"forward_spec",
        "ok>on>tcp>8000>192.168.1.10>80 bad>on>tcp>8001>192.168.1.300>80 inj>on>tcp>8002>192.168.1.5\n-A\tINPUT>80 "
        "port>on>tcp>99999>192.168.1.10>80 src>on>tcp>8003>192.168.1.10>80>1.2.3.4/40"},
       {"forward_port", "r>on>tcp>200>100>20 t>on>tcp>1>2>host.example"},
       {"upnp_enable", "1"}, {"forward_port3", "abc>192.168.1.20:80:tcp:on"},
       {"port_trigger", "t>on>tcp>6000>6001>6100"},
       {"http_wanport", "80;reboot"}, {"filter", "off"}});
  // Collects the generator's remarks on what it left out. The first argument of build() is the
  // action list, which this test does not need.
  std::vector<std::string> notes;
  std::string text = build(nullptr, &notes);
  // The valid entry stands first in the same setting as four bad ones. Its rule must survive, so a
  // bad entry costs only itself and not the whole list.
  EXPECT_TRUE(has_line(text, "-A PREROUTING -p tcp -m tcp -d 198.51.100.7 --dport 8000 -j DNAT --to-destination 192.168.1.10:80"));
  // Searches for fragments rather than full lines, so a value is caught in whatever rule or table
  // it might turn up. 200:100 is the reversed range as a port match would spell it. Ports such as
  // 8001 are looked for in the entire text, so no other setting used here may produce those
  // digits.
  for (const char* bad : {"192.168.1.300", "8001", "8002", "99999", "1.2.3.4/40", "200:100", "host.example", "reboot"})
    EXPECT_EQ(text.find(bad), std::string::npos) << bad;
  // Counts the notes that contain a phrase. The phrases do not overlap: "skipped forward_port
  // entry" is not found in a note about forward_port3, so list entries and numbered slots are
  // counted apart.
  auto count = [&](const char* what) {
    return std::count_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(what) != std::string::npos; });
  };
  // The four are octet 300, the address with the embedded newline, port 99999 and prefix length
  // 40. The exact count also shows that the list is split at blanks and not at the newline or tab;
  // otherwise the inj entry would fall into several pieces and the number would be higher.
  EXPECT_EQ(count("skipped forward_spec entry"), 4);
  // One range runs backwards, from 200 to 100, and the other names a host where an address is
  // needed.
  EXPECT_EQ(count("skipped forward_port entry"), 2);
  EXPECT_EQ(count("skipped forward_port3"), 1);
  EXPECT_EQ(count("skipped port_trigger entry"), 1);
  EXPECT_EQ(count("skipped http_wanport"), 1);
  expect_loads(text, "bad entries");
}

// Builds twice from the same settings, first with every board extension reported and then with
// none. Only the second ruleset is loaded: TRIGGER, webstr and IMQ are not part of the mainline
// kernel, so the first one is checked as text alone.
TEST_F(FirewallTest, FirewallBoardExtensionsWrittenWhenPresent) {
  set({{"port_trigger", "irc>on>tcp>6660>6669>113>113 voip>on>both>5060>5060>10000>10010 x>off>udp>1>2>3>4"},
       {"block_java", "1"}, {"privoxy_enable", "1"}, {"wshaper_enable", "1"}});
  // Set after the settings and before build(), so the extension lines are expected in this first
  // ruleset.
  sys.ext = FW_EXT_ALL;
  std::string text = build();
  // Protocol both becomes two trigger_out lines, one matching tcp and one udp, each with
  // trigger-proto all, while the tcp entry gives a single line. The same range is written in two
  // ways on one line: 6660:6669 for the port match and 6660-6669 for the TRIGGER option.
  for (const char* l :
       {"-A trigger_out -p tcp -m tcp --dport 6660:6669 -j TRIGGER --trigger-type out --trigger-proto tcp --trigger-match 6660-6669 --trigger-relate 113-113",
        "-A trigger_out -p tcp --dport 5060:5060 -j TRIGGER --trigger-type out --trigger-proto all --trigger-match 5060-5060 --trigger-relate 10000-10010",
        "-A trigger_out -p udp --dport 5060:5060 -j TRIGGER --trigger-type out --trigger-proto all --trigger-match 5060-5060 --trigger-relate 10000-10010",
        "-A PREROUTING -d 198.51.100.7 -j TRIGGER --trigger-type dnat", "-A FORWARD -i eth1 -o br0 -j TRIGGER --trigger-type in",
        "-A FORWARD -i br0 -o eth1 -p tcp -m webstr --content 1 -j REJECT --reject-with tcp-reset",
        "-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0"})
    EXPECT_TRUE(has_line(text, l)) << l;
  // The third port_trigger entry is switched off with the range 1 to 2, so its match text must not
  // occur, even though the extension is available.
  EXPECT_EQ(text.find("--trigger-match 1-2"), std::string::npos);

  // The same settings here: the lines are left out, noted, and the rest loads.
  sys.ext = 0;
  std::vector<std::string> notes;
  text = build(nullptr, &notes);
  // Each extension is checked from both sides: its name must be gone from the whole text, and some
  // note must contain "no " plus that name. A rule that is dropped without a note fails here.
  for (const char* w : {"TRIGGER", "webstr", "IMQ"}) {
    EXPECT_EQ(text.find(w), std::string::npos) << w;
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
      return n.find(std::string("no ") + w) != std::string::npos;
    })) << w;
  }
  // The jump stays although the TRIGGER lines of the chain are gone. The chain therefore still has
  // to be declared, since a jump to an unknown chain makes the load fail; an empty one simply
  // returns to FORWARD.
  EXPECT_TRUE(has_line(text, "-A FORWARD -i br0 -j trigger_out"));
  expect_loads(text, "extensions left out");
}

// A ruleset comes with actions to be carried out beside it, such as commands and kernel settings.
// The test checks that the settings which add rules also add the matching actions, and then that
// losing the WAN adds one of kind BYPASS.
TEST_F(FirewallTest, FirewallActionsGoWithLines) {
  set({{"forward_ip", "srv>on>198.51.100.9>192.168.1.40"}, {"block_loopback", "1"},
       {"br1_ipaddr", "10.0.0.1"}, {"br1_netmask", "255.255.255.0"}, {"bridges", "br1>On>32768"}});
  // The bridge has to exist in the fake system as well as in the bridges setting. The
  // extra_bridges row shows the other case, where br9 is configured but absent and gets no INPUT
  // accept.
  sys.existing.insert("br1");
  std::vector<fw_action> acts;
  // The build runs while the argument is evaluated, so acts is filled by the time the checks below
  // read it.
  expect_loads(build(&acts), "actions");
  // Compares the complete argument list, element by element and in order. An extra, missing or
  // swapped argument counts as a different command.
  auto has_run = [&](std::vector<std::string> argv) {
    return std::any_of(acts.begin(), acts.end(), [&](const fw_action& a) { return a.argv == argv; });
  };
  // Gives the value of the first PROCNET action for a key, or "-" if there is none. That marker
  // equals neither "0" nor "1", so a missing action fails the comparison instead of passing as a
  // zero.
  auto procnet = [&](const std::string& k) {
    for (auto& a : acts)
      if (a.kind == fw_action::PROCNET && a.key == k) return a.value;
    return std::string("-");
  };
  EXPECT_TRUE(has_run({"ifconfig", "eth1:0", "198.51.100.9", "netmask", "255.255.255.255", "up"}));
  EXPECT_TRUE(has_run({"ifconfig", "br1", "10.0.0.1", "netmask", "255.255.255.0", "up"}));
  EXPECT_TRUE(has_run(notrack_rule("-D")));
  // Follows from block_loopback being 1 in the settings above.
  EXPECT_EQ(procnet("ipv4/conf/br0/loop"), "0");
  EXPECT_EQ(procnet("netfilter/nf_conntrack_helper"), "1");
  // Must hold before the second build. It shows the list has no BYPASS entry yet, so one found
  // after the WAN goes down comes from the second build, whether or not build() empties the vector
  // first.
  EXPECT_FALSE(std::any_of(acts.begin(), acts.end(), [](const fw_action& a) { return a.kind == fw_action::BYPASS; }));

  // The settings stay as they are and only the link state changes, which ties the BYPASS action to
  // the WAN being down.
  sys.active = false;
  expect_loads(build(&acts), "actions, WAN down");
  EXPECT_TRUE(std::any_of(acts.begin(), acts.end(), [](const fw_action& a) { return a.kind == fw_action::BYPASS; }));
}

TEST_F(FirewallTest, FirewallDeferredLinesSitInForward) {
  set({{"forward_spec", "web>on>tcp>8000>192.168.1.10>80"}});
  std::string text = build();
  int upnp = index_of(text, "-A FORWARD -j upnp");
  int fwd = index_of(text, "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.10 --dport 80 -j ACCEPT");
  int drop = index_of(text, "-A FORWARD -j DROP");
  int filter = index_of(text, "*filter");
  expect_loads(text, "deferred");
  // The accept must lie inside the filter table, behind the upnp jump and ahead of the closing
  // drop. After that drop it could not be reached, and the connection would be redirected to the
  // LAN host and then discarded.
  EXPECT_GT(fwd, filter);
  EXPECT_GT(fwd, upnp);
  EXPECT_LT(fwd, drop);
}

// The range is covered from the low end by the largest block that is aligned at the current
// address and does not pass the end. For .10 to .20: 10 is even but no multiple of 4, giving /31;
// 12 allows /30; 16 is aligned for 16 addresses, but only five are left, so /30 again; 20 remains
// as /32.
TEST(FirewallRange, CidrBlocks) {
  struct { const char* a; const char* b; const char* want; } rows[] = {
      {"192.168.5.10", "192.168.5.20", "192.168.5.10/31 192.168.5.12/30 192.168.5.16/30 192.168.5.20/32 "},
      {"10.0.0.7", "10.0.0.7", "10.0.0.7/32 "},
      {"10.0.0.0", "10.0.0.255", "10.0.0.0/24 "},
      {"10.0.0.4", "10.0.0.5", "10.0.0.4/31 "},
      {"10.0.0.1", "10.0.1.0", "10.0.0.1/32 10.0.0.2/31 10.0.0.4/30 10.0.0.8/29 10.0.0.16/28 10.0.0.32/27 10.0.0.64/26 10.0.0.128/25 10.0.1.0/32 "},
      {"0.0.0.0", "255.255.255.255", "0.0.0.0/0 "},
      {"10.0.0.9", "10.0.0.3", ""},
      {"10.0.0", "10.0.0.3", ""},
  };
  for (auto& r : rows) EXPECT_EQ(range_to_cidr_list(r.a, r.b), r.want) << r.a << "-" << r.b;
}

// Turns the second half of a range setting into a full address, using the first address for the
// missing part.
TEST(FirewallRange, CompleteIp) {
  EXPECT_EQ(fw::complete_ip("192.168.5.10", "20"), "192.168.5.20");
  // A complete address is taken as it stands, even in another network than the first.
  EXPECT_EQ(fw::complete_ip("192.168.5.10", "192.168.6.1"), "192.168.6.1");
  EXPECT_EQ(fw::complete_ip("192.168.5.10", "0"), "192.168.5.10");
}

}  // namespace
}  // namespace fwtest

namespace fwtest {
namespace {

// Lines of one chain in file order.
std::vector<std::string> chain(const std::string& text, const std::string& name) {
  std::vector<std::string> v;
  // The blank after the name keeps a chain whose name merely begins with the same letters out of
  // the result. Lines written with -I, like the INPUT accept for a forward to the router itself,
  // are not collected, and chains of the same name in different tables are merged.
  for (const auto& l : lines_of(text))
    if (l.rfind("-A " + name + " ", 0) == 0) v.push_back(l);
  return v;
}

// With every row of the INPUT and FORWARD families that this configuration switches on, the
// chains hold the rows in their table order; a brute-force row comes before its accept row
// (right before it, except PPTP's, which the DHCP row separates).
TEST_F(FirewallTest, InputAndForwardRowOrder) {
  set({{"filter_invalid", "1"}, {"pptpd_enable", "1"}, {"limit_pptp", "1"}, {"proftpd_enable", "1"},
       {"proftpd_wan", "1"}, {"proftpd_port", "21"}, {"limit_ftp", "1"}, {"lighttpd_enable", "1"},
       {"lighttpd_wan", "1"}, {"lighttpd_port", "81"}, {"lighttpd_sslport", "444"},
       {"openvpn_enable", "1"}, {"openvpn_proto", "udp"}, {"openvpn_port", "1194"}, {"openvpn_tuntap", "tun"},
       {"wk_mode", "ospf"}, {"remote_management", "1"}, {"remote_mgt_ssh", "1"}, {"sshd_wanport", "2200"},
       {"limit_ssh", "1"}, {"remote_mgt_telnet", "1"}, {"telnetd_enable", "1"}, {"telnet_wanport", "2323"},
       {"limit_telnet", "1"}, {"snmpd_enable", "1"}, {"block_snmp", "0"}, {"vncr_enable", "1"},
       {"block_ident", "0"}, {"no_firewall_if", "eth9"}, {"br1_isolation", "1"},
       {"br1_ipaddr", "192.168.2.1"}, {"br1_netmask", "255.255.255.0"}, {"filter_port", "tcp>6881>6889"},
       {"pptp_pass", "0"}, {"dmz_enable", "1"}, {"dmz_ipaddr", "50"}});
  // The second bridge must appear both among the interfaces and in the bridge list, as in the
  // other guest network rows; the br1 rows expected below depend on it.
  sys.ifs = "lo eth0 eth1 br0 br1";
  sys.bridges = {"br0", "br1"};
  std::string text = build();
  // Order decides the outcome, because the first rule that ends a packet's walk wins. An accept
  // for port 22 ahead of its logbrute jump would leave the attempts uncounted. On the isolated
  // bridge, ports 67 and 53 are opened before new connections are dropped, so guests still get an
  // address and name lookup, and the accept after that is left with traffic that is not new.
  const std::vector<std::string> input = {
      "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
      "-A INPUT -m state --state INVALID -j DROP",
      "-A INPUT -i eth1 -p tcp --dport 1723 -j logbrute",
      "-A INPUT -i eth1 -p udp --sport 67 --dport 68 -j ACCEPT",
      "-A INPUT -i eth1 -p tcp --dport 1723 -j ACCEPT",
      "-A INPUT -i eth1 -p 47 -j ACCEPT",
      "-A INPUT -i eth1 -p tcp --dport 21 -j logbrute",
      "-A INPUT -i eth1 -p tcp --dport 21 -j ACCEPT",
      "-A INPUT -i eth1 -p tcp --dport 81 -j ACCEPT",
      "-A INPUT -i eth1 -p tcp --dport 444 -j ACCEPT",
      "-A INPUT -i eth1 -p udp --dport 1194 -j ACCEPT",
      "-A INPUT -i tun2 -j ACCEPT",
      "-A INPUT -p udp -i eth1 --dport 520 -j ACCEPT",
      "-A INPUT -p udp -i br0 --dport 520 -j ACCEPT",
      "-A INPUT -i eth1 -p ospf -j ACCEPT",
      "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 80 -j ACCEPT",
      "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 22 -j logbrute",
      "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 22 -j ACCEPT",
      "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 23 -j logbrute",
      "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 23 -j ACCEPT",
      "-A INPUT -i eth1 -p icmp -j DROP",
      "-A INPUT -i eth1 -p igmp -j DROP",
      "-A INPUT -i eth1 -p udp --dport 161 -j ACCEPT",
      "-A INPUT -p tcp -i eth1 --dport 5900 -j ACCEPT",
      "-A INPUT -p tcp -i eth1 --dport 5500 -j ACCEPT",
      "-A INPUT -i eth1 -p tcp --dport 113 -j ACCEPT",
      "-A INPUT -i lo -m state --state NEW -j ACCEPT",
      "-A INPUT -i br0 -m state --state NEW -j ACCEPT",
      "-A INPUT -i eth9 -m state --state NEW -j ACCEPT",
      "-A INPUT -i br1 -p udp --dport 67 -j ACCEPT",
      "-A INPUT -i br1 -p udp --dport 53 -j ACCEPT",
      "-A INPUT -i br1 -p tcp --dport 53 -j ACCEPT",
      "-A INPUT -i br1 -m state --state NEW -j DROP",
      "-A INPUT -i br1 -j ACCEPT",
      "-A INPUT -j DROP",
  };
  // Compares the chain as a whole, so an extra line fails just like a missing or moved one. A new
  // INPUT row that these settings switch on has to be entered in the list at its exact position.
  EXPECT_EQ(chain(text, "INPUT"), input) << text;
  // The FORWARD rows in their order (lines of other Parts' steps may sit between them).
  const std::vector<std::string> forward = {
      "-A FORWARD -i br1 -d 192.168.1.1/255.255.255.0 -m state --state NEW -j DROP",
      "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT",
      "-A FORWARD -j upnp",
      "-A FORWARD -j lan2wan",
      "-A FORWARD -i br0 -o br0 -j ACCEPT",
      "-A FORWARD -i br0 -p tcp --dport 6881:6889 -j DROP",
      "-A FORWARD -p ospf -j ACCEPT",
      "-A FORWARD -o eth1 -p tcp --dport 1723 -j DROP",
      "-A FORWARD -i br0 -j trigger_out",
      "-A FORWARD -o br0 -d 192.168.1.50 -j ACCEPT",
      "-A FORWARD -i br0 -o br1 -m state --state NEW -j DROP",
      "-A FORWARD -i br1 -j trigger_out",
      "-A FORWARD -i br1 -m state --state NEW -j ACCEPT",
      "-A FORWARD -i br0 -m state --state NEW -j ACCEPT",
      "-A FORWARD -j DROP",
  };
  // FORWARD is checked as a subsequence: the listed rows must appear in this relative order, with
  // other lines allowed in between.
  std::vector<std::string> fwd = chain(text, "FORWARD");
  // Marks where the next search begins, just after the previous match.
  auto at = fwd.begin();
  for (const auto& row : forward) {
    // Searching from at, not from the start, is what enforces the order. A row that exists only
    // ahead of the previous match is not found and is reported in the same way as a missing one.
    auto it = std::find(at, fwd.end(), row);
    // ASSERT is needed here, since going on with an iterator at the end would step past it in the
    // next statement.
    ASSERT_NE(it, fwd.end()) << "missing or out of order: " << row << "\n" << text;
    at = it + 1;
  }
  // The subsequence check alone would accept lines after the drop. This closes that gap, and
  // back() is valid because the loop has already found rows in the vector.
  EXPECT_EQ(fwd.back(), "-A FORWARD -j DROP");
  expect_loads(text, "row_order");
}

}  // namespace
}  // namespace fwtest
