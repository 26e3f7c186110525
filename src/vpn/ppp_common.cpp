// Helpers of the PPP servers: pppd quoting, persistence, locked peer-list edits.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "vpn/ppp_util.h"
#include "vpn/vpn.h"

namespace vpn {

// Supplies the PPP servers with option quoting, mode checks, an exclusive lock and removal of rows
// from peer lists. A word pppd can read as it stands passes unchanged, other text is put in double
// quotes with quotes and backslashes escaped, and a line break is refused since it would begin a
// new line in the file. Row removal splits each line into fields, rebuilds the text without the
// matching rows and replaces the file; locking is left to the caller.
bool ppp_quote(const std::string& in, std::string& out) {
  if (in.find_first_of("\r\n") != std::string::npos) return false;
  bool plain = !in.empty();
  for (unsigned char c : in)
    if (c <= ' ' || c == '"' || c == '\\' || c == '#' || c == '\'' || c >= 0x7f) plain = false;
  if (plain) {
    out = in;
    return true;
  }
  out = "\"";
  for (char c : in) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

bool ppp_persistent() {
  return (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) && nvram_matchi("usb_automnt", 1) &&
          nvram_match("usb_mntpoint", "jffs")) ||
         jffs_mounted();
}

bool ppp_wan() {
  return nvram_match("wan_proto", "pppoe") || nvram_match("wan_proto", "pptp") ||
         nvram_match("wan_proto", "pppoe_dual");
}

file_lock::file_lock(const std::string& path) {
  fd_ = open_lock_file(path);  // a lock no other user can open, so none can hold
  if (fd_ >= 0) flock(fd_, LOCK_EX);
}

file_lock::~file_lock() {
  // Closing the descriptor also releases the flock.
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> split_fields(const std::string& line, const char* seps) {
  std::vector<std::string> out;
  // Empty fields are kept here, so positions hold: a totals row of 60, 5, 7 and bob gives four
  // fields with bob at index 3.
  if (std::string(seps) == "\t\t") {  // two-tab separator of the totals
    size_t p = 0;
    for (;;) {
      size_t q = line.find("\t\t", p);
      out.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
      if (q == std::string::npos) break;
      p = q + 2;
    }
    return out;
  }
  return split_words(line, seps);
}

// Lines of `text` whose field equals value are dropped; a trailing partial line is kept.
std::string without_lines(const std::string& text, int field, const std::string& value, const char* seps) {
  std::string out;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    std::string line = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    p = nl == std::string::npos ? text.size() : nl + 1;
    std::vector<std::string> f = split_fields(line, seps);
    bool hit = false;
    if (field < 0) {
      for (const std::string& x : f) hit = hit || x == value;
    } else {
      // A line with too few fields is no match and stays.
      hit = static_cast<int>(f.size()) > field && f[field] == value;
    }
    if (!hit) out += line + "\n";
  }
  return out;
}

int peer_list_remove(const std::string& path, int field, const std::string& value, const char* seps) {
  std::string text;
  if (!read_file(path, text)) return 0;
  std::string kept = without_lines(text, field, value, seps);
  // Unchanged text skips the write and counts as success, as does an unreadable file above.
  if (kept == text) return 0;
  return write_file_atomic(path, kept, 0644);
}

}  // namespace vpn
