// Flash tier: the image format, crash-safe commits, backups and the boot-time load.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "lib/nvram/store_internal.h"

namespace nvstore {
namespace {

constexpr char magic[4] = {'T', 'V', 'N', 'V'};
constexpr uint32_t version = 1;
// Four 4-byte fields: magic, version, payload length and payload CRC, the numbers in big-endian
// order. The payload begins right after them.
constexpr size_t header = 16;
// Largest file taken as an image; anything bigger is damage, not a store.
constexpr size_t max_image = size_t(64) << 20;

// Table for the reflected CRC-32 polynomial, worked out at compile time with one entry per byte
// value so that crc32 can take a whole byte per step.
constexpr std::array<uint32_t, 256> crc_table = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

void put32(std::string& s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char((v >> sh) & 0xff));
}

// The bytes are read as unsigned; with a signed char, values from 0x80 up would be sign-extended
// and spoil the upper bits.
uint32_t get32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// "nvram.img" gives ".", "/nvram.img" gives "/", and "/data/nvram.img" gives "/data", so the
// result can be opened as a directory in each case.
std::string dir_of(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : path.substr(0, s);
}

std::string base_of(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Syncing a file doesn't secure its name; a rename may be lost in a power cut until the directory
// itself is synced.
int fsync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc;
}

// Temporary files of commits that were cut short (the process was killed): the new image's
// and the previous copy's.
void remove_stale_temps(const std::string& dir, const std::string& base) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::string image = base + ".tmp.", prev = base + ".prev.tmp.";
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, image.c_str(), image.size()) == 0 ||
        strncmp(e->d_name, prev.c_str(), prev.size()) == 0)
      unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// A fresh file only: whatever already holds the name (a commit of ours cut short under the
// same pid, or something planted) is removed first, never written through.
int write_temp(const std::string& tmp, const std::string& data, mode_t mode) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0)
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // The umask may have stripped bits from the mode given to open(), so the exact mode is set
  // explicitly.
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  // The data must reach the disk before the caller renames the file into place; otherwise a crash
  // could leave the final name on an empty or partial file.
  bool ok = write_all(fd, data.data(), data.size()) && fsync(fd) == 0;
  int e = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

// Creates missing parents by recursion, which ends at a directory that can be made or already
// exists. Failures aren't reported here; nvram_commit notices them when it opens the directory.
void ensure_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) == 0 || errno != ENOENT) return;
  ensure_dir(dir_of(dir));
  mkdir(dir.c_str(), 0700);
}

}  // namespace

// The inversion on entry undoes the one on exit, so passing an earlier result as crc continues
// that checksum over more data.
uint32_t crc32(const void* data, size_t len, uint32_t crc) {
  auto p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (len--) crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Lays out the payload as key, NUL, value, NUL for each pair behind the header. The single pair
// a=1 makes a 4-byte payload and a 20-byte image.
std::string image_encode(const pairs& kv) {
  std::string payload;
  size_t n = 0;
  for (auto& [k, v] : kv) n += k.size() + v.size() + 2;
  payload.reserve(n);
  for (auto& [k, v] : kv) {
    payload.append(k).push_back('\0');
    payload.append(v).push_back('\0');
  }
  std::string out(magic, 4);
  out.reserve(header + payload.size());
  put32(out, version);
  put32(out, uint32_t(payload.size()));
  put32(out, crc32(payload.data(), payload.size()));
  out += payload;
  return out;
}

// Checks run from the cheapest to the deepest, and the length is verified before the checksum uses
// it. When the result is damaged, out may already hold some pairs, so callers must look at the
// state before using it.
image_state image_decode(const std::string& data, pairs& out, std::string& why) {
  out.clear();
  // Erased flash reads as 0xFF bytes. An empty file also lands here, because the search finds
  // nothing in it.
  if (data.find_first_not_of('\xff') == std::string::npos) return image_state::erased;
  if (data.size() < header) {
    why = "shorter than its header";
    return image_state::damaged;
  }
  if (memcmp(data.data(), magic, 4) != 0) {
    why = "bad magic";
    return image_state::damaged;
  }
  if (get32(data.data() + 4) != version) {
    why = "unknown version " + std::to_string(get32(data.data() + 4));
    return image_state::damaged;
  }
  uint32_t len = get32(data.data() + 8);
  // The length must match exactly, so trailing bytes are refused just as a truncated file is.
  if (len != data.size() - header) {
    why = "length " + std::to_string(len) + " but " + std::to_string(data.size() - header) +
          " bytes present";
    return image_state::damaged;
  }
  if (crc32(data.data() + header, len) != get32(data.data() + 12)) {
    why = "checksum mismatch";
    return image_state::damaged;
  }
  size_t i = header;
  while (i < data.size()) {
    size_t ke = data.find('\0', i);
    // A missing terminator leaves the loop with i short of the end, which the test after the loop
    // reports as an unterminated pair. An empty value is fine: its two NULs simply follow each
    // other.
    if (ke == std::string::npos) break;
    size_t ve = data.find('\0', ke + 1);
    if (ve == std::string::npos) break;
    std::string_view key(data.data() + i, ke - i);
    if (!valid_key(key)) {
      why = "invalid key at offset " + std::to_string(i);
      return image_state::damaged;
    }
    out.emplace_back(std::string(key), data.substr(ke + 1, ve - ke - 1));
    i = ve + 1;
  }
  if (i != data.size()) {
    why = "unterminated pair at offset " + std::to_string(i);
    return image_state::damaged;
  }
  return image_state::ok;
}

bool read_file(const std::string& path, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Something other than a regular file, or a file above the limit, is refused before memory is
  // allocated for it. The errno set here differs from ENOENT, which load_flash needs to tell an
  // absent image from an unusable one.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > max_image) {
    close(fd);
    errno = EFBIG;
    return false;
  }
  out.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  close(fd);
  return true;
}

