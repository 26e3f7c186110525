// Kernel modules through the firmware's insmod/rmmod/modprobe commands.
//
// Before each tool the kernel's view of the module is asked (/sys/module/<name>): a module
// already loaded or built into the kernel is not loaded again, and one that is not loaded is
// not unloaded, so a start that changes nothing runs no module tool. The state is asked
// afresh for every name, never remembered across a tool (a load may pull in dependencies).
#include <sys/utsname.h>

#include <optional>

#include "lib/shutils/shutils.h"

const char* sys_module_root = "/sys/module";
const char* modules_root = "/lib/modules";

std::string module_key(std::string_view word) {
  // A path or a file name is loaded as given: its name in the table is not checked.
  if (word.empty() || word.find('/') != std::string_view::npos ||
      word.find('=') != std::string_view::npos ||
      (word.size() > 3 && word.substr(word.size() - 3) == ".ko"))
    return "";
  std::string k(word);
  for (char& c : k)
    if (c == '-') c = '_';  // the kernel's own spelling of a module name
  return k;
}

namespace {
std::string release_dir() {
  struct utsname u;
  if (uname(&u) != 0) return "";
  return std::string(modules_root) + "/" + u.release;
}

// The last path component without ".ko" and any compression suffix.
std::string_view module_file_name(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  size_t ko = p.find(".ko");
  if (ko != std::string_view::npos) p = p.substr(0, ko);
  return p;
}
}  // namespace

kernel_modules::kernel_modules() : sysfs_(d_exists(sys_module_root)) {}

module_state kernel_modules::of(std::string_view name) {
  std::string k = module_key(name);
  if (!sysfs_ || k.empty()) return module_state::UNSURE;
  std::string dir = std::string(sys_module_root) + "/" + k, st;
  if (read_file(dir + "/initstate", st)) {
    // "live", "coming" while it initialises, "going" on its way out (the tool decides)
    return starts_with(st, "going") ? module_state::UNSURE : module_state::LOADED;
  }
  if (d_exists(dir)) return module_state::BUILTIN;  // built in, with parameters
  if (!builtin_) {
    builtin_.emplace();
    std::string text, rel = release_dir();
    if (!rel.empty() && read_file(rel + "/modules.builtin", text))
      for (const auto& line : split_words(text, "\n"))
        builtin_->insert(module_key(module_file_name(line)));
  }
  return builtin_->count(k) ? module_state::BUILTIN : module_state::ABSENT;
}

void module_tree::parse_dep(std::string_view text) {
  known = true;
  for (const auto& line : split_words(text, "\n")) {
    std::string_view p(line);
    size_t colon = p.find(':');
    if (colon != std::string_view::npos) p = p.substr(0, colon);
    p = module_file_name(p);  // also .ko.xz, .ko.gz
    if (!p.empty()) names.insert(module_key(p));
  }
}

void module_tree::parse_alias(std::string_view text) {
  for (const auto& line : split_words(text, "\n")) {
    auto f = split_words(line, " \t");
    if (f.size() >= 2 && f[0] == "alias") names.insert(module_key(f[1]));
  }
}

bool module_tree::has(std::string_view name) const {
  std::string k = module_key(name);
  return !known || k.empty() || names.count(k) != 0;
}

module_tree read_module_tree() {
  module_tree t;
  std::string dir = release_dir(), text;
  if (dir.empty() || !read_file(dir + "/modules.dep", text)) return t;  // unknown: all may load
  t.parse_dep(text);
  if (read_file(dir + "/modules.builtin", text)) t.parse_dep(text);
  if (read_file(dir + "/modules.alias", text)) t.parse_alias(text);
  return t;
}

namespace {
bool is_option(const std::string& m) { return m[0] == '-'; }  // a module name, never an option

int load_each(const char* tool, std::string_view list) {
  int rc = 0;
  kernel_modules k;
  for (const auto& m : split_words(list, " \t\n")) {
    if (is_option(m)) continue;
    module_state st = k.of(m);
    if (st == module_state::LOADED || st == module_state::BUILTIN) continue;
    if (eval_va_silence(tool, m) != 0) rc = -1;
  }
  return rc;
}
}  // namespace

int insmod(std::string_view list) {
  load_each("insmod", list);
  return 0;
}

int rmmod(std::string_view list) {
  kernel_modules k;
  for (const auto& m : split_words(list, " \t\n")) {
    if (is_option(m)) continue;
    module_state st = k.of(m);
    if (st == module_state::ABSENT || st == module_state::BUILTIN) continue;
    eval_va_silence("rmmod", m);
  }
  return 0;
}

int modprobe(std::string_view module) { return load_each("modprobe", module); }
