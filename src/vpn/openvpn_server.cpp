// OpenVPN server: configuration, keys, scripts, start and clean-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "vpn/ovpn_util.h"
#include "vpn/vpn.h"

namespace {

// Builds the files an OpenVPN server needs under /tmp/openvpn from nvram settings and starts the
// daemon through a link named openvpnserver. start_openvpnserver writes keys, client hooks,
// config, optional login files and route scripts in that order, and gives up if a file the daemon
// cannot do without fails. openvpn later runs route-up.sh, which builds and runs
// /tmp/openvpnsrv_fw.sh, and route-down.sh, which removes the rules. Both scripts come from the
// same settings in the same start, so each deletion matches its insertion. The cleanup removes the
// generated files.
struct key_file {
  const char* key;
  const char* path;
};
// Used for writing at start and for deletion at cleanup. ovpn_server_conf names the same paths in
// its own strings, so the two must be changed together.
const key_file server_keys[] = {
    {"openvpn_dh", "/tmp/openvpn/dh.pem"},     {"openvpn_ca", "/tmp/openvpn/ca.crt"},
    {"openvpn_crt", "/tmp/openvpn/cert.pem"},  {"openvpn_crl", "/tmp/openvpn/ca.crl"},
    {"openvpn_key", "/tmp/openvpn/key.pem"},   {"openvpn_tlsauth", "/tmp/openvpn/ta.key"},
    {"openvpn_pkcs12", "/tmp/openvpn/cert.p12"}, {"openvpn_static", "/tmp/openvpn/static.key"},
};

bool set(const char* key) { return !nvram_empty(key); }
bool is1(const char* key) { return nvram_matchi(key, 1); }

// Asked both when the config is written and when the login files are, so the config names
// quickAuth.sh only in a start that also tries to write it. An empty count is as good as 0.
bool userpass_enabled() {
  return is1("openvpn_enuserpass") && !nvram_matchi("openvpn_userpassnum", 0) &&
         !nvram_empty("openvpn_userpassnum");
}

// LAN network of the pushed route: lan_ipaddr with its last octet replaced by 0.
std::string lan_network() {
  std::string ip = nvram_safe_get("lan_ipaddr");
  size_t dot = ip.rfind('.');
  // An address without a dot is returned as it is; the caller's valid_ipv4 test then refuses it
  // and no route is pushed.
  return dot == std::string::npos ? ip : ip.substr(0, dot + 1) + "0";
}

bool ipv6_tunnel() { return set("openvpn_v6netmask") && is1("ipv6_enable"); }

// The length is optional: "fd00::1" and "fd00::/64" both pass, and 0 to 128 is the accepted range.
bool valid_v6_prefix(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return valid_ipv6(s);
  return valid_ipv6(s.substr(0, slash)) && valid_uint_range(s.substr(slash + 1), 0, 128);
}

// Tunnel network as a quoted source for the firewall script, "" (logged) when invalid.
std::string tunnel_source() {
  std::string net = nvram_safe_get("openvpn_net"), mask = nvram_safe_get("openvpn_tunmask");
  if (!valid_ipv4(net) || !valid_ipv4(mask)) {
    tv_loginfo("openvpn", "invalid tunnel network %s/%s, no NAT rule", net.c_str(), mask.c_str());
    return "";
  }
  return shell_quote(net + "/" + mask);
}

std::string tunnel_source6() {
  std::string v6 = nvram_safe_get("openvpn_v6netmask");
  if (!valid_v6_prefix(v6)) {
    tv_loginfo("openvpn", "invalid IPv6 tunnel network, no NAT rule");
    return "";
  }
  return shell_quote(v6);
}

// Formats for strfmt: the one %s takes D or I, while $dev is left for the shell to fill in. The
// ports 67 and 68 are those of DHCP, which is kept from crossing between tunnel and LAN.
const char* const dhcp_rules[] = {
    "ebtables -t nat -%s PREROUTING -i $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n",
    "ebtables -t nat -%s POSTROUTING -o $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n",
};

}  // namespace

