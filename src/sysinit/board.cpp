// Board data: identifier and model, flash partitions, MAC addresses, LEDs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "sysinit/sysinit.h"

namespace tvboot {

// Reads "id=" and "model=" lines and passes over others; a repeated key takes the last value. An
// unreadable file or an id that is no number leaves the defaults of board_info.
board_info read_board_file(const std::string& path) {
  board_info b;
  std::string text;
  if (!read_file(path, text)) return b;
  for (const auto& line : split_words(text, "\n")) {
    std::string l = chomp(line);
    if (starts_with(l, "id=")) {
      long long n;
      if (parse_int(l.substr(3), n)) b.id = static_cast<int>(n);
    } else if (starts_with(l, "model=")) {
      b.model = l.substr(6);
    }
  }
  return b;
}

// Compares the fifth field as plain text, so "/sys/" does not match "/sys". Example: "25 1 0:21 /
// /sys rw" has f[4] "/sys". An unreadable table answers false, and mount_fs then goes on to mount.
bool is_mount_point(const std::string& path, const std::string& mountinfo) {
  std::string text;
  if (!read_file(mountinfo, text)) return false;
  // "id parent major:minor root mount-point options ..."; blanks in paths are "\040"
  for (const auto& line : split_words(text, "\n")) {
    auto f = split_words(line, " ");
    if (f.size() > 4 && f[4] == path) return true;
  }
  return false;
}

// Read once, at first use; a later change of the file is not seen by a running process.
static const board_info& this_board() {
  static const board_info b = read_board_file("/etc/board");
  return b;
}

int board_id() { return this_board().id; }

std::string board_model() {
  std::string m = nvram_safe_get("TV_BOARD");
  return m.empty() ? this_board().model : m;
}

// Example: mtd3: 00020000 00010000 "nvram" gives 3 for the name nvram. The heading line fails the
// sscanf. 0 is a valid partition number, so "not found" is -1.
int mtd_partition(const std::string& mtd_file, std::string_view name) {
  std::string text;
  if (!read_file(mtd_file, text)) return -1;
  std::string quoted = "\"" + std::string(name) + "\"";
  for (const auto& line : split_words(text, "\n")) {
    int n;
    if (sscanf(line.c_str(), "mtd%d:", &n) != 1) continue;
    auto words = split_words(line, " \t\r");
    if (!words.empty() && words.back() == quoted) return n;
  }
  return -1;
}

// The second file is used only when /proc/mtd does not exist, not when the name is missing from
// it.
int getMTD(std::string_view name) {
  if (f_exists("/proc/mtd")) return mtd_partition("/proc/mtd", name);
  return mtd_partition("/etc/mtd", name);
}

// Reads six bytes at b; the text takes 17 characters and the closing NUL.
std::string format_mac(const uint8_t* b) {
  char s[18];
  snprintf(s, sizeof s, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
  return s;
}

// A short read counts as a failure, so callers never format bytes that were not read.
static bool read_at(int fd, long off, uint8_t* buf, size_t n) {
  return pread(fd, buf, n, off) == static_cast<ssize_t>(n);
}

// The addresses lie back to back at bytes 0 and 6. On failure both outputs stay untouched.
bool read_eeprom_macs(const std::string& path, std::string& first, std::string& second) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t buf[16];
  bool ok = read_at(fd, 0, buf, sizeof buf);
  close(fd);
  if (!ok) return false;
  first = format_mac(buf);
  second = format_mac(buf + 6);
  return true;
}

bool read_wp188_macs(const std::string& path, std::string& first, std::string& second) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t w[4], m1[6], m2[6];
  bool ok = read_at(fd, WP188_MAGIC_OFFSET, w, 4);
  // Assembled with the high byte first, whatever the CPU's byte order: 12 34 56 78 gives
  // 0x12345678. The addresses are read only if this matches.
  uint32_t magic = ok ? (uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3]) : 0;
  ok = ok && magic == WP188_MAGIC && read_at(fd, 0x1F810, m1, 6) && read_at(fd, 0x1F818, m2, 6);
  close(fd);
  if (!ok) return false;
  first = format_mac(m1);
  second = format_mac(m2);
  return true;
}

static std::string& led_root() {
  static std::string root = "/sys/class/leds";
  return root;
}
void set_led_root(const std::string& sysfs_leds) { led_root() = sysfs_leds; }

void set_led(int led, int state) {
  std::string path = strfmt("%s/generic_%d/brightness", led_root().c_str(), led);
  // A LED without a sysfs entry is passed over, so callers may name LEDs a board lacks.
  if (f_exists(path)) writeproc(path, state ? "1" : "0");
}

}  // namespace tvboot
