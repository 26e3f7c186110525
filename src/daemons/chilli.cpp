// Captive portal: the chilli daemon in plain mode (own RADIUS and login page) or in the
// hosted-hotspot mode of an outside provider.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/digest/digest.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "daemons/portal.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "wan/ipv6.h"

// Configures and starts the captive portal daemon from the stored settings. start_chilli decides
// whether the portal should run, writes the interface up and down scripts, and then lets either
// the hosted or the plain mode write its configuration file. launch picks the file by testing
// whether the hosted one exists, so plain mode has to delete that file first. Text from the
// settings mostly passes a checking function before it enters a script, configuration or URL, and
// refused values are logged. Some generators also write settings back, so building a configuration
// is not free of side effects.
void stop_chilli();

namespace portal {

// The provider's fixed values: placeholders of the outside service; the registration host
// can be set (`hotss_checkin_host`, shared with the cron check-in job).
struct hotspot_provider {
  const char* ssid_prefix;
  const char* radius1;
  const char* radius2;
  const char* portal_host;
  const char* register_host_key;  // setting that may override the registration host
  const char* register_host;
  const char* payment_host;
  const char* dns_domain;
  const char* secret;
  // Both lists end with a null pointer, which is what stops the loops in hotss_conf.
  const char* const* allowed;  // "uamallowed" values after the payment line
  const char* const* domains;  // "uamdomain" values
};
namespace {
const char* const ALLOWED[] = {
    "66.211.128.0/17,216.113.128.0/17",
    "70.42.128.0/17,128.242.125.0/24",
    "62.249.232.74,155.136.68.77,155.136.66.34,66.4.128.0/17,66.211.128.0/17,66.235.128.0/17",
    "88.221.136.146,195.228.254.149,195.228.254.152,203.211.140.157,203.211.150.204",
    "82.199.90.0/24,91.212.42.0/24",
    nullptr,
};
const char* const DOMAINS[] = {
    "pay.hotspot.invalid",
    "payment.invalid",
    "hotspot.invalid",
    nullptr,
};
// The values are matched to the fields by position. Nearly all are plain strings, so two swapped
// lines would still compile; keep the order of the struct.
const hotspot_provider PROVIDER = {
    "hotspot.invalid",
    "radius1.hotspot.invalid",
    "radius2.hotspot.invalid",
    "customer.hotspot.invalid",
    "hotss_checkin_host",
    "checkin.hotspot.invalid",
    "pay.hotspot.invalid",
    "key.hotspot.invalid",
    "hotsys123",
    ALLOWED,
    DOMAINS,
};
}  // namespace

const hotspot_provider& provider() { return PROVIDER; }
// MAC authentication password when `chilli_macpasswd` is empty (stored there).
const char* default_macpasswd() { return "password"; }


namespace {

const char* const DIR = "/tmp/chilli";
const char* const IPUP = "/tmp/chilli/ip-up.sh";
const char* const IPDOWN = "/tmp/chilli/ip-down.sh";
// These two live on the persistent storage and are created as stubs if absent, while the files
// under /tmp/chilli are written again by the start.
const char* const CONUP = "/jffs/etc/chilli/con-up.sh";
const char* const CONDOWN = "/jffs/etc/chilli/con-down.sh";
const char* const PLAIN_CONF = "/tmp/chilli/chilli.conf";
const char* const HOTSS_CONF = "/tmp/chilli/hotss.conf";
const char* const USERS = "/tmp/chilli/fonusers.local";
const char* const STATEDIR = "/var/run/chilli1";

bool on(const char* key) { return nvram_matchi(key, 1); }

bool counts(const std::string& v) { return !v.empty() && v != "0.0.0.0"; }

// The text goes through "%s" so that a percent sign inside it is not read as a format.
void note(const std::string& what) { tv_loginfo("chilli", "%s", what.c_str()); }

// One configuration word: printable, no blank, nothing that ends the line.
bool word_ok(const std::string& v) {
  return !v.empty() && valid_plain_text(v) && v.find(' ') == std::string::npos;
}

// Host name or address (optionally with a port).
bool host_ok(const std::string& v) {
  std::string h = v;
  size_t c = h.rfind(':');
  // The port is cut off only when the part after the last colon is a valid one:
  // "radius.example:1812" is checked as "radius.example". Otherwise the colon stays and the whole
  // text is judged.
  if (c != std::string::npos && valid_port(h.substr(c + 1))) h.resize(c);
  return valid_ipv4(h) || valid_dns_name(h);
}

// address/netmask or address/bits
bool net_ok(const std::string& v) {
  size_t s = v.find('/');
  if (s == std::string::npos) return valid_ipv4(v);
  std::string m = v.substr(s + 1);
  return valid_ipv4(v.substr(0, s)) && (valid_ipv4(m) || valid_uint_range(m, 0, 32));
}

// Provider account ids travel in a URL query and an SSID.
bool id_ok(const std::string& v) {
  // The permitted letters, digits and "-", "_", "." need no escaping in a URL, which lets the
  // callers paste the id in directly. An empty id is refused.
  if (v.empty() || v.size() > 63) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
          c == '_' || c == '.'))
      return false;
  return true;
}

