// Time zone and the flash file system.
#include "lib/shutils/shutils.h"
#include "lib/shutils/system.h"

#include "lib/nvram/nvram.h"

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

// Detects a file system mounted on /jffs by comparing its device number with that of /, and
// applies the time_zone setting to this process and to /tmp/TZ.
bool jffs_mounted() {
  struct stat j, parent;
  if (stat("/jffs", &j) < 0 || !S_ISDIR(j.st_mode) || stat("/", &parent) < 0) return false;
  return j.st_dev != parent.st_dev;
}

void update_timezone() {
  std::string tz = nvram_safe_get("time_zone");
  if (tz.empty()) tz = "UTC0";
  if (tz.size() > 64 || !valid_plain_text(tz) || tz.find("..") != std::string::npos || tz.find(' ') != std::string::npos) {
    tv_logerr("service", "ignoring unusable time_zone setting");
    return;
  }
  const char* cur = getenv("TZ");
  // An unset TZ counts as a change, so the first call sets it.
  if (!cur || tz != cur) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  std::string line = tz + "\n";
  // Unchanged content is not rewritten.
  if (read_file_or("/tmp/TZ") != line) write_file_atomic("/tmp/TZ", line, 0644);
}
