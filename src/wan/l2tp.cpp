// L2TP client: xl2tpd's configuration, the pppd options of the session and the link start.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/registry.h"
#include "wan/ppplinks.h"
#include "wan/wan.h"

static constexpr int kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

static const char* yes_no(const char* key) { return nvram_matchi(key, 0) ? "no" : "yes"; }

// Accepted values go unquoted into xl2tpd.conf and the control pipe, so both texts rely on this
// check.
static bool valid_host(std::string_view s) { return valid_ipv4(s) || valid_dns_name(s); }

// The section is named after l2tp_server_name while the tunnel goes to l2tp_server_ip.
// l2tp_control_connect has to use the same section name, or xl2tpd finds no such entry to dial. An
// empty result means that a setting was refused, and start_l2tp_link then starts nothing.
std::string xl2tpd_conf_text(const std::string& user) {
  std::string lac = nvram_safe_get("l2tp_server_name"), lns = nvram_safe_get("l2tp_server_ip");
  if (!valid_host(lac)) {
    tv_loginfo("l2tp", "l2tp_server_name refused: not an address or host name");
    return "";
  }
  if (!valid_host(lns)) {
    tv_loginfo("l2tp", "l2tp_server_ip refused: not an address or host name");
    return "";
  }
  // The configuration is read line by line, so a line break in the name would begin a directive of
  // its own.
  if (user.find_first_of("\r\n") != std::string::npos) {
    tv_loginfo("l2tp", "user name refused (line break)");
    return "";
  }
  return strfmt(
      "[global]\n"
      "port = 1701\n"
      "debug avp = no\n"
      "debug network = no\n"
      "debug packet = no\n"
      "debug state = no\n"
      "debug tunnel = no\n"
      "[lac %s]\n"
      "lns = %s\n"
      "require chap = %s\n"
      "refuse pap = %s\n"
      "redial = yes\n"
      "redial timeout = 15\n"
      "require authentication = %s\n"
      "name = %s\n"
      "pppoptfile = /tmp/ppp/options.l2tp\n"
      "length bit = yes\n",
      lac.c_str(), lns.c_str(), yes_no("l2tp_req_chap"), yes_no("l2tp_ref_pap"),
      yes_no("l2tp_req_auth"), user.c_str());
}

std::string l2tp_options_text(const std::string& user) {
  std::string o;
  auto line = [&o](std::string_view l) { o.append(l); o += '\n'; };
  int mtu = nvram_geti("wan_mtu");
  // Without mtu_enable, or with a wan_mtu that is not positive, both lines are left out and pppd
  // negotiates from its own defaults.
  if (nvram_matchi("mtu_enable", 1) && mtu > 0) {
    line(strfmt("mtu %d", mtu));
    line(strfmt("mru %d", mtu));
  }
  line("defaultroute");
  line("usepeerdns");
  std::string q;
  // A refused name costs only this line; the rest of the options are still returned.
  if (ppp_quote(user, q)) line("user " + q);
  else tv_loginfo("l2tp", "user name refused (line break)");
  if (nvram_matchi("ppp_demand", 1)) {
    // pppd counts idle in seconds and the setting is multiplied by 60, so 5 becomes 300.
    line(strfmt("idle %d", nvram_geti("ppp_idletime") * 60));
    for (const char* l : {"ipcp-accept-remote", "ipcp-accept-local", "noipdefault", "connect true",
                          "ktune"})
      line(l);
  }
  for (const char* l : {"default-asyncmap", "crtscts", "nopcomp", "refuse-eap", "noaccomp"}) line(l);
  // MPPE is negotiated through CCP and takes its keys from the MS-CHAP exchange. That is why noccp
  // appears only in the unencrypted branch and why requiring MPPE goes together with
  // require-mschap-v2.
  if (nvram_matchi("l2tp_encrypt", 0)) {
    line("nomppe");
    line("noccp");
  } else {
    line("mppe required,stateless");
    line("require-mschap-v2");
  }
  // Twelve unanswered echoes at 30 second intervals mean a dead peer is given up after about 360
  // seconds. noauth only means that the server need not authenticate itself to us.
  for (const char* l : {"novj", "nobsdcomp", "nodeflate", "lcp-echo-failure 12",
                        "lcp-echo-interval 30", "lcp-echo-adaptive", "lock", "noauth"})
    line(l);
  if (nvram_matchi("ipv6_enable", 1)) line("+ipv6");
  return o;
}