// Appends "key value\n" when the value passes, else logs the refusal.
void put(std::string& out, const char* key, const std::string& v, bool (*ok)(const std::string&),
         const char* setting) {
  if (ok(v)) {
    out.append(key).append(" ").append(v).append("\n");
  } else {
    // Names the setting but not its value, as put also handles shared secrets that should stay out
    // of the log.
    note(strfmt("%s refused: unusable value of %s", key, setting));
  }
}

bool secret_ok(const std::string& v) { return !v.empty() && valid_plain_text(v); }
bool url_ok(const std::string& v) { return word_ok(v); }
bool if_ok(const std::string& v) { return valid_ifname(v); }
bool ip_ok(const std::string& v) { return valid_ipv4(v); }

// This and hosted_cond exclude each other through hotss_enable, and both need chilli_enable. With
// chilli_enable off neither holds and portal_if returns an empty name.
bool plain_cond() { return !on("hotss_enable") && on("chilli_enable"); }
bool hosted_cond() { return on("hotss_enable") && on("chilli_enable"); }

std::string portal_if() {
  if (plain_cond()) return nvram_safe_get("chilli_interface");
  if (hosted_cond()) return nvram_safe_get("hotss_interface");
  return "";
}

// The first two usable addresses of a blank-separated list as dns1/dns2.
void dns_words(std::string& out, const std::string& list) {
  int n = 0;
  for (const std::string& w : split_words(list)) {
    if (n == 2) break;
    if (w.size() > 63 || !valid_ipv4(w)) {
      note("name server refused: " + std::string(valid_plain_text(w) ? w : "(unprintable)"));
      continue;
    }
    out += strfmt("dns%d %s\n", ++n, w.c_str());
  }
}

void dns_fallback(std::string& out, bool alt_only_with_local) {
  std::string local = nvram_safe_get("sv_localdns"), alt = nvram_safe_get("altdns1");
  bool local_on = counts(local);
  if (local_on) put(out, "dns1", local, ip_ok, "sv_localdns");
  // With alt_only_with_local set, altdns1 is used just as a companion to a usable sv_localdns.
  // Without it, altdns1 is written on its own too, still under the key dns2.
  if ((local_on || !alt_only_with_local) && counts(alt)) put(out, "dns2", alt, ip_ok, "altdns1");
}

void uamdomains(std::string& out, const std::string& list) {
  for (const std::string& w : split_words(list)) {
    if (w.size() > 63) {
      note("uamdomain refused: too long");
      continue;
    }
    put(out, "uamdomain", w, word_ok, "uamdomain");
  }
}

