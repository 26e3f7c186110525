// PPPoE: pppd's options file, the PPP secrets files and the link stop.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/stop_daemon.h"
#include "wan/wan.h"

// Builds pppd's PPPoE options and secrets from NVRAM settings, writes them and stops the link.
// write_pppoe_options stores the text of pppoe_options_text, which puts the demand or persistent
// settings around the lines from pppoe_link_options. The quoting here underlies both files: a
// backslash or the quote character gets a backslash in front, so a"b becomes "a\"b". Line breaks
// and NUL are refused, since a line break would let a value start an option of its own. On false,
// out holds a partial text and must not be used.
bool ppp_quote(std::string_view value, std::string& out, char quote) {
  out.clear();
  out += quote;
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  out += quote;
  return true;
}

std::string nvram_cut(const char* key, size_t n) {
  std::string v = nvram_safe_get(key);
  if (v.size() > n) v.resize(n);
  return v;
}

// A word pppd reads as is: no quoting needed.
static bool plain_word(std::string_view s) {
  if (s.empty()) return false;
  // Read as unsigned char because isalnum is undefined for negative values, which bytes above 127
  // would otherwise give where char is signed.
  for (unsigned char c : s)
    if (!(isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == '/' || c == ':'))
      return false;
  return true;
}

// "0a1F" passes; "0x1f" fails on the x, and empty text fails as well.
static bool hex_text(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isxdigit(c)) return false;
  return true;
}

// ppp_mppe holds MPPE options only: every word names an MPPE option ("require-mppe-128",
// "nomppe-40", ...) or is the comma list after "mppe" ("mppe required,stateless"). Anything
// else would put other pppd options (plugin, pty, ...) into the file.
bool ppp_mppe_valid(std::string_view s) {
  bool after_mppe = false, any = false;
  for (const std::string& w : split_words(s, " \t")) {
    for (unsigned char c : w)
      if (!(islower(c) || isdigit(c) || c == '-' || c == ',' || c == '_')) return false;
    // Trace of "mppe required,stateless": "mppe" matches and sets after_mppe, which lets
    // "required,stateless" pass and is then reset, so a third word such as "debug" is refused.
    // Text of blanks alone ends with any still false and is refused too.
    if (w.find("mppe") == std::string::npos && !after_mppe) return false;
    after_mppe = w == "mppe";
    any = true;
  }
  return any;
}

// The lines a PPPoE session's options share between the plain and the dual-access link:
// plugin and device, compression, MPPE, credentials, MTU/MRU, debug. Refusals are logged
// under tag.
std::string pppoe_link_options(const std::string& linkdev, const char* tag) {
  std::string o;
  auto line = [&o](std::string_view l) { o.append(l); o += '\n'; };
  std::string plugin = "plugin /usr/lib/rp-pppoe.so";
  std::string svc = nvram_safe_get("pppoe_service");
  if (!svc.empty()) {
    std::string q;
    if (plain_word(svc)) plugin += " rp_pppoe_service " + svc;
    else if (ppp_quote(svc, q, '"')) plugin += " rp_pppoe_service " + q;
    else tv_loginfo(tag, "service name refused (line break)");
  }
  std::string uniq = nvram_safe_get("pppoe_host_uniq");
  if (!uniq.empty()) {
    if (hex_text(uniq)) plugin += " host-uniq " + uniq;
    else tv_loginfo(tag, "host-uniq refused (not hexadecimal)");
  }
  // The plugin line precedes the device line because pppd understands the nic- form only once the
  // plugin is loaded.
  line(plugin);
  line("nic-" + linkdev);

  if (nvram_matchi("ppp_compression", 1)) {
    line("mppc");
  } else {
    line("noccp");
    line("nomppc");
  }
  for (const char* l : {"noipdefault", "noauth", "defaultroute", "noaccomp", "nobsdcomp",
                        "nodeflate", "nopcomp"})
    line(l);

  std::string mppe = nvram_safe_get("ppp_mppe");
  if (!mppe.empty() && !ppp_mppe_valid(mppe)) {
    tv_loginfo(tag, "ppp_mppe refused (not MPPE options)");
    // A refused value is treated like an unset one and yields "nomppe".
    mppe.clear();
  }
  line(mppe.empty() ? "nomppe" : mppe);
  if (nvram_matchi("ppp_mlppp", 1)) line("mp");

  line("usepeerdns");
  std::string q;
  if (ppp_quote(nvram_cut("ppp_username", 79), q)) line("user " + q);
  else tv_loginfo(tag, "user name refused (line break)");
  if (ppp_quote(nvram_cut("ppp_passwd", 79), q)) line("password " + q);
  else tv_loginfo(tag, "password refused (line break)");

  line(nvram_matchi("ppp_asyncmap", 1) ? "asyncmap 0" : "default-asyncmap");

  // With mtu_enable a single value serves as both MTU and MRU; otherwise each has its own key.
  // Zero or less writes no line, which leaves pppd's default.
  if (nvram_matchi("mtu_enable", 1)) {
    int m = nvram_geti("wan_mtu");
    if (m > 0) {
      line(strfmt("mtu %d", m));
      line(strfmt("mru %d", m));
    }
  } else {
    int m = nvram_geti("pppoe_ppp_mtu");
    if (m > 0) line(strfmt("mtu %d", m));
    int r = nvram_geti("pppoe_ppp_mru");
    if (r > 0) line(strfmt("mru %d", r));
  }
  if (nvram_matchi("ppp_debug", 1)) line("debug");
  return o;
}