int l2tp_control_connect(const std::string& lac, const std::string& pipe) {
  if (!valid_host(lac)) {
    tv_loginfo("l2tp", "l2tp_server_name refused: not an address or host name");
    return -1;
  }
  // xl2tpd opens its control pipe shortly after the start: wait for the reader (bounded)
  int fd = -1;
  // A non-blocking open for writing fails with ENXIO while the pipe has no reader and with ENOENT
  // before it is created. Just these two are retried, 50 times at 100 ms or about 5 seconds; other
  // errors end the wait at once. A blocking open could hang here if xl2tpd never came up.
  for (int i = 0; i < 50; i++) {
    fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || (errno != ENXIO && errno != ENOENT)) break;
    usleep(100000);
  }
  if (fd < 0) {
    fprintf(stderr, "%s: %s\n", pipe.c_str(), strerror(errno));
    return -1;
  }
  std::string cmd = "c " + lac + "\n";
  // "c" followed by a section name tells xl2tpd to connect that LAC. A partial write counts as
  // failure, and success says only that the command was handed over, not that the tunnel is up.
  ssize_t n = write(fd, cmd.data(), cmd.size());
  close(fd);
  return n == (ssize_t)cmd.size() ? 0 : -1;
}

// Static underlay: resolve the server with temporary routes via the L2TP gateway.
static void l2tp_static_underlay(const std::string& dev) {
  std::string ip = nvram_safe_get("wan_ipaddr"), nm = nvram_safe_get("wan_netmask");
  if (valid_ipv4(ip) && valid_ipv4(nm)) ifconfig(dev, kUp, ip, nm);
  else tv_loginfo("l2tp", "static address refused: %s/%s", ip.c_str(), nm.c_str());
  dns_to_resolv();
  std::string gw = nvram_safe_get("l2tp_wan_gateway");
  bool gw_ok = valid_ipv4(gw);
  std::vector<dns_entry> dns = get_dns_list(0);
  // The name lookup needs a way out before any PPP link exists: host routes to the DNS servers and
  // a default route through the gateway.
  if (gw_ok) {
    for (const dns_entry& d : dns)
      if (valid_ipv4(d.ip)) route_add(dev, 0, d.ip, gw, "255.255.255.255");
    route_add(dev, 0, "0.0.0.0", gw, "0.0.0.0");
  }
  std::string name = nvram_safe_get("l2tp_server_name");
  std::string srv = valid_host(name) ? getIPFromName(name) : "0.0.0.0";
  // The temporary routes go again, in particular the default route, because pppd's defaultroute
  // option is to install its own over the tunnel.
  if (gw_ok) {
    route_del(dev, 0, "0.0.0.0", gw, "0.0.0.0");
    for (const dns_entry& d : dns)
      if (valid_ipv4(d.ip)) route_del(dev, 0, d.ip, gw, "255.255.255.255");
  }
  if (srv == "0.0.0.0" || !valid_ipv4(srv)) {
    // keep the last known server address
    tv_loginfo("l2tp", "cannot resolve %s; keeping server address %s", name.c_str(),
               nvram_safe_get("l2tp_server_ip").c_str());
  } else {
    nvram_set("l2tp_server_ip", srv);
  }
  // Read again because it now holds either the address just resolved or the last known one. The
  // host route stays for the whole session: without it the tunnel's own packets to the server
  // would follow the default route into the tunnel.
  std::string sip = nvram_safe_get("l2tp_server_ip");
  if (gw_ok && gw != "0.0.0.0" && valid_ipv4(sip) && sip != "0.0.0.0")
    route_add(dev, 0, sip, gw, "255.255.255.255");
}

