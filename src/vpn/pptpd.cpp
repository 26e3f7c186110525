// PPTP server: pptpd and session options, secrets, RADIUS client files, session scripts.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "vpn/ppp_util.h"
#include "vpn/vpn.h"

namespace vpn {

// Rates from the RADIUS reply file of the session; only whole numbers are used.
const char* const radius_ratelimit_block =
    "IN=`grep -i RP-Upstream-Speed-Limit /var/run/radattr.$1 | awk '{print $2}'`\n"
    "OUT=`grep -i RP-Downstream-Speed-Limit /var/run/radattr.$1 | awk '{print $2}'`\n"
    "case \"$IN\" in ''|*[!0-9]*) IN=0;; esac\n"
    "case \"$OUT\" in ''|*[!0-9]*) OUT=0;; esac\n"
    "if [ \"$IN\" -gt 0 ]; then\n"
    "\ttc qdisc del dev \"$1\" ingress 2>/dev/null\n"
    "\ttc qdisc add dev \"$1\" handle ffff: ingress\n"
    "\ttc filter add dev \"$1\" parent ffff: protocol ip prio 50 u32 match ip src 0.0.0.0/0 "
    "police rate \"${IN}kbit\" burst \"${IN}kbit\" drop flowid :1\n"
    "fi\n"
    "if [ \"$OUT\" -gt 0 ]; then\n"
    "\ttc qdisc del dev \"$1\" root 2>/dev/null\n"
    "\ttc qdisc add dev \"$1\" root tbf rate \"${OUT}kbit\" latency 50ms burst \"${OUT}kbit\"\n"
    "fi\n";

namespace {

bool is1(const char* key) { return nvram_matchi(key, 1); }

// A setting that must be an IPv4 address; "" (logged) otherwise.
std::string ip_setting(const char* key) {
  std::string v = nvram_safe_get(key);
  if (v.empty() || valid_ipv4(v)) return v;
  tv_loginfo("pptpd", "invalid address in %s ignored", key);
  return "";
}

// Builds one "word value" option line, so mtu 1400 becomes "mtu 1400" with its line end. A value
// outside lo to hi yields no line at all, and pppd then runs with its own default instead of
// refusing a bad option.
std::string num_line(const char* word, const char* key, long long lo, long long hi) {
  std::string v = nvram_safe_get(key);
  if (valid_uint_range(v, lo, hi)) return std::string(word) + " " + v + "\n";
  tv_loginfo("pptpd", "invalid value of %s ignored", key);
  return "";
}

// pptpd address ranges: "192.168.0.234-238" or comma lists of them.
bool valid_pptpd_range(const std::string& v) {
  if (v.empty()) return false;
  for (const std::string& part : split_words(v, ",")) {
    size_t dash = part.find('-');
    std::string a = part.substr(0, dash);
    if (!valid_ipv4(a)) return false;
    if (dash != std::string::npos && !valid_uint_range(part.substr(dash + 1), 0, 255)) return false;
  }
  return true;
}

// An empty result makes both session scripts leave out their DNAT rule, so they stay in step with
// each other.
std::string broadcast() {
  std::string b = get_broadcast(nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask"));
  return valid_ipv4(b) ? b : "";
}

// Shell text shared by ip-up and ip-down. Opening for append leaves the lock file's content alone,
// and flock then waits until no other session script holds descriptor 9. The lock lasts until the
// script runs "exec 9>&-", so edits of the peer files from two sessions can't interleave.
constexpr std::string_view lock_open = "exec 9>>/tmp/.pptp_peer.lock\nflock 9\n";

}  // namespace

bool pptpd_persistent() { return ppp_persistent(); }

std::string pptpd_options() {
  std::string o;
  if (is1("pptpd_radius"))
    o += "plugin radius.so\nplugin radattr.so\nradius-config-file /tmp/pptpd/radius/radiusclient.conf\n";
  o += "lock\nname *\nnobsdcomp\nnodeflate\nauth\nrefuse-pap\nrefuse-eap\nrefuse-chap\nrefuse-mschap\n"
       "require-mschap-v2\n";
  // The forced form refuses 40 and 56 bit keys, which leaves 128 bit encryption as a condition of
  // the connection. The other form makes no such demand.
  o += is1("pptpd_forcemppe") ? "mppe required,stateless,no40,no56\n" : "mppe stateless\n";
  o += "mppc\ndebug\nlogfd 2\nms-ignore-domain\nchap-secrets /tmp/pptpd/chap-secrets\n"
       "ip-up-script /tmp/pptpd/ip-up\nip-down-script /tmp/pptpd/ip-down\nproxyarp\n"
       "ipcp-accept-local\nipcp-accept-remote\nlcp-echo-failure 15\nlcp-echo-interval 4\n"
       "lcp-echo-adaptive\n";
  o += num_line("mtu", "pptpd_mtu", 64, 65535);
  o += num_line("mru", "pptpd_mru", 64, 65535);
  std::string wins = nvram_default_get("wan_wins", "0.0.0.0");
  if (wins != "0.0.0.0") {
    if (valid_ipv4(wins))
      o += "ms-wins " + wins + "\n";
    else
      tv_loginfo("pptpd", "invalid address in wan_wins ignored");
  }
  for (const char* k : {"pptpd_wins1", "pptpd_wins2"}) {
    std::string v = ip_setting(k);
    if (!v.empty()) o += "ms-wins " + v + "\n";
  }
  // With dnsmasq off the clients are given the resolvers from get_dns_list directly. With it on
  // they get the router's LAN address and ask dnsmasq there. The two pptpd_dns settings are
  // appended after these in both cases.
  if (!is1("dnsmasq_enable")) {
    for (const dns_entry& d : get_dns_list(0)) o += "ms-dns " + d.ip + "\n";
  } else {
    std::string lan = ip_setting("lan_ipaddr");
    if (!lan.empty()) o += "ms-dns " + lan + "\n";
  }
  for (const char* k : {"pptpd_dns1", "pptpd_dns2"}) {
    std::string v = ip_setting(k);
    if (!v.empty()) o += "ms-dns " + v + "\n";
  }
  if (is1("ipv6_enable")) o += "+ipv6\n";
  return o;
}

// Needs the switch, a server and a secret together. The two RADIUS text builders and start_pptpd
// share this test, so the directory and its files are handled under the same condition.
static bool radius_configured() {
  return is1("pptpd_radius") && nvram_exists("pptpd_radserver") && nvram_exists("pptpd_radpass");
}

// Accepts an address or a host name. Both RADIUS files take the server from here, because the
// client library looks up the secret in the servers file by the name used in authserver.
static std::string rad_server() {
  std::string s = nvram_safe_get("pptpd_radserver");
  if (valid_ipv4(s) || valid_dns_name(s)) return s;
  tv_loginfo("pptpd", "invalid RADIUS server ignored");
  return "";
}

std::string pptpd_radiusclient_conf() {
  if (!radius_configured()) return "";
  std::string srv = rad_server();
  if (srv.empty()) return "";
  std::string port = nvram_safe_get("pptpd_radport");
  if (port.empty()) port = "radius";
  else if (!valid_port(port)) {
    tv_loginfo("pptpd", "invalid RADIUS port ignored");
    port = "radius";
  }
  std::string c = "auth_order radius\nlogin_tries 4\nlogin_timeout 60\nradius_timeout 10\n"
                  "nologin /etc/nologin\nservers /tmp/pptpd/radius/servers\ndictionary /etc/dictionary\n"
                  "seqfile /var/run/radius.seq\nmapfile /etc/port-id-map\nradius_retries 3\n";
  c += "authserver " + srv + ":" + port + "\n";
  // Accounting is optional: without a valid port there is no acctserver line, while authentication
  // stays configured.
  if (nvram_exists("pptpd_acctport")) {
    std::string acct = nvram_safe_get("pptpd_acctport");
    if (valid_port(acct))
      c += "acctserver " + srv + ":" + acct + "\n";
    else
      tv_loginfo("pptpd", "invalid RADIUS accounting port ignored");
  }
  return c;
}

std::string pptpd_radius_servers() {
  if (!radius_configured()) return "";
  std::string srv = rad_server(), key = nvram_safe_get("pptpd_radpass");
  if (srv.empty()) return "";
  // The servers file holds one server and secret per line, separated by blanks. A blank inside the
  // secret would cut it short, and a line break would start a new entry.
  if (key.empty() || key.find_first_of(" \t\r\n") != std::string::npos) {
    tv_loginfo("pptpd", "RADIUS shared secret empty or with blanks, not written");
    return "";
  }
  return srv + "\t" + key + "\n";
}

// The settings are checked one by one, so a bad value costs its own line and the rest of the
// configuration is still written.
std::string pptpd_conf() {
  std::string c;
  if (is1("pptpd_bcrelay")) {
    std::string lan = nvram_safe_get("lan_ifname");
    if (valid_ifname(lan))
      c += "bcrelay " + lan + "\n";
    else
      tv_loginfo("pptpd", "invalid LAN interface, no broadcast relay");
  }
  std::string conn = nvram_safe_get("pptpd_conn");
  if (valid_uint_range(conn, 1, 65535))
    c += "connections " + conn + "\n";
  else
    tv_loginfo("pptpd", "invalid value of pptpd_conn ignored");
  std::string lip = nvram_safe_get("pptpd_lip"), rip = nvram_safe_get("pptpd_rip");
  if (valid_pptpd_range(lip))
    c += "localip " + lip + "\n";
  else
    tv_loginfo("pptpd", "invalid value of pptpd_lip ignored");
  if (valid_pptpd_range(rip))
    c += "remoteip " + rip + "\n";
  else
    tv_loginfo("pptpd", "invalid value of pptpd_rip ignored");
  return c;
}

std::string pptpd_ip_up() {
  const std::string b = broadcast();
  std::string s = "#!/bin/sh\nstartservice set_routes -f\n";
  s += lock_open;
  // Appends one line per session: pppd's process id, the interface, the remote address, the
  // ipparam value and the peer name. The process id has to stay first, because ip-down finds the
  // line by it. Passing the values as printf arguments keeps a percent sign in a peer name from
  // acting as a format.
  s += "printf '%s %s %s %s %s\\n' \"$PPPD_PID\" \"$1\" \"$5\" \"$6\" \"$PEERNAME\" >> /tmp/pptp_connected\n";
  // Closing the descriptor releases the lock before the slower iptables calls, so other sessions
  // don't wait for them.
  s += "exec 9>&-\n";
  // Inserted at the head of the chains so that they match before the rules already there. ip-down
  // deletes them with the same match text; a change here needs the same change there.
  s += "iptables -I INPUT -i \"$1\" -j ACCEPT\niptables -I FORWARD -i \"$1\" -j ACCEPT\n";
  // Sends UDP packets with source port 9 from this session to the LAN broadcast address. The
  // address is fixed when the script is written, and ip-down, written in the same start, carries
  // the same one for its delete.
  if (!b.empty())
    s += "iptables -t nat -I PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT --to-destination " + b + "\n";
  s += nvram_safe_get("pptpd_ipdown_script") + "\n";
  if (is1("pptpd_radius")) s += radius_ratelimit_block;
  return s;
}

// Totals per peer: name, seconds, kilobytes sent, kilobytes received. The name is data:
// matched as the whole first field, passed through the environment, never through code.
std::string pptpd_ip_down() {
  const std::string b = broadcast();
  std::string s = "#!/bin/sh\n";
  s += lock_open;
  s += "case \"$PPPD_PID\" in ''|*[!0-9]*) ;; *) sed -i \"/^$PPPD_PID /d\" /tmp/pptp_connected;; esac\n";
  s += "[ -f /tmp/pptp_peer.db ] || : > /tmp/pptp_peer.db\n"
       "case \"$PEERNAME\" in\n"
       "''|*[[:space:]]*) logger -t pptpd \"peer name not usable for the totals\" ;;\n"
       "*) PEER=\"$PEERNAME\" CT=\"${CONNECT_TIME:-0}\" BS=\"${BYTES_SENT:-0}\" BR=\"${BYTES_RCVD:-0}\" awk '\n"
       "BEGIN { n = ENVIRON[\"PEER\"]; t = int(ENVIRON[\"CT\"]); s = int(ENVIRON[\"BS\"] / 1024); r = int(ENVIRON[\"BR\"] / 1024) }\n"
       "(\"\" $1) == n { if (!f) { t += $2; s += $3; r += $4; f = 1 }; next }\n"
       "{ print }\n"
       "END { printf \"%s %.0f %.0f %.0f\\n\", n, t, s, r }' /tmp/pptp_peer.db > /tmp/pptp_peer.db.tmp &&\n"
       "mv -f /tmp/pptp_peer.db.tmp /tmp/pptp_peer.db ;;\n"
       "esac\n";
  s += "exec 9>&-\n";
  s += "iptables -D INPUT -i \"$1\" -j ACCEPT\niptables -D FORWARD -i \"$1\" -j ACCEPT\n";
  if (!b.empty())
    s += "iptables -t nat -D PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT --to-destination " + b + "\n";
  // tc takes the device before the qdisc's kind ("del ingress dev" is refused)
  if (is1("pptpd_radius")) s += "tc qdisc del root dev \"$1\"\ntc qdisc del dev \"$1\" ingress\n";
  s += nvram_safe_get("pptpd_ipdown_script") + "\n";
  return s;
}

}  // namespace vpn

void start_pptpd() {
  using namespace vpn;
  std::string en = nvram_safe_get("pptpd_enable");
  if (en.empty() || en == "0") return;
  // Stopping comes before the files are rewritten. It also lets the stop's clean-up save the
  // current peer totals to flash before the copy below brings them back to /tmp.
  run_stop("pptpd");
  const bool persist = pptpd_persistent();
  insmod("gre pptp");
  mkdir_p("/jffs/etc", 0700);
  mkdir_p("/jffs/etc/pptpd", 0700);
  // Restores the totals before any session can end, since ip-down adds to the file in /tmp and
  // would otherwise start from zero.
  if (persist && f_exists("/jffs/etc/pptpd/pptp_peer.db"))
    eval_va("/bin/cp", "/jffs/etc/pptpd/pptp_peer.db", "/tmp/");
  ensure_private_dir("/tmp/pptpd", 0744);
  write_file_atomic("/tmp/pptpd/options.pptpd", pptpd_options(), 0644);
  if (radius_configured()) {
    ensure_private_dir("/tmp/pptpd/radius", 0744);
    std::string conf = pptpd_radiusclient_conf(), servers = pptpd_radius_servers();
    if (!conf.empty()) write_file_atomic("/tmp/pptpd/radius/radiusclient.conf", conf, 0644);
    if (!servers.empty()) write_file_atomic("/tmp/pptpd/radius/servers", servers, 0600);
  }
  write_file_atomic("/tmp/pptpd/pptpd.conf", pptpd_conf(), 0644);
  // The mode needs the owner's execute bit, because pppd runs both scripts as programs.
  write_file_atomic("/tmp/pptpd/ip-up", pptpd_ip_up(), 0744);
  write_file_atomic("/tmp/pptpd/ip-down", pptpd_ip_down(), 0744);
  std::string auth = nvram_safe_get("pptpd_auth");
  // Written even without any accounts, since the options name this file and a leftover one would
  // keep old accounts valid. It holds passwords, hence mode 0600.
  write_file_atomic("/tmp/pptpd/chap-secrets", auth.empty() ? "" : auth + "\n", 0600);
  run_start("pppmodules");
  // The firmware path: /sbin/pptpd is this program's own command name.
  log_eval_va("/usr/sbin/pptpd", "-c", "/tmp/pptpd/pptpd.conf", "-o", "/tmp/pptpd/options.pptpd");
}

void pptpd_peer_backup() {
  if (vpn::pptpd_persistent() && own_file("/tmp/pptp_peer.db"))  // only our own is copied
    eval_va("/bin/cp", "/tmp/pptp_peer.db", "/jffs/etc/pptpd/");
}

int pptpd_main(int argc, char** argv) {
  const char* a = argc > 1 && argv[1] ? argv[1] : "";
  // A substring test, so "restart" lands here as well. That works because start_pptpd stops the
  // running daemon itself before it starts a new one.
  if (strstr(a, "start")) {
    start_pptpd();
  } else if (strstr(a, "stop")) {
    run_stop("pptpd");
  } else {
    fprintf(stderr, "usage: poptop [start|stop|restart]\n");
    return 22;
  }
  return 0;
}
