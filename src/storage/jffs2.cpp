// The JFFS2 flash partition mounted on /jffs.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "storage/storage.h"
#include "sysinit/sysinit.h"

namespace {

const char* const JFFS = "/jffs";

// A negative index means not found; name is what the mtd tool is given.
struct partition {
  int index = -1;
  const char* name = "tarvex";
};

// Prefers a partition named tarvex and falls back to jffs2; the index stays negative when neither
// is found.
partition find_partition() {
  partition p;
  p.index = tvboot::getMTD("tarvex");
  if (p.index < 0) {
    p.name = "jffs2";
    p.index = tvboot::getMTD("jffs2");
  }
  return p;
}

// Index 3 gives /dev/mtdblock/3, or /dev/mtdblock3 when only that node exists. With neither
// present the first form is returned and the mount reports the error.
std::string block_dev(int index) {
  std::string d = strfmt("/dev/mtdblock/%d", index);
  if (!f_exists(d) && f_exists(strfmt("/dev/mtdblock%d", index)))
    d = strfmt("/dev/mtdblock%d", index);
  return d;
}

bool mount_jffs(int index) {
  mkdir_p(JFFS);
  std::string dev = block_dev(index);
  if (mount(dev.c_str(), JFFS, "jffs2", 0xC0ED0400UL, nullptr) == 0) return true;
  tv_logerr("jffs2", "cannot mount %s on %s: %s", dev.c_str(), JFFS, strerror(errno));
  return false;
}

}  // namespace

namespace tvstorage {

// Searches about the first 1 MiB in reads of up to 64 KiB for a JFFS2 node header, in 4-byte steps
// because nodes are 4-byte aligned. Both byte orders are tried: 85 19 01 E0 reads as magic 0x1985
// and type 0xE001 in little endian, 19 85 E0 01 as the same pair in big endian.
bool holds_jffs2(const std::string& dev) {
  int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // unknown: treat as holding data, never erase blindly
  static const uint16_t types[] = {0xE001, 0xE002, 0x2003, 0x2004, 0xE006, 0xE008, 0xE009};
  unsigned char buf[65536];
  bool found = false;
  off_t total = 0;
  while (!found && total < (1 << 20)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i + 4 <= n && !found; i += 4) {
      uint16_t le_magic = buf[i] | buf[i + 1] << 8, be_magic = buf[i] << 8 | buf[i + 1];
      uint16_t le_type = buf[i + 2] | buf[i + 3] << 8, be_type = buf[i + 2] << 8 | buf[i + 3];
      for (uint16_t t : types)
        if ((le_magic == 0x1985 && le_type == t) || (be_magic == 0x1985 && be_type == t))
          found = true;
    }
    total += n;
  }
  close(fd);
  return found;
}

}  // namespace tvstorage

void start_jffs2() {
  nvram_seti("jffs_mounted", 0);
  bool enabled = nvram_matchi("enable_jffs2", 1);
  // The lazy unmount detaches /jffs even while files are open; it is needed before an erase as
  // well as when JFFS2 is switched off.
  if (!enabled || nvram_matchi("clean_jffs2", 1)) umount2(JFFS, MNT_DETACH);
  if (!enabled) return;
  partition p = find_partition();
  if (p.index < 0) {
    tv_logerr("jffs2", "no flash partition for JFFS2");
    return;
  }
  insmod("crc32 lzma_compress lzma_decompress lzo_compress lzo_decompress jffs2");
  bool ok;
  if (!nvram_matchi("clean_jffs2", 1)) {
    eval_va("mtd", "unlock", p.name);
    ok = mount_jffs(p.index);
    if (!ok) {
      nvram_seti("jffs_mounted", 0);
      // Erase only a partition without JFFS2 data; data that does not mount is kept for the
      // admin (clean_jffs2 asks for the erase).
      if (tvstorage::holds_jffs2(block_dev(p.index))) {
        tv_logerr("jffs2", "%s holds JFFS2 data but does not mount; not erased (set clean_jffs2=1 "
                  "to erase it)", p.name);
        return;
      }
      // Runs the function again on the erase path. That path clears clean_jffs2 first and does not
      // come back here, so the recursion is one level deep.
      nvram_seti("clean_jffs2", 1);
      start_jffs2();
      return;
    }
  } else {
    // Saved before the erase, so that a restart in the middle does not erase the partition again
    // at the next start.
    nvram_seti("clean_jffs2", 0);
    nvram_commit();
    tv_loginfo("jffs2", "erasing flash partition %s", p.name);
    eval_va("mtd", "erase", p.name);
    eval_va("flash_erase", strfmt("/dev/mtd%d", p.index), "0", "0");
    ok = mount_jffs(p.index);
  }
  nvram_seti("jffs_mounted", ok ? 1 : 0);
}

void stop_jffs2() {
  if (tvboot::getMTD("tarvex") < 0 && tvboot::getMTD("jffs2") < 0) return;
  umount2(JFFS, 0);
  rmmod("jffs2");
  nvram_seti("jffs_mounted", 0);
}
