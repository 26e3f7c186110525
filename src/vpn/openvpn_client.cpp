// OpenVPN client: configuration, keys, policy routing, kill switch, scripts, clean-up.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "vpn/ovpn_util.h"
#include "wan/wan.h"
#include "vpn/vpn.h"

namespace {

// Turns the nvram settings of an OpenVPN client into keys, a config file and two hook scripts
// under /tmp/openvpncl, then launches the daemon. start_openvpn first fills routing table 10 and
// sets the kill switch, so both stand before the tunnel does. Once connected, openvpn runs
// route-up.sh, which builds and runs /tmp/openvpncl_fw.sh, swaps name servers and refills table
// 10; route-down.sh takes most of that back. The generators return text and settle most choices
// when called, so a changed setting takes effect at the next start. openvpn_client_cleanup deletes
// files the daemon's hooks still need, so it belongs after the daemon's end.
struct key_file {
  const char* key;
  const char* path;
};
// One table serves both the writing of the keys at start and their deletion in
// openvpn_client_cleanup. The paths are spelled again in ovpn_client_conf, so a path changed here
// must be changed there too.
const key_file client_keys[] = {
    {"openvpncl_ca", "/tmp/openvpncl/ca.crt"},       {"openvpncl_client", "/tmp/openvpncl/client.crt"},
    {"openvpncl_key", "/tmp/openvpncl/client.key"},  {"openvpncl_tlsauth", "/tmp/openvpncl/ta.key"},
    {"openvpncl_pkcs12", "/tmp/openvpncl/cert.p12"}, {"openvpncl_static", "/tmp/openvpncl/static.key"},
};

bool set(const char* key) { return !nvram_empty(key); }
bool is1(const char* key) { return nvram_matchi(key, 1); }

// Whatever is not exactly "tap" counts as tun, an unset value included. device() then gives tun1
// or tap1, while the server's config uses tun2 and tap2, so the two can run side by side.
std::string tuntap() { return nvram_match("openvpncl_tuntap", "tap") ? "tap" : "tun"; }
std::string device() { return tuntap() + "1"; }
bool bridged_tap() {
  return tuntap() == "tap" && is1("openvpncl_bridge") && nvram_matchi("openvpncl_nat", 0);
}
// Only the value "0" switches policy routing off once openvpncl_route holds something. Elsewhere
// "1" sends the listed sources into the tunnel and "2" sends them out by the WAN.
bool pbr_on() { return set("openvpncl_route") && !nvram_match("openvpncl_spbr", "0"); }

// Forward qualifier of the kill-switch chain: "-i br0" when the router is not a gateway.
std::string fwd_qualifier() { return nvram_match("wan_proto", "disabled") ? "-i br0" : ""; }

// One policy entry as the pieces of the firewall rules: ("-s", addr) or ("-i", ifname).
// An address entry is exactly one IPv4 address or network, nothing after it.
bool one_ipv4_net(const std::string& e) {
  size_t slash = e.find('/');
  if (slash == std::string::npos) return valid_ipv4(e);
  return valid_ipv4(e.substr(0, slash)) && valid_uint_range(e.substr(slash + 1), 1, 32);
}

bool pbr_match(const std::string& entry, std::string& opt, std::string& val) {
  if (!entry.empty() && isdigit(static_cast<unsigned char>(entry[0]))) {
    if (!one_ipv4_net(entry)) return false;
    opt = "-s";
    val = entry;
    return true;
  }
  if (starts_with(entry, "iif ")) {
    // Nothing but blanks may follow "iif ", and then there is no first word to take; the empty
    // test keeps [0] from reading past the end of the vector.
    std::string i = split_words(entry.substr(4), " ").empty() ? "" : split_words(entry.substr(4), " ")[0];
    if (!valid_ifname(i)) return false;
    opt = "-i";
    val = i;
    return true;
  }
  return false;
}

// Entries of openvpncl_route without comments (as the scripts read policy_ips).
std::vector<std::string> policy_entries_of(const std::string& list) {
  std::vector<std::string> out;
  for (std::string line : split_words(list, "\n")) {
    size_t h = line.find('#');
    if (h != std::string::npos) line.erase(h);
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.erase(cr);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    out.push_back(line.substr(b));
  }
  return out;
}
std::vector<std::string> policy_entries() { return policy_entries_of(nvram_safe_get("openvpncl_route")); }

// The kill switch's accept lines of the chain vpn-pbr, as data (one iptables command a line).
std::string vpn_pbr_lines(const std::vector<std::string>& entries) {
  // The chain has to exist before a rule can be appended to it. It holds nothing but ACCEPT rules:
  // a packet that matches none returns to FORWARD and meets the kill switch's DROP there.
  std::string out = "iptables -N vpn-pbr\n";
  for (const std::string& e : entries) {
    std::string opt, val;
    if (pbr_match(e, opt, val)) {
      out += "iptables -A vpn-pbr " + opt + " " + val + " -j ACCEPT\n";
      continue;
    }
    std::vector<std::string> w = split_words(e, " ");
    // iptables takes --sport and --dport only together with a protocol, so one entry becomes two
    // rules: "dport 443" is written once with -p tcp and once with -p udp.
    if (w.size() == 2 && (w[0] == "sport" || w[0] == "dport") && valid_port_range(w[1])) {
      for (const char* p : {"tcp", "udp"})
        out += "iptables -A vpn-pbr -p " + std::string(p) + " --" + w[0] + " " + w[1] + " -j ACCEPT\n";
      continue;
    }
    tv_loginfo("openvpn", "policy entry %s not usable in the kill switch",
               valid_plain_text(e) ? e.c_str() : "(not plain text)");
  }
  return out;
}

// Appends text to the file named by the shell variable var, as data (no expansion).
std::string append_data(const std::string& var, const std::string& text) {
  // The quotes around TVEOF stop the shell from expanding $ and backquotes in the text. The text
  // must end in a newline, or the closing TVEOF would not stand alone on its line and the
  // here-document would run on.
  if (text.empty()) return "";
  return "cat >> \"$" + var + "\" << 'TVEOF'\n" + text + "TVEOF\n";
}

}  // namespace

