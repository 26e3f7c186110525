// Supervision of the per-interface hostapd and wpa_supplicant processes of legacy radios.
#include <signal.h>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/registry.h"
#include "wireless/wifi.h"

namespace {
// Checks the pid files of hostapd and wpa_supplicant on legacy radios and their virtual
// interfaces, and restarts a daemon that is gone. The mode decides how: 0 restarts only where a
// pid file was left behind, 1 kills and restarts regardless, and 2 works like 0 but forces a start
// where the pid file is missing.
std::string nv(std::string_view I, const char* name) {
  return nvram_nget("%.*s_%s", (int)I.size(), I.data(), name);
}
void own_address(std::string_view X) {
  int mtu = getMTU(X), txq = getTXQ(X);
  if (mtu > 0) setMTU(X, mtu);
  if (txq > 0) setTXQ(X, txq);
  std::string ip = nv(X, "ipaddr"), mask = nv(X, "netmask");
  // Without a valid address and mask the interface keeps its present state, apart from MTU and
  // queue length.
  if (valid_ipv4(ip) && valid_ipv4(mask)) ifconfig(X, 0x1043, ip, mask);
}
}  // namespace

void check_wireless_daemon(std::string_view I, int mode) {
  std::string id(I);
  std::string m = nv(I, "mode");
  bool supp = m == "mesh" || m == "sta" || m == "wdssta" || m == "wdssta_mtik" || m == "infra";
  const char* daemon = supp ? "wpa_supplicant" : "hostapd";
  std::string pidfile = supp ? "/var/run/" + id + "_wpa_supplicant.pid" : "/var/run/" + id + "_hostapd.pid";
  std::string conf = supp ? "/tmp/" + id + "_wpa_supplicant.conf" : "/tmp/" + id + "_hostap.conf";
  std::string text;
  if (!read_file(wl_path(pidfile), text)) {
    if (mode == 0) return;
    if (mode == 2) mode = 1;
  }
  long long pid = 0;
  // Unreadable text or a number too large for a pid becomes 0, which only a forced run goes on
  // with.
  if (!parse_int(chomp(text), pid) || pid > 0x7fffffff) pid = 0;
  // The recorded process is the daemon only by the strict pid rule (a number above 1 whose
  // /proc/<pid>/comm is the daemon's name); a reused pid is neither alive nor killed.
  bool ours = pid > 1 && pid_from_file(wl_path(pidfile), daemon) == (int)pid;
  if (pid < 1) {
    if (mode != 1) return;
  } else if (mode == 1) {
    if (ours) kill((pid_t)pid, SIGKILL);
  } else if (ours) {
    return;
  }
  if (mode == 1)
    tv_loginfo(daemon, "daemon on %s with pid %lld is forced to be restarted....", id.c_str(), pid);
  else
    tv_loginfo(daemon, "daemon on %s with pid %lld died, restarting....", id.c_str(), pid);
  if (!supp) {
    start_hostapd({conf}, I);
    if (m != "sta") {
      if (nv(I, "bridged") == "0") own_address(I);
      for (const std::string& v : split_words(nv(I, "vifs")))
        if (nv(v, "bridged") == "0") own_address(v);
    }
  } else {
    // A supplicant is not restarted singly: the wireless setup is torn down and rebuilt, then
    // wan_boot is run.
    deconfigure_wifi();
    configure_wifi();
    run_start("wan_boot");
  }
}

void check_all_wireless_daemons(int mode) {
  int n = getdevicecount();
  for (int i = 0; i < n; i++) {
    std::string R = strfmt("wlan%d", i);
    if (nv(R, "net_mode") == "disabled" || is_mac80211(R)) continue;
    check_wireless_daemon(R, mode);
    for (const std::string& v : split_words(nv(R, "vifs"))) check_wireless_daemon(v, mode);
  }
}

void start_checkhostapd() { check_all_wireless_daemons(0); }
void start_restarthostapd() { check_all_wireless_daemons(1); }
void start_restarthostapd_ifneeded() { check_all_wireless_daemons(2); }