namespace vpn {

std::string ovpn_server_conf() {
  std::string c;
  const bool jffs = jffs_mounted();
  // The parameter file is used only for button value 0. With value 1 the config gets "dh none" and
  // an elliptic curve further down instead.
  const bool dh = set("openvpn_dh") && nvram_matchi("openvpn_dh_btn", 0);
  if (nvram_matchi("openvpn_tls_btn", 2) && set("openvpn_static")) {
    c += "secret /tmp/openvpn/static.key\n";
  } else if (is1("openvpn_pkcs") && set("openvpn_pkcs12")) {
    if (dh) c += "dh /tmp/openvpn/dh.pem\n";
    c += "pkcs12 /tmp/openvpn/cert.p12\n";
  } else {
    if (dh) c += "dh /tmp/openvpn/dh.pem\n";
    if (set("openvpn_ca")) c += "ca /tmp/openvpn/ca.crt\n";
    if (set("openvpn_crt")) c += "cert /tmp/openvpn/cert.pem\n";
    if (set("openvpn_key")) c += "key /tmp/openvpn/key.pem\n";
  }
  // With the switch off, the config consists of the key lines above and the user's own text below,
  // and nothing in between is generated.
  if (is1("openvpn_switch")) {
    std::string proto = ovpn_word("openvpn_proto");
    if (proto.empty()) proto = "udp";  // openvpn's own default
    const bool udp = ovpn_is_udp(proto);
    std::string port = nvram_safe_get("openvpn_port");
    if (!port.empty() && !valid_port(port)) {
      tv_loginfo("openvpn", "invalid value of openvpn_port ignored");
      port.clear();
    }
    // An invalid port was cleared above, so it ends up at 1194 just like an empty one.
    if (port.empty()) port = "1194";
    c += "keepalive 10 120\nverb 3\nmute 3\nsyslog\nwritepid /var/run/openvpnd.pid\n"
         "management 127.0.0.1 14\nmanagement-log-cache 100\ntopology subnet\nscript-security 2\n";
    c += "port " + port + "\n";
    c += "proto " + proto + "\n";
    std::string auth = ovpn_word("openvpn_auth"), cipher = ovpn_word("openvpn_cipher");
    if (!auth.empty()) c += "auth " + auth + "\n";
    if (!cipher.empty()) c += "cipher " + cipher + "\n";
    std::string dc = ovpn_data_ciphers("openvpn");
    if (!dc.empty()) c += "data-ciphers " + dc + "\n";
    c += "client-connect /tmp/openvpn/clcon.sh\nclient-disconnect /tmp/openvpn/cldiscon.sh\n";
    // Must name the directory in which start_openvpnserver puts the DEFAULT file; both decide by
    // jffs_mounted.
    c += jffs ? "client-config-dir /jffs/etc/openvpn/ccd\n" : "client-config-dir /tmp/openvpn/ccd\n";
    std::string scr = nvram_safe_get("openvpn_scramble");
    if (!scr.empty() && scr != "off") {
      if (ovpn_token_ok(scr)) {
        c += "disable-dco\n";
        c += "scramble " + scr + "\n";
      } else {
        tv_loginfo("openvpn", "invalid value of openvpn_scramble ignored");
      }
    }
    c += ovpn_compress_line(nvram_safe_get("openvpn_lzo"));
    if (!nvram_match("openvpn_auth", "none")) c += "tls-server\n";
    if (is1("openvpn_dupcn")) c += "duplicate-cn\n";
    // The saved pool ties an address to a certificate name, which works only if each name is in
    // use once, hence the test on openvpn_dupcn. 86400 is the interval between writes in seconds,
    // one day.
    if (nvram_matchi("openvpn_dupcn", 0) && nvram_matchi("openvpn_proxy", 0))
      c += "ifconfig-pool-persist /tmp/openvpn/ip-pool 86400\n";
    if (is1("openvpn_cl2cl")) c += "client-to-client\n";
    // Value 1 sends all client traffic through the tunnel, value 2 only the traffic for the LAN.
    // In the pushed route, vpn_gateway is a keyword that each client replaces with its own gateway
    // address.
    if (nvram_matchi("openvpn_redirgate", 1)) {
      c += ipv6_tunnel() ? "push \"redirect-gateway ipv6 def1\"\n" : "push \"redirect-gateway def1\"\n";
    } else if (nvram_matchi("openvpn_redirgate", 2)) {
      std::string net = lan_network(), mask = nvram_safe_get("lan_netmask");
      if (valid_ipv4(net) && valid_ipv4(mask))
        c += "push \"route " + net + " " + mask + " vpn_gateway\"\n";
      else
        tv_loginfo("openvpn", "invalid LAN network, no route pushed");
    }
    std::string tlscip = nvram_safe_get("openvpn_tlscip");
    if (!tlscip.empty() && tlscip != "0") {
      if (ovpn_token_ok(tlscip))
        c += "tls-cipher " + tlscip + "\n";
      else
        tv_loginfo("openvpn", "invalid value of openvpn_tlscip ignored");
    }
    c += udp ? "fast-io\n" : "tcp-nodelay\n";
    std::string mtu = nvram_safe_get("openvpn_mtu");
    if (!mtu.empty() && mtu != "0") {
      if (valid_uint_range(mtu, 48, 65535))
        c += "tun-mtu " + mtu + "\n";
      else
        tv_loginfo("openvpn", "invalid value of openvpn_mtu ignored");
    }
    std::string frag = nvram_safe_get("openvpn_fragment");
    if (udp && !frag.empty() && valid_uint_range(frag, 0, 65535)) {
      c += "fragment " + frag + "\n";
      if (is1("openvpn_mssfix")) c += "mssfix\n";
    } else {
      c += "mtu-disc yes\n";
    }
    const std::string tuntap = nvram_safe_get("openvpn_tuntap");
    if (tuntap == "tun") {
      std::string net = nvram_safe_get("openvpn_net"), mask = nvram_safe_get("openvpn_tunmask");
      if (valid_ipv4(net) && valid_ipv4(mask))
        c += "server " + net + " " + mask + "\n";
      else
        tv_loginfo("openvpn", "invalid tunnel network %s/%s", net.c_str(), mask.c_str());
      c += "dev tun2\n";
      if (ipv6_tunnel()) {
        std::string v6 = nvram_safe_get("openvpn_v6netmask");
        if (valid_v6_prefix(v6))
          c += "server-ipv6 " + v6 + "\n";
        else
          tv_loginfo("openvpn", "invalid IPv6 tunnel network ignored");
      }
    } else if (tuntap == "tap" && nvram_matchi("openvpn_proxy", 0)) {
      std::vector<std::string> v;
      // The order of the names is the order server-bridge expects: gateway, mask, first and last
      // pool address. Each invalid one is logged by name, and a single one is enough to leave the
      // line out.
      for (const char* k : {"openvpn_gateway", "openvpn_mask", "openvpn_startip", "openvpn_endip"}) {
        std::string x = nvram_safe_get(k);
        if (!valid_ipv4(x)) tv_loginfo("openvpn", "invalid value of %s", k);
        v.push_back(x);
      }
      if (valid_ipv4(v[0]) && valid_ipv4(v[1]) && valid_ipv4(v[2]) && valid_ipv4(v[3]))
        c += "server-bridge " + v[0] + " " + v[1] + " " + v[2] + " " + v[3] + "\n";
      c += "dev tap2\n";
    } else if (tuntap == "tap" && is1("openvpn_proxy") && nvram_matchi("openvpn_redirgate", 1)) {
      c += "server-bridge\ndev tap2\n";
    } else {
      c += "server-bridge nogw\ndev tap2\n";
    }
    if (set("openvpn_tlsauth")) {
      int b = nvram_geti("openvpn_tls_btn");
      // An empty button is turned into -1, which matches none of the three modes, so it cannot be
      // taken for 0 and tls-auth. The 0 after ta.key is the key direction, the counterpart of the
      // client's 1.
      if (nvram_empty("openvpn_tls_btn")) b = -1;
      if (b == 1) c += "tls-crypt /tmp/openvpn/ta.key\n";
      if (b == 4) c += "tls-crypt-v2 /tmp/openvpn/ta.key\n";
      if (b == 0) c += "tls-auth /tmp/openvpn/ta.key 0\n";
    }
    if (is1("openvpn_dh_btn")) c += "dh none\necdh-curve secp384r1\n";
    c += "route-up /tmp/openvpn/route-up.sh\nroute-pre-down /tmp/openvpn/route-down.sh\n";
    if (set("openvpn_crl")) c += "crl-verify /tmp/openvpn/ca.crl\n";
    if (is1("wshaper_enable")) c += "passtos\n";
    // via-env hands the password to quickAuth.sh in the environment, which openvpn permits only
    // from script-security 3 up. This line comes after the earlier "script-security 2" and
    // replaces it.
    if (userpass_enabled())
      c += "script-security 3\nusername-as-common-name\nverify-client-cert optional\n"
           "auth-user-pass-verify /tmp/openvpn/quickAuth.sh via-env\n";
  }
  c += nvram_safe_get("openvpn_config") + "\n";
  return c;
}

std::string ovpn_server_auth_file() {
  std::string out;
  long long n = 0;
  parse_int(nvram_safe_get("openvpn_userpassnum"), n);
  std::vector<std::string> entries = split_words(nvram_safe_get("openvpn_userpass"), " ");
  // Stops at the configured count or at the end of the list, whichever comes first. A skipped
  // entry still uses up one of the count: with 2 configured, "bob= amy=x" yields only the line for
  // amy.
  for (long long i = 0; i < n && i < static_cast<long long>(entries.size()); i++) {
    const std::string& e = entries[i];
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == e.size()) {
      tv_loginfo("openvpn", "user/password entry %lld incomplete, skipped", i + 1);
      continue;
    }
    // Only the first "=" separates, so "amy=a=b" becomes "amy a=b" and a password may contain the
    // sign. The blank written here is what quickAuth.sh looks for to find the end of the name.
    out += e.substr(0, eq) + " " + e.substr(eq + 1) + "\n";
  }
  return out;
}

