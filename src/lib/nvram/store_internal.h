// Inside of the settings store: shared by the live store, the flash image and the command.
#pragma once
#include <lmdb.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/nvram/nvram.h"

namespace nvstore {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Frees this process's hold on the live store (for a child about to _exit).
void release();

// Error to stderr and syslog, prefixed "nvram: ".
void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// flock(fd, op), waiting at most `ms` for another process to let go; false (with a log line
// naming `what`, errno ETIMEDOUT) when it does not.
bool lock_bounded(int fd, int op, int ms, const char* what);

// Keys: non-empty, no "=" and no NUL, at most this long (the live store's key limit).
constexpr size_t max_key = 511;
bool valid_key(std::string_view key);
bool valid_value(std::string_view value);

// One write of a batch: set key to value, or remove it.
struct write_op {
  std::string_view key;
  std::string_view value;
  bool unset;
};
// All or nothing; refused (nothing changes) when the store would grow past the limit.
int write_batch(const write_op* ops, size_t n);

// Consistent snapshot of every pair, sorted by key. False when the store cannot be opened.
bool snapshot(pairs& out);
// Replaces every setting in one transaction (the recorded states stay).
int replace_all(const pairs& kv);
// Bytes the settings take: key + value + 2 per pair.
uint64_t used_bytes();

// Flash image: 16-byte header (magic "TVNV", version, payload length, CRC32 of the
// payload; big-endian) and the payload of key\0value\0 pairs.
uint32_t crc32(const void* data, size_t len, uint32_t crc = 0);
std::string image_encode(const pairs& kv);
enum class image_state { ok, erased, damaged };
// Parses and checks an image fully. why: the reason when damaged.
image_state image_decode(const std::string& data, pairs& out, std::string& why);
// Reads a whole file (false with errno set on failure; too large counts as failure).
bool read_file(const std::string& path, std::string& out);
// Writes a file through a temporary name in the same folder, fsync, rename, fsync folder.
int write_file_durable(const std::string& path, const std::string& data, mode_t mode);
// Loads the flash image (or its previous copy when damaged) into the open write
// transaction; called once per boot with the settings database empty.
void load_flash(MDB_txn* txn, MDB_dbi settings, MDB_dbi meta);
// Puts a pair inside a write transaction, keeping the running total.
int txn_put(MDB_txn* txn, MDB_dbi settings, std::string_view key, std::string_view value,
            uint64_t& total);
int txn_set_total(MDB_txn* txn, MDB_dbi meta, uint64_t total);

}  // namespace nvstore
