// Management access daemons: the web interface server, dropbear, telnetd and mactelnetd.
#include "daemons/management.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/stop_daemon.h"

// Stops of these services (service/stop_ops.cpp).
void stop_httpd();
void stop_sshd();
void stop_telnetd();
void stop_mactelnetd();

// The factory credentials come from the board build (settings upkeep); this build's
// defaults stand in when that part is not linked.
const char* factory_user_hash() __attribute__((weak));
const char* factory_pass_hash() __attribute__((weak));

namespace {

#ifdef TV_FACTORY_USER_HASH
constexpr const char* kUserHash = TV_FACTORY_USER_HASH;
#else
constexpr const char* kUserHash = "$1$tvfactry$nSGZTImKBrhfwqygfrlcb/";
#endif
#ifdef TV_FACTORY_PASS_HASH
constexpr const char* kPassHash = TV_FACTORY_PASS_HASH;
#else
constexpr const char* kPassHash = "$1$tvfactry$y/PPvesuG1YVHus3vE9uc/";
#endif

constexpr const char* kSshDir = "/tmp/root/.ssh";
constexpr const char* kHostKey = "/tmp/root/.ssh/ssh_host_ed25519_key";
constexpr const char* kAuthKeys = "/tmp/root/.ssh/authorized_keys";
// The converter writes where it is told, following links: its output goes to root's private
// folder, never to a name in /tmp that anyone could have taken first.
constexpr const char* kTmpKey = "/tmp/root/.ssh/.host_key.tmp";
constexpr const char* kHttpdPid = "/var/run/httpd.pid";
constexpr const char* kMacUsers = "/tmp/mactelnetd.users";

// Port option value of a setting, "" when unset; an invalid one is left out with a log line.
std::string port_setting(const char* key, const char* tag) {
  std::string v = nvram_safe_get(key);
  if (!v.empty() && !valid_port(v)) {
    tv_loginfo(tag, "ignoring invalid %s \"%s\"", key, v.c_str());
    return "";
  }
  return v;
}

// Key tools write private keys: nothing they create is readable by others.
struct private_umask {
  mode_t old;
  private_umask() : old(umask(077)) {}
  ~private_umask() { umask(old); }
};

// Generates a host key, stores its OpenSSH form in the settings and writes the key file.
// True when a key was stored.
bool make_host_key() {
  private_umask um;
  // A leftover key file (the setting was cleared) would make the generator refuse.
  unlink_quiet(kHostKey);
  unlink_quiet(kTmpKey);
  eval_va("dropbearkey", "-t", "ed25519", "-f", kHostKey);
  eval_va("dropbearconvert", "dropbear", "openssh", kHostKey, kTmpKey);
  bool stored = false;
  int fd = open(kTmpKey, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::string key(4095, '\0');
    size_t got = 0;
    while (got < key.size()) {
      ssize_t n = read(fd, key.data() + got, key.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    if (got > 0) {
      key.resize(got);
      nvram_set("sshd_ed25519_host_key", key);
      unlink_quiet(kTmpKey);
      stored = true;
    }
  }
  write_setting_file("sshd_ed25519_host_key", kHostKey);
  return stored;
}

}  // namespace

int write_setting_file(std::string_view key, const std::string& path) {
  std::string v = nvram_safe_get(key);
  if (v.empty()) return -1;
  if (v.back() != '\n') v.push_back('\n');
  return write_file_atomic(path, v, 0600) == 0 ? 0 : -1;
}

bool credentials_never_changed() {
  const char* user = factory_user_hash ? factory_user_hash() : kUserHash;
  const char* pass = factory_pass_hash ? factory_pass_hash() : kPassHash;
  return nvram_match("http_username", user) && nvram_match("http_passwd", pass);
}

// ---- web server ---------------------------------------------------------------------------

std::vector<std::string> httpd_argv() {
  bool http = nvram_invmatch("http_enable", "0");
  bool https = nvram_invmatch("https_enable", "0");
  if (!http && !https) return {};
  std::vector<std::string> argv{"httpd"};
  if (http) argv.push_back("-n");
  if (https) argv.push_back("-S");
  if (http) {
    std::string port = port_setting("http_lanport", "httpd");
    if (!port.empty()) argv.insert(argv.end(), {"-p", port});
  }
  if (https) {
    std::string port = port_setting("https_lanport", "httpd");
    if (!port.empty()) argv.insert(argv.end(), {"-m", port});
  }
  return argv;
}

void start_httpd() {
  stop_httpd();
  update_timezone();
  if (chdir("/www") != 0) tv_loginfo("httpd", "cannot enter /www");
  std::vector<std::string> argv = httpd_argv();
  if (!argv.empty() && !f_exists(kHttpdPid)) {
    run_opts o;
    o.log = true;
    _evalpid(argv, o);
  }
  if (chdir("/") != 0) tv_loginfo("httpd", "cannot return to /");
}

// ---- SSH server ---------------------------------------------------------------------------

const char* sshd_deps() {
  return "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys "
         "sshd_port sshd_rw sshd_passwd_auth sshd_forwarding";
}
const char* sshd_proc() { return "dropbear"; }

std::vector<std::string> dropbear_argv() {
  std::vector<std::string> argv{"dropbear"};
  // The server refuses to start without its banner file: no banner then, not no server.
  // dropbear (root) shows the file to anyone who connects: only our own, never one planted.
  if (guard_entry("/tmp/loginprompt", path_kind::file) == 0 && own_file("/tmp/loginprompt"))
    argv.insert(argv.end(), {"-b", "/tmp/loginprompt"});
  else
    tv_loginfo("dropbear", "no /tmp/loginprompt, starting without a banner");
  argv.insert(argv.end(), {"-r", kHostKey});
  std::string port = port_setting("sshd_port", "dropbear");
  if (!port.empty()) argv.insert(argv.end(), {"-p", port});
  std::string rw = nvram_safe_get("sshd_rw");
  if (valid_uint_range(rw, 1, 2147483647))
    argv.insert(argv.end(), {"-W", rw});
  else if (!rw.empty())
    tv_loginfo("dropbear", "ignoring invalid sshd_rw \"%s\"", rw.c_str());
  if (nvram_invmatch("sshd_passwd_auth", "1")) argv.push_back("-s");
  if (nvram_match("sshd_forwarding", "1")) argv.push_back("-a");
  return argv;
}

void start_sshd() {
  nvram_safe_unset("sshd_rsa_host_key");
  stop_sshd();
  update_timezone();
  if (nvram_match("sshd_enable", "0") || credentials_never_changed()) return;
  // The login keys and the host key live here: only a folder root made is used.
  if (ensure_private_dir("/tmp/root", 0700) != 0 || ensure_private_dir(kSshDir, 0700) != 0) {
    tv_logerr("dropbear", "no private %s, server not started", kSshDir);
    return;
  }
  if (nvram_invmatch("sshd_keyready", "1")) unlink_quiet("/tmp/id_ed25519_ssh");
  bool made = false;
  if (nvram_empty("sshd_ed25519_host_key"))
    made = make_host_key();
  else if (write_setting_file("sshd_ed25519_host_key", kHostKey) != 0)
    tv_loginfo("dropbear", "cannot write %s", kHostKey);
  {
    private_umask um;
    eval_va("dropbearconvert", "openssh", "dropbear", kHostKey, kHostKey);
  }
  nvram_safe_unset("sshd_dss_host_key");
  if (made) nvram_commit();
  // Keys removed from the setting must no longer log in.
  if (write_setting_file("sshd_authorized_keys", kAuthKeys) == -1) unlink_quiet(kAuthKeys);
  stop_sshd();
  _log_evalpid(dropbear_argv());
}

// ---- telnet server ------------------------------------------------------------------------

const char* telnetd_deps() { return "telnetd_enable http_username http_passwd"; }
const char* telnetd_proc() { return "telnetd"; }

void start_telnetd() {
  stop_telnetd();
  update_timezone();
  if (nvram_match("telnetd_enable", "0") || credentials_never_changed()) return;
  _log_evalpid({"telnetd"});
}

// ---- MAC-telnet server --------------------------------------------------------------------

const char* mactelnetd_deps() { return "mactelnetd_enable mactelnetd_passwd"; }
const char* mactelnetd_proc() { return "mactelnetd"; }

void start_mactelnetd() {
  stop_mactelnetd();
  update_timezone();
  if (nvram_match("mactelnetd_enable", "0")) return;
  std::string pw = nvram_safe_get("mactelnetd_passwd");
  if (pw.empty()) return;
  // One user line: a line break in the password would add users.
  if (pw.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    tv_loginfo("mactelnetd", "mactelnetd_passwd holds a line break, not started");
    return;
  }
  if (write_file_atomic(kMacUsers, strfmt("root:%s\n", pw.c_str()), 0600) != 0) {
    tv_loginfo("mactelnetd", "cannot write %s", kMacUsers);
    return;
  }
  _log_evalpid({"mactelnetd", "-n"});
}
