// Filtering web proxy on the LAN address, with the optional transparent redirection of
// the LAN's web traffic.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/stop_daemon.h"

namespace apps2 {

using argv_t = std::vector<std::string>;

namespace {

// Runs a filtering proxy on port 8118 of the LAN address and, in transparent mode, steers the
// LAN's port 80 traffic into it with nat rules. The start prepares the account, log folder, rules
// and optional whitelist, then writes the configuration and launches the daemon. One function
// builds the rule list for both start and cleanup, in delete form, so that what is inserted can be
// removed by the same words. Settings that fail their check are logged and cost one rule or fall
// back to a default.
constexpr const char* TAG = "privoxy";

// "a.b.c.d", "a.b.c.d/len" or "a.b.c.d/mask".
bool valid_source(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return valid_ipv4(s);
  std::string net = s.substr(0, slash), mask = s.substr(slash + 1);
  return valid_ipv4(net) && (valid_uint_range(mask, 0, 32) || valid_ipv4(mask));
}

// Puts the common front on a rule. The "-D" must stay at index 3, because start_privoxy overwrites
// that element with "-I" to insert the same rule.
argv_t nat(std::initializer_list<std::string> rule) {
  argv_t a = {"iptables", "-t", "nat", "-D", "PREROUTING"};
  a.insert(a.end(), rule);
  return a;
}

}  // namespace

// The transparent-mode rules in their "-D" form, in the order they are inserted.
std::vector<argv_t> privoxy_rules(const std::string& wan_ip, const std::string& wan_if) {
  std::vector<argv_t> r;
  std::string lan = nvram_safe_get("lan_ipaddr"), mask = nvram_safe_get("lan_netmask");
  std::string port = nvram_safe_get("http_lanport");
  if (!valid_ipv4(lan)) {
    tv_logerr(TAG, "lan_ipaddr is no IPv4 address; no redirection rules");
    return r;
  }
  bool mask_ok = valid_ipv4(mask) || valid_uint_range(mask, 0, 32);
  if (valid_ipv4(wan_ip))
    r.push_back(nat(
        {"-p", "tcp", "!", "-d", wan_ip, "--dport", "80", "-j", "DNAT", "--to", lan + ":8118"}));
  else
    tv_logerr(TAG, "no WAN address; redirection rule skipped");
  if (valid_port(port)) {
    if (mask_ok)
      r.push_back(
          nat({"-p", "tcp", "-s", lan + "/" + mask, "-d", lan, "--dport", port, "-j", "ACCEPT"}));
    else
      tv_logerr(TAG, "lan_netmask refused; accept rule skipped");
    // DROP is refused in the nat table: the router's own connections stay untranslated
    r.push_back(nat({"-p", "tcp", "-s", lan, "-d", lan, "--dport", port, "-j", "RETURN"}));
  } else {
    tv_logerr(TAG, "http_lanport is no port; accept and drop rules skipped");
  }
  std::string excl = nvram_safe_get("privoxy_transp_exclude");
  if (!excl.empty()) {
    if (valid_source(excl))
      r.push_back(nat({"-p", "tcp", "-s", excl, "--dport", "80", "-j", "ACCEPT"}));
    else
      tv_logerr(TAG, "privoxy_transp_exclude refused; exclude rule skipped");
  }
  std::string lan_if = nvram_safe_get("lan_ifname");
  // Interfaces with isolation set to 1 get RETURN rules for the LAN network and for their own
  // address, so web requests to those two targets skip the DNAT. The WAN and the LAN interface
  // themselves are left out.
  for (const std::string& ifn : split_words(getIfLists())) {
    if (ifn == wan_if || ifn == lan_if) continue;
    if (!nvram_nmatch("1", "%s_isolation", ifn.c_str())) continue;
    if (!valid_ifname(ifn)) continue;
    if (mask_ok) r.push_back(nat({"-i", ifn, "-d", lan + "/" + mask, "-j", "RETURN"}));
    std::string ip = nvram_nget("%s_ipaddr", ifn.c_str());
    if (valid_ipv4(ip))
      r.push_back(nat({"-i", ifn, "-d", ip, "-j", "RETURN"}));
    else
      tv_logerr(TAG, "%s_ipaddr is no IPv4 address; return rule skipped", ifn.c_str());
  }
  return r;
}

std::string privoxy_generate() {
  // In advanced mode the stored text is the whole configuration and is returned unchanged; none of
  // the checks or defaults below apply to it.
  if (nvram_matchi("privoxy_advanced", 1) && !nvram_empty("privoxy_conf"))
    return nvram_safe_get("privoxy_conf");
  std::string lan = nvram_safe_get("lan_ipaddr");
  if (!valid_ipv4(lan)) {
    tv_logerr(TAG, "lan_ipaddr is no IPv4 address; listening on 127.0.0.1");
    lan = "127.0.0.1";
  }
  // privoxy refuses to run with fewer than two client connections: its own default then
  std::string mc = nvram_safe_get("privoxy_maxclient");
  // Stays at 128 when the setting is empty or out of range, but only a non-empty bad value is
  // logged: "1" is logged and gives 128, "2" is used.
  int maxc = 128;
  if (valid_uint_range(mc, 2, 65535))
    maxc = nvram_geti("privoxy_maxclient");
  else if (!mc.empty())
    tv_logerr(TAG, "privoxy_maxclient refused; 128 connections used");
  // The four arguments fill the placeholders in order: action file, listen address, intercept
  // flag, connection limit. With a whitelist the action file is the merged copy that start_privoxy
  // writes under /tmp. Port 8118 must match the DNAT target in privoxy_rules.
  return strfmt(
      "confdir /etc/privoxy\n"
      "logdir /var/log/privoxy\n"
      "actionsfile match-all.action\n"
      "actionsfile default.action\n"
      "actionsfile %s\n"
      "filterfile default.filter\n"
      "filterfile user.filter\n"
      "logfile logfile\n"
      "listen-address  %s:8118\n"
      "toggle  1\n"
      "enable-remote-toggle  0\n"
      "enable-remote-http-toggle  0\n"
      "enable-edit-actions 0\n"
      "tolerate-pipelining 1\n"
      "buffer-limit 4096\n"
      "accept-intercepted-requests %d\n"
      "split-large-forms 0\n"
      "socket-timeout 60\n"
      "max-client-connections %d\n"
      "handle-as-empty-doc-returns-ok 1\n",
      nvram_empty("privoxy_whitel") ? "user.action" : "/tmp/user.action", lan.c_str(),
      nvram_matchi("privoxy_transp_enable", 1) ? 1 : 0, maxc);
}

// Adds the "nobody" account when /etc/passwd has none.
void privoxy_ensure_nobody(const std::string& passwd) {
  std::string text;
  read_file(passwd, text);
  if (starts_with(text, "nobody:") || text.find("\nnobody:") != std::string::npos) return;
  append_file(passwd, std::string(!text.empty() && text.back() != '\n' ? "\n" : "") +
                         "nobody:*:65534:65534:nobody:/var:/bin/false\n");
}

}  // namespace apps2

