// dnsmasq.conf writer: settings in, lines out; every file also passes dnsmasq's own check.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dns/dns.h"
#include "dns_test_util.h"

// Table rows name only the system facts they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using dnstest::kv;

// The starting point of every case. build() stores these first and the case's settings over them,
// so a table row names only what differs. The pool is 50 addresses from .100, thus .100 to .149,
// with a lease of 1440 minutes.
const kv factory = {
    {"lan_proto", "dhcp"},        {"lan_ifname", "br0"},     {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"}, {"dhcp_start", "192.168.1.100"}, {"dhcp_num", "50"},
    {"dhcp_lease", "1440"},       {"dnsmasq_enable", "1"},   {"dhcpfwd_enable", "0"},
    {"dns_dnsmasq", "1"},         {"auth_dnsmasq", "1"},     {"lan_domain", "lan.example"},
};

// What the writer would otherwise learn from the running system. The table fills this by position,
// so a new member belongs at the end, and {} means all the defaults below.
struct sys_opts {
  std::vector<std::string> ifaces = {"lo", "br0", "ixp0", "ixp1"};
  // When set, as in the client bridge case, no DHCP range or lease file is written.
  std::string wet;
  // Puts the lease file under /jffs when the dhcpd_usejffs setting asks for it.
  bool flash = false;
  std::string v6;  // IPv6 address of every interface
  // Handed to clients when dnsmasq does no DNS itself. Text that is not an address is dropped, and
  // IPv4 and IPv6 servers go into separate options.
  std::vector<std::string> upstream;
};

// One row: settings over the factory ones, system facts, and what the file must and must not hold.
// Rows are filled by position, so the order of the members counts.
struct conf_case {
  const char* name;
  std::vector<std::pair<const char*, const char*>> settings;  // owned: the cases outlive their list
  sys_opts sys;
  // Compared with complete lines, so "interface=" here demands an empty interface list and
  // "dnssec" is not satisfied by "dnssec-no-timecheck".
  std::vector<std::string> lines;   // present as whole lines
  // Searched in the whole text, so a short entry forbids a lot: "dnssec" also rules out each
  // dnssec-* option, and "br3" any mention of that bridge.
  std::vector<std::string> absent;  // substrings that must not appear
};

// getline drops the line breaks, and the one at the end of the file adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t count_prefix(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines_of(text))
    if (l.rfind(prefix, 0) == 0) n++;
  return n;
}

