// System log daemons and the job scheduler.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/shutils/system.h"

// Starts the system log daemons and the job scheduler from the stored settings. start_syslog picks
// a log on flash or the daemon's default place and may add a remote host. start_cron fills
// /tmp/cron.d, where each job has its own file, with built-in jobs first and then the
// administrator's folders, and launches the scheduler once the folder is complete. Generated files
// are removed before their setting is looked at, so a job that was switched off does not survive a
// restart.
void stop_syslog();
void stop_cron();

const char* syslog_deps() { return "syslogd_enable syslogd_rem_ip klogd_enable"; }
const char* syslog_proc() { return "syslogd"; }

namespace {
// Remote log host as syslogd -R takes it: an address or name, optionally with ":port".
bool valid_log_host(const std::string& s) {
  size_t colon = s.rfind(':');
  std::string host = colon == std::string::npos ? s : s.substr(0, colon);
  if (colon != std::string::npos && !valid_port(std::string_view(s).substr(colon + 1))) return false;
  return valid_ipv4(host) || valid_dns_name(host);
}

// Rotates the flash log and creates an empty one; false when it cannot be created.
bool prepare_flash_log() {
  mkdir_p("/jffs/log", 0700);
  // The oldest copy is made first; the other way round, messages.old would be overwritten before
  // it was saved. On a first start there is nothing to copy, and the results are not looked at.
  eval_va("cp", "-f", "/jffs/log/messages.old", "/jffs/log/messages.old.old");
  eval_va("cp", "-f", "/jffs/log/messages", "/jffs/log/messages.old");
  int fd = open("/jffs/log/messages", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}
}  // namespace

void start_syslog() {
  // The running daemon is stopped before the enable check, so switching the log off takes effect
  // here, and before the flash log is rotated under it.
  stop_syslog();
  if (nvram_matchi("syslogd_enable", 0)) return;
  update_timezone();
  std::string rem = nvram_safe_get("syslogd_rem_ip");
  // A bad remote host costs just the remote copy; local logging still starts.
  if (!rem.empty() && !valid_log_host(rem)) {
    tv_loginfo("syslogd", "invalid remote log host ignored");
    rem.clear();
  }
  std::vector<std::string> argv;
  // prepare_flash_log stands last because it moves files: it must not run when the flash log is
  // off or flash_active is 1. If it fails, the log falls back to the branch without a file.
  if (nvram_matchi("syslogd_jffs2", 1) && !nvram_matchi("flash_active", 1) && prepare_flash_log()) {
    argv = {"syslogd", "-t", "-Z", "-b", "5", "-L"};
    if (!rem.empty()) argv.insert(argv.end(), {"-R", rem});
    argv.insert(argv.end(), {"-O", "/jffs/log/messages"});
  } else {
    argv = {"syslogd", "-t", "-Z", "-L"};
    if (!rem.empty()) argv.insert(argv.end(), {"-R", rem});
  }
  run_opts o;
  o.log = true;
  _evalpid(argv, o);
  if (!nvram_matchi("klogd_enable", 0)) log_eval_va("klogd");
}

namespace {

// Root runs these lines: the scheduler never sees half a file.
void write_job(const char* name, const std::string& text) {
  // These files use the system crontab form, so the text needs a user name, here root, between the
  // five time fields and the command.
  write_file_atomic(std::string("/tmp/cron.d/") + name, text, 0644);
}

// Adds the scheduler's account to /etc/passwd once.
void ensure_crontabs_user() {
  std::string passwd = read_file_or("/etc/passwd");
  // Any line that contains "crontabs" counts as present, wherever in the line it stands.
  for (const std::string& line : split_words(passwd, "\n"))
    if (line.find("crontabs") != std::string::npos) return;
  append_file("/etc/passwd", "crontabs:*:0:0:Contab User,,,:/var:/bin/false\n");
}

// Field texts for the hotspot check-in job: only digits and letters reach the file.
bool safe_field(const std::string& s) {
  // '-' and '_' pass as well, and so does an empty text. The fields end up in a shell command
  // line, where other characters could have a meaning. The cast keeps isalnum within its allowed
  // range for bytes above 0x7f.
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Job files from /tmp, where anyone may create names: only a folder of ours, and in it only
// our own plain files (no links, nothing others may write), become root's jobs.
void copy_tmp_jobs(const std::string& dir) {
  struct stat st;
  // lstat looks at the name itself, so a link is seen as a link and its owner can be checked. A
  // missing folder is normal and returns without a message.
  if (lstat(dir.c_str(), &st) != 0) return;
  // root's own link (to a folder on flash, say) cannot have been swapped by anyone else
  std::string real = dir;
  if (S_ISLNK(st.st_mode) && st.st_uid == geteuid()) {
    char* r = realpath(dir.c_str(), nullptr);
    // A link that does not resolve leaves an empty path, which the next check refuses.
    real = r ? r : "";
    free(r);
  }
  if (real.empty() || !own_dir(real)) {
    tv_logerr("cron", "%s is not root's own folder, its jobs are not used", dir.c_str());
    return;
  }
  struct dirent** list = nullptr;
  int n = scandir(real.c_str(), &list, nullptr, alphasort);
  if (n < 0) return;
  for (int i = 0; i < n; i++) {
    // The name is copied before its entry is freed. scandir allocates each entry and the list
    // separately, so both need freeing, also for skipped names.
    std::string name = list[i]->d_name;
    free(list[i]);
    if (name == "." || name == "..") continue;
    std::string path = real + "/" + name;
    if (!own_file(path)) {
      tv_logerr("cron", "%s is not root's own file, not used", path.c_str());
      continue;
    }
    eval_va("cp", "-af", path, "/tmp/cron.d/");
  }
  free(list);
}

}  // namespace

void start_cron() {
  if (nvram_matchi("cron_enable", 0)) return;
  ensure_crontabs_user();
  stop_cron();
  update_timezone();
  if (!d_exists("/var/spool")) {
    mkdir_p("/var/spool", 0700);
    mkdir_p("/var/spool/cron", 0700);
  }
  ensure_private_dir("/tmp/cron.d", 0700);
  // The scheduler is stopped at this point, so it does not see the folder while files come and go.
  write_job("check_ps", "*/2 * * * * root /sbin/check_ps\n");

  unlink_quiet("/tmp/cron.d/pppoe_reconnect");
  if (nvram_matchi("reconnect_enable", 1)) {
    std::string m = nvram_safe_get("reconnect_minutes"), h = nvram_safe_get("reconnect_hours");
    // Both numbers are checked before they are joined into a line: minute "15" and hour "3" give
    // "15 3 * * *", daily at 03:15.
    if (valid_uint_range(m, 0, 59) && valid_uint_range(h, 0, 23))
      write_job("pppoe_reconnect", m + " " + h + " * * * root /sbin/service wan_redial start\n");
    else
      tv_loginfo("cron", "invalid reconnect time ignored");
  }

  unlink_quiet("/tmp/cron.d/check_schedules");
  if (nvram_matchi("schedule_enable", 1) && nvram_matchi("schedule_hour_time", 2)) {
    std::string m = nvram_safe_get("schedule_minutes"), h = nvram_safe_get("schedule_hours"),
                d = nvram_safe_get("schedule_weekdays");
    // Weekdays may be a list or range such as "1,3" or "1-5", or "*". The character check keeps
    // blanks and line breaks out, so the field cannot spill into the next one.
    bool days_ok = !d.empty() && d.find_first_not_of("0123456789,-*") == std::string::npos;
    if (valid_uint_range(m, 0, 59) && valid_uint_range(h, 0, 23) && days_ok)
      write_job("check_schedules", m + " " + h + " * * " + d +
                                       " root /sbin/service run_rc_shutdown start; /sbin/reboot\n");
    else
      tv_loginfo("cron", "invalid reboot schedule ignored");
  }

  unlink_quiet("/tmp/cron.d/ppp_peer_backup");
  // Both copies run at 00:01 and 12:01 and share one file. With neither server enabled the file is
  // written empty.
  if (jffs_mounted()) {
    std::string text;
    if (nvram_matchi("pppoeserver_enabled", 1))
      text += "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/freeradius/\n";
    if (nvram_matchi("pptpd_enable", 1))
      text += "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/freeradius/\n";
    write_job("ppp_peer_backup", text);
  }

  unlink_quiet("/tmp/cron.d/cron_jobs");
  std::string jobs = nvram_safe_get("cron_jobs");
  // The stored lines are used as they are, so they must carry the user field themselves. The added
  // line break ends the last line, which cron requires.
  if (!jobs.empty()) write_job("cron_jobs", jobs + "\n");

  unlink_quiet("/tmp/cron.d/hotss_checkalive");
  if (nvram_matchi("hotss_enable", 1)) {
    std::string op = nvram_safe_get("hotss_operatorid"), loc = nvram_safe_get("hotss_locationid");
    std::string host = nvram_default_get("hotss_checkin_host", "checkin.hotspot.invalid");
    if (safe_field(op) && safe_field(loc) && valid_dns_name(host)) {
      time_t now = time(nullptr);
      struct tm lt;
      localtime_r(&now, &lt);
      // Puts the hourly check-in three minutes after this start: at 10:58 the sum is 61, which
      // wraps to minute 1, so it first runs at 11:01.
      int minute = (lt.tm_min + 3) % 60;
      // The line passes through strfmt, cron and the shell. "\\&" reaches the file as "\&" so the
      // shell does not split the command, and "\\%%" becomes "\%" because cron takes a bare
      // percent sign as a line end.
      write_job("hotss_checkalive",
                strfmt("%d * * * * root /usr/bin/wget http://%s/up.php?mac=`nvram get wl0_hwaddr|sed s/:/-/g`"
                       "\\&nasid=%s_%s\\&os_date=`nvram get os_date|sed s/\\ /-/g`\\&install=2"
                       "\\&uptime=`uptime|sed s/\\ /\\%%20/g|sed s/:/\\%%3A/g|sed s/,/\\%%2C/g` -O /tmp/lastup.html\n",
                       minute, host.c_str(), op.c_str(), loc.c_str()));
    } else {
      tv_loginfo("cron", "invalid hotspot check-in settings ignored");
    }
  }

  // These folders come after the generated jobs, so a file of the same name replaces a built-in
  // one; among the folders the later one wins.
  copy_tmp_jobs("/tmp/mycron.d");
  for (const char* dir : {"/jffs/mycron.d", "/mmc/mycron.d"}) {
    if (!d_exists(dir)) continue;
    // The "/." copies what the folder holds, hidden files included, and not the folder itself.
    eval_va("cp", "-af", std::string(dir) + "/.", "/tmp/cron.d/");
  }
  log_eval_va("cron");
}
