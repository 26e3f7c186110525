/*
 * Checks the configured time zone and writes it to a file under /tmp, and looks for the /jffs
 * mount point in the kernel's mount table; the two functions share no state.
 */
#include "lib/shutils/system.h"

#include <string>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

void update_timezone() {
  std::string tz = nvram_safe_get("time_zone");
  if (tz.empty()) tz = "UTC0";
  if (!valid_plain_text(tz) || tz.size() > 64) {
    tv_loginfo("timezone", "invalid time_zone setting ignored");
    return;
  }
  write_file_atomic("/tmp/TZ", tz + "\n", 0644);
}

bool jffs_mounted() {
  std::string mounts;
  if (!read_file("/proc/mounts", mounts)) return false;
  for (const std::string& line : split_words(mounts, "\n")) {
    std::vector<std::string> f = split_words(line, " ");
    if (f.size() >= 2 && f[1] == "/jffs") return true;
  }
  return false;
}