bool create_exclusive(const char* path, std::string_view text, int mode) {
  // O_EXCL makes the open fail when the path exists, so a script the user has edited is left as it
  // is. False therefore can also mean that the file was already there.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Creates (mode fixed at creation) or reports with perror, as the start goes on either way.
bool write_or_perror(const char* path, const std::string& text, int mode) {
  if (write_file_atomic(path, text, mode) != 0) {
    perror(path);
    return false;
  }
  return true;
}

}  // namespace

bool chilli_persistent() {
  return (on("usb_enable") && on("usb_storage") && on("usb_automnt") &&
          nvram_match("usb_mntpoint", "jffs")) ||
         on("jffs_mounted");
}

// Accept and drop targets by the firewall's log table.
void chilli_targets(std::string& accept, std::string& drop) {
  // The level counts only while logging is enabled. Level 0 gives ACCEPT and DROP, level 1 gives
  // ACCEPT and logdrop, level 2 and above give logaccept and logdrop.
  int level = on("log_enable") ? nvram_geti("log_level") : 0;
  accept = level >= 2 ? "logaccept" : "ACCEPT";
  drop = level >= 1 ? "logdrop" : "DROP";
}

// Builds the script as text. $DEV, $NET and $MASK stay unexpanded, to be filled from the
// environment when the script runs, while the log targets, portal interface and WAN address are
// fixed now. A change to any of those needs the scripts written again.
std::string chilli_script(const chilli_env& env, bool up) {
  std::string acc, drop;
  chilli_targets(acc, drop);
  std::string s = "#!/bin/sh\n";
  // The up script deletes a rule before inserting it, so running it twice does not leave
  // duplicates; a delete that finds nothing fails and the shell goes on. The down script contains
  // just the deletes.
  for (const char* op : up ? std::vector<const char*>{"-D", "-I"} : std::vector<const char*>{"-D"}) {
    s += strfmt("iptables %s INPUT -i $DEV -j %s\n", op, acc.c_str());
    s += strfmt("iptables %s FORWARD -i $DEV -j %s\n", op, acc.c_str());
    s += strfmt("iptables %s FORWARD -o $DEV -j %s\n", op, acc.c_str());
  }
  bool cond = plain_cond() || hosted_cond();
  std::string pif = portal_if();
  bool pif_ok = valid_ifname(pif);
  if (cond && !pif_ok) note("portal interface refused: not an interface name");
  // Drops packets to the router that enter the portal interface with a source outside the portal
  // network. br0 is left out, since there the rule would hit other hosts on that bridge.
  if (cond && pif_ok && pif != "br0") {
    for (const char* op : up ? std::vector<const char*>{"-D", "-I"} : std::vector<const char*>{"-D"})
      s += strfmt("iptables -t filter %s INPUT -i %s ! -s $NET/$MASK -j %s\n", op, pif.c_str(),
                  drop.c_str());
  }
  // With a WAN, traffic leaving by its interface gets the known address through SNAT. With the WAN
  // disabled there is no such address, so MASQUERADE takes that of whichever interface the packet
  // leaves by.
  if (!nvram_match("wan_proto", "disabled")) {
    if (valid_ifname(env.wan_if) && valid_ipv4(env.wan_ip)) {
      for (const char* op : up ? std::vector<const char*>{"-D", "-I"} : std::vector<const char*>{"-D"})
        s += strfmt("iptables -t nat %s POSTROUTING -o %s -s $NET/$MASK -j SNAT --to-source=%s\n", op,
                    env.wan_if.c_str(), env.wan_ip.c_str());
    } else {
      note("no SNAT lines: WAN interface or address unusable");
    }
  } else {
    for (const char* op : up ? std::vector<const char*>{"-D", "-I"} : std::vector<const char*>{"-D"})
      s += strfmt("iptables -t nat %s POSTROUTING -s $NET/$MASK -j MASQUERADE\n", op);
  }
  if (up && cond && pif_ok) s += strfmt("echo 1 > /proc/sys/net/ipv4/conf/%s/rp_filter\n", pif.c_str());
  return s;
}

