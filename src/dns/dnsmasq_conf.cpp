// /tmp/dnsmasq.conf from the settings: interfaces, DNS options, DHCPv4/v6 pools, static leases.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dns/dns.h"
#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace {

// Turns the settings and a snapshot of the system into the text of the dnsmasq configuration, plus
// the static lease lists its caller needs. dnsmasq_build_conf decides whether the LAN is served,
// collects the extra pools once, and lets the helpers append their lines to one growing string.
// Settings that fail a check are left out or replaced by a default, so one bad value does not cost
// the whole file. Nothing is written to disk here. dnsmasq_probe_sys fills the snapshot but leaves
// the flash lease flag false for the caller to set.
constexpr const char* TAG = "dnsmasq";

bool on(const char* key) { return nvram_matchi(key, 1); }

// Empty, non-numeric, negative or larger than 1000000000 gives def. The upper bound also keeps the
// cast to int from overflowing.
int geti_or(const char* key, int def) {
  std::string v = nvram_safe_get(key);
  long long n;
  if (v.empty() || !parse_int(v, n) || n < 0 || n > 1000000000) return def;
  return static_cast<int>(n);
}

// Nine digits at most, so the largest value is 999999999 and fits an int. Signs and spaces are
// refused because the text is copied into the file as it stands.
bool digits(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Interface-id part of a DHCPv6 range ("1000", "1:0", ...).
bool v6_suffix(std::string_view s) {
  // 39 is the length of a fully written IPv6 address: eight groups of four digits and seven
  // colons. Only the characters are checked, not the form of the address.
  if (s.empty() || s.size() > 39) return false;
  for (char c : s)
    if (!isxdigit(static_cast<unsigned char>(c)) && c != ':') return false;
  return true;
}

// Free text that lands inside one line of the file (no line break, no NUL).
bool one_line(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos;
}

// Logs and refuses a value that does not pass its check.
bool checked(bool ok, const char* what, const std::string& value) {
  if (!ok) tv_loginfo(TAG, "ignoring invalid %s \"%s\"", what, value.c_str());
  return ok;
}

std::string addr4(uint32_t a) { return ipv4_text(a); }

// The start, count and lease stay text until dhcp_block checks them, so a pool with a bad number
// gets no range but its interface is still named by interface_line.
struct pool {
  std::string ifname;
  std::string ipaddr, netmask;
  std::string first, count, lease;
  bool served = false;  // "On": this server hands out its addresses; "fwd": dhcp-fwd relays it
};

// Extra pools that are not "Off" and whose interface has an address and a mask.
std::vector<pool> active_pools() {
  std::vector<pool> out;
  if (!nvram_exists("mdhcpd_count")) return out;
  int n = nvram_geti("mdhcpd_count");
  if (n <= 0) return out;
  std::vector<std::string> words = split_words(nvram_safe_get("mdhcpd"), " ");
  for (int i = 0; i < n; i++) {
    // The count and the word list are separate settings, so the index is tested to keep a count
    // that is too large from reading past the end of the list.
    std::string entry = i < static_cast<int>(words.size()) ? words[i] : "";
    pool p;
    p.ifname = entry_field(entry, 0);
    std::string state = entry_field(entry, 1);
    if (state == "Off") continue;
    // A state other than "Off" and "On" keeps the pool with served false: dnsmasq listens there
    // but writes no router option or range for it.
    p.served = state == "On";
    if (p.ifname.empty()) continue;
    if (!checked(valid_ifname(p.ifname), "DHCP pool interface", p.ifname)) continue;
    p.ipaddr = nvram_nget("%s_ipaddr", p.ifname.c_str());
    p.netmask = nvram_nget("%s_netmask", p.ifname.c_str());
    if (p.ipaddr.empty() || p.netmask.empty()) continue;
    if (!checked(valid_ipv4(p.ipaddr) && valid_ipv4(p.netmask), "DHCP pool address", p.ipaddr + "/" + p.netmask))
      continue;
    p.first = entry_field(entry, 2);
    p.count = entry_field(entry, 3);
    p.lease = entry_field(entry, 4, ">", "3660");
    // Covers a lease field that is present but empty, so dhcp_block does not refuse it and drop
    // the time.
    if (p.lease.empty()) p.lease = "3660";
    out.push_back(p);
  }
  return out;
}

// Interfaces besides the LAN and the WAN that carry an IPv4 address.
std::vector<std::string> other_ifaces(const dnsmasq_sys& sys, const std::string& lan_if) {
  std::vector<std::string> out;
  for (const std::string& name : sys.ifaces) {
    if (name == sys.wan_face || name == lan_if) continue;
    if (!valid_ifname(name)) continue;
    std::string a = nvram_nget("%s_ipaddr", name.c_str());
    if (a.empty() || a == "0.0.0.0") continue;
    out.push_back(name);
  }
  return out;
}

// Comma-separated free list of a setting (as given, but one line only).
void append_list_setting(std::string& line, const char* key) {
  std::string v = nvram_safe_get(key);
  if (v.empty()) return;
  if (!checked(one_line(v), key, v)) return;
  line += ",";
  line += v;
}

// Appends exactly one line in one of three forms. An enabled hotspot wins and gives interface=;
// otherwise the PPTP server selects listen-address= with addresses, and without it interface=
// lists names. The extra pools are added last in all three forms.
void interface_line(std::string& o, const dnsmasq_sys& sys, bool lan_served,
                    const std::vector<pool>& pools) {
  std::string lan_if = nvram_safe_get("lan_ifname");
  if (!valid_ifname(lan_if)) lan_if.clear();
  bool pptp = on("pptpd_enable");
  bool v6 = on("ipv6_enable");
  std::string line;

  if (on("chilli_enable") || on("hotss_enable")) {
    std::string hs = on("hotss_enable") ? nvram_safe_get("hotss_interface") : nvram_safe_get("chilli_interface");
    if (!checked(valid_ifname(hs), "hotspot interface", hs)) hs.clear();
    line = "interface=" + hs;
    if (lan_served) {
      if (hs != lan_if && !lan_if.empty()) line += "," + lan_if;
    } else {
      line += ",";
    }
  } else if (!pptp) {
    line = "interface=";
    if (lan_served) line += lan_if;
    for (const std::string& name : other_ifaces(sys, lan_if)) line += "," + name;
    append_list_setting(line, "dnsmasq_addif");
    append_list_setting(line, "dnsmasq_addifvpn");
  } else {
    line = "listen-address=127.0.0.1";
    if (lan_served) {
      std::string lan_ip = nvram_safe_get("lan_ipaddr");
      if (checked(valid_ipv4(lan_ip), "lan_ipaddr", lan_ip)) line += "," + lan_ip;
      // Calling an empty std::function throws, so ipv6_of is tested first for callers that leave
      // it unset.
      if (v6 && !lan_if.empty() && sys.ipv6_of) {
        std::string a6 = sys.ipv6_of(lan_if);
        if (!a6.empty()) line += "," + a6;
      }
    }
    for (const std::string& name : other_ifaces(sys, lan_if)) {
      std::string a = nvram_nget("%s_ipaddr", name.c_str());
      if (valid_ipv4(a)) line += "," + a;
    }
    append_list_setting(line, "dnsmasq_addlisten");
  }

  for (const pool& p : pools) {
    // No separator right after "interface=" or the hotspot's trailing comma.
    if (line.back() != '=' && line.back() != ',') line += ",";
    if (pptp) {
      line += p.ipaddr;
      if (v6 && sys.ipv6_of) {
        std::string a6 = sys.ipv6_of(p.ifname);
        if (!a6.empty()) line += "," + a6;
      }
    } else {
      line += p.ifname;
    }
  }
  o += line;
  o += "\n";
}

// Writes nothing unless both IPv6 switches are on. For interface br0, range 1000 to 1fff, lease
// time 60 and a dnsipv6_rastate other than 0, the line is
// dhcp-range=::1000,::1fff,constructor:br0,ra-names,slaac,60m.
void ipv6_lines(std::string& o) {
  if (!(on("ipv6_enable") && on("dnsipv6_enable"))) return;
  const char* mode = nvram_matchi("dnsipv6_rastate", 0) ? "ra-stateless" : "slaac";
  std::string lt = nvram_safe_get("dnsipv6_leasetime");
  // 0 means a lease without end and other numbers are minutes. A refused value leaves this empty,
  // which drops the field from the range and lets dnsmasq use its own default.
  std::string lease;
  if (lt == "0") lease = "infinite";
  else if (checked(digits(lt), "dnsipv6_leasetime", lt)) lease = lt + "m";
  std::string rs = nvram_safe_get("dnsipv6_range_start"), re = nvram_safe_get("dnsipv6_range_end");
  std::string ral = nvram_safe_get("dnsipv6_ralifetime");
  bool range_ok = checked(v6_suffix(rs) && v6_suffix(re), "DHCPv6 range", rs + "-" + re);
  bool ral_ok = checked(digits(ral), "dnsipv6_ralifetime", ral);
  for (const std::string& ifn : split_words(nvram_safe_get("dnsipv6_interfaces"), " ")) {
    if (!checked(valid_ifname(ifn), "DHCPv6 interface", ifn)) continue;
    if (range_ok) {
      o += "dhcp-range=::" + rs + ",::" + re + ",constructor:" + ifn + ",ra-names," + mode;
      if (!lease.empty()) o += "," + lease;
      o += "\n";
    }
    // Checked apart from the range, so a bad range does not cost the router advertisement
    // settings. The 10 is the advertisement interval in seconds, and the router lifetime follows
    // it.
    if (ral_ok) o += "ra-param=" + ifn + ",10," + ral + "\n";
  }
  o += "enable-ra\nquiet-dhcp6\nquiet-ra\n";
}

void domain_line(std::string& o) {
  std::string d;
  // Follows whichever setting was read last, so a refusal is logged under the name the value came
  // from.
  const char* key;
  if (nvram_match("dhcp_domain", "wan")) {
    key = "wan_domain";
    d = nvram_safe_get(key);
    if (d.empty()) {
      key = "wan_get_domain";  // learnt from the ISP's DHCP server
      d = nvram_safe_get(key);
    }
  } else {
    key = "lan_domain";
    d = nvram_safe_get(key);
  }
  if (d.empty()) return;
  if (!checked(valid_dns_name(d), key, d)) return;
  o += "domain=" + d + "\n";
}

// "a.b.c.d" or a host number inside the LAN subnet.
bool pool_start(const std::string& v, uint32_t lan_addr, uint32_t lan_mask, uint32_t& out) {
  if (parse_ipv4(v, out)) return true;
  long long n;
  if (!parse_int(v, n) || n < 1 || n > 0xfffffffeLL) return false;
  out = (lan_addr & lan_mask) | (static_cast<uint32_t>(n) & ~lan_mask);
  return true;
}

std::string dns_server_lists(const dnsmasq_sys& sys, std::string& v6list) {
  std::string v4list;
  if (!sys.upstream) return v4list;
  for (const dns_entry& e : sys.upstream()) {
    if (e.ip.find(':') != std::string::npos) {
      if (!valid_ipv6(e.ip)) continue;
      std::string item = ",[" + e.ip + "]";
      // An item that would take the text past 255 characters is dropped whole, so the list does
      // not end in a cut address. A shorter one after it can still fit.
      if (v6list.size() + item.size() <= 255) v6list += item;
    } else {
      if (!valid_ipv4(e.ip)) continue;
      std::string item = "," + e.ip;
      if (v4list.size() + item.size() <= 255) v4list += item;
    }
  }
  return v4list;
}

void static_leases(std::string& o, dnsmasq_conf& res) {
  int n = nvram_geti("static_leasenum");
  if (n <= 0) return;
  std::vector<std::string> words = split_words(nvram_safe_get("static_leases"), " ");
  for (int i = 0; i < n && i < static_cast<int>(words.size()); i++) {
    std::string mac, host, ip, lease;
    const std::string& w = words[i];
    if (!getentrybyidx_d(mac, w, 0, "=") || !getentrybyidx_d(host, w, 1, "=") ||
        !getentrybyidx_d(ip, w, 2, "="))
      continue;
    getentrybyidx_d(lease, w, 3, "=");
    if (mac.empty() || host.empty() || ip.empty()) continue;
    if (!checked(valid_mac(mac), "static lease MAC", mac)) continue;
    if (!checked(valid_dns_name(host), "static lease name", host)) continue;
    if (!checked(valid_ipv4(ip), "static lease address", ip)) continue;
    // A bad time costs only the time: the lease is kept and becomes infinite.
    if (!lease.empty() && !checked(digits(lease), "static lease time", lease)) lease.clear();
    o += "dhcp-host=" + mac + "," + host + "," + ip + "," + (lease.empty() ? "infinite" : lease + "m") + "\n";
    res.hosts.emplace_back(host, ip);
    res.static_addrs.push_back(ip);
  }
}

// Also runs with server_on false when extra pools are configured. The LAN router option and LAN
// range are then skipped, while the pools and static leases are still written.
void dhcp_block(std::string& o, const dnsmasq_sys& sys, bool server_on, const std::vector<pool>& pools,
                dnsmasq_conf& res) {
  std::string lan_if = nvram_safe_get("lan_ifname");
  std::string lan_ip = nvram_safe_get("lan_ipaddr");
  std::string lan_mask = nvram_safe_get("lan_netmask");
  bool lan_ok = valid_ifname(lan_if) && valid_ipv4(lan_ip) && valid_ipv4(lan_mask);
  if (server_on && !lan_ok)
    tv_loginfo(TAG, "LAN settings incomplete (%s %s/%s), no LAN pool", lan_if.c_str(), lan_ip.c_str(),
               lan_mask.c_str());

  if (on("dhcpd_usenvram")) {
    // leasefile-ro keeps dnsmasq from writing a lease file, so the script is what records lease
    // changes.
    o += "leasefile-ro\n";
    o += std::string("dhcp-script=") + DNSMASQ_LEASE_SCRIPT + "\n";
  } else {
    o += sys.flash_leases ? "dhcp-leasefile=/jffs/dnsmasq.leases\n" : "dhcp-leasefile=/tmp/dnsmasq.leases\n";
  }

  // The limit must cover the LAN pool, the static leases and the served pools together: dhcp_num
  // 50, static_leasenum 5 and one pool of 20 give 75. Widening before the addition avoids int
  // overflow.
  long long lease_max = server_on ? static_cast<long long>(nvram_geti("dhcp_num")) + nvram_geti("static_leasenum") : 0;
  for (const pool& p : pools) {
    long long c;
    if (p.served && parse_int(p.count, c) && c > 0) lease_max += c;
  }
  if (lease_max < 0) lease_max = 0;
  o += "dhcp-lease-max=" + std::to_string(lease_max) + "\n";

  // Option 3 is the default router. dnsmasq tags a request with the interface it arrived on, so
  // the leading name gives each network its own gateway.
  if (server_on && lan_ok) o += "dhcp-option=" + lan_if + ",3," + lan_ip + "\n";
  for (const pool& p : pools)
    if (p.served) o += "dhcp-option=" + p.ifname + ",3," + p.ipaddr + "\n";

  std::string wins = nvram_safe_get("wan_wins");
  if (!wins.empty() && wins != "0.0.0.0" && checked(valid_ipv4(wins), "wan_wins", wins))
    o += "dhcp-option=44," + wins + "\n";

  if (nvram_matchi("dns_dnsmasq", 0)) {
    // Port 0 turns off the DNS side of dnsmasq and leaves DHCP running, so the clients have to be
    // told the upstream servers directly.
    o += "port=0\n";
    std::string v6list;
    std::string v4list = dns_server_lists(sys, v6list);
    if (!v4list.empty() || !v6list.empty()) {
      if (on("ipv6_enable") && on("dnsipv6_enable")) o += "dhcp-option=option6:dns-server" + v6list + "\n";
      o += "dhcp-option=option:dns-server" + v4list + "\n";
    }
  }

  if (on("auth_dnsmasq")) o += "dhcp-authoritative\n";

  if (server_on && lan_ok) {
    // parse_ipv4 is not tested for these two because lan_ok already required both strings to be
    // valid addresses.
    uint32_t a, m, start, end;
    parse_ipv4(lan_ip, a);
    parse_ipv4(lan_mask, m);
    std::string s = nvram_safe_get("dhcp_start");
    std::string lease = nvram_safe_get("dhcp_lease");
    long long num;
    bool clamped = false;
    // The chain reaches the range arithmetic only with a valid start and a count of at least 1. A
    // refusal skips just the dhcp-range line, and the pools and static leases below still follow.
    if (!pool_start(s, a, m, start)) {
      tv_loginfo(TAG, "ignoring invalid dhcp_start \"%s\"", s.c_str());
    } else if (!parse_int(nvram_safe_get("dhcp_num"), num) || num < 1) {
      tv_loginfo(TAG, "ignoring invalid dhcp_num \"%s\"", nvram_safe_get("dhcp_num").c_str());
    } else if (!dnsmasq_pool_range(start, num, a, m, end, clamped)) {
      tv_loginfo(TAG, "DHCP pool %s+%lld lies outside %s/%s, not served", addr4(start).c_str(), num,
                 lan_ip.c_str(), lan_mask.c_str());
    } else {
      if (clamped)
        tv_loginfo(TAG, "DHCP pool end clamped to %s (last host of %s/%s)", addr4(end).c_str(), lan_ip.c_str(),
                   lan_mask.c_str());
      o += "dhcp-range=" + lan_if + "," + addr4(start) + "," + addr4(end) + "," + lan_mask;
      if (checked(digits(lease), "dhcp_lease", lease)) o += "," + lease + "m";
      o += "\n";
    }
  }

  for (const pool& p : pools) {
    if (!p.served) continue;
    uint32_t a, m, end;
    long long first, count;
    parse_ipv4(p.ipaddr, a);
    parse_ipv4(p.netmask, m);
    // The start must be 0 to 255 because it becomes the last octet of the address; unlike
    // dhcp_start, a full address is not accepted here.
    if (!parse_int(p.first, first) || first < 0 || first > 255 || !parse_int(p.count, count) || count < 1) {
      tv_loginfo(TAG, "ignoring DHCP pool of %s with start \"%s\" count \"%s\"", p.ifname.c_str(),
                 p.first.c_str(), p.count.c_str());
      continue;
    }
    // Network octets of the first three bytes, the pool's host number as the fourth.
    uint32_t start = (a & m & 0xffffff00u) | static_cast<uint32_t>(first);
    bool clamped = false;
    if (!dnsmasq_pool_range(start, count, a, m, end, clamped)) {
      tv_loginfo(TAG, "DHCP pool of %s lies outside its subnet, not served", p.ifname.c_str());
      continue;
    }
    if (clamped)
      tv_loginfo(TAG, "DHCP pool end of %s clamped to %s", p.ifname.c_str(), addr4(end).c_str());
    o += "dhcp-range=" + p.ifname + "," + addr4(start) + "," + addr4(end) + "," + p.netmask;
    if (checked(digits(p.lease), "DHCP pool lease", p.lease)) o += "," + p.lease + "m";
    o += "\n";
  }

  static_leases(o, res);
}

// Option 252 carries the proxy auto-discovery URL. Without privoxy the clients get a lone newline
// as its value, an answer that keeps them from asking again and again.
void option_252(std::string& o) {
  if (!on("privoxy_enable")) {
    o += "dhcp-option=252,\"\\n\"\n";
  } else if (on("privoxy_transp_enable")) {
    o += std::string("dhcp-option=252,") + dnsmasq_wpad_url + "\n";
  } else {
    std::string ip = nvram_safe_get("lan_ipaddr");
    if (checked(valid_ipv4(ip), "lan_ipaddr", ip)) o += "dhcp-option=252,http://" + ip + "/wpad.dat\n";
  }
}

// A server=/name/ line without an address makes the name local only, so dnsmasq does not forward
// queries for it or its subdomains upstream.
void block_list(std::string& o, name_table t) {
  for (size_t i = 0; i < t.count; i++) {
    o += "server=/";
    o += t.names[i];
    o += "/\n";
  }
}

}  // namespace

