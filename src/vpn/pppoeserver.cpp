// PPPoE server: session options, secrets, RADIUS client files, session scripts and the
// connected-list and totals routines the scripts call.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "vpn/ppp_util.h"
#include "vpn/vpn.h"

namespace vpn {

namespace {

// Generates the files for pppoe-server and pppd, starts the server and keeps the peer tables. The
// start writes the options, the RADIUS or chap-secrets files and the session scripts before it
// launches the server with a path to the options. pppd then runs ip-up and ip-down for a session,
// and these call the command routines at the end to edit the connected list and store a user's
// summed time and bytes. The commands run as separate processes, so lock files guard the tables
// they share. Totals can be copied to flash and back to outlive a restart.
constexpr const char* connected_lock = "/tmp/.pppoe_connected.lock";
// Must differ from /tmp/.pppoe_peer.lock, which ip-down holds while it calls addpppoetime; with
// one shared file the command would wait for its own caller.
constexpr const char* peerdb_lock = "/tmp/.pppoe_peer.db.lock";

bool on(const char* key) { return nvram_default_matchi(key, 1, 0); }
// An unset value counts as 0; a value other than 0 selects RADIUS.
bool radius() { return !nvram_default_matchi("pppoeradius_enabled", 0, 0); }

// A stored 1492 for mtu gives the line "mtu 1492". A value outside 0 to 1000000 leaves the option
// out, so pppd's default applies.
std::string num_line(const char* word, const char* key) {
  std::string v = nvram_safe_get(key);
  if (valid_uint_range(v, 0, 1000000)) return std::string(word) + " " + v + "\n";
  tv_loginfo("pppoe-server", "invalid value of %s ignored", key);
  return "";
}

std::string iface() { return nvram_safe_get("pppoeserver_interface"); }

std::string iface_addr() {
  // The LAN bridge keeps its address under lan_ipaddr; for another interface the name forms the
  // key, so vlan2 reads vlan2_ipaddr.
  std::string i = iface();
  return i == "br0" ? nvram_safe_get("lan_ipaddr") : nvram_nget("%s_ipaddr", i.c_str());
}

bool backup_set() {
  std::string b = nvram_safe_get("pppoeserver_authserverip_backup");
  return !b.empty() && b != "0.0.0.0";
}

bool host_ok(const std::string& h) { return valid_ipv4(h) || valid_dns_name(h); }

// The servers file separates host and secret by blanks, so a blank would cut the secret short and
// a line break would begin another entry.
bool secret_ok(const std::string& k) { return !k.empty() && k.find_first_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::string pppoe_options() {
  std::string o;
  o += on("pppoeserver_bsdcomp") ? "bsdcomp 12\n" : "nobsdcomp\n";
  o += on("pppoeserver_deflate") ? "deflate 12\n" : "nodeflate\n";
  o += on("pppoeserver_lzs") ? "lzs\n" : "nolzs\n";
  o += on("pppoeserver_mppc") ? "mppc\n" : "nomppc\n";
  o += nvram_default_matchi("pppoeserver_encryption", 1, 0) ? "require-mppe-128\n" : "nomppe\n";
  // Leaves MS-CHAP v2 as the accepted method. MPPE takes its keys from that exchange, so allowing
  // PAP or plain CHAP would break require-mppe-128.
  o += "auth\nrefuse-eap\nrefuse-pap\nrefuse-chap\nrefuse-mschap\nrequire-mschap-v2\nnopcomp\ndefault-mru\n";
  o += num_line("mtu", "pppoeserver_mtu");
  o += num_line("mru", "pppoeserver_mru");
  o += "default-asyncmap\nnoipdefault\ndefaultroute\nnetmask 255.255.255.255\n"
       "ip-up-script /tmp/pppoeserver/ip-up.sh\nip-down-script /tmp/pppoeserver/ip-down.sh\n"
       "lcp-echo-adaptive\n";
  o += num_line("lcp-echo-interval", "pppoeserver_lcpechoint");
  o += num_line("lcp-echo-failure", "pppoeserver_lcpechofail");
  o += "lcp-echo-adaptive\n";
  o += num_line("idle", "pppoeserver_idle");
  // On the LAN bridge the router answers ARP for the clients, so LAN hosts can reach client
  // addresses taken from their own subnet.
  o += iface() == "br0" ? "proxyarp\nktune\n" : "noktune\n";
  std::string wins = nvram_safe_get("wan_wins");
  if (!wins.empty() && wins != "0.0.0.0") {
    if (valid_ipv4(wins))
      o += "ms-wins " + wins + "\n";
    else
      tv_loginfo("pppoe-server", "invalid address in wan_wins ignored");
  }
  for (const dns_entry& d : get_dns_list(0)) o += "ms-dns " + d.ip + "\n";
  // Has to follow the same radius() choice as start_pppoeserver, which writes either the RADIUS
  // files or chap-secrets.
  if (radius())
    o += "login\nplugin radius.so\nplugin radattr.so\n"
         "radius-config-file /tmp/pppoeserver/radius/radiusclient.conf\n";
  else
    o += "chap-secrets /tmp/pppoeserver/chap-secrets\n";
  return o;
}

std::string pppoe_radiusclient_conf() {
  std::string c =
      "auth_order\tradius\nlogin_tries\t4\nlogin_timeout\t60\nnologin\t/etc/nologin\nissue\t/etc/issue\n"
      "servers\t/tmp/pppoeserver/radius/servers\ndictionary\t/etc/dictionary\n"
      "login_radius\t/usr/local/sbin/login.radius\nseqfile\t/var/run/radius.seq\nmapfile\t/etc/port-id-map\n"
      "default_realm\nradius_timeout\t10\nradius_retries\t3\nlogin_local\t/bin/login\n";
  std::string ip = nvram_safe_get("pppoeserver_authserverip");
  // Without a usable primary host the file gets no server line, so a backup is not listed alone.
  if (!host_ok(ip)) {
    tv_loginfo("pppoe-server", "invalid RADIUS server address, no server listed");
    return c;
  }
  std::string bip = nvram_safe_get("pppoeserver_authserverip_backup");
  bool backup = backup_set() && host_ok(bip);
  if (backup_set() && !backup) tv_loginfo("pppoe-server", "invalid backup RADIUS server ignored");
  // Authentication and accounting each stand on their own ports.
  struct {
    const char* line;
    const char* port_key;
    const char* what;
  } const kinds[] = {{"authserver", "pppoeserver_authserverport", "authentication"},
                     {"acctserver", "pppoeserver_acctserverport", "accounting"}};
  for (const auto& k : kinds) {
    std::string port = nvram_safe_get(k.port_key);
    // A bad port drops this kind of line; the other kind is still tried.
    if (!valid_port(port)) {
      tv_loginfo("pppoe-server", "invalid RADIUS %s port, no %s server listed", k.what, k.what);
      continue;
    }
    // With a backup the finished line reads like "authserver radius1:1812, radius2:1812".
    std::string l = std::string(k.line) + " " + ip + ":" + port;
    if (backup) {
      std::string bport = nvram_safe_get(std::string(k.port_key) + "_backup");
      if (valid_port(bport)) l += ", " + bip + ":" + bport;
      else tv_loginfo("pppoe-server", "invalid backup RADIUS %s port ignored", k.what);
    }
    c += l + "\n";
  }
  return c;
}

std::string pppoe_radius_servers() {
  std::string out;
  std::string ip = nvram_safe_get("pppoeserver_authserverip"), key = nvram_safe_get("pppoeserver_sharedkey");
  if (host_ok(ip) && secret_ok(key))
    out += ip + " " + key + "\n";
  else
    tv_loginfo("pppoe-server", "invalid RADIUS server or shared secret, not written");
  if (backup_set()) {
    std::string bip = nvram_safe_get("pppoeserver_authserverip_backup");
    std::string bkey = nvram_safe_get("pppoeserver_sharedkey_backup");
    if (host_ok(bip) && secret_ok(bkey))
      out += bip + " " + bkey + "\n";
    else
      tv_loginfo("pppoe-server", "invalid backup RADIUS server or shared secret, not written");
  }
  return out;
}

std::string pppoe_chap_secrets() {
  std::string out;
  for (const std::string& e : split_words(nvram_safe_get("pppoeserver_chaps"), " ")) {
    std::string user, pass, ip, en;
    // Entries with a missing field or a state other than on are passed over without a log line.
    if (!getentrybyidx(user, e, 0) || !getentrybyidx(pass, e, 1) || !getentrybyidx(ip, e, 2) ||
        !getentrybyidx(en, e, 3) || en != "on")
      continue;
    std::string qu, qp;
    if (user.empty() || !ppp_quote(user, qu) || !ppp_quote(pass, qp)) {
      tv_loginfo("pppoe-server", "invalid user entry skipped");
      continue;
    }
    if (ip == "0.0.0.0") {
      ip = "*";
    } else if (!valid_ipv4(ip)) {
      tv_loginfo("pppoe-server", "invalid address of user %s, entry skipped", user.c_str());
      continue;
    }
    out += qu + " * " + qp + " " + ip + "\n";
  }
  return out;
}

std::string pppoe_ip_up() {
  std::string s = "#!/bin/sh\n";
  if (nvram_match("filter", "on")) s += "iptables -I INPUT -i \"$1\" -j ACCEPT\n";
  if (ppp_wan()) s += "iptables -I FORWARD -i \"$1\" -j ACCEPT\niptables -I FORWARD -o \"$1\" -j ACCEPT\n";
  // $5 is the peer's address as pppd passes it. The PID comes first because delpppoeconnected
  // finds the row by field 0.
  s += "addpppoeconnected \"$PPPD_PID\" \"$1\" \"$5\" \"$PEERNAME\"\n";
  if (nvram_matchi("pppoeradius_enabled", 1)) s += radius_ratelimit_block;
  return s;
}

// The totals are read and stored under one lock, so two session ends of a user cannot
// lose each other's time; the user name is matched as the whole fourth field.
std::string pppoe_ip_down() {
  std::string s = "#!/bin/sh\n";
  s += "delpppoeconnected \"$PPPD_PID\" \"$PEERNAME\"\n";
  // awk starts from this session's counters and adds the user's first stored row: 60 seconds with
  // 100 and 200 bytes plus a row of 40, 10 and 20 gives 100 110 220. Joining $4 to an empty string
  // forces a text comparison, so user 010 does not match 10. %.0f prints large sums as plain
  // digits, the form addpppoetime accepts.
  s += "exec 9>>/tmp/.pppoe_peer.lock\nflock 9\n"
       "[ -f /tmp/pppoe_peer.db ] || : > /tmp/pppoe_peer.db\n"
       "sums=$(PEER=\"$PEERNAME\" CT=\"${CONNECT_TIME:-0}\" BS=\"${BYTES_SENT:-0}\" BR=\"${BYTES_RCVD:-0}\" awk -F '\\t\\t' '\n"
       "BEGIN { t = int(ENVIRON[\"CT\"]); s = int(ENVIRON[\"BS\"]); r = int(ENVIRON[\"BR\"]) }\n"
       "(\"\" $4) == ENVIRON[\"PEER\"] && !f { t += $1; s += $2; r += $3; f = 1 }\n"
       "END { printf \"%.0f %.0f %.0f\\n\", t, s, r }' /tmp/pppoe_peer.db)\n"
       "read -r CONTIME SENT RCVD <<EOF\n$sums\nEOF\n"
       "addpppoetime \"$PEERNAME\" \"$CONTIME\" \"$SENT\" \"$RCVD\"\n"
       "exec 9>&-\n";
  if (ppp_wan()) s += "iptables -D FORWARD -i \"$1\" -j ACCEPT\niptables -D FORWARD -o \"$1\" -j ACCEPT\n";
  if (nvram_match("filter", "on")) s += "iptables -D INPUT -i \"$1\" -j ACCEPT\n";
  if (nvram_matchi("pppoeradius_enabled", 1)) s += "tc qdisc del root dev \"$1\"\ntc qdisc del dev \"$1\" ingress\n";
  return s;
}

// An empty result tells start_pppoeserver not to launch. A session limit of 0 is accepted, a
// client count of 0 is not.
std::vector<std::string> pppoe_server_argv() {
  std::string i = iface(), addr = iface_addr();
  std::string limit = nvram_safe_get("pppoeserver_sessionlimit"), count = nvram_safe_get("pppoeserver_clcount");
  std::string pool = nvram_safe_get("pppoeserver_pool");
  if (!valid_ifname(i)) {
    tv_loginfo("pppoe-server", "invalid interface %s, server not started", i.c_str());
    return {};
  }
  if (!valid_ipv4(addr) || !valid_ipv4(pool) || !valid_uint_range(limit, 0, 65535) ||
      !valid_uint_range(count, 1, 65535)) {
    tv_loginfo("pppoe-server", "invalid address, pool or limits, server not started");
    return {};
  }
  return {"pppoe-server", "-k", "-I", i, "-L", addr, "-i", "-x", limit, "-N", count, "-R", pool,
          "-X", "/var/run/pppoeserver.pid", "-O", "/tmp/pppoeserver/pppoe-server-options"};
}

}  // namespace vpn

namespace {
void forward_rules(const char* op) {
  for (const char* dir : {"-i", "-o"}) eval_va_silence("/usr/sbin/iptables", op, "FORWARD", dir, "ppp+", "-j", "ACCEPT");
}
}  // namespace

void start_pppoeserver() {
  using namespace vpn;
  if (!nvram_default_matchi("pppoeserver_enabled", 1, 0)) return;
  ensure_private_dir("/tmp/pppoeserver", 0755);
  write_file_atomic("/tmp/pppoeserver/pppoe-server-options", pppoe_options(), 0644);
  if (radius()) {
    ensure_private_dir("/tmp/pppoeserver/radius", 0755);
    write_file_atomic("/tmp/pppoeserver/radius/radiusclient.conf", pppoe_radiusclient_conf(), 0644);
    // Holds the shared secret, hence 0600 where the client config has 0644.
    write_file_atomic("/tmp/pppoeserver/radius/servers", pppoe_radius_servers(), 0600);
  } else {
    write_file_atomic("/tmp/pppoeserver/chap-secrets", pppoe_chap_secrets(), 0600);
  }
  write_file_atomic("/tmp/pppoeserver/ip-up.sh", pppoe_ip_up(), 0700);
  write_file_atomic("/tmp/pppoeserver/ip-down.sh", pppoe_ip_down(), 0700);
  if (ppp_persistent()) mkdir_p("/jffs/etc", 0700);
  mkdir("/jffs/etc/pppoeserver", 0700);
  // Brings back the totals saved by pppoeserver_cleanup, so the sums continue from there.
  if (f_exists("/jffs/etc/pppoeserver/pppoe_peer.db"))
    eval_va("/bin/cp", "/jffs/etc/pppoeserver/pppoe_peer.db", "/tmp/");
  // With a PPP WAN, ppp+ could also match the WAN link, so ip-up then adds rules for the session's
  // own interface instead. The wildcard pair is deleted first so that a restart does not stack
  // copies.
  if (!ppp_wan()) {
    forward_rules("-D");
    eval_va("/usr/sbin/iptables", "-I", "FORWARD", "-i", "ppp+", "-j", "ACCEPT");
    eval_va("/usr/sbin/iptables", "-I", "FORWARD", "-o", "ppp+", "-j", "ACCEPT");
  }
  run_start("pppmodules");
  std::vector<std::string> argv = pppoe_server_argv();
  if (argv.empty()) return;
  run_opts o;
  o.log = true;
  _evalpid(argv, o);
}

void pppoeserver_cleanup() {
  using namespace vpn;
  for (const char* f : {"/tmp/pppoe_connected", "/tmp/pppoeserver/radius/radiusclient.conf",
                        "/tmp/pppoeserver/radius/servers", "/tmp/pppoeserver/ip-up.sh",
                        "/tmp/pppoeserver/ip-down.sh", "/tmp/pppoeserver/pppoe-server-options"})
    unlink_quiet(f);
  if (ppp_persistent()) {
    mkdir_p("/jffs/etc", 0700);
    mkdir("/jffs/etc/pppoeserver", 0700);
    if (own_file("/tmp/pppoe_peer.db")) {  // copied by root to flash: only our own
      file_lock l(peerdb_lock);
      eval_va("/bin/cp", "/tmp/pppoe_peer.db", "/jffs/etc/pppoeserver");
    }
  }
  if (!ppp_wan()) forward_rules("-D");
}

namespace {
// Tabs separate fields and line breaks separate rows, so either one inside a value would shift the
// columns that later searches rely on. A null pointer is treated as empty text.
bool field_ok(const char* s) {
  std::string v = s ? s : "";
  return v.find_first_of("\t\r\n") == std::string::npos;
}
}  // namespace

int addpppoeconnected_main(int argc, char** argv) {
  if (argc < 5) return 1;
  for (int i = 1; i <= 4; i++)
    if (!field_ok(argv[i])) {
      tv_loginfo("pppoe-server", "connected entry with a tab or line break refused");
      return 1;
    }
  // Held until return, so the new row cannot fall between the read and the rewrite in
  // delpppoeconnected and get lost.
  vpn::file_lock l(vpn::connected_lock);
  std::string line = std::string(argv[1]) + "\t" + argv[2] + "\t" + argv[3] + "\t" + argv[4] + "\n";
  return append_file("/tmp/pppoe_connected", line) == 0 ? 0 : 1;
}

int delpppoeconnected_main(int argc, char** argv) {
  if (argc < 3) return 1;
  {
    // The inner block releases the lock before the uptime file is edited, as it covers the
    // connected list alone.
    vpn::file_lock l(vpn::connected_lock);
    if (argv[1][0]) vpn::peer_list_remove("/tmp/pppoe_connected", 0, argv[1], "\t");
  }
  // -1 looks for the name in any field, here split at blanks or tabs.
  if (argv[2][0]) vpn::peer_list_remove("/tmp/pppoe_uptime", -1, argv[2], " \t");
  return 0;
}

// Stores totals without adding to them: ip-down has already summed in the old row, which is
// dropped here and replaced.
int addpppoetime_main(int argc, char** argv) {
  if (argc < 5) return 1;
  const std::string user = argv[1];
  if (user.empty() || !field_ok(argv[1])) {
    tv_loginfo("pppoe-server", "user name with a tab or line break refused");
    return 1;
  }
  // The upper limit is the largest signed 64-bit value.
  for (int i = 2; i <= 4; i++)
    if (!valid_uint_range(argv[i], 0, 9223372036854775807LL)) {
      tv_loginfo("pppoe-server", "invalid totals for %s refused", user.c_str());
      return 1;
    }
  vpn::file_lock l(vpn::peerdb_lock);
  std::string text;
  // A missing table leaves text empty, so the first user produces a table of one row.
  read_file("/tmp/pppoe_peer.db", text);
  std::string out = vpn::without_lines(text, 3, user, "\t\t");
  out += std::string(argv[2]) + "\t\t" + argv[3] + "\t\t" + argv[4] + "\t\t" + user + "\n";
  return write_file_atomic("/tmp/pppoe_peer.db", out, 0644) == 0 ? 0 : 1;
}
