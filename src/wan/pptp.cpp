// PPTP client: pppd's options file for the pptp program.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "wan/ppplinks.h"
#include "wan/wan.h"

// Generates pppd's options for a PPTP tunnel, whose pty line has pppd start the pptp program as
// its transport. pptp_write_options sets up the hook links, asks for this text and either writes
// it or, when it is empty, removes the old file. An empty result means the server was refused, and
// *want_redial is then left untouched, so the caller must initialise it. The redial watchdog is
// wanted only without dial on demand.
std::string pptp_options_text(const std::string& server, const std::string& user,
                              bool* want_redial) {
  std::string o;
  auto line = [&o](std::string_view l) { o.append(l); o += '\n'; };
  // the pty command runs through pppd's shell: only an address or a host name
  if (!(valid_ipv4(server) || valid_dns_name(server))) {
    tv_loginfo("pptp", "server refused: not an address or host name");
    return "";
  }
  std::string local = nvram_safe_get("wan_ipaddr");
  // The wildcard address leaves the choice of local address to the system.
  if (!valid_ipv4(local)) local = "0.0.0.0";

  line("defaultroute");
  line("usepeerdns");
  std::string pty = strfmt("pty 'pptp %s --localbind %s --nolaunchpppd", server.c_str(), local.c_str());
  if (nvram_matchi("pptp_reorder", 0)) pty += " --nobuffer";
  // The single quote opened in the pty text is closed in both branches, after --sync where that
  // applies. pppd's own sync option has to go along with it so that both ends of the pty use the
  // same framing.
  if (nvram_matchi("pptp_synchronous", 1)) {
    pty += " --sync'";
    line(pty);
    line("sync");
  } else {
    pty += "'";
    line(pty);
  }
  std::string q;
  if (ppp_quote(user, q)) line("user " + q);
  else tv_loginfo("pptp", "user name refused (line break)");
  if (nvram_matchi("mtu_enable", 1)) {
    std::string mtu = nvram_safe_get("wan_mtu");
    if (valid_uint_range(mtu, 68, 65535)) line("mtu " + mtu);
  }
  bool demand = nvram_matchi("ppp_demand", 1);
  if (demand) {
    line(strfmt("idle %d", nvram_geti("ppp_idletime") * 60));
    for (const char* l : {"demand", "persist", "10.64.64.64:10.112.112.112", "ipcp-accept-remote",
                          "ipcp-accept-local", "connect true", "noipdefault", "ktune"})
      line(l);
  }
  if (want_redial) *want_redial = !demand;
  if (nvram_matchi("pptp_encrypt", 0)) {
    line("nomppe");
    line("noccp");
  } else {
    line("mppe required,stateless");
  }
  for (const char* l : {"default-asyncmap", "nopcomp", "noaccomp", "novj", "nobsdcomp", "nodeflate",
                        "lcp-echo-failure 20", "lcp-echo-interval 3", "lcp-echo-adaptive",
                        "noipdefault", "lock", "noauth"})
    line(l);
  // Appended as stored, with no check and no added line break.
  o += nvram_safe_get("pptp_extraoptions");
  return o;
}

void pptp_write_options(const std::string& server, const std::string& user) {
  ensure_private_dir("/tmp/ppp", 0755);
  symlink_force("/sbin/rc", "/tmp/ppp/ip-up");
  symlink_force("/sbin/rc", "/tmp/ppp/ip-down");
  symlink_force("/dev/null", "/tmp/ppp/connect-errors");
  bool want_redial = false;
  std::string text = pptp_options_text(server, user, &want_redial);
  if (text.empty()) {
    // no stale file for pppd to pick up with the old server
    unlink_quiet("/tmp/ppp/options.pptp");
    return;
  }
  // the custom options may carry secrets: owner only
  if (write_file_atomic("/tmp/ppp/options.pptp", text, 0600) != 0) {
    fprintf(stderr, "/tmp/ppp/options.pptp: %s\n", strerror(errno));
    return;
  }
  // Reached only once the options file is in place, so the watchdog is not started for a link that
  // cannot be configured.
  if (want_redial) start_redial();
}