// Builds a configuration from the store plus given system facts, and runs dnsmasq's own test on
// the text. The /etc tree for that test is prepared once for the whole suite, because the checks
// only read it.
class DnsDnsmasqConf : public dnstest::StoreTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tv-dnsetc-XXXXXX";
    etc_ = mkdtemp(tmpl);
    int rc;
    // Overlayfs wants its upper and work directories on the same file system, so both sit in one
    // folder. The "/." copies the contents of etc, not the directory itself, so that the files
    // land directly under /etc once mounted.
    dnstest::shell("mkdir -p '" + etc_ + "/upper' '" + etc_ + "/work' && cp -a " TV_DATADIR "/etc/. '" + etc_ +
                       "/upper/'",
                   &rc);
  }
  static void TearDownTestSuite() {
    int rc;
    dnstest::shell("rm -rf '" + etc_ + "'", &rc);
  }

  // Stores the factory settings and then the case's, so the case wins. It does not clear the
  // store: a caller that builds repeatedly must do so between cases, as Table does.
  dnsmasq_conf build(const conf_case& c) {
    set(factory);
    set(c.settings);
    dnsmasq_sys s;
    s.ifaces = c.sys.ifaces;
    // The WAN interface is never listened on, even with an address of its own: the case that sets
    // ixp1_ipaddr expects eth2 in the list but not ixp1.
    s.wan_face = "ixp1";
    s.wet = c.sys.wet;
    s.flash_leases = c.sys.flash;
    std::string v6 = c.sys.v6;
    // Both callbacks capture copies, so they hold no reference to the case or to locals of this
    // function. Every interface reports the same IPv6 address.
    s.ipv6_of = [v6](const std::string&) { return v6; };
    std::vector<std::string> up = c.sys.upstream;
    s.upstream = [up] {
      std::vector<dns_entry> v;
      for (const auto& a : up) v.push_back({a, 53});
      return v;
    };
    return dnsmasq_build_conf(s);
  }

  // dnsmasq --test with the firmware's /etc files laid over /etc in a private mount namespace.
  std::string dnsmasq_check(const std::string& text, int& rc) {
    // Each call overwrites the same file; the configuration is passed to sh as an argument after
    // the script, where it becomes $0.
    std::string f = dir_ + "/dnsmasq.conf";
    dnstest::write_text(f, text);
    // Making the mounts private first keeps the overlay from spreading to the machine's own /etc.
    // The firmware's files hide those of the same name, and the others show through from below.
    // Exec hands dnsmasq's exit status on as that of the shell.
    return dnstest::shell(
        "unshare -m -n sh -c 'mount --make-rprivate / && mount -t overlay overlay -o "
        "lowerdir=/etc,upperdir=" + etc_ + "/upper,workdir=" + etc_ + "/work /etc && exec dnsmasq --test -C \"$0\"' '" +
            f + "'",
        &rc);
  }

  // Wants both a zero status and dnsmasq's own confirmation, so a command that ended quietly
  // without testing the file would not pass. Without root the skip leaves only this helper.
  void expect_dnsmasq_accepts(const std::string& text, const char* name) {
    if (!dnstest::can_unshare()) GTEST_SKIP() << "needs root and unshare";
    int rc;
    std::string out = dnsmasq_check(text, rc);
    EXPECT_EQ(rc, 0) << name << ": " << out << "\n--- file:\n" << text;
    EXPECT_NE(out.find("syntax check OK"), std::string::npos) << name << ": " << out;
  }

  // Static because SetUpTestSuite runs before any test object exists; the definition follows the
  // class.
  static std::string etc_;
};
std::string DnsDnsmasqConf::etc_;

