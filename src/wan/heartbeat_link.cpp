// Heartbeat login link: bpalogin's configuration and start.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "wan/ppplinks.h"

// The ISP's regional login domains and its login-server label are provider data kept in
// the settings: hb_login_domains (blank separated) and hb_login_server.
hb_server hb_select_server() {
  hb_server r;
  std::string ip = nvram_safe_get("hb_server_ip"), dom = nvram_safe_get("wan_get_domain");
  syslog(LOG_DEBUG, "hb_server_ip[%s] wan_get_domain[%s]\n", ip.c_str(), dom.c_str());
  if (!ip.empty() && ip != "0.0.0.0" && valid_ipv4(ip)) {
    r.server = ip;
    return r;
  }
  std::string label = nvram_safe_get("hb_login_server");
  // The learnt domain is used only if it appears in hb_login_domains. Label and domain stay
  // separate here and are joined with a dot later, at most 19 + 1 + 79 = 99 characters.
  if (!dom.empty() && dom.size() <= 79 && valid_dns_name(dom) && !label.empty() &&
      label.size() <= 19 && valid_dns_name(label) && strhas(nvram_safe_get("hb_login_domains"), dom)) {
    r.server = label;
    r.domain = dom;
    return r;
  }
  syslog(LOG_ERR, "Can't find HB server from domain! Use gateway.\n");
  std::string gw = nvram_safe_get("wan_gateway");
  // Without a valid gateway the server stays empty; bpalogin_conf_text then returns no text, and
  // bpalogin is not started.
  r.server = valid_ipv4(gw) ? gw : "";
  r.from_gateway = true;
  return r;
}

// An empty result means refusal, which start_heartbeat_link treats like a failed write.
std::string bpalogin_conf_text(const hb_server& s) {
  std::string user = nvram_safe_get("ppp_username"), pass = nvram_safe_get("ppp_passwd");
  // one setting per line: a line break would add settings of its own
  if (user.find_first_of("\r\n") != std::string::npos ||
      pass.find_first_of("\r\n") != std::string::npos) {
    syslog(LOG_ERR, "login credentials refused (line break)\n");
    return "";
  }
  if (s.server.empty()) {
    syslog(LOG_ERR, "no login server\n");
    return "";
  }
  std::string o = "username " + user + "\npassword " + pass + "\nauthserver " + s.server + "\n";
  if (!s.domain.empty()) o += "authdomain " + s.domain + "\n";
  o +=
      "localport 5050\n"
      "logging syslog\n"
      "debuglevel 2\n"
      "minheartbeatinterval 60\n"
      "maxheartbeatinterval 420\n"
      "connectedprog hb_connect\n"
      "disconnectedprog hb_disconnect\n";
  return o;
}

void start_heartbeat_link(int redial) {
  if (!nvram_match("wan_proto", "heartbeat")) return;
  openlog("heartbeat", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  hb_server s = hb_select_server();
  std::string name = s.server;
  if (!s.domain.empty()) name += "." + s.domain;
  if (name.size() > 253) name.clear();
  nvram_set("hb_server_name", name);
  syslog(LOG_INFO, "Connecting to HB server [%s]\n", name.c_str());
  const char* path = "/tmp/bpalogin.conf";
  std::string conf = bpalogin_conf_text(s);
  // holds the password: owner only
  if (conf.empty() || write_file_atomic(path, conf, 0600) != 0) {
    int e = errno;
    syslog(LOG_ERR, "Can't write %s\n", path);
    if (!conf.empty()) fprintf(stderr, "%s: %s\n", path, strerror(e));
    closelog();
    return;
  }
  closelog();
  ensure_private_dir("/tmp/ppp", 0755);
  std::vector<std::string> argv = {"bpalogin", "-c", path};
  if (own_file("/tmp/hb_connect_success")) argv.push_back("-t");
  run_opts o;
  o.log = true;
  _evalpid(argv, o);
  if (!nvram_matchi("ppp_demand", 1) && redial == 0) start_redial();
}

void start_heartbeat_boot() { start_heartbeat_link(0); }
void start_heartbeat_redial() { start_heartbeat_link(1); }
