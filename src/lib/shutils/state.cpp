// State tests over the settings store and the action flag file.
#include "lib/shutils/shutils.h"

#include "lib/nvram/nvram.h"
#include "lib/wireless/wireless.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// The file holds one decimal pid on a line; check_action, action_begin and action_end meet only
// through it.
constexpr const char* ACTION_FILE = "/tmp/.action";

bool ppp_proto(std::string_view p) {
  return p == "pppoe" || p == "pptp" || p == "l2tp" || p == "3g" || p == "pppoe_dual";
}

bool pid_alive(int pid) {
  // Signal 0 only probes. EPERM means the process exists under another user, so it still counts as
  // alive.
  if (kill(pid, 0) < 0 && errno != EPERM) return false;
  std::string st;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", st)) return false;
  // The command name sits in parentheses and may hold blanks or ')' itself, so the last ')' is the
  // anchor. In "12 (a) b) S 1" the state letter is two characters after it.
  auto p = st.rfind(')');
  if (p == std::string::npos || p + 2 >= st.size()) return false;
  char s = st[p + 2];
  return s != 'Z' && s != 'X';
}

int action_file_pid() {
  std::string s;
  if (!read_file(ACTION_FILE, s)) return -1;
  long long pid;
  // Pids 0 and below would make kill address process groups, and 1 is init, so such contents count
  // as no action.
  if (!parse_int(chomp(s), pid) || pid <= 1 || pid > 0x7fffffff) return -1;
  return static_cast<int>(pid);
}

}  // namespace

int check_action() {
  int pid = action_file_pid();
  // The caller's own action does not block it.
  if (pid < 0 || pid == getpid()) return 0;
  return pid_alive(pid) ? 1 : 0;
}

int action_begin() {
  return write_file_atomic(ACTION_FILE, std::to_string(getpid()) + "\n", 0644);
}

void action_end() {
  // Another process may have replaced the file since, so only its current owner removes it.
  if (action_file_pid() == getpid()) unlink(ACTION_FILE);
}

bool wait_for_action(int seconds) {
  for (long long waited = 0;; waited += 100) {
    if (!check_action()) return true;
    // The test comes before the time check: 0 seconds still tests once, 1 second tests up to 11
    // times.
    if (waited >= seconds * 1000LL) return false;
    usleep(100 * 1000);
  }
}

bool has_gateway() {
  if (!nvram_match("wan_proto", "disabled")) return true;
  std::string mode = nvram_safe_get("wk_mode");
  return !mode.empty() && mode != "gateway";
}

bool wanactive(std::string_view wanaddr) {
  if (nvram_match("wan_proto", "disabled")) return false;
  return valid_ipv4(wanaddr) && wanaddr != "0.0.0.0";
}

std::string safe_get_wan_face() {
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "disabled") return std::string();
  if (ppp_proto(proto)) {
    // The PPP interface the link's ip-up named; wan_iface holds the underlying device once
    // the WAN completion has run.
    std::string i = nvram_safe_get("pppd_pppifname");
    return valid_ifname(i) ? i : std::string("ppp0");
  }
  return get_wan_device();
}

std::string get_wan_device() {
  std::string sta = getSTA();
  // A radio in a station mode takes precedence over wan_ifname.
  if (!sta.empty()) return sta;
  std::string i = nvram_safe_get("wan_ifname");
  return valid_ifname(i) ? i : std::string();
}

std::string get_wan_ipaddr() {
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "disabled") return "0.0.0.0";
  // Over a PPTP or L2TP link the WAN address is the tunnel's own; wan_ipaddr keeps the
  // underlay's, which is the WAN address only until the tunnel is up.
  if (proto == "pptp" || proto == "l2tp") {
    std::string t = nvram_safe_get(proto == "pptp" ? "pptp_get_ip" : "l2tp_get_ip");
    if (valid_ipv4(t)) return t;
  }
  std::string a = nvram_safe_get("wan_ipaddr");
  return valid_ipv4(a) ? a : std::string("0.0.0.0");
}
