// SNMP agent: snmpd with system identity, communities and the wireless statistics subtree.
#include <string>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "wan/ipv6.h"

namespace apps2 {

// Path of the agent's configuration file.
std::string snmp_config_path() { return "/tmp/snmpd.conf"; }

std::string snmp_generate() {
  struct line {
    const char* key;
    const char* fmt;
    bool word;
  };
  static constexpr line kLines[] = {
      {"snmpd_syslocation", "syslocation %s\n", false},
      {"snmpd_syscontact", "syscontact %s\n", false},
      {"snmpd_sysname", "sysname %s\n", false},
      {"snmpd_rocommunity", "rocommunity %s\n", true},
      {"snmpd_rwcommunity", "rwcommunity %s\n", true},
  };
  std::string c;
  for (const line& l : kLines) {
    std::string v = nvram_safe_get(l.key);
    if (v.empty()) continue;
    // a community is one word: a blank would turn the rest into an access source
    if (!valid_plain_text(v) || (l.word && v.find_first_of(" \t") != std::string::npos)) {
      tv_logerr("snmpd", "%s refused; line skipped", l.key);
      continue;
    }
    c += strfmt(l.fmt, v.c_str());
  }
  c += "sysservices 9\n";
  c += "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n";
  return c;
}

}  // namespace apps2

const char* snmp_deps() {
  return "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity "
         "snmpd_rwcommunity";
}
const char* snmp_proc() { return "snmpd"; }

void start_snmp() {
  if (nvram_matchi("snmpd_enable", 0)) {
    run_stop("snmp");
    return;
  }
  std::string path = apps2::snmp_config_path();
  // holds the communities: owner only
  if (write_file_atomic(path, apps2::snmp_generate(), 0600) != 0) {
    tv_logerr("snmpd", "cannot write %s", path.c_str());
    return;
  }
  if (reload_daemon("snmpd") != 0) log_eval_va("snmpd", "-c", path);
}

void restart_snmp() { start_snmp(); }
