// FTP server: proftpd with one home per FTP user holding bind mounts of its shares.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "storage/daemons.h"
#include "storage/shares.h"
#include "sysinit/sysinit.h"

// Turns the samba3 user and share lists and the proftpd settings into a passwd file, a
// configuration and a list of bind mounts, then starts proftpd or makes a running one reload.
// ftp_generate returns this plan as data; start_ftpsrv carries it out, releasing old binds before
// making new ones and writing both files before it signals or starts the server. The parts meet in
// the home directory: the passwd line names it, the binds fill it, and DefaultRoot confines the
// session to it.
void stop_ftpsrv();

namespace tvstorage {
namespace {

constexpr std::string_view USERS = "/tmp/proftpd/users";

bool is_ftp_user(const std::vector<share_user>& users, const std::string& name) {
  // The bit with value 2 in type grants FTP access: type 3 passes, type 1 does not. An empty name
  // never matches.
  for (const share_user& u : users)
    if (!u.name.empty() && u.name == name && (u.type & 2)) return true;
  return false;
}

// A path on the disk: absolute, no "..", nothing that ends a config line.
bool valid_share_path(const std::string& p) {
  if (p.empty() || !valid_plain_text(p)) return false;
  // Whole components are compared, so /mnt/../etc is refused while /mnt/a..b passes.
  for (const std::string& c : split_words(p, "/"))
    if (c == "..") return false;
  return true;
}

// A RADIUS server: address or host name.
bool valid_host(const std::string& s) { return valid_ipv4(s) || valid_dns_name(s); }

bool valid_secret(const std::string& s) {
  // The key becomes a blank-separated field of the RADIUS lines with another value after it, so a
  // blank inside it would shift the rest.
  if (s.empty() || !valid_plain_text(s)) return false;
  return s.find_first_of(" \t") == std::string::npos;
}

}  // namespace

bool valid_share_name(const std::string& s) {
  if (s.empty() || s.size() > 64 || s == "." || s == ".." || s[0] == '-') return false;
  // The unsigned type matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative,
  // fall below 0x20 and be refused. Slash, quote and colon are barred because names become path
  // components, quoted text and, for users, a field of a colon-separated passwd line.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '"' || c == '\\' || c == ':' || c == '*' ||
        c == '?')
      return false;
  return true;
}