bool dnsmasq_pool_range(uint32_t start, long long count, uint32_t net_addr, uint32_t netmask, uint32_t& end,
                        bool& clamped) {
  clamped = false;
  // end is not set on this path, so callers must test the result before using it.
  if (count < 1) return false;
  // Summed in 64 bits so that a large count cannot wrap round to a low address; the result is then
  // capped at 255.255.255.255.
  uint64_t e = static_cast<uint64_t>(start) + static_cast<uint64_t>(count) - 1;
  if (e > 0xffffffffULL) e = 0xffffffffULL;
  end = static_cast<uint32_t>(e);
  uint32_t net = net_addr & netmask;
  if ((start & netmask) != net) return true;  // not inside this subnet: left as given
  if (~netmask < 2) return true;              // /31, /32: no broadcast to keep clear of
  uint32_t last = (net | ~netmask) - 1;
  // The start is known to be inside the subnet here, so this refuses just the broadcast and the
  // network address.
  if (start > last || start == net) return false;
  if (end > last) {
    end = last;
    clamped = true;
  }
  return true;
}

dnsmasq_conf dnsmasq_build_conf(const dnsmasq_sys& sys) {
  dnsmasq_conf res;
  std::string& o = res.text;
  o.reserve(4096);

  bool dnscrypt = on("dns_crypt");
  res.dnscrypt = dnscrypt;
  // With dnscrypt on, the LAN still gets DNS from here while DHCP is forwarded. server_on has no
  // such exception, so forwarding always turns off the LAN pool.
  bool lan_served = nvram_geti("dhcpfwd_enable") == 0 || dnscrypt;
  bool server_on = sys.wet.empty() && nvram_match("lan_proto", "dhcp") && nvram_geti("dhcpfwd_enable") == 0;
  std::vector<pool> pools = active_pools();

  interface_line(o, sys, lan_served, pools);

  o += "resolv-file=";
  o += DNSMASQ_RESOLV;
  o += "\n";
  if (on("dnsmasq_strict")) o += "strict-order\n";

  // no-resolv makes dnsmasq ignore the resolv-file line above, so upstream queries go only to
  // servers named in the configuration.
  if (dnscrypt) o += "server=127.0.0.1#30\nno-resolv\n";

  if (nvram_match("tor_enable", "1") && !on("smartdns")) {
    std::string ip = nvram_safe_get("lan_ipaddr");
    if (checked(valid_ipv4(ip), "lan_ipaddr", ip)) o += "server=" + ip + "#5353\n";
  }

  ipv6_lines(o);
  domain_line(o);

  if (server_on || nvram_geti("mdhcpd_count") > 0) dhcp_block(o, sys, server_on, pools, res);

  o += "bogus-priv\nconf-file=/etc/rfc6761.conf\nclear-on-reload\n";
  o += "addn-hosts=/tmp/hosts\n";  // router name and static leases (hosts file of the LAN start)

  if (on("dnssec")) {
    o += "conf-file=/etc/trust-anchors.conf\ndnssec\n";
    // Signatures are valid between two dates, and without NTP the clock may be wrong enough to
    // fail good ones, so the time check is turned off.
    if (!on("ntp_enable")) o += "dnssec-no-timecheck\n";
    o += on("dnssec_cu") ? "dnssec-check-unsigned\n" : "dnssec-check-unsigned=no\n";
  }
  if (on("dnssec_proxy")) o += "proxy-dnssec\n";
  if (on("dnsmasq_rc")) o += "dhcp-rapid-commit\n";
  if (on("dnsmasq_no_dns_rebind")) o += "stop-dns-rebind\n";
  if (on("dnsmasq_add_mac")) o += "add-mac\n";

  option_252(o);

  std::string custom = nvram_safe_get("dnsmasq_options");
  // A cache-size given in the custom options takes the place of this line, so the option is not
  // set twice. dns-forward-max is treated the same way.
  if (custom.find("cache-size=") == std::string::npos)
    o += "cache-size=" + std::to_string(geti_or("dnsmasq_cachesize", 1500)) + "\n";
  if (custom.find("dns-forward-max=") == std::string::npos)
    o += "dns-forward-max=" + std::to_string(geti_or("dnsmasq_forward_max", 150)) + "\n";

  if (on("dnsmasq_ms_telemetry")) block_list(o, dnsmasq_os_telemetry_hosts());
  if (on("dnsmasq_ubnt_telemetry")) block_list(o, dnsmasq_device_telemetry_hosts());

  if (on("dns_redirectdot")) {
    // Builds one line of the form address=/a/b/c/ with nothing after the last slash, which makes
    // dnsmasq answer that these names do not exist.
    o += "address=/";
    for (const char* n : dnsmasq_doh_fallback_names) {
      o += n;
      o += "/";
    }
    o += "\n";
  }

  // Copied as it stands and may hold several lines. The added newline keeps the last one complete.
  if (!custom.empty()) {
    o += custom;
    if (custom.back() != '\n') o += "\n";
  }
  return res;
}

dnsmasq_sys dnsmasq_probe_sys() {
  dnsmasq_sys s;
  s.ifaces = getIfList();
  s.wan_face = safe_get_wan_face();
  s.wet = getWET();
  // Link-local addresses are told apart by their text prefix. An interface that has no others
  // gives "".
  s.ipv6_of = [](const std::string& ifn) {
    std::string link_local;
    for (const std::string& a : getifaddrs6(ifn)) {
      if (starts_with(a, "fe80:") || starts_with(a, "FE80:")) continue;
      return a;
    }
    return link_local;
  };
  // Deferred, so the list is fetched only when dhcp_block has to hand the servers to the clients.
  s.upstream = [] { return get_dns_list(1); };
  return s;
}