std::string pppoe_options_text(const std::string& linkdev) {
  std::string o;
  auto line = [&o](std::string_view l) { o.append(l); o += '\n'; };
  bool demand = nvram_matchi("ppp_demand", 1);
  // Stored in minutes, written in seconds: 5 gives "idle 300" and, below, an echo interval of 600.
  int idle = nvram_geti("ppp_idletime") * 60;

  if (demand) line("connect true");

  o += pppoe_link_options(linkdev, "pppoe");

  if (demand) {
    line("demand");
    line(strfmt("idle %d", idle));
    line("10.112.112.112:10.112.112.113");
    line(strfmt("lcp-echo-interval %d", 2 * idle));
    line("lcp-echo-failure 10");
    line("lcp-echo-adaptive");
    line("ipcp-accept-remote");
    line("ipcp-accept-local");
    line("ktune");
  } else {
    line("persist");
    // An echo every 3 seconds with 20 allowed failures gives up on a silent peer after about a
    // minute, and persist then has pppd dial again.
    line("lcp-echo-interval 3");
    line("lcp-echo-failure 20");
    line("lcp-echo-adaptive");
  }
  if (nvram_matchi("ipv6_enable", 1)) {
    line("+ipv6");
    if (demand) line("ipv6 ,::123");
  }
  return o;
}

int write_pppoe_options(const std::string& linkdev) {
  ensure_private_dir("/tmp/ppp", 0755);
  // holds the password: owner only
  if (write_file_atomic("/tmp/ppp/options.pppoe", pppoe_options_text(linkdev), 0600) != 0) {
    fprintf(stderr, "/tmp/ppp/options.pppoe: %s\n", strerror(errno));
    return -1;
  }
  return 0;
}

std::string ppp_secrets_line(std::string_view user, std::string_view password) {
  std::string u, p;
  // The stars let the entry match any server name and any address: bob with pw gives "bob" * "pw"
  // *. An accepted pair always contains quotes, so an empty result can only mean a refusal.
  if (!ppp_quote(user, u, '"') || !ppp_quote(password, p, '"')) return "";
  return u + " * " + p + " *\n";
}

int write_ppp_secrets(std::string_view user, std::string_view password) {
  std::string l = ppp_secrets_line(user, password);
  if (l.empty()) {
    tv_loginfo("pppd", "PPP credentials refused (line break)");
    return -1;
  }
  ensure_private_dir("/tmp/ppp", 0755);
  // Both files get the same line, so the peer may ask for PAP or CHAP. If the second write fails,
  // the first file has already been replaced.
  for (const char* path : {"/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"}) {
    if (write_file_atomic(path, l, 0600) != 0) {
      fprintf(stderr, "%s: %s\n", path, strerror(errno));
      return -1;
    }
  }
  return 0;
}

void stop_pppoe() {
  unlink_quiet("/tmp/ppp/link");
  stop_daemon("pppd", "pppoe process");
  if (nvram_matchi("wan_vdsl", 1)) {
    std::string iface = nvram_safe_get("wan_iface");
    // The name goes into commands, so a bad one ends the function here; pppd is already stopped by
    // then. The interface is taken down before its VLAN entry is removed.
    if (!valid_ifname(iface)) {
      tv_loginfo("pppoe", "wan_iface refused: not an interface name");
      return;
    }
    ifconfig(iface, 0);
    eval_va("vconfig", "rem", iface);
  }
}
