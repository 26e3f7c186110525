// Board data, time zone and host names.
#include "lib/shutils/shutils.h"
#include "lib/shutils/system.h"

#include "lib/nvram/nvram.h"

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

bool jffs_mounted() {
  struct stat j, parent;
  if (stat("/jffs", &j) < 0 || !S_ISDIR(j.st_mode) || stat("/", &parent) < 0) return false;
  return j.st_dev != parent.st_dev;
}

int getMTD(std::string_view name) {
  std::string text;
  if (name.empty() || !read_file("/proc/mtd", text)) return -1;
  std::string quoted = "\"" + std::string(name) + "\"";
  for (const auto& line : split_words(text, "\n")) {
    // mtd3: 00020000 00010000 "nvram"
    if (!starts_with(line, "mtd")) continue;
    auto colon = line.find(':');
    auto q = line.rfind(' ');
    if (colon == std::string::npos || q == std::string::npos || line.substr(q + 1) != quoted) continue;
    long long idx;
    if (parse_int(std::string_view(line).substr(3, colon - 3), idx) && idx >= 0) return static_cast<int>(idx);
  }
  return -1;
}

void update_timezone() {
  std::string tz = nvram_safe_get("time_zone");
  if (tz.empty()) tz = "UTC0";
  if (tz.size() > 64 || !valid_plain_text(tz) || tz.find("..") != std::string::npos || tz.find(' ') != std::string::npos) {
    tv_logerr("service", "ignoring unusable time_zone setting");
    return;
  }
  const char* cur = getenv("TZ");
  if (!cur || tz != cur) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  std::string line = tz + "\n";
  if (read_file_or("/tmp/TZ") != line) write_file_atomic("/tmp/TZ", line, 0644);
}

namespace {
bool valid_hostname(std::string_view s) {
  return valid_dns_name(s) && s.find('.') == std::string_view::npos && s.size() <= 63;
}
}  // namespace

int set_host_domain_name() {
  int rc = 0;
  std::string host = nvram_safe_get("wan_hostname");
  if (host.empty()) host = nvram_safe_get("router_name");
  if (!host.empty()) {
    if (!valid_hostname(host)) {
      tv_logerr("service", "refusing invalid host name setting");
      rc = -1;
    } else if (sethostname(host.data(), host.size()) < 0) {
      rc = -1;
    }
  }
  std::string domain = nvram_safe_get("wan_domain");
  if (domain.empty()) domain = nvram_safe_get("wan_get_domain");
  if (!domain.empty()) {
    if (!valid_dns_name(domain)) {
      tv_logerr("service", "refusing invalid domain name setting");
      rc = -1;
    } else if (setdomainname(domain.data(), domain.size()) < 0) {
      rc = -1;
    }
  }
  return rc;
}
