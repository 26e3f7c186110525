// Internal helpers of the PPTP and PPPoE servers.
#pragma once
#include <string>
#include <vector>

namespace vpn {
bool ppp_persistent();  // USB disk mounted as jffs, or the flash file system mounted
bool ppp_wan();         // the WAN runs over PPP (pppoe, pptp, pppoe_dual)

// Exclusive flock on a lock file for the lifetime of the object.
class file_lock {
 public:
  explicit file_lock(const std::string& path);
  ~file_lock();
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;

 private:
  int fd_ = -1;
};

// Fields of a line: split at any char of seps, or at "\t\t" when seps is exactly that.
std::vector<std::string> split_fields(const std::string& line, const char* seps);
// The text without the lines whose field (or, with field < 0, any field) equals value.
std::string without_lines(const std::string& text, int field, const std::string& value, const char* seps);

// The RADIUS rate-limit block of the session up scripts ($1 is the interface).
extern const char* const radius_ratelimit_block;
}  // namespace vpn