// The user name is data: field 1 of a line compared as a whole, the rest of the line
// compared with the password byte for byte (no pattern, no shell expansion).
std::string ovpn_quickauth_script() {
  // exec makes awk's exit status that of the script, and openvpn admits the user on 0 only. Name
  // and password are read through ENVIRON because awk would interpret backslashes in values given
  // with -v. substr returns strings, so the comparison is textual and "1e2" does not equal "100".
  // The first line with the name decides; a name not found, or an empty stored password, gives 1.
  return "#!/bin/sh\n"
         "[ -n \"$username\" ] || exit 1\n"
         "exec awk 'BEGIN {\n"
         "  u = ENVIRON[\"username\"]; p = ENVIRON[\"password\"]\n"
         "  while ((getline line < \"/tmp/openvpn/openvpn-auth\") > 0) {\n"
         "    i = index(line, \" \")\n"
         "    if (i > 1 && substr(line, 1, i - 1) == u) {\n"
         "      pw = substr(line, i + 1)\n"
         "      exit (pw != \"\" && pw == p) ? 0 : 1\n"
         "    }\n"
         "  }\n"
         "  exit 1\n"
         "}'\n";
}

std::string ovpn_server_route_up() {
  const std::string tuntap = nvram_safe_get("openvpn_tuntap");
  const bool tap = tuntap == "tap", tun = tuntap == "tun";
  std::string s = "#!/bin/sh\n";
  // Values openvpn passes in are expanded into the firewall script: plain words only.
  s += "case \"$dev\" in ''|*[!A-Za-z0-9._-]*) exit 1;; esac\n"
       "case \"$ifconfig_local$ifconfig_netmask\" in *[!0-9.]*) exit 1;; esac\n";
  if (tap) s += "brctl addif br0 tap2\nifconfig tap2 0.0.0.0 up\n";
  if (is1("wshaper_enable")) s += "startservice set_routes -f\nrestart firewall\nsleep 5\n";
  // The variable is set before the restart so that dnsmasq finds the tunnel interface when it
  // starts again.
  if (tun) s += "nvram set dnsmasq_addifvpn=\"$dev\"\nservice dnsmasq restart\n";
  // built under a temporary name and renamed into place (root runs it at every firewall start)
  s += "fw=$(mktemp /tmp/openvpnsrv_fw.sh.XXXXXX) || exit 1\n";
  // The unquoted EOF lets the shell fill in $dev, the addresses and $(get_wanface) while
  // route-up.sh runs. The saved script therefore keeps the WAN name of that moment and needs no
  // openvpn environment.
  s += "cat << EOF > \"$fw\"\n#!/bin/sh\n";
  if (is1("openvpn_blockmulticast") && tap)
    s += "insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype\n"
         "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP\n"
         "ebtables -t nat -I POSTROUTING -o $dev --pkttype-type multicast -j DROP\n";
  if (is1("openvpn_dhcpbl") && tap && nvram_matchi("openvpn_proxy", 0)) {
    s += "insmod ebtables\ninsmod ebt_ip\ninsmod ebtable_filter\ninsmod ebtable_nat\n";
    // The outer loop runs over D and then I, so both old rules are gone before the two new ones go
    // in, and a second run adds no duplicates.
    for (const char* op : {"D", "I"})
      for (const char* r : dhcp_rules) s += strfmt(r, op);
  }
  // Drops only connections opened from the tunnel side; replies to connections opened from the LAN
  // are not in state NEW and still pass.
  if (is1("openvpn_fw"))
    s += "iptables -D INPUT -i $dev -m state --state NEW -j DROP 2>/dev/null\n"
         "iptables -D FORWARD -i $dev -m state --state NEW -j DROP 2>/dev/null\n"
         "iptables -I INPUT -i $dev -m state --state NEW -j DROP\n"
         "iptables -I FORWARD -i $dev -m state --state NEW -j DROP\n";
  if (nvram_match("openvpn_mit", "1"))
    s += "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP\n"
         "iptables -t raw -I PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP\n";
  if (tun && (is1("openvpn_allowcnwan") || is1("openvpn_allowcnlan"))) {
    const std::string src = tunnel_source();
    // Without an IPv6 tunnel this stays empty, which leaves out the ip6tables rules below without
    // logging an invalid network.
    const std::string src6 = ipv6_tunnel() ? tunnel_source6() : "";
    if (is1("openvpn_allowcnwan")) {
      if (!src.empty())
        s += "iptables -t nat -D POSTROUTING -s " + src + " -o $(get_wanface) -j MASQUERADE >/dev/null 2>&1\n"
             "iptables -t nat -A POSTROUTING -s " + src + " -o $(get_wanface) -j MASQUERADE\n";
      if (!src6.empty())
        s += "ip6tables -t nat -D POSTROUTING -s " + src6 + " -o $(get_wanface) -j MASQUERADE >/dev/null 2>&1\n"
             "ip6tables -t nat -A POSTROUTING -s " + src6 + " -o $(get_wanface) -j MASQUERADE\n";
    }
    // "br+" matches each interface whose name begins with br. With their source rewritten to the
    // router's address, tunnel clients can be answered by LAN hosts that have no route back to the
    // tunnel network.
    if (is1("openvpn_allowcnlan")) {
      if (!src.empty())
        s += "iptables -t nat -D POSTROUTING -o br+ -s " + src + " -j MASQUERADE >/dev/null 2>&1\n"
             "iptables -t nat -A POSTROUTING -o br+ -s " + src + " -j MASQUERADE\n";
      if (!src6.empty())
        s += "ip6tables -t nat -D POSTROUTING -o br+ -s " + src6 + " -j MASQUERADE >/dev/null 2>&1\n"
             "ip6tables -t nat -A POSTROUTING -o br+ -s " + src6 + " -j MASQUERADE\n";
    }
  }
  s += "EOF\nchmod 700 \"$fw\" && mv -f \"$fw\" /tmp/openvpnsrv_fw.sh\n/tmp/openvpnsrv_fw.sh\nexit 0\n";
  return s;
}

