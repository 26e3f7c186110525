// The redial watchdog and the demand-dial trigger.
#include <unistd.h>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "wan/ppplinks.h"

void start_redial() {
  std::string period = nvram_safe_get("ppp_redialperiod");
  if (pidof("redial") > 0) stop_redial();
  ensure_private_dir("/tmp/ppp", 0755);
  symlink_force("/sbin/redial", "/tmp/ppp/redial");
  // the watchdog puts itself in the background
  int rc = _evalpid({"/tmp/ppp/redial", period});
  tv_logstart("ppp_redial", rc);
}

void start_force_to_dial() {
  std::string gw = nvram_safe_get("wan_gateway");
  sleep(1);
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "l2tp") {
    l2tp_control_connect(nvram_safe_get("l2tp_server_name"));
  } else if (proto == "heartbeat") {
    start_heartbeat_link(0);
  } else {
    if (!valid_ipv4(gw)) {
      tv_loginfo("force_to_dial", "wan_gateway refused: not an IPv4 address");
      return;
    }
    // the outgoing packet triggers the dial
    run_opts o;
    o.timeout = 3;
    _evalpid({"ping", "-c", "1", gw}, o);
  }
}

void stop_force_to_dial() {}