ftp_setup ftp_generate(std::string (*hash)(const std::string&)) {
  ftp_setup out;
  std::vector<share_user> users = getsamba3users();
  for (const share_user& u : users) {
    if (u.name.empty() || !(u.type & 2)) continue;
    // valid_share_name lets blanks through for share labels, so user names need the second test. A
    // refused user gets neither home nor passwd line, and the loop goes on with the next.
    if (!valid_share_name(u.name) || u.name.find(' ') != std::string::npos) {
      tv_logerr("proftpd", "user name \"%s\" refused", u.name.c_str());
      continue;
    }
    out.homes.push_back(std::string(USERS) + "/" + u.name);
    // The sixth field is the home, which "DefaultRoot ~" turns into the root of the session. It
    // must stay the same path as in homes and binds.
    out.passwd += u.name + ":" + hash(u.password) + ":0:0:Ftp User,,,:" + std::string(USERS) + "/" + u.name +
                  ":/bin/sh\n";
  }
  // Account for the "User ftp" line of the Anonymous block below; both depend on the same setting.
  if (nvram_matchi("proftpd_anon", 1)) out.passwd += "ftp:x:0:0:Ftp Anon,,,:/tmp/root:/bin/sh\n";

  std::string lan = nvram_safe_get("lan_ipaddr"), port = nvram_safe_get("proftpd_port");
  if (!valid_ipv4(lan)) {
    tv_logerr("proftpd", "lan_ipaddr \"%s\" refused", lan.c_str());
    lan = "0.0.0.0";
  }
  // An unset port falls back to 21 quietly; an unusable one does so with a log line.
  if (!valid_port(port)) {
    if (!port.empty()) tv_logerr("proftpd", "proftpd_port \"%s\" refused", port.c_str());
    port = "21";
  }
  std::string& c = out.conf;
  c += "ServerName      Tarvex\n";
  c += "DefaultAddress  " + lan + "\n";
  c += "ServerType      standalone\n"
       "DefaultServer   on\n"
       "ScoreboardFile  /tmp/proftpd/etc/proftpd.scoreboard\n";
  c += "Port            " + port + "\n";
  // Writing is denied server-wide here; a share with access "rw" lifts that inside its own
  // Directory block.
  c += "Umask           022\n"
       "MaxInstances    10\n"
       "MaxLoginAttempts 3\n"
       "User            root\n"
       "Group           root\n"
       "UseReverseDNS   off\n"
       "RootLogin       on\n"
       "AllowOverwrite  on\n"
       "AllowRetrieveRestart  on\n"
       "AllowStoreRestart  on\n"
       "<Limit WRITE>\n"
       "  DenyAll\n"
       "</Limit>\n"
       "<Limit SITE_CHMOD>\n"
       "  DenyAll\n"
       "</Limit>\n"
       "DelayEngine     off\n"
       "WtmpLog         off\n"
       "DefaultRoot     ~\n";

  for (const share& s : getsamba3shares()) {
    bool used = false;
    for (const std::string& n : s.users) used = used || is_ftp_user(users, n);
    if (!used) continue;
    std::string src = s.mountpoint + "/" + s.subdir;
    // The label must be a single path component, because ftp_release_binds recognises a bind by
    // its depth of one level below the user's home.
    if (!valid_share_name(s.label) || !valid_share_path(src)) {
      tv_logerr("proftpd", "share \"%s\" refused", s.label.c_str());
      continue;
    }
    c += "<Directory      \"~/" + s.label + "\">\n";
    if (s.access == "rw") c += "  <Limit WRITE>\n    AllowAll\n  </Limit>\n";
    // The name tests are repeated because is_ftp_user also accepts names the passwd loop refused.
    // For user anna, label media, mountpoint /mnt/sda1 and subdir films, this binds
    // /mnt/sda1/films on /tmp/proftpd/users/anna/media.
    for (const std::string& n : s.users)
      if (is_ftp_user(users, n) && valid_share_name(n) && n.find(' ') == std::string::npos)
        out.binds.emplace_back(src, std::string(USERS) + "/" + n + "/" + s.label);
    c += "</Directory>\n";
  }

  if (!nvram_matchi("proftpd_rad", 0) && !nvram_empty("proftpd_rad")) {
    std::string srv = nvram_safe_get("proftpd_authserverip");
    std::string ap = nvram_safe_get("proftpd_authserverport");
    std::string cp = nvram_safe_get("proftpd_acctserverport");
    std::string key = nvram_safe_get("proftpd_sharedkey");
    // One unusable value drops the whole RADIUS part, and logins fall back to the passwd file.
    if (!valid_host(srv) || !valid_port(ap) || !valid_port(cp) || !valid_secret(key)) {
      tv_logerr("proftpd", "RADIUS settings refused; using the local accounts");
      c += "AuthUserFile\t/tmp/proftpd/etc/passwd\n";
    } else {
      c += "AuthOrder mod_radius.c\n";
      c += "RadiusEngine\ton\n";
      c += "RadiusAuthServer\t" + srv + ":" + ap + "\t" + key + " 5\n";
      c += "RadiusAcctServer\t" + srv + ":" + cp + "\t" + key + " 5\n";
      c += "RadiusUserInfo 0 0 /mnt /bin/false\n";
    }
  } else {
    c += "AuthUserFile\t/tmp/proftpd/etc/passwd\n";
  }

  if (nvram_matchi("proftpd_anon", 1)) {
    std::string dir = nvram_safe_get("proftpd_anon_dir");
    if (!valid_plain_text(dir)) {
      tv_logerr("proftpd", "proftpd_anon_dir \"%s\" refused", dir.c_str());
    } else {
      c += "<Anonymous      \"" + dir + "\">\n";
      c += "User           ftp\n"
           "Group          root\n"
           "UserAlias      anonymous ftp\n"
           "</Anonymous>\n";
    }
  }
  return out;
}