namespace vpn {

// The word after "from" or "to" is an IPv4 address or network ("all" and "0/0" too), and an
// address stands nowhere else (two side by side are no rule).
bool addresses_where_expected(const std::string& rule) {
  std::vector<std::string> w = split_words(rule, " \t");
  for (size_t i = 0; i < w.size(); i++) {
    const bool after = i > 0 && (w[i - 1] == "from" || w[i - 1] == "to");
    if (after) {
      if (w[i] != "all" && w[i] != "0/0" && !one_ipv4_net(w[i])) return false;
    } else if (isdigit(static_cast<unsigned char>(w[i][0])) && w[i].find('.') != std::string::npos) {
      return false;
    } else if ((w[i] == "from" || w[i] == "to") && i + 1 == w.size()) {
      return false;
    }
  }
  return true;
}

bool policy_entry_ok(const std::string& e) {
  if (!valid_plain_text(e)) return false;
  // An entry that starts with a digit is a bare source address, so it is judged in the form it
  // will have as a rule, with "from " before it.
  if (!isdigit(static_cast<unsigned char>(e[0]))) return addresses_where_expected(e);
  const std::string rule = "from " + e;
  return pbr_rule_valid(rule) && addresses_where_expected(rule);
}

// /tmp/openvpncl/policy_ips: the entries, one a line, each plain text that passes the rule check.
std::string ovpn_policy_ips(const std::string& list) {
  std::string out;
  for (const std::string& e : policy_entries_of(list)) {
    if (!policy_entry_ok(e)) {
      tv_loginfo("openvpn", "policy entry %s refused: not a valid rule",
                 valid_plain_text(e) ? e.c_str() : "(not plain text)");
      continue;
    }
    out += e + "\n";
  }
  return out;
}

// Looks only at words that start with a digit and contain a dot, so a rule without such words is
// valid. The number of dots and the number of parts are both tested: "1.2.3.4." has four parts but
// four dots and is refused. Candidates after the fourth go unchecked here, which is why the
// callers also ask addresses_where_expected, which has no such limit.
bool pbr_rule_valid(const std::string& rule) {
  int n = 0;
  for (const std::string& w : split_words(rule, " \t")) {
    if (!isdigit(static_cast<unsigned char>(w[0])) || w.find('.') == std::string::npos) continue;
    if (++n > 4) break;  // the first four candidates are checked
    std::string a = w, len;
    size_t slash = w.find('/');
    if (slash != std::string::npos) {
      a = w.substr(0, slash);
      len = w.substr(slash + 1);
      if (!valid_uint_range(len, 1, 32)) return false;
    }
    std::vector<std::string> o = split_words(a, ".");
    if (std::count(a.begin(), a.end(), '.') != 3 || o.size() != 4) return false;
    for (const std::string& x : o)
      if (x.size() > 3 || !valid_uint_range(x, 0, 255)) return false;
  }
  return true;
}

std::vector<pbr_rule> ovpn_pbr_rules(const std::string& list) {
  std::vector<pbr_rule> out;
  for (std::string line : split_words(list, "\n")) {
    if (line.empty() || line[0] == '#') continue;
    size_t cut = line.find('#');
    if (cut == std::string::npos) cut = line.find('\r');
    if (cut != std::string::npos) line.erase(cut);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    std::string rule = isdigit(static_cast<unsigned char>(line[0])) ? "from " + line : line;
    if (rule.size() > 127) {
      tv_loginfo("openvpn", "ip rule %s is too long, not added to table %s", rule.c_str(), "10");
      continue;
    }
    // up to four address candidates; the rule goes to ip as an argument vector
    out.push_back({rule, pbr_rule_valid(rule) && addresses_where_expected(rule)});
  }
  return out;
}

std::string ovpn_client_conf() {
  std::string c;
  // One source of keys is chosen: static key, then PKCS#12 bundle, then separate files. The first
  // two count only if their data is set, otherwise the choice falls through to the next. Static
  // key mode has no TLS handshake, so "client" is left out for that button value below.
  if (nvram_matchi("openvpncl_tls_btn", 2) && set("openvpncl_static")) {
    c += "secret /tmp/openvpncl/static.key\n";
  } else if (is1("openvpncl_pkcs") && set("openvpncl_pkcs12")) {
    c += "pkcs12 /tmp/openvpncl/cert.p12\n";
  } else {
    if (set("openvpncl_ca")) c += "ca /tmp/openvpncl/ca.crt\n";
    if (set("openvpncl_client")) c += "cert /tmp/openvpncl/client.crt\n";
    if (set("openvpncl_key")) c += "key /tmp/openvpncl/client.key\n";
  }
  c += "management 127.0.0.1 16\nmanagement-log-cache 100\nverb 3\nmute 3\nsyslog\n"
       "writepid /var/run/openvpncl.pid\nresolv-retry infinite\nscript-security 2\n";
  if (!nvram_matchi("openvpncl_nobind", 0)) c += "nobind\n";
  if (!nvram_matchi("openvpncl_tls_btn", 2)) c += "client\n";
  std::string proto = ovpn_word("openvpncl_proto");
  if (proto.empty()) proto = "udp";  // openvpn's own default
  const bool udp = ovpn_is_udp(proto);
  c += "dev " + device() + "\n";
  c += "proto " + proto + "\n";
  std::string cipher = ovpn_word("openvpncl_cipher"), auth = ovpn_word("openvpncl_auth");
  if (!cipher.empty()) c += "cipher " + cipher + "\n";
  if (!auth.empty()) c += "auth " + auth + "\n";
  std::string dc = ovpn_data_ciphers("openvpncl");
  if (!dc.empty()) c += "data-ciphers " + dc + "\n";
  if (is1("openvpncl_upauth")) c += "auth-user-pass /tmp/openvpncl/credentials\n";
  // Address and port are tested before they enter the config, since a stray word or line break
  // would become an option of its own. A bad server is logged and left out, and the others remain.
  auto remote = [&](const std::string& ip, const std::string& port) {
    if ((valid_ipv4(ip) || valid_ipv6(ip) || valid_dns_name(ip)) && valid_port(port))
      c += "remote " + ip + " " + port + "\n";
    else
      tv_loginfo("openvpn", "invalid server %s %s ignored", ip.c_str(), port.c_str());
  };
  remote(nvram_safe_get("openvpncl_remoteip"), nvram_safe_get("openvpncl_remoteport"));
  // Up to four more servers, numbered 2 to 5, follow the main one. openvpn gives up on a silent
  // server after 20 seconds and tries the next remote line.
  if (is1("openvpncl_multirem")) {
    c += "server-poll-timeout 20\n";
    if (is1("openvpncl_randomsrv")) c += "remote-random\n";
    for (int n = 2; n <= 5; n++) {
      std::string ip = nvram_nget("openvpncl_remoteip%d", n), port = nvram_nget("openvpncl_remoteport%d", n);
      if (!ip.empty() && !port.empty()) remote(ip, port);
    }
  }
  std::string scr = nvram_safe_get("openvpncl_scramble");
  if (!scr.empty() && scr != "off") {
    std::string pw = nvram_safe_get("openvpncl_scrmblpw");
    if (ovpn_token_ok(scr) && (scr != "obfuscate" || ovpn_token_ok(pw))) {
      c += "disable-dco\n";
      c += scr == "obfuscate" ? "scramble " + scr + " " + pw + "\n" : "scramble " + scr + "\n";
    } else {
      tv_loginfo("openvpn", "invalid scramble settings ignored");
    }
  }
  c += ovpn_compress_line(nvram_safe_get("openvpncl_lzo"));
  // With only the listed sources in the tunnel, the router's default route must stay on the WAN.
  // On tun a pushed redirect-gateway is therefore ignored; on tap openvpn is told not to configure
  // the interface itself.
  if (set("openvpncl_route") && nvram_match("openvpncl_spbr", "1")) {
    c += "redirect-private def1\n";
    c += tuntap() == "tun" ? "pull-filter ignore \"redirect-gateway\"\n" : "ifconfig-noexec\n";
  }
  std::string tlscip = nvram_safe_get("openvpncl_tlscip");
  if (!nvram_match("openvpncl_auth", "none") && tlscip != "0") c += "tls-client\n";
  std::string mtu = nvram_safe_get("openvpncl_mtu");
  if (!mtu.empty() && mtu != "0") {
    if (valid_uint_range(mtu, 48, 65535))
      c += "tun-mtu " + mtu + "\n";
    else
      tv_loginfo("openvpn", "invalid value of openvpncl_mtu ignored");
  }
  std::string frag = nvram_safe_get("openvpncl_fragment");
  // openvpn allows fragment over UDP only. With "1300" a UDP tunnel gets "fragment 1300", and a
  // TCP one gets "mtu-disc yes" instead, as does a tunnel with an empty or invalid value.
  if (udp && !frag.empty() && valid_uint_range(frag, 0, 65535)) {
    c += "fragment " + frag + "\n";
    if (is1("openvpncl_mssfix")) c += "mssfix\n";
  } else {
    c += "mtu-disc yes\n";
  }
  if (is1("openvpncl_certtype")) c += "remote-cert-tls server\n";
  if (udp) c += "fast-io\n";
  // The same key file serves three options, chosen by the button: 1, 4 or 0. The trailing 1 of
  // tls-auth is the key direction and must be the opposite of the server's, which is written as 0.
  if (set("openvpncl_tlsauth") && !nvram_empty("openvpncl_tls_btn")) {
    int b = nvram_geti("openvpncl_tls_btn");
    if (b == 1) c += "tls-crypt /tmp/openvpncl/ta.key\n";
    if (b == 4) c += "tls-crypt-v2 /tmp/openvpncl/ta.key\n";
    if (b == 0) c += "tls-auth /tmp/openvpncl/ta.key 1\n";
  }
  if (!tlscip.empty() && tlscip != "0") {
    if (ovpn_token_ok(tlscip))
      c += "tls-cipher " + tlscip + "\n";
    else
      tv_loginfo("openvpn", "invalid value of openvpncl_tlscip ignored");
  }
  if (is1("wshaper_enable")) c += "passtos\n";
  c += "route-up /tmp/openvpncl/route-up.sh\nroute-pre-down /tmp/openvpncl/route-down.sh\n";
  // The user's own options come last, after the generated ones. route-up.sh later searches this
  // file for dhcp-option DNS lines, and this text is where they come from.
  c += nvram_safe_get("openvpncl_config") + "\n";
  return c;
}

// Pushed name servers (DNS and DNS6 options): only literal IPv4 and IPv6 addresses are taken
// (blank-separated).
static const char* const alldns_line =
    "alldns=\"$(env | awk '/^foreign_option_[0-9]+=dhcp-option DNS6? / {\n"
    "  n = split($0, w, \" \"); a = w[3]; if (n != 3) next\n"
    "  if (a ~ /:/) { if (a !~ /^[0-9A-Fa-f:.]+$/ || length(a) > 45) next }\n"
    "  else { if (a !~ /^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$/) next\n"
    "    split(a, o, \".\"); for (i = 1; i <= 4; i++) if (length(o[i]) > 3 || o[i] + 0 > 255) next }\n"
    "  printf \"%s \", a }')\"\n";

std::string ovpn_client_route_up() {
  const std::string dev = device();
  const bool tun = tuntap() == "tun";
  std::string s = "#!/bin/sh\n";
  // These checks must precede the first use of the variables, because their values are expanded
  // into a script that root runs. The address variables may be empty, as the pattern needs at
  // least one wrong character to match; an empty $dev ends the script.
  s += "case \"$dev\" in ''|*[!A-Za-z0-9._-]*) exit 1;; esac\n"
       "case \"$ifconfig_local$ifconfig_netmask$ifconfig_remote$route_vpn_gateway\" in *[!0-9.]*) exit 1;; esac\n";
  if (bridged_tap()) {
    s += "brctl addif br0 " + dev + "\nifconfig " + dev + " 0.0.0.0 up\n";
    if (set("openvpncl_ip")) {
      std::string ip = nvram_safe_get("openvpncl_ip"), mask = nvram_safe_get("openvpncl_mask");
      if (valid_ipv4(ip) && valid_ipv4(mask))
        s += "ifconfig " + dev + " " + ip + " netmask " + mask + " up\n";
      else
        tv_loginfo("openvpn", "invalid tap address %s ignored", ip.c_str());
    }
  }
  // The firewall restart comes before the tunnel's own rules are built and run, so that they are
  // added to the rebuilt firewall and not lost with the old one.
  if (is1("wshaper_enable")) s += "startservice set_routes -f\nrestart firewall\nsleep 5\n";
  s += "[ -n \"$ifconfig_netmask\" ] && vpn_netmask=\"/$ifconfig_netmask\"\n";
  // The scripts root runs later are built under temporary names and renamed into place.
  s += "fw=$(mktemp /tmp/openvpncl_fw.sh.XXXXXX) || exit 1\n";
  // EOF is unquoted on purpose: $dev and the addresses are filled in while route-up.sh runs. The
  // finished script holds plain values and can run later without openvpn's environment.
  s += "cat << EOF > \"$fw\"\n#!/bin/sh\n";
  // Each rule is deleted before it is inserted, here and below, so that running the script again
  // leaves one copy and not two.
  if (is1("openvpncl_nat"))
    s += "iptables -D POSTROUTING -t nat -o $dev -j MASQUERADE 2> /dev/null\n"
         "iptables -I POSTROUTING -t nat -o $dev -j MASQUERADE\n";
  if (nvram_match("openvpncl_mit", "1"))
    s += "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP 2> /dev/null\n"
         "iptables -t raw -I PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP\n";
  if (is1("openvpncl_blockmulticast") && bridged_tap())
    s += "insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype\n"
         "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP\n"
         "ebtables -t nat -I POSTROUTING -o $dev --pkttype-type multicast -j DROP\n";
  if (nvram_matchi("openvpncl_fw", 0) && tun)
    s += "iptables -D INPUT -i $dev -m state --state NEW -j ACCEPT 2> /dev/null\n"
         "iptables -D FORWARD -i $dev -m state --state NEW -j ACCEPT 2> /dev/null\n"
         "iptables -I INPUT -i $dev -m state --state NEW -j ACCEPT\n"
         "iptables -I FORWARD -i $dev -m state --state NEW -j ACCEPT\n";
  s += "EOF\n";
  const std::vector<std::string> entries = policy_entries();
  if (tun) {
    // put SRC DEST: a copy that replaces DEST in one step
    s += "put() { t=$(mktemp \"$2.XXXXXX\") && cat \"$1\" > \"$t\" && chmod 644 \"$t\" && mv -f \"$t\" \"$2\"; }\n";
    s += alldns_line;
    // replace is 0 only when the listed sources alone use the tunnel and split DNS is not "0";
    // otherwise the pushed servers take over dnsmasq's file. Each pushed server also gets a route
    // through the tunnel, unless the config already names it as a dhcp-option. The _vpn copy is
    // made before the new file is moved into place, as later comparisons need it to recognise the
    // tunnel's own file.
    s += "if [ -n \"$alldns\" ]; then\n"
         "spbr=\"$(nvram get openvpncl_spbr)\"\n"
         "splitdns=\"$(nvram get openvpncl_splitdns)\"\n"
         "replace=0\n[ \"$spbr\" != \"1\" -o \"$splitdns\" = \"0\" ] && replace=1\n"
         // The ISP's file is saved unless what is in place is the tunnel's own from an earlier
         // route-up: a copy older than the file in place is never kept.
         "if ! { [ -f /tmp/resolv.dnsmasq_isp ] && [ -f /tmp/resolv.dnsmasq_vpn ] && "
         "cmp -s /tmp/resolv.dnsmasq /tmp/resolv.dnsmasq_vpn; }; then\n"
         "rm -f /tmp/resolv.dnsmasq_vpn\n"
         "[ -f /tmp/resolv.dnsmasq ] && put /tmp/resolv.dnsmasq /tmp/resolv.dnsmasq_isp\n"
         "fi\n"
         "if [ $replace = 1 ]; then r=$(mktemp /tmp/resolv.dnsmasq.XXXXXX) || exit 1; nvram set openvpn_get_dns=\"$alldns\"; fi\n"
         "set=0\n"
         "for dns in $alldns;do\n"
         "[ $replace = 1 ] && echo \"nameserver $dns\" >> \"$r\"\n"
         "if ! grep -q \"^dhcp-option DNS6\\? $dns\\$\" /tmp/openvpncl/openvpn.conf; then\n"
         "case \"$dns\" in\n*:*) ip -6 route add \"$dns\" dev \"$dev\" 2> /dev/null;;\n"
         "*) ip route add \"$dns\" via \"$route_vpn_gateway\" dev \"$dev\" 2> /dev/null;;\nesac\nfi\n";
    if (is1("openvpncl_splitdns") && !nvram_match("openvpncl_spbr", "0")) {
      std::string target = "$dns";
      // In this mode the listed sources leave by the WAN, so their DNS goes to the ISP's first
      // server, from wan_dns or else from wan_get_dns. In the other modes the target is the text
      // $dns, which the shell replaces in route-up.sh.
      if (nvram_match("openvpncl_spbr", "2")) {
        std::vector<std::string> w = split_words(nvram_safe_get("wan_dns"), " ");
        if (w.empty()) w = split_words(nvram_safe_get("wan_get_dns"), " ");
        target = !w.empty() && valid_ipv4(w[0]) ? w[0] : "";
        if (target.empty()) tv_loginfo("openvpn", "no valid ISP name server for split DNS");
      }
      // This sits inside the script's loop over the servers; the set flag makes the first one the
      // redirect target and keeps later ones from adding rules.
      s += "if [ $set -eq 0 ]; then\nlogger -p user.info \"OpenVPN split DNS invoked\"\n";
      if (!target.empty()) {
        // The rules are data; only a tunnel server as the target ($dns) is filled in here.
        std::string fw_lines, del_lines;
        for (const std::string& e : entries) {
          std::string opt, val;
          if (!pbr_match(e, opt, val)) continue;
          for (const char* p : {"udp", "tcp"}) {
            std::string tail = std::string(" -p ") + p + " --dport 53 -j DNAT --to " + target;
            std::string rule = "PREROUTING " + opt + " " + shell_quote(val) + tail;
            fw_lines += "iptables -t nat -D " + rule + "\n";
            fw_lines += "iptables -t nat -I " + rule + "\n";
            // /tmp/OVPNDEL lines are split into words, not parsed by a shell: no quotes there
            del_lines += "iptables -t nat -D PREROUTING " + opt + " " + val + tail + "\n";
          }
        }
        if (!fw_lines.empty()) {
          // $dns has a value only inside the running loop, so its rules need a here-document that
          // expands. An ISP address is already final and goes through append_data untouched.
          const bool expand = target == "$dns";
          auto add = [&](const std::string& var, const std::string& text) {
            s += expand ? "cat >> \"$" + var + "\" << EOF\n" + text + "EOF\n" : append_data(var, text);
          };
          s += "del=$(mktemp /tmp/OVPNDEL.XXXXXX) || exit 1\n";
          add("fw", fw_lines);
          add("del", del_lines);
          s += "mv -f \"$del\" /tmp/OVPNDEL\n";
        }
      }
      s += "set=1\nfi\n";
    }
    s += "done\n"
         "if [ $replace = 1 ]; then chmod 644 \"$r\"; put \"$r\" /tmp/resolv.dnsmasq_vpn; mv -f \"$r\" /tmp/resolv.dnsmasq; fi\n"
         "else\nlogger -p user.warning \"OpenVPN No VPN DNS servers available\"\nfi\n";
    // The WAN escape of the policy-routed sources: a tun tunnel only.
    if (is1("openvpncl_killswitch") && nvram_match("openvpncl_spbr", "2")) {
      const std::string q = fwd_qualifier();
      s += "logger -p user.info \"OpenVPN firewall PBR via WAN escape\"\n";
      s += append_data("fw", vpn_pbr_lines(entries));
      s += "echo \"iptables -D FORWARD " + q + (q.empty() ? "" : " ") + "-o $(get_wanface) -j vpn-pbr\" >> \"$fw\"\n";
      s += "echo \"iptables -I FORWARD " + q + (q.empty() ? "" : " ") + "-o $(get_wanface) -j vpn-pbr\" >> \"$fw\"\n";
    }
  }
  s += "chmod 700 \"$fw\" && mv -f \"$fw\" /tmp/openvpncl_fw.sh\n";
  s += "/tmp/openvpncl_fw.sh\n";
  if (pbr_on()) {
    s += "for i in $(ip rule | grep 'from all lookup 10' | cut -d: -f1); do ip rule del prior $i; done\n";
    if (tuntap() != "tap") {
      s += "ip route flush table 10\n";
      // The two /1 routes together cover all of IPv4 and are more specific than a default route.
      // They win over "prohibit default" while the tunnel is up; when they vanish with the device,
      // the prohibit route stops the listed sources from falling through to the main table.
      if (nvram_match("openvpncl_spbr", "1")) {
        s += "ip route add 0.0.0.0/1 via \"$route_vpn_gateway\" table 10\n"
             "ip route add 128.0.0.0/1 via \"$route_vpn_gateway\" table 10\n";
        if (is1("openvpncl_killswitch")) s += "ip route add prohibit default table 10 >/dev/null 2>&1\n";
      } else {
        std::string gw = nvram_safe_get("wan_gateway");
        if (valid_ipv4(gw))
          s += "ip route add default via " + gw + " table 10 >/dev/null 2>&1\n";
        else
          tv_loginfo("openvpn", "invalid WAN gateway, no default in table 10");
      }
      // Table 10 also needs the routes to local networks, or the listed sources could not reach
      // them. $route stays unquoted so that the shell splits it into arguments.
      s += "ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do\n"
           "\t ip route add $route table 10 >/dev/null 2>&1\n"
           "done\n";
    }
    s += "ip route flush cache\n"
         "printf '%s\\n' \"$ifconfig_remote\" \"$route_vpn_gateway\" \"$ifconfig_local\" > /tmp/gateway.txt\n";
  }
  s += "exit 0\n";
  return s;
}

std::string ovpn_client_route_down() {
  const std::string dev = device();
  const bool tun = tuntap() == "tun";
  std::string s = "#!/bin/sh\n";
  if (bridged_tap())
    s += "brctl delif br0 " + dev + "\nifconfig " + dev + " down\n";
  else if (tuntap() == "tap" && set("openvpncl_ip"))
    s += "ifconfig \"$dev\" down\n";
  if (is1("openvpncl_nat")) s += "iptables -D POSTROUTING -t nat -o \"$dev\" -j MASQUERADE\n";
  if (nvram_matchi("openvpncl_fw", 0) && tun)
    s += "iptables -D INPUT -i \"$dev\" -m state --state NEW -j ACCEPT\n"
         "iptables -D FORWARD -i \"$dev\" -m state --state NEW -j ACCEPT\n";
  // The setting is read when the script runs, not when it is written. On a mere reconnect the
  // rules and table 10 stay, and the policy holds while the tunnel is away. The delete loop ends
  // at the first failure, normally when no rule is left, with 1000 rounds as the limit.
  if (set("openvpncl_route"))
    s += "if [ \"$(nvram get openvpncl_enable)\" = '0' ]; then\n"
         "n=0; while [ $n -lt 1000 ] && ip rule delete from 0/0 to 0/0 table 10; do n=$((n+1)); done\n"
         "ip route flush table 10\nip route flush cache\nfi\n";
  // The ISP's servers come back only over the tunnel's own file: one written since (a renewed
  // WAN lease) is newer than the saved copy and stays.
  if (tun)
    s += "if [ -f /tmp/resolv.dnsmasq_isp ]; then\n"
         "if [ -f /tmp/resolv.dnsmasq_vpn ] && cmp -s /tmp/resolv.dnsmasq /tmp/resolv.dnsmasq_vpn; then\n"
         "mv -f /tmp/resolv.dnsmasq_isp /tmp/resolv.dnsmasq\nfi\n"
         "rm -f /tmp/resolv.dnsmasq_isp /tmp/resolv.dnsmasq_vpn\nnvram unset openvpn_get_dns\nfi\n";
  // iptables deletes only a rule that matches the inserted one, so the mask is put together here
  // just as in route-up.sh.
  if (nvram_match("openvpncl_mit", "1"))
    s += "[ -n \"$ifconfig_netmask\" ] && vpn_netmask=\"/$ifconfig_netmask\"\n"
         "iptables -t raw -D PREROUTING ! -i \"$dev\" -d \"$ifconfig_local$vpn_netmask\" -j DROP\n";
  if (nvram_match("openvpncl_splitdns", "1"))
    s += "ovpndel=\"/tmp/OVPNDEL\"\nif [ -f \"$ovpndel\" ]; then\n"
         "(while read line; do $line >/dev/null 2>&1; done < $ovpndel)\nrm -f $ovpndel\nfi\n";
  // The order matters: iptables refuses to delete a chain that is still referenced or still has
  // rules, so the jump goes first, then the contents, then the chain.
  if (is1("openvpncl_killswitch") && nvram_match("openvpncl_spbr", "2")) {
    const std::string q = fwd_qualifier();
    s += "iptables -D FORWARD " + q + (q.empty() ? "" : " ") + "-o \"$(get_wanface)\" -j vpn-pbr\n"
         "iptables -F vpn-pbr\niptables -X vpn-pbr\n";
  }
  if (is1("openvpncl_blockmulticast") && bridged_tap())
    s += "ebtables -t nat -D POSTROUTING -o \"$dev\" --pkttype-type multicast -j DROP\n";
  s += "ip route flush cache\nexit 0\n";
  return s;
}

}  // namespace vpn

