// Helper layer: running programs, text, logging, processes, modules, kernel files.
#pragma once
#include <cstdarg>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// ---- running programs (no shell) -------------------------------------------------------
struct run_opts {
  std::string redirect;    // ">path" / ">>path" for stdout; "" keeps it; ">/dev/null" discards
  int timeout = 0;         // seconds; 0 = no limit (child is killed at the limit)
  bool background = false; // do not wait; *pid receives the child
  int* pid = nullptr;
  bool log = false;        // log the start under the program's name
  bool silence = false;    // stdout and stderr to /dev/null
};
// Runs argv[0] found on PATH; returns its exit status (or -1 when it could not run,
// 0 for a background start that forked).
int _evalpid(const std::vector<std::string>& argv, const run_opts& opts = {});
int _log_evalpid(const std::vector<std::string>& argv, const char* redirect = nullptr,
                 int timeout = 0, int* pid = nullptr);
template <class... A> int eval_va(const A&... a) { return _evalpid({std::string(a)...}); }
template <class... A> int log_eval_va(const A&... a) {
  run_opts o; o.log = true; return _evalpid({std::string(a)...}, o);
}
template <class... A> int eval_va_silence(const A&... a) {
  run_opts o; o.silence = true; return _evalpid({std::string(a)...}, o);
}
// Start in the background (detached from the caller), returns 0 when spawned.
int eval_bg(const std::vector<std::string>& argv, bool log = true);
// Run and capture standard output (trailing newline kept). Status in *status when given.
std::string eval_output(const std::vector<std::string>& argv, int* status = nullptr);
// Shell: only for real shell programs (user scripts, constant pipelines).
int tv_system(const std::string& cmd);
int sysprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Quote one word for a POSIX shell script: 'it'\''s'.
std::string shell_quote(std::string_view s);
// Mask secrets in a logged command line (words after -p/--password/key=... etc).
std::string mask_secrets(const std::vector<std::string>& argv);

// ---- text --------------------------------------------------------------------------------
std::string strfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrfmt(const char* fmt, va_list ap);
// Words of text split at any of seps (empty words dropped).
std::vector<std::string> split_words(std::string_view text, std::string_view seps = " ");
// Field n (from 0) of an entry split at any char of seps; false when absent.
// ("a>b>c", 1) -> "b". Empty fields count as fields.
bool getentrybyidx(std::string& out, std::string_view entry, int n);  // seps ">"
bool getentrybyidx_d(std::string& out, std::string_view entry, int n, std::string_view seps);
std::string entry_field(std::string_view entry, int n, std::string_view seps = ">",
                        std::string_view def = "");
bool strhas(std::string_view text, std::string_view word);  // word in blank-separated text
void strspcattach(std::string& text, std::string_view word);
std::string chomp(std::string s);  // strip trailing white space
std::string find_match_pattern(std::string_view text, std::string_view marker,
                               std::string_view def);  // value after "$IF:"-style marker
bool starts_with(std::string_view s, std::string_view p);
bool parse_int(std::string_view s, long long& out);  // strict decimal

// ---- validators (values from settings, events and peers) ---------------------------------
bool valid_ipv4(std::string_view s);
bool valid_ipv4_list(std::string_view s);  // blank separated
bool valid_ipv6(std::string_view s);
bool valid_dns_name(std::string_view s);
bool valid_port(std::string_view s);
bool valid_port_range(std::string_view s);  // "n" or "n:m" / "n-m"
bool valid_ifname(std::string_view s);
bool valid_mac(std::string_view s);
bool valid_uint_range(std::string_view s, long long lo, long long hi);
bool valid_plain_text(std::string_view s);  // printable, no quote, backslash, CR, LF

