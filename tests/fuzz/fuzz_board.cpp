// EEPROM and boot-loader MAC words: the first 16 EEPROM bytes, and the boot-loader partition's
// magic word and MAC words at 0x1F800 (input placed there in a sparse file).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_common.h"
#include "lib/shutils/shutils.h"
#include "sysinit/sysinit.h"

namespace {

// Writes the same input to a scratch EEPROM file and into a scratch boot-loader partition, then
// compares what the two readers return with the input bytes themselves. Each reader must accept
// exactly the inputs the target works out for itself, and on refusal leave both output strings as
// they were, which the "stale" marker reveals.
void check_mac(const std::string& m, const uint8_t* b) {
  FUZZ_CHECK(valid_mac(m) && m == tvboot::format_mac(b), m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string eeprom = fuzz::scratch() + "/eeprom";
  fuzz::put_file(eeprom, std::string_view(reinterpret_cast<const char*>(data), size));
  std::string a = "stale", b = "stale";
  bool ok = tvboot::read_eeprom_macs(eeprom, a, b);
  FUZZ_CHECK(ok == (size >= 16), eeprom);
  if (ok) {
    check_mac(a, data);
    check_mac(b, data + 6);
  } else {
    FUZZ_CHECK(a == "stale" && b == "stale", "refused EEPROM changed the MACs");
  }

  std::string part = fuzz::scratch() + "/bootloader";
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FUZZ_CHECK(fd >= 0, part);
  FUZZ_CHECK(pwrite(fd, data, size, tvboot::WP188_MAGIC_OFFSET) == (ssize_t)size || size == 0, part);
  close(fd);
  a = b = "stale";
  ok = tvboot::read_wp188_macs(part, a, b);
  // 0x1e is where the second MAC ends (0x18 + 6). The size test comes first, so the magic bytes
  // are read only when present.
  bool want = size >= 0x1e && data[0] == 0x20 && data[1] == 0x02 && data[2] == 0x11 && data[3] == 0x03;
  FUZZ_CHECK(ok == want, "boot-loader magic");
  if (ok) {
    check_mac(a, data + 0x10);
    check_mac(b, data + 0x18);
  } else {
    FUZZ_CHECK(a == "stale" && b == "stale", "refused boot loader changed the MACs");
  }
  return 0;
}
