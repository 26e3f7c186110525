// UPnP Internet-gateway daemon bound to the current WAN interface.
#include <csignal>
#include <string>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"

// Stops upnpd when its setting is 0, otherwise signals a running one with SIGUSR1 and launches a
// new daemon only if that fails and the WAN name is valid.
void start_upnpd() {
  if (nvram_match("wan_proto", "disabled")) return;
  if (nvram_matchi("upnp_enable", 0)) {
    run_stop("upnpd");
    return;
  }
  if (killall("upnpd", SIGUSR1) == 0) return;
  std::string wan = safe_get_wan_face();
  if (!valid_ifname(wan)) {
    tv_logerr("upnpd", "no usable WAN interface; daemon not started");
    return;
  }
  log_eval_va("upnpd", "-D", "-W", wan);
}