std::string chilli_fonusers() {
  std::string out;
  for (const std::string& w : split_words(nvram_safe_get("fon_userlist"))) {
    if (w.size() > 127) {
      note("local user refused: entry too long");
      continue;
    }
    // Splits at the first equals sign, so "alice=a=b" becomes "alice:a=b". An entry without one is
    // skipped silently. A colon in the name is refused because it separates the two fields in the
    // output.
    size_t eq = w.find('=');
    if (eq == std::string::npos) continue;
    std::string name = w.substr(0, eq), pass = w.substr(eq + 1);
    if (name.empty() || name.find(':') != std::string::npos || !valid_plain_text(name) ||
        !valid_plain_text(pass)) {
      note("local user refused: unusable name or password");
      continue;
    }
    out += name + ":" + pass + "\n";
  }
  return out;
}

// Builds the plain mode file line by line. A refused value loses its line but does not stop the
// rest, so the caller gets a configuration even from partly unusable settings.
std::string chilli_conf() {
  std::string o = "ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\n";
  put(o, "radiusserver1", nvram_safe_get("chilli_radius"), host_ok, "chilli_radius");
  put(o, "radiusserver2", nvram_safe_get("chilli_backup"), host_ok, "chilli_backup");
  put(o, "radiussecret", nvram_safe_get("chilli_pass"), secret_ok, "chilli_pass");
  put(o, "dhcpif", nvram_safe_get("chilli_interface"), if_ok, "chilli_interface");
  put(o, "uamserver", nvram_safe_get("chilli_url"), url_ok, "chilli_url");
  if (chilli_persistent())
    o += "conup /jffs/etc/chilli/con-up.sh\ncondown /jffs/etc/chilli/con-down.sh\n";
  if (!nvram_empty("fon_userlist")) o += "localusers /tmp/chilli/fonusers.local\n";

  std::string dns1 = nvram_safe_get("chilli_dns1"), wdns = nvram_safe_get("wan_get_dns"),
              sdns = nvram_safe_get("wan_dns");
  // The first source that counts wins: chilli_dns1, then wan_get_dns, then wan_dns, then the
  // fallback settings. Sources are not mixed to fill a missing second server, except that
  // sv_localdns may accompany chilli_dns1.
  if (counts(dns1)) {
    put(o, "dns1", dns1, ip_ok, "chilli_dns1");
    std::string local = nvram_safe_get("sv_localdns");
    if (counts(local)) put(o, "dns2", local, ip_ok, "sv_localdns");
  } else if (counts(wdns)) {
    dns_words(o, wdns);
  } else if (counts(sdns)) {
    dns_words(o, sdns);
  } else {
    dns_fallback(o, false);
  }

  std::string v;
  if (!(v = nvram_safe_get("chilli_uamsecret")).empty()) put(o, "uamsecret", v, secret_ok, "chilli_uamsecret");
  // Any value other than empty or "0" turns this on, unlike the switches that are tested for 1.
  if (!nvram_empty("chilli_uamanydns") && !nvram_match("chilli_uamanydns", "0")) o += "uamanydns\n";
  if (!(v = nvram_safe_get("chilli_uamallowed")).empty()) put(o, "uamallowed", v, word_ok, "chilli_uamallowed");
  uamdomains(o, nvram_safe_get("chilli_uamdomain"));
  if (!(v = nvram_safe_get("chilli_net")).empty()) put(o, "net", v, net_ok, "chilli_net");
  if (on("chilli_macauth")) {
    o += "macauth\n";
    put(o, "macpasswd", nvram_default_get("chilli_macpasswd", default_macpasswd()), secret_ok,
        "chilli_macpasswd");
  }
  if (on("chilli_802.1Xauth")) o += "eapolenable\n";
  if (!(v = nvram_safe_get("chilli_radiusnasid")).empty()) put(o, "radiusnasid", v, word_ok, "chilli_radiusnasid");

  std::string add = nvram_safe_get("chilli_additional");
  if (!add.empty()) {
    // Carriage returns are stripped, so "a\r\nb" becomes "a\nb". The cleaned text is stored back
    // only if it differs, which spares a commit on later starts.
    std::string clean;
    for (char c : add)
      if (c != '\r') clean.push_back(c);
    if (clean != add) {
      nvram_set("chilli_additional", clean);
      nvram_async_commit();
    }
    // Comes last because the text is appended without a final newline; a line added after it could
    // run into its last one.
    o += clean;
  }
  return o;
}

