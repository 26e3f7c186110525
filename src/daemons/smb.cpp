// SMB file sharing: the kernel server's configuration, its users, the user-space daemon
// and the discovery daemon.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "daemons/fileshare.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "service/stop_daemon.h"
#include "storage/daemons.h"
#include "storage/shares.h"

void stop_samba3();

namespace tvsmb {

using tvstorage::share;
using tvstorage::share_user;

const char* const SMB_CONF = "/tmp/smb.conf";
const char* const SMB_DB = "/tmp/smb.db";

// One list serves several processor families: aes-arm and aesni-intel, for example, belong to
// different ones, so no single board can use all of these.
const char* const CRYPTO_MODULES =
    "oid_registry nls_base nls_utf8 crypto_hash crypto_null aead aead2 sha256_generic "
    "sha512_generic geniv seqiv arc4 ecb hmac cmac md4 md5 gf128mul ctr ghash-generic gcm ccm "
    "libdes des_generic aes_generic aes-arm aes-arm-ce aes-arm-bs sha256-arm sha512-arm ghash-ce "
    "aes-ce-cipher aes-ce-ccm aes-ce-blk aes-neon-blk aes-i586 aes-x86_64 aesni-intel "
    "ghash-clmulni-intel sha256-ssse3 sha512-ssse3 sha256-mb sha512-mb libcrc32c asn1_decoder";

// Account names that go into /etc/passwd and the user database.
bool valid_account_name(const std::string& s) {
  // A leading '-' would make the name look like an option where register_user passes it as a
  // command argument.
  if (s.empty() || s.size() > 32 || s[0] == '-' || s[0] == '.') return false;
  // A ':' would shift the fields of a passwd line, and a blank or comma would split the name in a
  // "valid users" list, so none of them is in the accepted set.
  for (unsigned char c : s)
    if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// A value that stays on its own configuration line.
bool valid_line_value(const std::string& s) {
  // A line break inside a value would begin a new configuration line. The unsigned type keeps
  // bytes from 0x80 up out of the control range, so UTF-8 text passes. An empty value passes too.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A share label usable as a section name and comment.
bool valid_section_name(const std::string& s) {
  // A ']' would end the section header early, and '%' starts a substitution in Samba configuration
  // values; the label is used in both places.
  return tvstorage::valid_share_name(s) && s.find_first_of("[]%") == std::string::npos;
}

// Takes an absolute path and refuses ".." as a whole component: "/mnt/a/../b" fails, while
// "/mnt/a..b" passes.
bool valid_share_path(const std::string& p) {
  if (p.empty() || p[0] != '/' || !valid_line_value(p)) return false;
  for (const std::string& c : split_words(p, "/"))
    if (c == "..") return false;
  return true;
}

bool is_sharing_user(const std::vector<share_user>& users, const std::string& name) {
  if (!valid_account_name(name)) return false;
  // Bit 0 of type marks an account that may use SMB, so types 1 and 3 match and 2 does not. A name
  // that a share lists but the user list lacks gives false.
  for (const share_user& u : users)
    if (u.name == name && (u.type & 1)) return true;
  return false;
}

// Applies the same conditions as is_sharing_user to the whole list, and logs a name that fails the
// check. Input order is kept, which matters because start_samba3 numbers the accounts in that
// order.
std::vector<share_user> sharing_users(const std::vector<share_user>& users) {
  std::vector<share_user> out;
  for (const share_user& u : users) {
    if (u.name.empty() || !(u.type & 1)) continue;
    if (!valid_account_name(u.name)) {
      tv_logerr("samba3", "user name \"%s\" refused", u.name.c_str());
      continue;
    }
    out.push_back(u);
  }
  return out;
}

// Joins with one slash: "/mnt/sda1" with "/docs" or "docs" gives "/mnt/sda1/docs". An empty subdir
// gives the mount point with no trailing slash.
std::string share_path(const share& s) {
  std::string sub = s.subdir;
  if (!sub.empty() && sub[0] == '/') sub.erase(0, 1);
  return s.mountpoint + (sub.empty() ? "" : "/") + sub;
}

namespace {

// "key = value" from a setting; a value that would break the line is left out.
void setting_line(std::string& c, const char* key, const char* setting) {
  std::string v = nvram_safe_get(setting);
  // A refused value drops the whole line, which leaves the server on its own default for that key.
  if (!valid_line_value(v)) {
    tv_logerr("samba3", "%s refused", setting);
    return;
  }
  c += std::string(key) + " = " + v + "\n";
}

}  // namespace

// Builds the text in memory and touches no file. The caller passes the unfiltered user list, since
// is_sharing_user filters it here.
std::string smb_conf_text(const std::vector<share_user>& users, const std::vector<share>& shares) {
  std::string c = "[global]\n";
  c += "log level = 1\n";
  setting_line(c, "netbios name", "router_name");
  setting_line(c, "server string", "samba3_srvstr");
  c += "syslog = 10\n"
       "encrypt passwords = true\n"
       "preferred master = yes\n"
       "use sendfile = yes\n"
       "aio read size = 2048\n"
       "aio write size = 2048\n"
       "large readwrite = yes\n"
       "security = user\n"
       "oplocks = no\n"
       "mangled names = no\n"
       "max stat cache size = 64\n";
  setting_line(c, "workgroup", "samba3_workgrp");
  c += "bind interfaces only = yes\n"
       "guest account = nobody\n";
  setting_line(c, "map to guest", "samba3_guest");
  c += "smb passwd file = /var/samba/smbpasswd\n"
       "private dir = /var/samba\n"
       "passdb backend = smbpasswd\n"
       "log file = /var/smbd.log\n"
       "max log size = 1000\n"
       "socket options = TCP_NODELAY IPTOS_LOWDELAY SO_SNDBUF=262144 SO_RCVBUF=262144\n"
       "read raw = yes\n"
       "write raw = yes\n"
       "max xmit = 65536\n"
       "dead time = 15\n"
       "getwd cache = yes\n"
       "lpq cache time = 30\n";
  setting_line(c, "server min protocol", "samba3_min_proto");
  setting_line(c, "server max protocol", "samba3_max_proto");
  c += "vfs objects = streams_xattr\n"
       "printing = none\n"
       "load printers = No\n"
       "usershare allow guests = Yes\n";
  // The encryption line is written just for an SMB3 maximum such as "SMB3" or "SMB311". Any
  // samba3_encrypt value other than "off" gives "yes".
  if (starts_with(nvram_safe_get("samba3_max_proto"), "SMB3"))
    c += std::string("smb3 encryption = ") + (nvram_match("samba3_encrypt", "off") ? "no" : "yes") +
         "\n";

  for (const share& s : shares) {
    if (s.label.empty()) continue;
    // A private share with no usable account is left out altogether. Written with an empty "valid
    // users" list, it would be open to every account.
    bool used = s.is_public == 1;
    for (const std::string& n : s.users) used = used || is_sharing_user(users, n);
    if (!used) continue;
    std::string path = share_path(s);
    if (!valid_section_name(s.label) || !valid_share_path(path)) {
      tv_logerr("samba3", "share \"%s\" refused", s.label.c_str());
      continue;
    }
    c += "[" + s.label + "]\n";
    c += "comment = " + s.label + "\n";
    c += "path = " + path + "\n";
    // Exactly "ro" makes the share read-only; other access texts give a writable share.
    c += std::string("read only = ") + (s.access == "ro" ? "yes" : "no") + "\n";
    c += std::string("guest ok = ") + (s.is_public == 1 ? "yes" : "no") + "\n";
    if (s.is_public != 1) {
      c += "valid users =";
      bool first = true;
      // Builds "valid users = alice, bob". The comma is written before each later name, so
      // accounts skipped by the check leave no stray separator.
      for (const std::string& n : s.users) {
        if (!is_sharing_user(users, n)) continue;
        if (!first) c += ",";
        c += " " + n;
        first = false;
      }
    }
    // The blank line does not end the section, so "force user" still belongs to this share. File
    // access then runs as root whichever account logged in, and the rights come from the lines
    // above.
    c += "\n";
    c += "force user = root\n";
  }
  return c;
}

// The "*" allows no password login and /bin/false gives no shell. The entry exists to tie the name
// to a uid; the group is 1000 for each account.
std::string passwd_line(const std::string& name, int uid) {
  return name + ":*:" + std::to_string(uid) + ":1000:" + name + ":/var:/bin/false\n";
}

std::string wsdd2_board_text(const std::string& board, const std::string& version) {
  std::string t = "vendor:tar-vex,model:" + board + ",sku:" + version;
  // Caps the text at 127 characters. The version comes last, so a long one is what gets cut.
  if (t.size() > 127) t.resize(127);
  return t;
}

// The guest account's password: a setting; a random one is made and kept when it is unset.
std::string guest_password() {
  std::string pw = nvram_safe_get("samba3_guestpw");
  if (!pw.empty()) return pw;
  // Letters and digits that are easily confused (l, I, O, 0, 1) are absent, which leaves 57
  // characters.
  static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char raw[16] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) tv_logerr("samba3", "short random read");
    close(fd);
  }
  // sizeof counts the closing NUL, so one is taken off to keep the index inside the text. A byte
  // of 200 gives 200 % 57 = 29, the letter 'E'.
  for (unsigned char b : raw) pw += alphabet[b % (sizeof alphabet - 1)];
  nvram_set("samba3_guestpw", pw);
  return pw;
}

// Appends an account line unless the file has an entry of that name already (a second
// "root" or an entry left from an earlier start).
int append_account_to(const std::string& path, const std::string& line) {
  // The name keeps its ':' so that "bob:" does not match an entry for "bobby". It is looked for at
  // the start of the file and after a line break, so the same text in a later field does not
  // count.
  std::string name = line.substr(0, line.find(':') + 1), text;
  read_file(path, text);
  // Results: 1 when the entry was there already, 0 when it was added, -1 when the write failed.
  if (starts_with(text, name) || text.find("\n" + name) != std::string::npos) return 1;
  if (append_file(path, line) != 0) {
    tv_logerr("samba3", "cannot append to %s", path.c_str());
    return -1;
  }
  return 0;
}

namespace {

void append_account(const std::string& line) { append_account_to("/etc/passwd", line); }

void register_user(const std::string& name, const std::string& pw) {
  eval_va("smbpasswd", name, pw);
  // The add call is for a new user and the update call for one already in the database, so a
  // changed password takes effect on a restart.
  eval_va("ksmbd.adduser", "-a", name, "-p", pw, "-i", SMB_DB);
  eval_va("ksmbd.adduser", "-u", name, "-p", pw, "-i", SMB_DB);
}

}  // namespace
}  // namespace tvsmb