// The table is built on the first call rather than at program start, so dnsmasq_wpad_url, which
// one row uses, is initialized by then.
const std::vector<conf_case>& cases() {
  // The expected numbers follow from the settings. dhcp-lease-max adds up the served pools: 50 +
  // 50 + 5 = 105 with two extra pools, but 50 + 5 = 55 when br1 is only relayed. Static leases add
  // their configured number, 50 + 4 = 54, even though two of those four entries are malformed and
  // dropped. An extra pool without a lease time gets 3660 minutes. A clamped range does not lower
  // the maximum: it stays at 10 although only .250 to .254 are handed out.
  static const std::vector<conf_case> c = {
      {"factory", {}, {},
       {"interface=br0", "resolv-file=/tmp/resolv.dnsmasq", "domain=lan.example", "dhcp-leasefile=/tmp/dnsmasq.leases",
        "dhcp-lease-max=50", "dhcp-option=br0,3,192.168.1.1", "dhcp-authoritative",
        "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m", "bogus-priv",
        "conf-file=/etc/rfc6761.conf", "clear-on-reload", "addn-hosts=/tmp/hosts", "dhcp-option=252,\"\\n\"",
        "cache-size=1500", "dns-forward-max=150"},
       {"strict-order", "dnssec", "port=0", "server=", "address="}},
      {"pool end clamped to the subnet", {{"dhcp_start", "192.168.1.250"}, {"dhcp_num", "10"}}, {},
       {"dhcp-range=br0,192.168.1.250,192.168.1.254,255.255.255.0,1440m", "dhcp-lease-max=10"}, {"192.168.2."}},
      {"pool across a /24 inside a /16",
       {{"lan_netmask", "255.255.0.0"}, {"dhcp_start", "192.168.1.250"}, {"dhcp_num", "10"}}, {},
       {"dhcp-range=br0,192.168.1.250,192.168.2.3,255.255.0.0,1440m"}, {}},
      {"start as host number", {{"dhcp_start", "100"}, {"dhcp_num", "20"}}, {},
       {"dhcp-range=br0,192.168.1.100,192.168.1.119,255.255.255.0,1440m"}, {}},
      {"extra pools",
       {{"mdhcpd_count", "3"}, {"mdhcpd", "br1>On>100>50>1440 br2>On>10>5 br3>Off>10>5>60"},
        {"br1_ipaddr", "10.0.0.1"}, {"br1_netmask", "255.255.255.0"}, {"br2_ipaddr", "10.0.1.1"},
        {"br2_netmask", "255.255.255.0"}, {"br3_ipaddr", "10.0.3.1"}, {"br3_netmask", "255.255.255.0"}},
       {},
       {"interface=br0,br1,br2", "dhcp-lease-max=105", "dhcp-option=br1,3,10.0.0.1", "dhcp-option=br2,3,10.0.1.1",
        "dhcp-range=br1,10.0.0.100,10.0.0.149,255.255.255.0,1440m",
        "dhcp-range=br2,10.0.1.10,10.0.1.14,255.255.255.0,3660m"},
       {"br3"}},
      {"relayed extra pool: listened on, not served",
       {{"mdhcpd_count", "2"}, {"mdhcpd", "br1>fwd>100>50>1440 br2>On>10>5"}, {"br1_ipaddr", "10.0.0.1"},
        {"br1_netmask", "255.255.255.0"}, {"br2_ipaddr", "10.0.1.1"}, {"br2_netmask", "255.255.255.0"}},
       {},
       {"interface=br0,br1,br2", "dhcp-lease-max=55", "dhcp-range=br2,10.0.1.10,10.0.1.14,255.255.255.0,3660m"},
       {"dhcp-range=br1", "dhcp-option=br1"}},
      {"extra pool end clamped", {{"mdhcpd_count", "1"}, {"mdhcpd", "br1>On>200>100>60"}, {"br1_ipaddr", "10.0.0.1"},
        {"br1_netmask", "255.255.255.0"}}, {},
       {"dhcp-range=br1,10.0.0.200,10.0.0.254,255.255.255.0,60m"}, {}},
      {"forwarding: LAN not listed, no further interface", {{"dhcpfwd_enable", "1"}}, {},
       {"interface="}, {"dhcp-range", "dhcp-leasefile", "dhcp-lease-max"}},
      {"forwarding with a further interface", {{"dhcpfwd_enable", "1"}, {"eth2_ipaddr", "10.9.0.1"}},
       {{"lo", "br0", "eth2", "ixp1"}}, {"interface=,eth2"}, {"dhcp-range"}},
      {"forwarding with an extra pool", {{"dhcpfwd_enable", "1"}, {"mdhcpd_count", "1"}, {"mdhcpd", "br1>On>100>50"},
        {"br1_ipaddr", "10.0.0.1"}, {"br1_netmask", "255.255.255.0"}}, {},
       {"interface=br1", "dhcp-lease-max=50", "dhcp-range=br1,10.0.0.100,10.0.0.149,255.255.255.0,3660m"},
       {"br0,3", "dhcp-range=br0"}},
      {"forwarding with a further interface and an extra pool",
       {{"dhcpfwd_enable", "1"}, {"eth2_ipaddr", "10.9.0.1"}, {"mdhcpd_count", "1"}, {"mdhcpd", "br1>On>100>50"},
        {"br1_ipaddr", "10.0.0.1"}, {"br1_netmask", "255.255.255.0"}},
       {{"lo", "br0", "eth2", "ixp1"}}, {"interface=,eth2,br1"}, {}},
      {"hotspot only with an extra pool",
       {{"hotss_enable", "1"}, {"hotss_interface", "wlan1"}, {"dhcpfwd_enable", "1"}, {"mdhcpd_count", "1"},
        {"mdhcpd", "br1>On>100>50"}, {"br1_ipaddr", "10.0.0.1"}, {"br1_netmask", "255.255.255.0"}},
       {}, {"interface=wlan1,br1"}, {}},
      {"PPTP server, LAN forwarded, extra pool by address",
       {{"pptpd_enable", "1"}, {"dhcpfwd_enable", "1"}, {"mdhcpd_count", "1"}, {"mdhcpd", "br1>On>100>50"},
        {"br1_ipaddr", "10.0.0.1"}, {"br1_netmask", "255.255.255.0"}},
       {}, {"listen-address=127.0.0.1,10.0.0.1"}, {}},
      {"further interfaces and additions",
       {{"eth2_ipaddr", "10.9.0.1"}, {"ixp1_ipaddr", "198.51.100.2"}, {"eth3_ipaddr", "0.0.0.0"},
        {"dnsmasq_addif", "tun2"}, {"dnsmasq_addifvpn", "tun1"}},
       {{"lo", "br0", "eth2", "eth3", "ixp1"}}, {"interface=br0,eth2,tun2,tun1"}, {"eth3", "ixp1"}},
      {"line break in an addition refused", {{"dnsmasq_addif", "tun2\nserver=6.6.6.6"}}, {}, {"interface=br0"},
       {"6.6.6.6"}},
      {"PPTP server: listen by address",
       {{"pptpd_enable", "1"}, {"ipv6_enable", "1"}, {"eth2_ipaddr", "10.9.0.1"}, {"dnsmasq_addlisten", "10.8.0.1"}},
       {{"lo", "br0", "eth2", "ixp1"}, "", false, "2001:db8:1::1"},
       {"listen-address=127.0.0.1,192.168.1.1,2001:db8:1::1,10.9.0.1,10.8.0.1"}, {"interface="}},
      {"hotspot interface with the LAN", {{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}}, {},
       {"interface=wlan0,br0"}, {}},
      {"hotspot only, LAN forwarded", {{"hotss_enable", "1"}, {"hotss_interface", "wlan1"}, {"dhcpfwd_enable", "1"}},
       {}, {"interface=wlan1,"}, {}},
      {"static leases",
       {{"static_leasenum", "4"},
        {"static_leases",
         "00:11:22:33:44:55=printer=192.168.1.20= 00:11:22:33:44:56=nas=192.168.1.21=60 bad=entry "
         "zz:11:22:33:44:57=evil=192.168.1.22="}},
       {},
       {"dhcp-host=00:11:22:33:44:55,printer,192.168.1.20,infinite", "dhcp-host=00:11:22:33:44:56,nas,192.168.1.21,60m",
        "dhcp-lease-max=54"},
       {"evil", "bad"}},
      {"static lease count above the entries", {{"static_leasenum", "2"},
        {"static_leases", "00:11:22:33:44:55=printer=192.168.1.20="}}, {},
       {"dhcp-host=00:11:22:33:44:55,printer,192.168.1.20,infinite"}, {}},
      {"custom options replace cache size", {{"dnsmasq_options", "cache-size=5000\nlog-queries"}}, {},
       {"cache-size=5000", "log-queries", "dns-forward-max=150"}, {"cache-size=1500"}},
      {"sizes from settings", {{"dnsmasq_cachesize", "300"}, {"dnsmasq_forward_max", "40"}}, {},
       {"cache-size=300", "dns-forward-max=40"}, {}},
      {"no DNS, no upstream", {{"dns_dnsmasq", "0"}}, {}, {"port=0"}, {"dns-server"}},
      {"no DNS, clients get the upstream servers",
       {{"dns_dnsmasq", "0"}, {"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_interfaces", "br0"},
        {"dnsipv6_range_start", "1000"}, {"dnsipv6_range_end", "2000"}, {"dnsipv6_ralifetime", "1800"},
        {"dnsipv6_leasetime", "60"}, {"dnsipv6_rastate", "1"}},
       {{"lo", "br0"}, "", false, "", {"198.51.100.53", "2001:db8::53", "198.51.100.54", "not-an-address"}},
       {"port=0", "dhcp-option=option6:dns-server,[2001:db8::53]",
        "dhcp-option=option:dns-server,198.51.100.53,198.51.100.54",
        "dhcp-range=::1000,::2000,constructor:br0,ra-names,slaac,60m", "ra-param=br0,10,1800", "enable-ra",
        "quiet-dhcp6", "quiet-ra"},
       {"not-an-address"}},
      {"stateless RA, infinite lease",
       {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_interfaces", "br0 br1"}, {"dnsipv6_rastate", "0"},
        {"dnsipv6_leasetime", "0"}, {"dnsipv6_range_start", "100"}, {"dnsipv6_range_end", "1ff"},
        {"dnsipv6_ralifetime", "600"}},
       {},
       {"dhcp-range=::100,::1ff,constructor:br0,ra-names,ra-stateless,infinite",
        "dhcp-range=::100,::1ff,constructor:br1,ra-names,ra-stateless,infinite", "ra-param=br1,10,600"},
       {}},
      {"DNSSEC without time sync", {{"dnssec", "1"}, {"dnssec_cu", "1"}, {"dnssec_proxy", "1"}}, {},
       {"conf-file=/etc/trust-anchors.conf", "dnssec", "dnssec-no-timecheck", "dnssec-check-unsigned", "proxy-dnssec"},
       {"dnssec-check-unsigned=no"}},
      {"DNSSEC with time sync", {{"dnssec", "1"}, {"ntp_enable", "1"}}, {},
       {"dnssec", "dnssec-check-unsigned=no"}, {"dnssec-no-timecheck"}},
      {"flags", {{"dnsmasq_strict", "1"}, {"dnsmasq_rc", "1"}, {"dnsmasq_no_dns_rebind", "1"},
        {"dnsmasq_add_mac", "1"}, {"wan_wins", "192.168.1.5"}, {"auth_dnsmasq", "0"}}, {},
       {"strict-order", "dhcp-rapid-commit", "stop-dns-rebind", "add-mac", "dhcp-option=44,192.168.1.5"},
       {"dhcp-authoritative"}},
      {"proxy auto-discovery", {{"privoxy_enable", "1"}}, {}, {"dhcp-option=252,http://192.168.1.1/wpad.dat"}, {}},
      {"transparent proxy auto-discovery", {{"privoxy_enable", "1"}, {"privoxy_transp_enable", "1"}}, {},
       {std::string("dhcp-option=252,") + dnsmasq_wpad_url}, {}},
      {"telemetry and DoH fallback",
       {{"dnsmasq_ms_telemetry", "1"}, {"dnsmasq_ubnt_telemetry", "1"}, {"dns_redirectdot", "1"}}, {},
       {"address=/use-application-dns.net/mask.icloud.com/mask-h2.icloud.com/"}, {}},
      {"ISP domain", {{"dhcp_domain", "wan"}, {"wan_get_domain", "isp.example"}}, {}, {"domain=isp.example"},
       {"lan.example"}},
      {"own WAN domain first", {{"dhcp_domain", "wan"}, {"wan_domain", "home.example"},
        {"wan_get_domain", "isp.example"}}, {}, {"domain=home.example"}, {"isp.example"}},
      {"ISP domain with a directive refused",
       {{"dhcp_domain", "wan"}, {"wan_get_domain", "isp.example\nserver=/#/203.0.113.66"}}, {}, {},
       {"domain=", "203.0.113.66"}},
      {"encrypted upstream serves the LAN", {{"dns_crypt", "1"}, {"dhcpfwd_enable", "1"}}, {},
       {"interface=br0", "server=127.0.0.1#30", "no-resolv"}, {"dhcp-range"}},
      {"onion resolver", {{"tor_enable", "1"}}, {}, {"server=192.168.1.1#5353"}, {}},
      {"onion resolver with the other resolver", {{"tor_enable", "1"}, {"smartdns", "1"}}, {}, {}, {"#5353"}},
      {"leases in the settings store", {{"dhcpd_usenvram", "1"}}, {},
       {"leasefile-ro", "dhcp-script=/etc/lease_update.sh"}, {"dhcp-leasefile"}},
      {"leases on flash", {{"dhcpd_usejffs", "1"}}, {{"lo", "br0"}, "", true}, {"dhcp-leasefile=/jffs/dnsmasq.leases"},
       {}},
      {"client bridge serves no DHCP", {}, {{"lo", "br0"}, "wlan0"}, {"interface=br0"}, {"dhcp-range", "dhcp-leasefile"}},
      {"static LAN serves no DHCP", {{"lan_proto", "static"}}, {}, {"interface=br0"}, {"dhcp-range"}},
      {"invalid LAN lease time", {{"dhcp_lease", "1d"}}, {},
       {"dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0"}, {"1dm"}},
  };
  return c;
}

