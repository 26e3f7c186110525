// Flash image and backup files: the decoder, the encoder's round trip, and a restore into a
// private store (a refused backup changes nothing; a restored one reads back unchanged).
#include <map>

#include "fuzz_common.h"
#include "lib/nvram/store_internal.h"

namespace {

using nvstore::image_state;
using pairs = nvstore::pairs;

// Header of "TVNV", version 1, length and CRC of the payload (big-endian).
std::string with_header(std::string_view payload) {
  std::string out = "TVNV";
  auto put32 = [&](uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(char((v >> sh) & 0xff));
  };
  put32(1);
  put32(uint32_t(payload.size()));
  put32(nvstore::crc32(payload.data(), payload.size()));
  out.append(payload);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::private_store();
  // First byte: bit 0 gives the rest a valid header (reaching the pairs), bit 1 restores it.
  uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string image = (mode & 1) ? with_header(rest) : std::string(rest);

  pairs kv;
  std::string why;
  image_state st = nvstore::image_decode(image, kv, why);
  // A payload of whole key\0value\0 pairs with valid keys, under a valid header, is an image.
  if (mode & 1) {
    pairs want;
    size_t i = 0;
    bool whole = true;
    while (whole && i < rest.size()) {
      size_t ke = rest.find('\0', i), ve = ke == std::string_view::npos ? ke : rest.find('\0', ke + 1);
      if (ve == std::string_view::npos || !nvstore::valid_key(rest.substr(i, ke - i))) whole = false;
      else want.emplace_back(std::string(rest.substr(i, ke - i)), std::string(rest.substr(ke + 1, ve - ke - 1)));
      i = ve + 1;
    }
    bool erased = image.find_first_not_of('\xff') == std::string::npos;
    if (whole && !erased) FUZZ_CHECK(st == image_state::ok, why);
    if (whole && !erased) FUZZ_CHECK(kv == want, "pairs differ");
    if (!whole) FUZZ_CHECK(st == image_state::damaged, "a broken payload was taken");
  }
  if (st == image_state::ok) {
    FUZZ_CHECK(nvstore::image_encode(kv) == image, "decode then encode differs");
    for (auto& [k, v] : kv) {
      FUZZ_CHECK(nvstore::valid_key(k), k);
      FUZZ_CHECK(nvstore::valid_value(v), k);
    }
  } else if (st == image_state::damaged) {
    FUZZ_CHECK(!why.empty(), "damaged without a reason");
  } else {
    FUZZ_CHECK(image.find_first_not_of('\xff') == std::string::npos, "erased but holds data");
  }
  if (!(mode & 2)) return 0;

  // Restore as a backup file: all or nothing.
  nvram_clear();
  nvram_set("fuzz_before", "1");
  auto before = nvram_getall_pairs();
  std::string file = fuzz::scratch() + "/backup.bin";
  fuzz::put_file(file, image);
  int rc = nvram_restore(file);
  auto after = nvram_getall_pairs();
  if (rc != 0) {
    FUZZ_CHECK(after == before, "a refused backup changed the store");
    return 0;
  }
  FUZZ_CHECK(st == image_state::ok, "restored a backup the decoder refuses");
  std::map<std::string, std::string> want;
  for (auto& [k, v] : kv) want[k] = v;  // the last of repeated keys wins
  FUZZ_CHECK(pairs(want.begin(), want.end()) == after, "restored settings differ from the backup");
  // And a backup of it decodes to the same settings.
  std::string out = fuzz::scratch() + "/backup2.bin";
  FUZZ_CHECK(nvram_backup(out) == 0, "backup failed");
  std::string back;
  FUZZ_CHECK(nvstore::read_file(out, back), "backup unreadable");
  pairs again;
  FUZZ_CHECK(nvstore::image_decode(back, again, why) == image_state::ok || (after.empty() && back.size() == 16),
             why);
  FUZZ_CHECK(again == after, "backup differs from the store");
  return 0;
}