void start_openvpn() {
  using namespace vpn;
  if (!nvram_matchi("openvpncl_enable", 1)) return;
  ovpn_load_modules(false);
  tv_loginfo("openvpn", "OpenVPN daemon (Client) starting/restarting...");
  ensure_private_dir("/tmp/openvpncl", 0700);
  for (const key_file& k : client_keys) ovpn_write_key(k.key, k.path);

  // Done before the daemon starts, so the listed sources follow the policy from the beginning. The
  // table is flushed first to clear what an earlier start left.
  if (pbr_on()) {
    const std::string list = nvram_safe_get("openvpncl_route");
    tv_loginfo("openvpn", "PBR via tunnel now using setroute_pbr(): %s", list.c_str());
    flush_vpn_table();
    // Until route-up.sh adds the tunnel routes, the listed sources find only "prohibit" for
    // outside addresses and are refused instead of leaving by the WAN.
    if (is1("openvpncl_killswitch") && nvram_match("openvpncl_spbr", "1")) {
      eval_va("ip", "route", "add", "prohibit", "default", "table", "10");
      tv_loginfo("openvpn", "PBR killswitch is active using: %s", list.c_str());
    } else {
      std::string gw = nvram_safe_get("wan_gateway");
      if (valid_ipv4(gw)) eval_va("ip", "route", "add", "default", "via", gw, "table", "10");
      tv_loginfo("openvpn", "PBR is active but NO killwitch: %s", list.c_str());
    }
    tv_system("ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do "
              "ip route add $route table 10 >/dev/null 2>&1; done");
    for (const pbr_rule& r : ovpn_pbr_rules(list)) {
      if (!r.valid) {
        tv_loginfo("openvpn", "ip rule %s has NO valid IP address, not added to table %s", r.text.c_str(), "10");
        continue;
      }
      std::vector<std::string> argv = {"ip", "rule", "add"};
      for (const std::string& w : split_words(r.text, " \t")) argv.push_back(w);
      argv.push_back("table");
      argv.push_back("10");
      _evalpid(argv);
    }
  }
  if (nvram_match("wan_proto", "disabled"))
    tv_loginfo("openvpn", "Router is not in Gateway mode, WAP detected will try to adjust firewall rules but checking is necessary!");
  // Mode "1" is left out because the prohibit route in table 10 does the job for the listed
  // sources there. Otherwise forwarding to the WAN is blocked altogether, with the old rule
  // deleted first so that one copy remains.
  if (is1("openvpncl_killswitch") && !nvram_match("openvpncl_spbr", "1")) {
    tv_loginfo("openvpn", "General Killswitch for OpenVPN enabled from OpenVPN");
    std::string wan = safe_get_wan_face();
    if (valid_ifname(wan)) {
      eval_va_silence("iptables", "-D", "FORWARD", "-o", wan, "-j", "DROP");
      eval_va("iptables", "-I", "FORWARD", "-o", wan, "-j", "DROP");
    }
    if (nvram_match("sfe", "1")) {
      run_stop("sfe");
      run_start("sfe");
    }
    std::string junk;
    read_file("/proc/net/ip_conntrack_flush", junk);
    read_file("/proc/sys/net/netfilter/nf_conntrack_flush", junk);
  }
  if (is1("openvpncl_upauth")) {
    std::string user = nvram_safe_get("openvpncl_user"), pass = nvram_safe_get("openvpncl_pass");
    // openvpn reads the name from the first line and the password from the second, so a line break
    // in either would shift what it reads.
    if (user.find_first_of("\r\n") != std::string::npos || pass.find_first_of("\r\n") != std::string::npos)
      tv_loginfo("openvpn", "user name or password holds a line break, credentials not written");
    else
      write_file_atomic("/tmp/openvpncl/credentials", user + "\n" + pass + "\n", 0600);
  }
  // A failed write ends the start before the daemon runs. The kill switch and policy routes set
  // above stay in force, so traffic they block remains blocked.
  if (write_file_atomic("/tmp/openvpncl/openvpn.conf", ovpn_client_conf(), 0600)) return;
  if (pbr_on()) write_file_atomic("/tmp/openvpncl/policy_ips", ovpn_policy_ips(nvram_safe_get("openvpncl_route")), 0600);
  if (write_file_atomic("/tmp/openvpncl/route-up.sh", ovpn_client_route_up(), 0700) ||
      write_file_atomic("/tmp/openvpncl/route-down.sh", ovpn_client_route_down(), 0700))
    return;
  start_openvpn_daemon("openvpn", "openvpncl");
  if (is1("openvpncl_wdog"))
    eval_va("/usr/bin/controlovpnwdog.sh", "1", bridged_tap() ? "1" : "0");
}

// Dropping the FORWARD rule opens the WAN to forwarded traffic again. route-down.sh and
// /tmp/OVPNDEL are removed as well, so the daemon must have run its down hook before this is
// called.
void openvpn_client_cleanup() {
  for (const key_file& k : client_keys) unlink_quiet(k.path);
  for (const char* f : {"/tmp/openvpncl/openvpn.conf", "/tmp/openvpncl/route-up.sh", "/tmp/openvpncl/route-down.sh",
                        "/tmp/openvpncl_fw.sh", "/tmp/OVPNDEL"})
    unlink_quiet(f);
  flush_vpn_table();
  std::string wan = safe_get_wan_face();
  if (valid_ifname(wan)) eval_va_silence("iptables", "-D", "FORWARD", "-o", wan, "-j", "DROP");
  eval_va_silence("/usr/bin/controlovpnwdog.sh", "0");
}