static bool write_or_report(const char* path, const std::string& text, int mode) {
  if (write_file_atomic(path, text, mode) == 0) return true;
  fprintf(stderr, "%s: %s\n", path, strerror(errno));
  return false;
}

// With redial 0 the modules, directories, configuration files and secrets are prepared before
// xl2tpd starts; with another value that is skipped and the files of the earlier start are reused.
// Changed settings therefore reach the files only through start_l2tp_boot. Both paths first stop
// other PPP clients and set up the route to the server again.
void start_l2tp_link(int redial) {
  std::string sta = getSTA();
  std::string dev = sta.empty() ? nvram_safe_get("wan_ifname") : sta;
  run_stop("pppoe");
  run_stop("pptp");
  run_stop("l2tp");
  insmod("n_hdlc");
  if (!nvram_matchi("l2tp_use_dhcp", 1)) {
    if (valid_ifname(dev)) l2tp_static_underlay(dev);
    else tv_loginfo("l2tp", "WAN device refused: not an interface name");
  } else {
    // The stop above deleted the host route to the server that the DHCP lease set up;
    // without it an off-link server is unreachable.
    std::string sip = nvram_safe_get("l2tp_server_ip"), gw = nvram_safe_get("wan_gateway_buf");
    if (valid_ifname(dev) && valid_ipv4(sip) && valid_ipv4(gw))
      route_add(dev, 0, sip, gw, "255.255.255.255");
  }
  std::string user = nvram_cut("ppp_username", 79), pass = nvram_cut("ppp_passwd", 79);
  bool demand = nvram_matchi("ppp_demand", 1);
  if (redial == 0) {
    run_start("pppmodules");
    insmod("ipv6 udp_tunnel ip6_udp_tunnel l2tp_core l2tp_netlink l2tp_ppp");
    ensure_private_dir("/tmp/ppp", 0755);
    mkdir_p("/var/run/xl2tpd", 0755);
    ensure_private_dir("/tmp/xl2tpd", 0755);
    symlink_force("/sbin/rc", "/tmp/ppp/ip-up");
    symlink_force("/sbin/rc", "/tmp/ppp/ip-down");
    symlink_force("/dev/null", "/tmp/ppp/connect-errors");
    std::string conf = xl2tpd_conf_text(user);
    // Checked before anything is written, so refused settings start neither the redialer nor
    // xl2tpd.
    if (conf.empty()) {
      tv_loginfo("l2tp", "xl2tpd not started: configuration refused");
      return;
    }
    if (!write_or_report("/tmp/xl2tpd/xl2tpd.conf", conf, 0644)) return;
    if (!write_or_report("/tmp/ppp/options.l2tp", l2tp_options_text(user), 0600)) return;
    if (!demand) start_redial();
    if (write_ppp_secrets(user, pass) != 0) return;
    if (writeprocsysnet("ipv4/ip_forward", "1") != 0) perror("/proc/sys/net/ipv4/ip_forward");
  }
  eval_bg({"xl2tpd"});
  sleep(1);
  // Without dial on demand the connection is ordered immediately. With it, dialling is forced only
  // when action_service asks for start_l2tp, and that request is removed so that it works once;
  // otherwise listen is run on the LAN interface and no dial is ordered here.
  if (!demand) {
    l2tp_control_connect(nvram_safe_get("l2tp_server_name"));
  } else if (nvram_match("action_service", "start_l2tp")) {
    start_force_to_dial();
    nvram_unset("action_service");
  } else {
    std::string lan = nvram_safe_get("lan_ifname");
    if (valid_ifname(lan)) eval_bg({"listen", lan});
    else tv_loginfo("l2tp", "lan_ifname refused: not an interface name");
  }
}

void start_l2tp_boot() { start_l2tp_link(0); }
void start_l2tp_redial() { start_l2tp_link(1); }