// The temporary file sits beside the target because rename() replaces atomically only within one
// filesystem. The pid in its name keeps processes writing the same path apart.
int write_file_durable(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  if (write_temp(tmp, data, mode) != 0) return -1;
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  fsync_dir(dir_of(path));
  return 0;
}

void load_flash(MDB_txn* txn, MDB_dbi settings, MDB_dbi meta) {
  const std::string& path = nvram_current_config().flash_path;
  std::string data, why;
  pairs kv;
  image_state st;
  bool readable = read_file(path, data);
  if (readable) {
    st = image_decode(data, kv, why);
  } else if (errno == ENOENT) {
    info("no flash image %s: starting with empty settings", path.c_str());
    return;
  } else {
    why = std::string("unreadable: ") + strerror(errno);
    st = image_state::damaged;
  }
  if (st == image_state::erased) {
    info("flash image %s is erased: starting with empty settings", path.c_str());
    return;
  }
  if (st == image_state::damaged) {
    std::string bad = path + ".bad", prev = path + ".prev", damaged = data;
    error("flash image %s is damaged (%s): kept as %s", path.c_str(), why.c_str(), bad.c_str());
    if (read_file(prev, data) && image_decode(data, kv, why) == image_state::ok) {
      info("loading the previous flash image %s", prev.c_str());
      // The damaged image keeps a second name and the previous one is renamed over it, so
      // the name always holds an image: a power cut here repeats this at the next boot
      // instead of leaving no image and empty settings.
      unlink(bad.c_str());
      if (!readable) {
        if (rename(path.c_str(), bad.c_str()) != 0)
          error("cannot rename %s: %s", path.c_str(), strerror(errno));
      } else if (link(path.c_str(), bad.c_str()) != 0 &&
                 write_file_durable(bad, damaged, 0600) != 0) {  // no hard links here
        error("cannot keep %s: %s", bad.c_str(), strerror(errno));
      }
      if (write_file_durable(path, data, 0600) != 0)
        error("cannot reinstate %s: %s", path.c_str(), strerror(errno));
    } else {
      if (rename(path.c_str(), bad.c_str()) != 0)
        error("cannot rename %s: %s", path.c_str(), strerror(errno));
      fsync_dir(dir_of(path));
      error("no usable previous image %s: starting with empty settings", prev.c_str());
      return;
    }
  }
  uint64_t total = 0;
  for (auto& [k, v] : kv) {
    int rc = txn_put(txn, settings, k, v, total);
    if (rc) {
      error("cannot load %s: %s", k.c_str(), mdb_strerror(rc));
      break;
    }
  }
  txn_set_total(txn, meta, total);
  if (total > nvram_current_config().size_limit)
    error("flash image holds %llu bytes, more than the limit %llu", (unsigned long long)total,
          (unsigned long long)nvram_current_config().size_limit);
}

}  // namespace nvstore

using namespace nvstore;