// Repeats the conditions of route-up and removes the matching rules. $dev and the addresses come
// from openvpn's environment when the hook runs, so this script works only when openvpn starts it.
std::string ovpn_server_route_down() {
  const std::string tuntap = nvram_safe_get("openvpn_tuntap");
  const bool tap = tuntap == "tap", tun = tuntap == "tun";
  std::string s = "#!/bin/sh\n";
  if (is1("openvpn_blockmulticast") && tap)
    s += "ebtables -t nat -D POSTROUTING -o \"$dev\" --pkttype-type multicast -j DROP\n";
  if (is1("openvpn_dhcpbl") && tap && nvram_matchi("openvpn_proxy", 0)) {
    s += "ebtables -t nat -D PREROUTING -i \"$dev\" -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n"
         "ebtables -t nat -D POSTROUTING -o \"$dev\" -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n";
  }
  if (is1("openvpn_fw"))
    s += "iptables -D INPUT -i \"$dev\" -m state --state NEW -j DROP\n"
         "iptables -D FORWARD -i \"$dev\" -m state --state NEW -j DROP\n";
  if (nvram_match("openvpn_mit", "1"))
    s += "iptables -t raw -D PREROUTING ! -i \"$dev\" -d \"$ifconfig_local/$ifconfig_netmask\" -j DROP\n";
  if (is1("openvpn_allowcnwan") || is1("openvpn_allowcnlan")) {
    const std::string src = tunnel_source();
    const std::string src6 = ipv6_tunnel() ? tunnel_source6() : "";
    if (is1("openvpn_allowcnwan")) {
      if (!src.empty()) s += "iptables -t nat -D POSTROUTING -s " + src + " -o \"$(get_wanface)\" -j MASQUERADE\n";
      if (!src6.empty())
        s += "ip6tables -t nat -D POSTROUTING -s " + src6 + " -o \"$(get_wanface)\" -j MASQUERADE >/dev/null 2>&1\n";
    }
    if (is1("openvpn_allowcnlan")) {
      if (!src.empty()) s += "iptables -t nat -D POSTROUTING -o br+ -s " + src + " -j MASQUERADE\n";
      if (!src6.empty()) s += "ip6tables -t nat -D POSTROUTING -o br+ -s " + src6 + " -j MASQUERADE >/dev/null 2>&1\n";
    }
  }
  // The variable is removed before the restart, so that dnsmasq comes back without the interface
  // that is going away.
  if (tun) s += "nvram unset dnsmasq_addifvpn\nservice dnsmasq restart\n";
  if (tap) s += "brctl delif br0 \"$dev\"\nifconfig \"$dev\" down\n";
  s += "exit 0\n";
  return s;
}

}  // namespace vpn