// ---- logging -----------------------------------------------------------------------------
void tv_loginfo(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void tv_logerr(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void tv_debug(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void tv_logstart(const char* tag, int status);
// The datagram a log call sends to /dev/log: "<PRI>tag: message" (facility daemon).
std::string tv_log_line(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // stderr

// ---- processes ---------------------------------------------------------------------------
// A live pid by process name, -1 when none. The pid found is kept as a hint under
// pidof_hint_dir and checked against /proc first next time, which spares the scan of /proc.
int pidof(std::string_view name);
extern const char* pidof_hint_dir;
std::vector<int> pidsof(std::string_view name);
int killall(std::string_view name, int sig);  // 0 when something was signalled
// Pid from a file: strict number > 1 whose /proc/<pid>/comm equals name; else -1.
int pid_from_file(const std::string& path, std::string_view name);
// Parts of the above: a pid text (number > 1, trailing blanks allowed; else -1), and the
// command name and state letter of a /proc/<pid>/stat line (false when it has no "(...)").
int parse_pid_text(std::string_view text);
bool proc_stat_comm(std::string_view stat, std::string_view& comm, char& state);

// ---- kernel modules ----------------------------------------------------------------------
// insmod and modprobe skip what the kernel has loaded or built in, rmmod what it has not
// loaded (asked in /sys/module; without it every tool runs).
int insmod(std::string_view list);  // blank-separated, in order, missing is no error
int rmmod(std::string_view list);
int modprobe(std::string_view module);
extern const char* sys_module_root;  // "/sys/module"
extern const char* modules_root;     // "/lib/modules": <release>/modules.{dep,builtin,alias}
// The name a module has in the kernel ('-' read as '_'); "" for a path or a parameter.
std::string module_key(std::string_view word);
enum class module_state { ABSENT, LOADED, BUILTIN, UNSURE };
class kernel_modules {
 public:
  kernel_modules();
  module_state of(std::string_view name);  // UNSURE: no sysfs, a path, or on its way out
 private:
  bool sysfs_;
  std::optional<std::set<std::string>> builtin_;  // modules.builtin, read when first needed
};
// The modules this kernel's tree can load (modules.dep, .builtin, .alias); when there is no
// modules.dep nothing is known and every name may load.
struct module_tree {
  bool known = false;
  std::set<std::string> names;
  void parse_dep(std::string_view text);
  void parse_alias(std::string_view text);
  bool has(std::string_view name) const;
};
module_tree read_module_tree();

// ---- files and kernel settings ------------------------------------------------------------
// Fixed paths in shared folders (paths.cpp): every one under /tmp, /var and /etc the program
// writes, runs, reads back, hands to a daemon or locks, with its kind and who may own it
// (root: only root's own entry is used; daemon: a daemon of ours may write it as its own user,
// so it is only read as data checked on its own, never run or trusted).
enum class path_kind : unsigned char { file, script, link, folder, fifo, lock };
enum class path_owner : unsigned char { root, daemon };
struct fixed_path {
  const char* path;  // "%..." and "*" stand for names made at run time
  path_kind kind;
  path_owner owner;
};
extern const fixed_path fixed_paths[];  // sorted by path
extern const unsigned fixed_path_count;
const fixed_path* find_fixed_path(std::string_view path);
const char* path_kind_name(path_kind k);
bool shared_path(std::string_view path);  // under /tmp or /var
// The guard, before an entry is used: one that is not ours or not of `kind` (another user's,
// writable by others, a link, a folder, a fifo) is removed with a log line, a folder moved
// aside to "<path>.untrusted.<n>". 0 when path is free or ours now, else -1.
int guard_entry(const std::string& path, path_kind kind);
// rename(tmp, path) that also replaces a folder planted at path (moved aside, logged).
int rename_over(const std::string& tmp, const std::string& path);
// Opens path for reading without ever blocking or following another user's link: a fifo,
// device, folder or socket is refused, and under /tmp and /var so is a file that is not ours
// (unless the table gives it to a daemon); each refusal with a log line. -1 with errno.
int open_read(const std::string& path);
bool f_exists(const std::string& path);
bool d_exists(const std::string& path);
int writeproc(const std::string& path, std::string_view text);
int writeprocsys(const std::string& key, std::string_view text);     // /proc/sys/<key>
int writeprocsysnet(const std::string& key, std::string_view text);  // /proc/sys/net/<key>
int writevaproc(std::string_view text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int writeint(const std::string& path, long long n);
bool read_file(const std::string& path, std::string& out);  // through open_read
std::string read_file_or(const std::string& path, std::string_view def = "");
// Files in shared directories (/tmp is world-writable): never written through a link or a
// file someone else planted.
// Content to path via a fresh temporary file beside it (O_EXCL, O_NOFOLLOW, exact mode), then
// renamed over path; the atomic form also syncs the content first.
int write_file_atomic(const std::string& path, std::string_view content, int mode = 0644);
int write_file(const std::string& path, std::string_view content, int mode = 0644);
// A fresh empty file at path, made as above and already renamed into place; the descriptor
// (write only) or -1.
int open_replacing(const std::string& path, int mode = 0644);
// True when path is a regular file (not a link) owned by this user that group and others
// cannot write: only such a file is trusted, run or copied.
bool own_file(const std::string& path);
bool own_dir(const std::string& path);  // the same for a real directory
// Opens path (flags without O_CREAT) when it is our own file, or our own link to one; whatever
// else is there (another user's link or file, a fifo) is removed with a log line and a new file
// created with O_EXCL.
int open_own_file(const std::string& path, int flags, int mode = 0644);
// A lock file that only we can open (and so hold with flock): our own file, made 0600.
int open_lock_file(const std::string& path);
// Appends to our own file (see open_own_file).
int append_file(const std::string& path, std::string_view content);
// A directory for keys or root-run scripts: made with `mode` when missing; an existing one is
// kept only when it is a real directory of ours that group and others cannot write (for an
// asked-for sticky 01777 one: sticky), and then gets `mode`. Anything else is moved aside to
// "<path>.untrusted.<n>" with a log line and the directory created anew. 0, or -1.
int ensure_private_dir(const std::string& path, int mode = 0700);
// Folders made as needed; an existing part under /tmp or /var that is not our own folder (or
// our own link to one) is moved aside or removed, with a log line, and made anew.
int mkdir_p(const std::string& path, int mode = 0755);
int unlink_quiet(const std::string& path);
// A fresh link made under a temporary name and renamed over whatever holds the name.
int symlink_force(const std::string& target, const std::string& link);
// Folders made as needed; an existing part under /tmp or /var that is not our own folder (or
// our own link to one) is moved aside or removed and made anew.

// ---- board and state tests --------------------------------------------------------------
int check_action();   // non-zero while another configuration action runs
// The action flag: /tmp/.action holds the pid of the process running a configuration
// action. action_begin marks this process (0 on success); action_end clears its own mark.
int action_begin();
void action_end();
// Waits (polling, at most `seconds`) until no other action runs; true when none does.
bool wait_for_action(int seconds);
bool has_gateway();   // device routes (wk_mode != "router"-less AP); see DESIGN.md
bool wanactive(std::string_view wanaddr);
std::string safe_get_wan_face();
// The device under the WAN: the wireless station interface when a radio runs as station,
// else wan_ifname when valid, else "".
std::string get_wan_device();
std::string get_wan_ipaddr();

// ---- time and flash file system ------------------------------------------------------------
bool jffs_mounted();  // /jffs is a mount point of its own
// Applies `time_zone` (POSIX TZ text or zone name; "UTC0" when unset) to "/tmp/TZ" and to
// this process and the daemons it starts (TZ in the environment); an unusable value is
// logged and the old zone kept.
void update_timezone();
