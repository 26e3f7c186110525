// Which of the board kernel's extra netfilter extensions exist here. Probed once per boot:
// the kernel side from /proc/net/ip_tables_{matches,targets} and the module lists, the
// iptables side by letting iptables parse one option of the extension.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sys/utsname.h>

#include "firewall/firewall.h"
#include "lib/shutils/shutils.h"

std::string fw_ext_cache_path = "/tmp/.fw_ext";

namespace {

struct ext_probe {
  unsigned bit;
  const char* name;        // as written in the cache and the log
  bool target;             // kernel list: targets or matches
  const char* kname;       // name in /proc/net/ip_tables_*
  const char* modules[2];  // module files that provide it
  std::vector<std::string> argv;  // iptables parses this with -h: 0 when it knows the extension
};

const std::vector<ext_probe>& probes() {
  static const std::vector<ext_probe> p = {
      {FW_EXT_TRIGGER, "TRIGGER", true, "TRIGGER", {"ipt_TRIGGER", "xt_TRIGGER"},
       {"iptables", "-j", "TRIGGER", "--trigger-type", "out", "-h"}},
      {FW_EXT_IMQ, "IMQ", true, "IMQ", {"ipt_IMQ", "xt_IMQ"}, {"iptables", "-j", "IMQ", "--todev", "0", "-h"}},
      {FW_EXT_WEBSTR, "webstr", false, "webstr", {"ipt_webstr", "xt_webstr"},
       {"iptables", "-m", "webstr", "--content", "1", "-h"}},
      {FW_EXT_IPP2P, "ipp2p", false, "ipp2p", {"ipt_ipp2p", "xt_ipp2p"}, {"iptables", "-m", "ipp2p", "--bit", "-h"}},
      {FW_EXT_NDPI, "ndpi", false, "ndpi", {"xt_ndpi", "ipt_ndpi"}, {"iptables", "-m", "ndpi", "-h"}},
      {FW_EXT_MACDST, "mac-destination", false, "mac", {"xt_mac", "ipt_mac"},
       {"iptables", "-m", "mac", "--mac-destination", "00:00:00:00:00:01", "-h"}},
  };
  return p;
}

bool listed(const std::string& text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(pos, end - pos) == name) return true;
    pos = end + 1;
  }
  return false;
}

bool module_known(const std::string& deps, const char* mod) {
  std::string a = std::string("/") + mod + ".ko";
  return deps.find(a + ":") != std::string::npos || deps.find(a + ".") != std::string::npos ||
         deps.find(a + "\n") != std::string::npos;
}

}  // namespace

const char* fw_extension_name(unsigned bit) {
  for (const auto& p : probes())
    if (p.bit == bit) return p.name;
  return "?";
}

unsigned fw_probe_extensions() {
  std::string matches = read_file_or("/proc/net/ip_tables_matches");
  std::string targets = read_file_or("/proc/net/ip_tables_targets");
  std::string mods;
  struct utsname u;
  if (uname(&u) == 0) {
    std::string dir = std::string("/lib/modules/") + u.release;
    mods = read_file_or(dir + "/modules.dep") + read_file_or(dir + "/modules.builtin");
  }
  unsigned have = 0;
  for (const auto& p : probes()) {
    bool kernel = listed(p.target ? targets : matches, p.kname) || module_known(mods, p.modules[0]) ||
                  module_known(mods, p.modules[1]);
    if (!kernel) continue;
    run_opts o;
    o.silence = true;
    o.timeout = 5;
    if (_evalpid(p.argv, o) == 0) have |= p.bit;
  }
  return have;
}

// The cache is trusted only when it is ours: a plain file of root (not a link), writable by
// nobody else. Opened without following links and checked on the open file.
static bool read_trusted_cache(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) tv_loginfo("firewall", "%s is not ours (a link?): probing again", path.c_str());
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07022) == 0 &&
            st.st_size < 4096;
  if (!ok) tv_loginfo("firewall", "%s is not ours (owner, type or mode): probing again", path.c_str());
  out.clear();
  char buf[4096];
  ssize_t n;
  while (ok && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(fd);
  return ok;
}

unsigned fw_extensions() {
  std::string cached;
  if (read_trusted_cache(fw_ext_cache_path, cached) && starts_with(cached, "fw_ext ")) {
    unsigned have = 0;
    for (const auto& p : probes())
      if (cached.find(std::string(" ") + p.name + "=1") != std::string::npos) have |= p.bit;
    return have;
  }
  unsigned have = fw_probe_extensions();
  std::string text = "fw_ext";
  std::string missing;
  for (const auto& p : probes()) {
    text += std::string(" ") + p.name + ((have & p.bit) ? "=1" : "=0");
    if (!(have & p.bit)) missing += std::string(" ") + p.name;
  }
  text += "\n";
  unlink(fw_ext_cache_path.c_str());  // a link or a foreign file is replaced, never written through
  write_file_atomic(fw_ext_cache_path, text, 0644);
  if (!missing.empty())
    tv_loginfo("firewall", "netfilter extensions not available here:%s (their rules are left out)", missing.c_str());
  return have;
}
