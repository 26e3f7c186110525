// User scripts: script folders with name patterns, and scripts kept in the settings.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "sysinit/sysinit.h"

namespace tvboot {

// run_scripts visits the folders in this order. An entry below /tmp must also pass the ownership
// check.
const char* const script_dirs[] = {"/etc/config",     "/jffs/etc/config",      "/mmc/etc/config",
                                   "/tmp/etc/config", "/usr/local/etc/config", "/sd/etc/config",
                                   "/opt/etc/init.d"};
const size_t script_dirs_count = sizeof script_dirs / sizeof script_dirs[0];

// Wants the letter, two digits and then a non-digit: "S10net" fits, "S10" and "S100x" do not.
bool init_style_name(std::string_view name, char letter) {
  return name.size() > 3 && name[0] == letter && isdigit((unsigned char)name[1]) &&
         isdigit((unsigned char)name[2]) && !isdigit((unsigned char)name[3]);
}

// stat follows links, so the mode of the target counts. It tests the owner's execute bit, not
// whether the caller may run the file.
static bool owner_exec(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Gives full paths in name order, so S10 scripts come before S20 ones. A folder that cannot be
// read gives an empty list.
std::vector<std::string> scripts_in(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> run;
  struct dirent** list = nullptr;
  int n = scandir(dir.c_str(), &list, nullptr, alphasort);
  if (n < 0) return run;
  char letter = 0;
  // These two patterns turn on the init-style test; other patterns are compared with the end of
  // the name, as ".startup" with "net.startup".
  if (pattern == "K**" || pattern == "S**") letter = pattern[0];
  for (int i = 0; i < n; i++) {
    std::string name = list[i]->d_name;
    // Freed right after the copy, so the skips below leak nothing; the array itself is freed after
    // the loop.
    free(list[i]);
    std::string path = dir + "/" + name;
    // The limit of 127 characters covers folder and name together.
    if (path.size() > 127) {
      tv_loginfo("userscripts", "path too long, not run: %s", path.c_str());
      continue;
    }
    // An init-style name without the execute bit is left out here, whereas a file matched by its
    // ending is listed and run through the shell.
    if (letter && init_style_name(name, letter)) {
      if (owner_exec(path)) run.push_back(path);
    } else if (name.size() >= pattern.size() &&
               name.compare(name.size() - pattern.size(), pattern.size(), pattern) == 0) {
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) run.push_back(path);
    }
  }
  free(list);
  return run;
}

static void run_script(const std::string& path, int timeout) {
  run_opts o;
  o.silence = true;
  o.timeout = timeout;
  // A file without the execute bit runs through the shell.
  if (owner_exec(path)) _evalpid({path}, o);
  else _evalpid({"/bin/sh", path}, o);
}

// The list is complete before the first script runs, so files that a script adds to the folder
// wait for the next call.
void run_scripts_in(const std::string& dir, std::string_view pattern, int timeout) {
  for (const auto& p : scripts_in(dir, pattern)) run_script(p, timeout);
}

// Created at first use and empty by default, which leaves the paths in script_dirs as they are.
static std::string& script_root() {
  static std::string root;
  return root;
}
void set_script_root(const std::string& root) { script_root() = root; }

// A script folder in /tmp is used only when it and every folder above it up to /tmp are root's
// own (anyone may create names in /tmp itself).
static bool tmp_folder_trusted(const std::string& root, std::string_view dir) {
  // Folders outside /tmp need no check.
  if (!starts_with(dir, "/tmp/")) return true;
  // For "/tmp/etc/config" this tests "/tmp/etc" first and then the whole path, where find returns
  // npos and the loop ends. One failing level rejects the folder.
  for (size_t i = dir.find('/', 5);; i = dir.find('/', i + 1)) {
    std::string part = root + std::string(dir.substr(0, i));
    struct stat st;
    // A missing folder is normal, so it is passed over without a log line.
    if (lstat(part.c_str(), &st) != 0) return false;  // nothing to run
    if (!own_dir(part)) {
      tv_logerr("userscripts", "%s is not root's own folder, its scripts are not run", part.c_str());
      return false;
    }
    if (i == std::string_view::npos) return true;
  }
}

void run_scripts(std::string_view pattern, int timeout) {
  for (size_t i = 0; i < script_dirs_count; i++)
    if (tmp_folder_trusted(script_root(), script_dirs[i]))
      run_scripts_in(script_root() + script_dirs[i], pattern, timeout);
}

std::string user_script_text(const std::string& text) {
  std::string out;
  // A text with its own "#!" line keeps its interpreter; anything else gets the shell.
  if (!(text.size() >= 3 && starts_with(text, "#!"))) out = "#!/bin/sh\n";
  out.reserve(out.size() + text.size());
  // Carriage returns must go: "#!/bin/sh\r" would name a program that does not exist.
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// True means the file now holds the current setting, so callers run it only then. An empty setting
// gives false even if the old file could not be removed.
bool write_user_script_to(const std::string& path, const std::string& text) {
  if (text.empty()) {
    // A file left from before (or put there by someone else) is never run.
    if (unlink_quiet(path) != 0) tv_loginfo("userscripts", "cannot remove %s", path.c_str());
    return false;
  }
  if (write_file_atomic(path, user_script_text(text), 0700) != 0) {
    tv_loginfo("userscripts", "cannot write %s", path.c_str());
    return false;
  }
  return true;
}

// The callers below spell out the same "/tmp/." path, so the two must change together.
bool write_user_script(const char* name) {
  return write_user_script_to(std::string("/tmp/.") + name, nvram_safe_get(name));
}

}  // namespace tvboot

using namespace tvboot;

void start_modules() { run_scripts(".startup"); }
void stop_modules() {}

void start_run_rc_startup() {
  if (write_user_script("rc_startup")) eval_va("/tmp/.rc_startup");
  run_scripts_in("/opt/etc/init.d", "S**");
}
void stop_run_rc_startup() {}

void start_run_rc_shutdown() {
  led_control(1, 0);
  // Scripts in the folders run before the shutdown script from the settings.
  run_scripts("K**");
  if (write_user_script("rc_shutdown")) eval_va("/tmp/.rc_shutdown");
}
void stop_run_rc_shutdown() {}

void start_run_rc_usb() {
  if (write_user_script("rc_usb"))
    eval_va("/tmp/.rc_usb", nvram_safe_get("usb_reason"), nvram_safe_get("usb_dev"));
  // Cleared whether or not a script ran, so the next event does not see old values.
  nvram_safe_unset("usb_reason");
  nvram_safe_unset("usb_dev");
}
void stop_run_rc_usb() {}