using namespace tvsmb;

void start_samba3() {
  if (!nvram_matchi("samba3_enable", 1)) {
    // The setting is written and committed just when it changes, here and in the enabled case,
    // which spares needless commits.
    if (nvram_matchi("txworkq", 1)) {
      nvram_unset("txworkq");
      nvram_async_commit();
    }
    stop_samba3();
    return;
  }
  update_timezone();
  if (!nvram_matchi("txworkq", 1)) {
    nvram_set("txworkq", "1");
    nvram_async_commit();
  }
  run_start("mkfiles");
  // The guest needs its passwd entry before register_user runs, since smbpasswd works on existing
  // system accounts.
  append_account("nobody:*:65534:65534:nobody:/var:/bin/false\n");
  for (const char* d : {"/var/samba", "/var/run", "/var/run/samba", "/var/cache", "/var/cache/samba"})
    mkdir(d, 0700);
  // Password hashes: owner only.
  if (!f_exists("/var/samba/smbpasswd")) write_file("/var/samba/smbpasswd", "", 0600);
  // The password database is in /tmp: a link or someone else's file there is replaced.
  if (!own_file(SMB_DB)) write_file(SMB_DB, "", 0600);
  register_user("nobody", guest_password());

  // In this mode the stored text is the whole configuration and no account but the guest is
  // registered here.
  if (nvram_matchi("samba3_advanced", 1)) {
    if (write_nvram(SMB_CONF, "samba3_conf") != 0) {
      tv_logerr("samba3", "cannot write %s; server not started", SMB_CONF);
      return;
    }
  } else {
    std::vector<share_user> all = tvstorage::getsamba3users();
    int uid = 1000;
    for (const share_user& u : sharing_users(all)) {
      // The passwd entry comes before the registration for the same reason as with the guest. The
      // uid counts up from 1000 even when an entry exists already and is kept.
      append_account(passwd_line(u.name, uid++));
      register_user(u.name, u.password);
    }
    if (write_file_atomic(SMB_CONF, smb_conf_text(all, tvstorage::getsamba3shares()), 0644) != 0) {
      tv_logerr("samba3", "cannot write %s; server not started", SMB_CONF);
      return;
    }
  }

  insmod(CRYPTO_MODULES);
  int connlimit = nvram_default_geti("samba3_connlimit", 16);
  const char* module = nvram_matchi("module_testing", 1) ? "/jffs/modules_debug/ksmbd.ko" : "ksmbd";
  eval_va("insmod", module, strfmt("connlimit=%d\n", connlimit));

  struct utsname un;
  if (uname(&un) == 0 && un.nodename[0]) {
    stop_daemon("wsdd2", "windows service discovery daemon");
    std::string wg = nvram_safe_get("samba3_workgrp");
    if (wg.empty()) wg = "WORKGROUP";
    log_eval_va("wsdd2", "-d", "-N", un.nodename, "-G", wg, "-b",
                wsdd2_board_text(nvram_safe_get("TV_BOARD"), nvram_safe_get("os_version")));
  }

  // By now the kernel module has been requested, which ksmbd.mountd needs as its partner. A
  // running daemon gets SIGHUP and rereads its files.
  int pid = pidof("ksmbd.mountd");
  if (pid > 0) {
    kill(pid, SIGHUP);
    tv_loginfo("ksmbd.mountd", "config reloaded");
  } else {
    log_eval_va("ksmbd.mountd", "-c", SMB_CONF, "-u", SMB_DB);
  }
}

void restart_samba3() { start_samba3(); }
