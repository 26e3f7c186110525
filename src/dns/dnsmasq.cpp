// dnsmasq service: start (configuration written first), stop, restart, resolver reset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dns/dns.h"
#include "lan/lan.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/shutils/system.h"
#include "service/stop_daemon.h"

namespace {

// Runs the dnsmasq daemon from the settings. A start or restart first checks that the service is
// enabled, then builds the new configuration into a temporary file, and only after that stops the
// old copy, renames the file into place and launches. The temporary path and the built
// configuration pass from the prepare step to the launch step, which relies on their matching.
constexpr const char* TAG = "dnsmasq";

// Opens for append with O_CREAT, so a missing lease file is made and existing leases are kept. On
// false, dhcp_block puts the lease file in /tmp instead.
bool flash_leases_usable() {
  if (!nvram_matchi("dhcpd_usejffs", 1) || !jffs_mounted()) return false;
  int fd = open("/jffs/dnsmasq.leases", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string conf_path() { return DNSMASQ_CONF; }

void stop_dnscrypt_and_start() {
  stop_daemon("dnscrypt-proxy", "daemon");
  std::string resolver = nvram_safe_get("dns_crypt_resolver");
  if (!valid_plain_text(resolver) || resolver.empty() || resolver.find(' ') != std::string::npos) {
    tv_loginfo(TAG, "ignoring invalid dns_crypt_resolver \"%s\"", resolver.c_str());
    return;
  }
  int st = _log_evalpid({"dnscrypt-proxy", "-d", "-S", "-a", "127.0.0.1:30", "-R", resolver, "-L",
                         "/etc/dnscrypt/dnscrypt-resolvers.csv"});
  tv_logstart("dnscrypt-proxy", st);
}

// Returns true when the service is off, after stopping a running copy, and the caller then does
// nothing more. With lan_proto at dhcp, a dnsmasq_enable of 0 is first turned into 1 and
// committed.
bool disabled_stop() {
  if (nvram_match("lan_proto", "dhcp") && nvram_geti("dnsmasq_enable") == 0) {
    nvram_seti("dnsmasq_enable", 1);
    nvram_async_commit();
  }
  if (nvram_matchi("dnsmasq_enable", 1)) return false;
  stop_dnsmasq();
  return true;
}

// Writes the new configuration beside the live one. The running daemon is left alone when this fails.
bool prepare(std::string& tmp, dnsmasq_conf& conf) {
  update_timezone();
  if (nvram_matchi("dns_crypt", 1)) stop_dnscrypt_and_start();

  dnsmasq_sys sys = dnsmasq_probe_sys();
  sys.flash_leases = flash_leases_usable();
  conf = dnsmasq_build_conf(sys);

  tmp = conf_path() + ".new";
  if (write_file_atomic(tmp, conf.text, 0644) != 0) {
    tv_logerr(TAG, "%s: %s", tmp.c_str(), strerror(errno));
    perror(tmp.c_str());
    unlink_quiet(tmp);
    return false;
  }

  bool changed = nvram_state_change("static_leases") != 0;
  if (conf.dnscrypt) nvram_seti("recursive_dns", 0);
  bool first = true;
  for (size_t i = 0; i < conf.static_addrs.size(); i++) {
    const std::string& ip = conf.static_addrs[i];
    if (changed && nvram_nget("dnsmasq_lease_%s", ip.c_str()).size()) nvram_nunset("dnsmasq_lease_%s", ip.c_str());
  }
  for (const auto& [name, ip] : conf.hosts) {
    if (first) write_hosts_file();  // reset to the base entries before the first lease
    first = false;
    append_host_entry(name, ip, false);
    append_host_entry(name, ip, true);
  }
  return true;
}

void launch(const std::string& tmp, const dnsmasq_conf& conf) {
  std::string path = conf_path();
  if (rename_over(tmp, path) != 0) {
    tv_logerr(TAG, "%s: %s", path.c_str(), strerror(errno));
    unlink_quiet(tmp);
    return;
  }
  dns_to_resolv();
  // Looks for the exact line dhcp_block writes. The /jffs file was already created by
  // flash_leases_usable, and with leasefile-ro there is no lease file to make.
  if (conf.text.find("dhcp-leasefile=/tmp/dnsmasq.leases\n") != std::string::npos) {
    // The daemon (root) creates its lease file where it is told: we make it first, so it is
    // never one planted there.
    int fd = open_own_file("/tmp/dnsmasq.leases", O_WRONLY, 0644);
    if (fd < 0) {
      tv_logerr(TAG, "cannot make /tmp/dnsmasq.leases: %s", strerror(errno));
      return;
    }
    close(fd);
  }
  // The daemon executes this script when the configuration names it as dhcp-script, so it needs
  // the execute bit.
  chmod(DNSMASQ_LEASE_SCRIPT, 0700);
  int st = _log_evalpid({"dnsmasq", "-u", "root", "-g", "root", "-C", path});
  tv_logstart("dnsmasq", st);
}

}  // namespace

void start_dnsmasq() {
  if (disabled_stop()) return;
  std::string tmp;
  dnsmasq_conf conf;
  if (!prepare(tmp, conf)) return;
  // A copy left running would hold the ports the new one needs.
  if (stop_daemon("dnsmasq", "daemon")) unlink_quiet(DNSMASQ_RESOLV);
  launch(tmp, conf);
}

void stop_dnsmasq() {
  if (stop_daemon("dnsmasq", "daemon")) unlink_quiet(DNSMASQ_RESOLV);
}

void restart_dnsmasq() {
  if (disabled_stop()) return;
  std::string tmp;
  dnsmasq_conf conf;
  if (!prepare(tmp, conf)) return;
  stop_dnsmasq();
  launch(tmp, conf);
}

int restart_dns_main(int, char**) {
  restart_dnsmasq();
  return 0;
}

// Leaves /tmp/resolv.conf holding a single space, so no nameserver line remains in it. Unlike
// stop_dnsmasq it does not remove DNSMASQ_RESOLV.
void start_dns_clear_resolv() {
  stop_daemon("dnsmasq", "daemon");
  if (write_file("/tmp/resolv.conf", " ", 0644) != 0) perror("/tmp/resolv.conf");
}

void stop_dns_clear_resolv() {}