void start_openvpnserver() {
  using namespace vpn;
  if (!nvram_matchi("openvpn_enable", 1)) return;
  ovpn_load_modules(true);
  update_timezone();
  const bool jffs = jffs_mounted();
  tv_loginfo("openvpn", "OpenVPN daemon (Server) starting/restarting...");
  // The directories come first because the key files and ccd/DEFAULT are written into them; mode
  // 0700 keeps other users out.
  ensure_private_dir("/tmp/openvpn", 0700);
  ensure_private_dir("/tmp/openvpn/ccd", 0700);
  for (const key_file& k : server_keys) ovpn_write_key(k.key, k.path);
  if (jffs) {
    mkdir_p("/jffs/etc", 0700);
    mkdir_p("/jffs/etc/openvpn", 0700);
    mkdir_p("/jffs/etc/openvpn/ccd", 0700);
    // /jffs keeps its contents over a reboot, so an empty setting leaves a DEFAULT file already
    // there untouched. In /tmp the file is written in either case, even if empty. openvpn applies
    // DEFAULT to clients that have no file of their own.
    if (!nvram_empty("openvpn_ccddef"))
      write_file_atomic("/jffs/etc/openvpn/ccd/DEFAULT", nvram_safe_get("openvpn_ccddef"), 0700);
  } else {
    write_file_atomic("/tmp/openvpn/ccd/DEFAULT", nvram_safe_get("openvpn_ccddef"), 0700);
  }
  // Both files are written even without any commands set, as the generated config names them and
  // openvpn has to find something to run. The setting supplies only the body; the first line is
  // added here.
  if (write_file_atomic("/tmp/openvpn/clcon.sh", "#!/bin/sh\n" + nvram_safe_get("openvpn_clcon"), 0700) ||
      write_file_atomic("/tmp/openvpn/cldiscon.sh", "#!/bin/sh\n" + nvram_safe_get("openvpn_cldiscon"), 0700))
    return;
  if (write_file_atomic("/tmp/openvpn/openvpn.conf", ovpn_server_conf(), 0600)) return;
  // Unlike the writes around it, a failure here is only logged and the start goes on.
  if (userpass_enabled()) {
    if (write_file_atomic("/tmp/openvpn/openvpn-auth", ovpn_server_auth_file(), 0600))
      tv_loginfo("openvpn", "ERROR: Could not open %s to store usernames and passwords",
                 "/tmp/openvpn/openvpn-auth");
    if (write_file_atomic("/tmp/openvpn/quickAuth.sh", ovpn_quickauth_script(), 0700))
      tv_loginfo("openvpn", "ERROR: Could not open username/password authentication script %s ",
                 "/tmp/openvpn/quickAuth.sh");
  }
  // The config already names both hooks, so the daemon is not started if either of them could not
  // be written.
  if (write_file_atomic("/tmp/openvpn/route-up.sh", ovpn_server_route_up(), 0700) ||
      write_file_atomic("/tmp/openvpn/route-down.sh", ovpn_server_route_down(), 0700))
    return;
  // the link gives the daemon its process name; made fresh, never one found there
  if (symlink_force("/usr/sbin/openvpn", "/tmp/openvpnserver") != 0) {
    tv_logerr("openvpn", "cannot make /tmp/openvpnserver: %s", strerror(errno));
    return;
  }
  start_openvpn_daemon("/tmp/openvpnserver", "openvpn");
}