using namespace apps2;

namespace {

void run_rule(const argv_t& a) {
  run_opts o;
  o.silence = true;
  _evalpid(a, o);
}

}  // namespace

void start_privoxy() {
  if (!nvram_matchi("privoxy_enable", 1)) return;
  privoxy_ensure_nobody("/etc/passwd");
  // The proxy writes its log as another user: shared, but sticky (nobody removes or
  // replaces another's file in it).
  ensure_private_dir("/var/log/privoxy", 01777);
  if (nvram_matchi("privoxy_transp_enable", 1)) {
    // The loop takes a copy of each rule because it is changed on the way: first run as a delete,
    // then with "-I". Deleting first keeps a repeated start from stacking duplicates; when there
    // is nothing to delete the command's failure is silenced.
    for (argv_t a : privoxy_rules(get_wan_ipaddr(), safe_get_wan_face())) {
      run_rule(a);
      a[3] = "-I";
      run_rule(a);
    }
  }
  std::string whitel = nvram_safe_get("privoxy_whitel");
  if (!whitel.empty()) {
    // The packaged user.action comes first and the whitelist follows under an unblocking header,
    // so the packaged entries stay in force. The header needs its own line, hence the newline
    // check.
    std::string ua = read_file_or("/etc/privoxy/user.action");
    if (!ua.empty() && ua.back() != '\n') ua += "\n";
    ua += "{ -block }\n" + whitel;
    if (write_file_atomic("/tmp/user.action", ua, 0644) != 0)
      tv_logerr(TAG, "cannot write /tmp/user.action");
  }
  if (write_file_atomic("/tmp/privoxy.conf", privoxy_generate(), 0644) != 0) {
    tv_logerr(TAG, "cannot write /tmp/privoxy.conf; proxy not started");
    return;
  }
  log_eval_va("privoxy", "/tmp/privoxy.conf");
}

// Removes the transparent-mode redirection rules (called from the stop).
void privoxy_cleanup() {
  // The list is rebuilt from the current settings and WAN address, and iptables deletes only an
  // exact match, so these must still be the values used at insertion.
  for (const argv_t& a : privoxy_rules(get_wan_ipaddr(), safe_get_wan_face())) run_rule(a);
}