namespace {
// A path field of /proc/mounts: blanks, tabs, newlines and backslashes are written as \ooo.
std::string mounts_path(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    // Three octal digits must follow the backslash; npos, the largest size_t, also satisfies the
    // comparison when digits run to the end. "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() && field.find_first_not_of("01234567", i + 1) >= i + 4) {
      out.push_back(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

// Releases the share bind mounts /tmp/proftpd/users/<user>/<share> of the last start.
void ftp_release_binds() {
  std::string mounts;
  if (!read_file("/proc/mounts", mounts)) return;
  const std::string base = std::string(USERS) + "/";
  std::vector<std::string> points;
  for (const std::string& line : split_words(mounts, "\n")) {
    std::vector<std::string> f = split_words(line, " ");
    if (f.size() < 2) continue;
    std::string point = mounts_path(f[1]);
    if (!starts_with(point, base)) continue;
    std::string rest = point.substr(base.size());
    size_t slash = rest.find('/');
    // Accepts exactly user/share: "anna/media" is kept, "anna" and "anna/media/sub" are not.
    if (slash == std::string::npos || slash == 0 || rest.find('/', slash + 1) != std::string::npos)
      continue;
    points.push_back(point);
  }
  // The points are collected first and released last to first, so a mount stacked on another goes
  // before the one beneath it.
  for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), 0);
}

}  // namespace tvstorage

using namespace tvstorage;

const char* ftpsrv_deps() {
  return "proftpd_acctserverport proftpd_authserverip proftpd_enable proftpd_anon_subdir "
         "proftpd_authserverport proftpd_anon proftpd_port proftpd_anon_dir proftpd_rad "
         "proftpd_wan proftpd_sharedkey samba3_users samba3_shares";
}
const char* ftpsrv_proc() { return "proftpd"; }

void start_ftpsrv() {
  if (!nvram_matchi("proftpd_enable", 1)) {
    stop_ftpsrv();
    return;
  }
  for (const char* d : {"/tmp/proftpd", "/tmp/proftpd/etc", "/tmp/proftpd/var"}) ensure_private_dir(d, 0700);
  ftp_setup s = ftp_generate([](const std::string& p) { return tvboot::zencrypt(p); });
  // Bind mounts of an earlier start go before this start rebuilds them.
  ftp_release_binds();
  for (const std::string& h : s.homes) mkdir_p(h);
  // A failed bind costs the user that one share; the remaining binds and the server still go
  // ahead.
  for (const auto& [src, dst] : s.binds) {
    mkdir_p(dst);
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0)
      tv_logerr("proftpd", "cannot bind %s on %s: %s", src.c_str(), dst.c_str(), strerror(errno));
  }
  // Both files carry secrets (password hashes, the RADIUS key): owner only.
  if (write_file_atomic("/tmp/proftpd/etc/passwd", s.passwd, 0600) != 0 ||
      write_file_atomic("/tmp/proftpd/etc/proftpd.conf", s.conf, 0600) != 0) {
    tv_logerr("proftpd", "cannot write the configuration; server not started");
    return;
  }
  // A running server rereads its configuration on SIGHUP, so the files must be in place by now.
  int pid = pidof("proftpd");
  if (pid > 0) {
    kill(pid, SIGHUP);
    tv_loginfo("proftpd", "config reloaded");
  } else {
    // The configuration path given explicitly: builds differ in their default.
    eval_va("proftpd", "-c", "/tmp/proftpd/etc/proftpd.conf");
    tv_loginfo("proftpd", "server successfully started");
  }
  nvram_set("usb_reason", "proftp_start");
  eval_va("service", "run_rc_usb", "start");
}

// No stop is needed first, since start_ftpsrv reloads a running server and stops it when the
// setting is off.
void restart_ftpsrv() { start_ftpsrv(); }