std::string hotss_conf() {
  const hotspot_provider& p = provider();
  std::string o;
  if (chilli_persistent())
    o += "conup /jffs/etc/chilli/con-up.sh\ncondown /jffs/etc/chilli/con-down.sh\n";
  o += "ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\n";
  // The same value serves as radiussecret and, further down, as uamsecret.
  std::string secret = nvram_default_get("hotss_secret", p.secret);
  o += strfmt("radiusserver1 %s\nradiusserver2 %s\n", p.radius1, p.radius2);
  put(o, "radiussecret", secret, secret_ok, "hotss_secret");
  put(o, "dhcpif", nvram_safe_get("hotss_interface"), if_ok, "hotss_interface");
  std::string v;
  if (!(v = nvram_safe_get("hotss_net")).empty()) put(o, "net", v, net_ok, "hotss_net");

  std::string host = nvram_safe_get("hotss_customuam");
  if (!host.empty() && !host_ok(host)) {
    note("hotss_customuam refused: not a host name");
    host.clear();
  }
  // An empty or refused custom host falls back to the provider's portal, so the uamserver line
  // below has a host to name. The protocol falls back to https in the same way.
  if (host.empty()) host = p.portal_host;
  std::string proto = nvram_default_get("hotss_customuamproto", "https");
  if (proto != "http" && proto != "https") {
    note("hotss_customuamproto refused: not http or https");
    proto = "https";
  }
  o += strfmt("uamserver %s://%s/customer/hotspotlogin.php\n", proto.c_str(), host.c_str());

  std::string wdns = nvram_safe_get("wan_get_dns"), sdns = nvram_safe_get("wan_dns");
  if (counts(wdns)) dns_words(o, wdns);
  else if (counts(sdns)) dns_words(o, sdns);
  else dns_fallback(o, true);

  put(o, "uamsecret", secret, secret_ok, "hotss_secret");
  o += "uamanydns\n";
  std::string op = nvram_safe_get("hotss_operatorid"), loc = nvram_safe_get("hotss_locationid");
  // Both ids must pass, because they are joined into one name and one URL. With operator 12 and
  // location 3 the line reads "radiusnasid 12_3"; if either fails, the home page line is left out
  // as well.
  bool ids = id_ok(op) && id_ok(loc);
  if (ids) o += strfmt("radiusnasid %s_%s\n", op.c_str(), loc.c_str());
  else note("radiusnasid refused: unusable hotss_operatorid or hotss_locationid");
  if (!on("hotss_loginonsplash") && ids)
    o += strfmt("uamhomepage %s://%s/customer/index.php?operator=%s&location=%s%s\n", proto.c_str(),
                host.c_str(), op.c_str(), loc.c_str(), on("hotss_customsplash") ? "&forward=1" : "");
  o += strfmt("coaport 3799\ncoanoipcheck\ndomain %s\n", p.dns_domain);
  if (on("hotss_uamenable")) {
    if (!(v = nvram_safe_get("hotss_uamallowed")).empty()) put(o, "uamallowed", v, word_ok, "hotss_uamallowed");
    uamdomains(o, nvram_safe_get("hotss_uamdomain"));
  }
  // Written whether or not hotss_uamenable is set: clients must reach the payment and portal hosts
  // before they have logged in.
  o += strfmt("uamallowed %s,%s\n", p.payment_host, host.c_str());
  for (const char* const* a = p.allowed; *a; ++a) o += strfmt("uamallowed %s\n", *a);
  for (const char* const* d = p.domains; *d; ++d) o += strfmt("uamdomain %s\n", *d);
  o += "interval 300\n";
  return o;
}