// This and start_openvpnserverwan are two entry points for different moments. openvpn_onwan
// decides which one acts, so calling both starts the server once at most.
void start_openvpnserversys() {
  if (nvram_matchi("openvpn_onwan", 0)) start_openvpnserver();
}

void start_openvpnserverwan() {
  if (nvram_matchi("openvpn_onwan", 1)) start_openvpnserver();
}

void openvpn_server_cleanup() {
  for (const char* chain : {"POSTROUTING", "PREROUTING"})
    eval_va_silence("ebtables", "-t", "nat", "-D", chain, std::string(chain) == "PREROUTING" ? "-i" : "-o",
                    "tap2", "-p", "ipv4", "--ip-proto", "udp", "--ip-sport", "67:68", "--ip-dport", "67:68",
                    "-j", "DROP");
  unlink_quiet("/tmp/openvpn/ccd/DEFAULT");
  for (const key_file& k : server_keys) unlink_quiet(k.path);
  for (const char* f : {"/tmp/openvpn/openvpn.conf", "/tmp/openvpn/route-up.sh", "/tmp/openvpn/route-down.sh",
                        "/tmp/openvpnsrv_fw.sh", "/tmp/openvpn/openvpn-auth", "/tmp/openvpn/quickAuth.sh"})
    unlink_quiet(f);
}