int nvram_commit() {
  const std::string& path = nvram_current_config().flash_path;
  const std::string dir = dir_of(path), base = base_of(path);
  ensure_dir(dir);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    error("commit: cannot open %s: %s", dir.c_str(), strerror(errno));
    return -1;
  }
  // One commit at a time; the snapshot is taken under the lock, so the last commit to
  // finish holds the newest settings. A commit stuck elsewhere is waited for only so long.
  if (!lock_bounded(dfd, LOCK_EX, nvram_current_config().lock_wait_ms * 6, "the flash image")) {
    close(dfd);
    return -1;
  }
  int result = -1;
  pairs kv;
  std::string old, why;
  pairs old_kv;
  if (!snapshot(kv)) {
    error("commit: the live settings cannot be read");
    goto out;
  }
  {
    std::string image = image_encode(kv);
    bool have_old = read_file(path, old);
    bool old_good = have_old && image_decode(old, old_kv, why) == image_state::ok;
    remove_stale_temps(dir, base);
    if (old_good && old == image) {  // nothing changed: spare the flash
      result = 0;
      goto out;
    }
    // The image being replaced becomes the fallback copy first, so a kill at any step leaves
    // at most two copies (image and previous) besides the new one being written, and the next
    // commit removes that. When .prev already is the image (a commit killed after this step),
    // the rename does nothing and the temporary name is removed all the same.
    if (old_good) {
      std::string prev = path + ".prev", ptmp = prev + ".tmp." + std::to_string(getpid());
      if (link(path.c_str(), ptmp.c_str()) == 0) {
        rename(ptmp.c_str(), prev.c_str());
        unlink(ptmp.c_str());
      }
    }
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    if (write_temp(tmp, image, 0600) != 0) {
      error("commit: cannot write %s: %s", tmp.c_str(), strerror(errno));
      goto out;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      error("commit: cannot rename %s: %s", tmp.c_str(), strerror(errno));
      unlink(tmp.c_str());
      goto out;
    }
    if (fsync(dfd) != 0) {
      error("commit: cannot sync %s: %s", dir.c_str(), strerror(errno));
      goto out;
    }
    result = 0;
  }
out:
  flock(dfd, LOCK_UN);
  close(dfd);
  return result;
}

// Forks twice so that the caller waits just for the short-lived first child, while the second does
// the commit and is reaped by init or a subreaper. A return of 0 doesn't tell whether the commit
// succeeded.
int nvram_async_commit() {
  pid_t pid = fork();
  if (pid < 0) {
    error("async commit: fork failed: %s", strerror(errno));
    return -1;
  }
  if (pid == 0) {
    setsid();
    // Without a second child the commit is done here (the caller then waits for it).
    if (fork() > 0) _exit(0);
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
    }
    int rc = nvram_commit();
    release();
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which would
    // otherwise be run or written a second time.
    _exit(rc == 0 ? 0 : 1);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

int nvram_backup(const std::string& path) {
  pairs kv;
  if (!snapshot(kv)) {
    error("backup: the live settings cannot be read");
    return -1;
  }
  // A backup has the same format as the flash image, so nvram_restore can check it with the same
  // decoder.
  if (write_file_durable(path, image_encode(kv), 0600) != 0) {
    error("backup: cannot write %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

// Size and content are checked before replace_all, so a bad file leaves the current settings as
// they were. The flash image isn't touched here; that takes a later nvram_commit.
int nvram_restore(const std::string& path) {
  std::string data, why;
  pairs kv;
  if (!read_file(path, data)) {
    error("restore: cannot read %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  image_state st = image_decode(data, kv, why);
  // An erased or empty file is an error here, although load_flash accepts one as an empty start;
  // taking it would replace the settings with nothing.
  if (st != image_state::ok) {
    error("restore: %s is no settings backup (%s)", path.c_str(),
          st == image_state::erased ? "empty" : why.c_str());
    return -1;
  }
  uint64_t total = 0;
  // Counts two terminators per pair, the same measure as the payload in image_encode, before
  // comparing with the limit.
  for (auto& [k, v] : kv) total += k.size() + v.size() + 2;
  uint64_t limit = nvram_current_config().size_limit;
  if (total > limit) {
    error("restore: %s holds %llu bytes, more than the limit %llu", path.c_str(),
          (unsigned long long)total, (unsigned long long)limit);
    return -1;
  }
  if (replace_all(kv) != 0) return -1;
  info("settings restored from %s", path.c_str());
  return 0;
}