// Twelve digits from the MD5 digest of the MAC text.
std::string hotss_remotekey(std::string_view mac) {
  // A MAC written with separators is 17 characters long, so anything after it does not affect the
  // key.
  auto d = md5(mac.substr(0, 17));
  std::string key;
  // Adds neighbouring digest bytes and keeps two digits: 200 and 150 give 350, hence "50"; 3 and 4
  // give "07". The zero padding keeps the key at twelve characters, the length hotspot_mode tests
  // for.
  for (int i = 0; i < 6; i++) key += strfmt("%02d", (d[i] + d[i + 1]) % 100);
  return key;
}

// The LAN MAC text: the system MAC, or with port_swap the second port's MAC.
std::string hotss_lan_mac() {
  std::string mac;
  if (on("port_swap")) {
    mac = nvram_safe_get("et1macaddr");
    if (mac.empty()) {
      std::string sys = getSystemMac();
      // With swapped ports and no stored second MAC, one is derived from the system MAC. If that
      // is missing too, et0macaddr_safe is the last resort below.
      if (!sys.empty()) mac = MAC_ADD(sys);
    }
  } else {
    mac = getSystemMac();
  }
  if (mac.empty()) mac = nvram_safe_get("et0macaddr_safe");
  return mac;
}

// Registration URL, "" when a value cannot go into it.
std::string hotss_register_url() {
  const hotspot_provider& p = provider();
  std::string host = nvram_default_get(p.register_host_key, p.register_host);
  std::string mac = nvram_safe_get("wl0_hwaddr"), op = nvram_safe_get("hotss_operatorid"),
              loc = nvram_safe_get("hotss_locationid"), key = nvram_safe_get("hotss_remotekey");
  // Every part is checked before the URL is put together, since nothing is escaped later. The key
  // is read from the settings, so it must have been stored before this call.
  if (!host_ok(host) || !valid_mac(mac) || !id_ok(op) || !id_ok(loc) || !id_ok(key)) return "";
  // Done after valid_mac has seen the colon form; 00:11:22:33:44:55 goes out as 00-11-22-33-44-55.
  for (char& c : mac)
    if (c == ':') c = '-';
  return "http://" + host + "/up.php?mac=" + mac + "&operator=" + op + "&location=" + loc +
         "&remotekey=" + key;
}