// Runs every row through three checks: the wanted lines, the unwanted text, and dnsmasq itself.
// The last catches lines that match the table but that dnsmasq would not read.
TEST_F(DnsDnsmasqConf, Table) {
  for (const conf_case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The factory settings reset only their own keys, so without this an extra pool or a flag from
    // one row would leak into the next.
    nvram_clear();
    dnsmasq_conf r = build(c);
    std::vector<std::string> ls = lines_of(r.text);
    for (const std::string& want : c.lines)
      EXPECT_NE(std::find(ls.begin(), ls.end(), want), ls.end()) << "missing line: " << want << "\n" << r.text;
    for (const std::string& no : c.absent) EXPECT_EQ(r.text.find(no), std::string::npos) << no << "\n" << r.text;
    // Last in the loop and skipping only itself, so the text checks of all rows run without root
    // too.
    expect_dnsmasq_accepts(r.text, c.name);
  }
}

// The check is not vacuous: the unclamped pool end and a missing include are refused.
TEST_F(DnsDnsmasqConf, CheckRefusesBrokenFiles) {
  // Placed in the test body, the skip ends the whole test, unlike the one in
  // expect_dnsmasq_accepts.
  if (!dnstest::can_unshare()) GTEST_SKIP() << "needs root and unshare";
  int rc;
  std::string out = dnsmasq_check("dhcp-range=br0,192.168.1.250,192.168.2.3,255.255.255.0,1440m\n", rc);
  EXPECT_NE(rc, 0) << out;
  out = dnsmasq_check("conf-file=/etc/tv-no-such.conf\n", rc);
  EXPECT_NE(rc, 0) << out;
  // The counterpart that must pass: it shows that the two refusals come from the file contents and
  // not from a failed mount, and that the firmware's own includes are found under /etc.
  out = dnsmasq_check("conf-file=/etc/rfc6761.conf\nconf-file=/etc/trust-anchors.conf\ndnssec\n", rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(DnsDnsmasqConf, FixedOrderAndCustomLast) {
  dnsmasq_conf r = build({"", {{"dnsmasq_options", "log-queries"}, {"dnssec", "1"}}, {}, {}, {}});
  // A string that is missing gives npos, the largest size_t, so a comparison below fails when its
  // left side is not in the file.
  auto at = [&](const char* s) { return r.text.find(s); };
  EXPECT_EQ(at("interface=br0\n"), 0u);
  EXPECT_LT(at("resolv-file="), at("domain="));
  EXPECT_LT(at("domain="), at("dhcp-leasefile="));
  EXPECT_LT(at("dhcp-range="), at("bogus-priv"));
  EXPECT_LT(at("bogus-priv"), at("conf-file=/etc/trust-anchors.conf"));
  EXPECT_LT(at("dhcp-option=252"), at("cache-size="));
  // "log-queries" and its line break are 12 characters, so the custom options must be the very end
  // of the file.
  EXPECT_EQ(r.text.substr(r.text.size() - 12), "log-queries\n");
}

TEST_F(DnsDnsmasqConf, TelemetryTables) {
  name_table os = dnsmasq_os_telemetry_hosts(), dev = dnsmasq_device_telemetry_hosts();
  // Fixed counts make any change to the tables a deliberate one. A change here also alters the sum
  // expected below.
  ASSERT_EQ(os.count, 371u);
  ASSERT_EQ(dev.count, 6u);
  std::vector<std::string> all;
  for (size_t i = 0; i < os.count; i++) all.push_back(os.names[i]);
  for (size_t i = 0; i < dev.count; i++) all.push_back(dev.names[i]);
  // Sorting brings equal names next to each other, so adjacent_find sees a duplicate within one
  // table as well as one shared by both.
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate host";
  dnsmasq_conf r = build({"", {{"dnsmasq_ms_telemetry", "1"}, {"dnsmasq_ubnt_telemetry", "1"}}, {}, {}, {}});
  EXPECT_EQ(count_prefix(r.text, "server=/"), 377u);
}

// Besides the text, the result carries the static leases as name and address pairs and as a list
// of addresses, in the order of the setting. An entry reads MAC=name=address=minutes, and the
// minutes may be empty.
TEST_F(DnsDnsmasqConf, StaticLeaseHosts) {
  dnsmasq_conf r = build({"", {{"static_leasenum", "2"},
                               {"static_leases", "00:11:22:33:44:55=printer=192.168.1.20= aa:bb:cc:dd:ee:ff=nas=192.168.1.21=30"}},
                          {}, {}, {}});
  // ASSERT, so that the indexing below is not reached with fewer entries.
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[0], std::make_pair(std::string("printer"), std::string("192.168.1.20")));
  EXPECT_EQ(r.static_addrs[1], "192.168.1.21");
}

// The net field is an address of the interface inside the subnet, not the network address. The end
// and clamped fields count only for rows that are ok.
struct range_case {
  const char* start;
  long long count;
  const char* net;
  const char* mask;
  bool ok;
  const char* end;
  bool clamped;
};

TEST(DnsPoolRange, Arithmetic) {
  const range_case cases[] = {
      {"192.168.1.100", 50, "192.168.1.1", "255.255.255.0", true, "192.168.1.149", false},
      {"192.168.1.250", 10, "192.168.1.1", "255.255.255.0", true, "192.168.1.254", true},
      {"192.168.1.250", 5, "192.168.1.1", "255.255.255.0", true, "192.168.1.254", false},
      {"192.168.1.250", 10, "192.168.1.1", "255.255.0.0", true, "192.168.2.3", false},
      {"192.168.1.255", 1, "192.168.1.1", "255.255.255.0", false, "", false},
      {"192.168.1.0", 10, "192.168.1.1", "255.255.255.0", false, "", false},
      {"10.0.0.5", 10, "192.168.1.1", "255.255.255.0", true, "10.0.0.14", false},
      {"192.168.1.100", 0, "192.168.1.1", "255.255.255.0", false, "", false},
      {"255.255.255.250", 100, "10.0.0.1", "255.0.0.0", true, "255.255.255.255", false},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "+" + std::to_string(c.count) + " in " + c.net + "/" + c.mask);
    uint32_t s, n, m, end = 0;
    ASSERT_TRUE(parse_ipv4(c.start, s) && parse_ipv4(c.net, n) && parse_ipv4(c.mask, m));
    // Set anew for each row, so a true from the row before cannot pass for this one's result.
    bool clamped = false;
    EXPECT_EQ(dnsmasq_pool_range(s, c.count, n, m, end, clamped), c.ok);
    // A refused range has no end worth comparing, and its row holds only fillers.
    if (c.ok) {
      EXPECT_EQ(ipv4_text(end), c.end);
      EXPECT_EQ(clamped, c.clamped);
    }
  }
}

}  // namespace
