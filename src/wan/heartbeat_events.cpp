// Heartbeat login client (bpalogin) events: login and logout.
#include <syslog.h>

#include <cerrno>
#include <cstdio>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "wan/wan.h"

// The INPUT rule of the login session, remembered for its removal at logout.
static const char* const kRuleFile = "/tmp/ppp/hb_rule";

// The field order is interface, source address, destination address, port. The login writes the
// same order to kRuleFile and the logout splits it back, so the two must change together.
static argv_t hb_rule(const char* op, const std::vector<std::string>& f) {
  return {"iptables", op, "INPUT", "-i", f[0], "-p", "udp", "-s", f[1], "-d", f[2],
          "--dport", f[3], "-j", "ACCEPT"};
}

static bool hb_rule_valid(const std::vector<std::string>& f) {
  // The size test comes first because it guards the indexing that follows.
  return f.size() == 4 && valid_ifname(f[0]) && valid_ipv4(f[1]) && valid_ipv4(f[2]) &&
         valid_port(f[3]);
}

// Deletes the rule as long as an identical one is present (bounded).
static void hb_rule_delete(const std::vector<std::string>& f) {
  run_opts quiet;
  // The loop normally ends on a delete that fails because no copy is left, so that expected error
  // is silenced.
  quiet.silence = true;
  for (int i = 0; i < 16; i++)
    if (_evalpid(hb_rule("-D", f), quiet) != 0) break;
}

int hb_connect_main(int argc, char** argv) {
  openlog("heartbeat", LOG_PID, LOG_DAEMON);
  syslog(LOG_INFO, "The user has been logged in successfully\n");
  closelog();
  if (!wan_event_begin("heartbeat", "login")) return 1;
  std::string marker = argc > 2 && argv[2] ? argv[2] : "";
  ensure_private_dir("/tmp/ppp", 0755);
  if (!valid_plain_text(marker)) marker.clear();
  if (append_file("/tmp/ppp/link", marker) != 0) {
    int e = errno;
    perror("/tmp/ppp/link");
    return e;
  }

  std::string wan_if = safe_get_wan_face();
  wan_done(wan_if);

  std::vector<std::string> fields = {wan_if, argc > 3 && argv[3] ? argv[3] : "",
                                     nvram_safe_get("wan_ipaddr"), argc > 1 && argv[1] ? argv[1] : ""};
  if (!hb_rule_valid(fields)) {
    tv_loginfo("heartbeat", "login rule refused: bad interface, address or port");
    return 1;
  }
  hb_rule_delete(fields);
  _evalpid(hb_rule("-I", fields));
  write_file(kRuleFile, fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[3] + "\n", 0600);
  return 1;
}

int hb_disconnect_main(int argc, char** argv) {
  openlog("heartbeat", LOG_PID, LOG_DAEMON);
  syslog(LOG_INFO, "The user has been logged out\n");
  closelog();
  std::vector<std::string> fields = split_words(read_file_or(kRuleFile), " \n");
  // A missing or damaged file does not yield four valid fields, so no delete is tried.
  if (hb_rule_valid(fields)) hb_rule_delete(fields);
  unlink_quiet(kRuleFile);
  // A first argument of "1" leaves the WAN up; otherwise the logout stops it.
  if (!(argc > 1 && argv[1] && std::string_view(argv[1]) == "1")) stop_wan();
  unlink_quiet("/tmp/ppp/link");
  return 0;
}