namespace {

void write_scripts(const chilli_env& env) {
  write_or_perror(IPUP, chilli_script(env, true), 0700);
  write_or_perror(IPDOWN, chilli_script(env, false), 0700);
  if (chilli_persistent()) {
    // mkdir creates one level at a time, so the parent comes first. The results are ignored
    // because the directories normally exist after the first start.
    mkdir("/jffs/etc", 0700);
    mkdir("/jffs/etc/chilli", 0700);
    create_exclusive(CONUP, "#!/bin/sh\n", 0700);
    create_exclusive(CONDOWN, "#!/bin/sh\n", 0700);
  }
}

void hotspot_mode() {
  // cron stays stopped while the hotspot settings and file change, and is started again at the
  // end.
  run_stop("cron");
  if (!on("chilli_enable")) {
    nvram_set("chilli_enable", "1");
    // The 0 records that the hotspot mode, not the user, switched chilli_enable on. start_chilli
    // looks for it once hotss_enable is off and then switches the portal off again.
    nvram_set("chilli_def_enable", "0");
  }
  // The network name is preset once; the flag keeps later starts from overwriting a name the user
  // has chosen since.
  if (!on("hotss_preconfig")) {
    nvram_set("hotss_preconfig", "1");
    std::string ssid = strfmt("%s-%s_%s", provider().ssid_prefix, nvram_safe_get("hotss_operatorid").c_str(),
                              nvram_safe_get("hotss_locationid").c_str());
    if (ssid.size() > 127) ssid.resize(127);
    nvram_set("wl0_ssid", ssid);
  }
  // A key of twelve characters marks this step as done, so later starts skip both the key and the
  // registration request. The key is stored first because hotss_register_url reads it back.
  if (nvram_safe_get("hotss_remotekey").size() != 12) {
    nvram_set("hotss_remotekey", hotss_remotekey(hotss_lan_mac()));
    nvram_async_commit();
    std::string url = hotss_register_url();
    if (url.empty()) {
      note("hotspot registration skipped: unusable MAC, account ids or host");
    } else {
      run_opts o;
      o.timeout = 60;  // the start must not hang on an unreachable provider
      o.silence = true;
      _evalpid({"/usr/bin/wget", url}, o);
    }
  }
  write_or_perror(HOTSS_CONF, hotss_conf(), 0600);
  run_start("cron");
}

void plain_mode() {
  // The user has enabled the portal directly, so the mark left by hotspot mode must go, or the
  // next start would switch the portal off.
  nvram_unset("chilli_def_enable");
  // a hotspot file of an earlier mode would be started instead of this one
  unlink_quiet(HOTSS_CONF);
  write_or_perror(USERS, chilli_fonusers(), 0600);
  write_or_perror(PLAIN_CONF, chilli_conf(), 0600);
}

void launch() {
  // A result of 0 ends the launch here, so no second daemon is started beside a reloaded one.
  if (reload_daemon("chilli") == 0) return;
  bool hot = f_exists(HOTSS_CONF);
  setenv("CHILLISTATEDIR", STATEDIR, 1);
  mkdir_p(STATEDIR, 0700);
  // The mode given to mkdir_p does not change a directory that already exists, so it is set again
  // explicitly.
  chmod(STATEDIR, 0700);
  int status = eval_va("chilli", "--statedir=/var/run/chilli1", "--pidfile=/var/run/chilli1/chilli.pid",
                       "-c", hot ? HOTSS_CONF : PLAIN_CONF);
  tv_logstart("chillispot", status);
  if (hot) tv_logstart("hotspotsystem", 0);
}

}  // namespace
}  // namespace portal

// Entry point for every change of state. It stops the portal when neither mode is wanted, and
// otherwise prepares the files and launches or reloads. If both switches are on, the hosted mode
// wins.
void start_chilli() {
  using namespace portal;
  bool chilli = nvram_matchi("chilli_enable", 1), hotss = nvram_matchi("hotss_enable", 1);
  if (chilli && nvram_match("chilli_def_enable", "0") && !hotss) {
    nvram_unset("chilli_def_enable");
    nvram_set("chilli_enable", "0");
    stop_chilli();
    return;
  }
  if (!chilli && !hotss) {
    nvram_unset("chilli_def_enable");
    stop_chilli();
    return;
  }
  insmod("tun");
  // The defaults must be stored before write_scripts and the configuration generators run, since
  // those read the interface names from the settings.
  if (nvram_empty("chilli_interface")) nvram_set("chilli_interface", get_wdev());
  if (nvram_empty("hotss_interface")) nvram_set("hotss_interface", get_wdev());
  ensure_private_dir(DIR, 0700);
  chilli_env env{safe_get_wan_face(), get_wan_ipaddr()};
  write_scripts(env);
  if (hotss) hotspot_mode();
  else plain_mode();
  launch();
}

// No stop is needed first, as launch tries a reload before it starts a new process.
void restart_chilli() { start_chilli(); }
