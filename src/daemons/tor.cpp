// Onion router: LAN client (SOCKS, transparent TCP and DNS ports) and optional WAN relay.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "wan/ipv6.h"

// Sets up the onion router as a LAN client and, if wanted, as a relay, directory or bridge.
// start_tor gathers the system's state into tor_sys, and tor_generate turns it and the settings
// into the configuration text, the firewall commands and the data folder without running or
// writing anything. start_tor then creates the folder, writes the file, runs the commands in order
// and reloads or starts the daemon. A bad value costs its own line, so the rest of the setup still
// works.
const char* getIsoName(const char* country);

namespace apps2 {

// State that comes from the running system, gathered by the caller; the plain settings are still
// read inside tor_generate.
struct tor_sys {
  std::string wan_ip;  // WAN address (for an empty tor_address)
  std::string ipv6;    // IPv6 relay address, "" when none
  bool jffs = false;   // flash file system mounted
};

// The rules come in pairs made by add_rule, a delete followed by its add, so their order must be
// kept.
struct tor_setup {
  std::string conf;
  std::vector<std::vector<std::string>> rules;  // iptables argument vectors, in order
  std::string datadir;
};

namespace {

constexpr const char* TAG = "tor";

// Relay nickname: 1..19 letters and digits.
bool valid_nickname(const std::string& s) {
  // The ranges are spelled out, so letters outside ASCII fail whatever the locale.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Bandwidth in KiB/s written in bytes; "" when the setting is unset or unusable.
std::string kib_line(const char* key, const char* opt) {
  std::string v = nvram_safe_get(key);
  if (v.empty()) return "";
  long long n;
  // The upper bound keeps the byte value just under 2^32: 4194303 * 1024 = 4294966272. A setting
  // of "100" gives 102400. parse_int stands first because n has no value until it succeeds.
  if (!parse_int(v, n) || n < 0 || n > 4194303) {
    tv_logerr(TAG, "%s is not a bandwidth in KiB/s; line skipped", key);
    return "";
  }
  return strfmt("%s %lld\n", opt, n * 1024);
}

// The rule is deleted before it is added (op "-I" or "-A") so repeated starts keep one copy.
void add_rule(tor_setup& s, const char* op, std::vector<std::string> rule) {
  std::vector<std::string> del = {"iptables"};
  // The table option must stay in front of the command. {"-t", "nat", "PREROUTING", ...} with "-A"
  // becomes "iptables -t nat -D PREROUTING ..." and then "iptables -t nat -A PREROUTING ...". The
  // rule must not be empty, as its first word is read unchecked.
  if (rule[0] == "-t") {
    del.insert(del.end(), rule.begin(), rule.begin() + 2);
    rule.erase(rule.begin(), rule.begin() + 2);
  }
  std::vector<std::string> add = del;
  del.push_back("-D");
  add.push_back(op);
  del.insert(del.end(), rule.begin(), rule.end());
  add.insert(add.end(), rule.begin(), rule.end());
  s.rules.push_back(std::move(del));
  s.rules.push_back(std::move(add));
}

std::string country_nodes(const char* key, const char* opt) {
  std::string name = nvram_safe_get(key);
  const char* code = getIsoName(name.c_str());
  // A name that getIsoName has no code for adds no line, which also covers an unset setting.
  if (!code) return "";
  return strfmt("%s {%s} StrictNodes 1\n", opt, code);
}

}  // namespace

// Picks the interface that carries the public IPv6 address: the WAN one for native access, the
// tunnel for 6in4, and the LAN one for a delegated prefix. Other types leave dev empty and give
// "", which means no IPv6 relay port.
std::string tor_ipv6_address(const std::string& wan_if) {
  std::string typ = nvram_safe_get("ipv6_typ");
  std::string dev;
  if (typ == "ipv6native")
    dev = wan_if;
  else if (typ == "ipv6in4")
    dev = "ip6tun";
  else if (typ == "ipv6pd")
    dev = nvram_safe_get("lan_ifname");
  if (dev.empty() || !valid_ifname(dev)) return "";
  std::string a = getifaddr_any(dev, 10);
  return valid_ipv6(a) ? a : "";
}

tor_setup tor_generate(const tor_sys& sys, const std::string& wan_if) {
  tor_setup s;
  std::string& c = s.conf;
  std::string lan = nvram_safe_get("lan_ipaddr");
  // Without a usable LAN address the LAN SOCKS, transparent and DNS ports are left out, and so are
  // the redirect rules that would point to them.
  bool lan_ok = valid_ipv4(lan);
  if (!lan_ok) tv_logerr(TAG, "lan_ipaddr is no IPv4 address; LAN ports left out");
  bool wan_ok = valid_ifname(wan_if);

  c += "Log notice syslog\n";
  if (nvram_matchi("tor_relayonly", 1)) {
    // Port 0 switches SOCKS off, so a pure relay takes no client connections there.
    c += "SocksPort 0\n";
  } else {
    c += "SocksPort 9050\n";
    if (lan_ok) c += strfmt("SocksPort %s:9050\n", lan.c_str());
  }
  c += "RunAsDaemon 1\n";
  if (nvram_matchi("use_crypto", 1)) c += "HardwareAccel 1\nAccelName devcrypto\n";
  std::string addr = nvram_safe_get("tor_address");
  // An empty setting means the current WAN address. A host name is accepted too, which suits a
  // line whose address changes.
  if (addr.empty()) addr = sys.wan_ip;
  if (valid_ipv4(addr) || valid_dns_name(addr))
    c += strfmt("Address %s\n", addr.c_str());
  else
    tv_logerr(TAG, "public address refused; Address line skipped");
  std::string id = nvram_safe_get("tor_id");
  if (!id.empty()) {
    if (valid_nickname(id))
      c += strfmt("Nickname %s\n", id.c_str());
    else
      tv_logerr(TAG, "tor_id is no nickname (1-19 letters and digits); line skipped");
  }
  c += kib_line("tor_bwrate", "RelayBandwidthRate");
  c += kib_line("tor_bwburst", "RelayBandwidthBurst");
  if (nvram_matchi("tor_relay", 1)) {
    // "-I" puts the rule at the head of INPUT, ahead of rules that would drop the connection. With
    // a bad interface name just the rule is left out; the port is still configured.
    if (wan_ok)
      add_rule(s, "-I", {"INPUT", "-p", "tcp", "-i", wan_if, "--dport", "9001", "-j", "ACCEPT"});
    c += "ORPort 9001\nExitRelay 1\n";
    // The brackets keep the colons of the IPv6 address apart from the port.
    if (!sys.ipv6.empty()) c += strfmt("ORPort [%s]:9001\nIPv6Exit 1\n", sys.ipv6.c_str());
  }
  if (nvram_matchi("tor_dir", 1)) {
    if (wan_ok)
      add_rule(s, "-I", {"INPUT", "-p", "tcp", "-i", wan_if, "--dport", "9030", "-j", "ACCEPT"});
    c += "DirPort 9030\n";
  }
  if (nvram_matchi("tor_bridge", 1)) c += "BridgeRelay 1\n";
  c += "VirtualAddrNetworkIPv4 10.192.0.0/10\nAutomapHostsOnResolve 1\n";
  if (lan_ok) c += strfmt("TransPort %s:9040\nDNSPort %s:5353\n", lan.c_str(), lan.c_str());
  if (nvram_matchi("tor_strict", 1)) {
    c += country_nodes("tor_entry", "EntryNodes");
    c += country_nodes("tor_exit", "ExitNodes");
  }
  if (nvram_matchi("tor_transparent", 1) && lan_ok) {
    std::string to53 = lan + ":5353", to9040 = lan + ":9040";
    // LAN DNS queries go to the router's DNSPort, even when a client has another server
    // configured. New TCP connections go to TransPort; matching "--syn" is enough, since
    // connection tracking carries the translation to the packets that follow.
    add_rule(s, "-A",
             {"-t", "nat", "PREROUTING", "-i", "br0", "-p", "udp", "--dport", "53", "-j", "DNAT",
              "--to", to53});
    add_rule(s, "-A",
             {"-t", "nat", "PREROUTING", "-i", "br0", "-p", "udp", "--dport", "5353", "-j", "DNAT",
              "--to", to53});
    add_rule(s, "-A",
             {"-t", "nat", "PREROUTING", "-i", "br0", "-p", "tcp", "--syn", "-j", "DNAT", "--to",
              to9040});
  }
  s.datadir = sys.jffs ? "/jffs/tor" : "/tmp/tor";
  c += "DataDirectory " + s.datadir + "\n";
  return s;
}

}  // namespace apps2

using namespace apps2;

const char* tor_deps() {
  return "tor_enable lan_ipaddr tor_address tor_id tor_bwrate tor_bwburst tor_relay tor_relayonly "
         "tor_dir tor_bridge enable_jffs2 jffs_mounted";
}
const char* tor_proc() { return "tor"; }

void start_tor() {
  if (!nvram_matchi("tor_enable", 1)) {
    run_stop("tor");
    return;
  }
  ensure_private_dir("/tmp/tor", 0700);
  std::string wan_if = safe_get_wan_face();
  tor_sys sys;
  sys.wan_ip = get_wan_ipaddr();
  sys.ipv6 = tor_ipv6_address(wan_if);
  sys.jffs = jffs_mounted();
  tor_setup s = tor_generate(sys, wan_if);
  // the data folder holds the relay's identity keys: kept across starts
  ensure_private_dir(s.datadir, 0700);
  // The file is written before the firewall is touched, so a failure here leaves the rules as they
  // were.
  if (write_file_atomic("/tmp/torrc", s.conf, 0644) != 0) {
    tv_logerr("tor", "cannot write /tmp/torrc; daemon not started");
    return;
  }
  for (const auto& r : s.rules) {
    run_opts o;
    // On a first start the delete commands find nothing to remove; their messages would just be
    // noise.
    o.silence = true;
    _evalpid(r, o);
  }
  if (reload_daemon("tor") != 0) log_eval_va("tor", "--defaults-torrc", "/tmp/torrc");
}

void restart_tor() { start_tor(); }
