// Settings store: live tier in an LMDB environment, flash tier in one image file.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

// Paths and limits. Defaults come from the build; tests may point a process elsewhere
// before its first store access.
struct nvram_config {
  std::string live_dir;    // LMDB environment folder (default /tmp/nvram)
  std::string flash_path;  // flash image (default /etc/nvram/nvram.bin)
  size_t size_limit;       // bytes of key + value + 2 per pair
  int lock_wait_ms = 5000; // longest wait for the store lock or the commit lock
};
void nvram_configure(const nvram_config& cfg);
const nvram_config& nvram_current_config();

// Reads. Returned strings are copies: safe to keep.
std::string nvram_safe_get(std::string_view key);  // "" when unset
bool nvram_get(std::string_view key, std::string& out);  // false when unset
int nvram_geti(std::string_view key);              // 0 when unset or not a number
std::string nvram_default_get(std::string_view key, std::string_view def);  // stores def when empty
int nvram_default_geti(std::string_view key, int def);
bool nvram_exists(std::string_view key);
bool nvram_empty(std::string_view key);             // unset or ""
std::string nvram_prefix_get(std::string_view name, std::string_view prefix);  // <prefix>_<name>

// Comparisons.
bool nvram_match(std::string_view key, std::string_view value);
bool nvram_invmatch(std::string_view key, std::string_view value);
bool nvram_matchi(std::string_view key, int n);     // unset never matches
bool nvram_invmatchi(std::string_view key, int n);
bool nvram_default_match(std::string_view key, std::string_view value, std::string_view def);
bool nvram_default_matchi(std::string_view key, int n, int def);
bool nvhas(std::string_view key, std::string_view word);

// Formatted keys (printf pattern for the key, value first).
std::string nvram_nget(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int nvram_ngeti(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int nvram_nset(std::string_view value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int nvram_nseti(int n, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool nvram_nmatch(std::string_view value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool nvram_nmatchi(int n, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string nvram_default_nget(std::string_view def, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int nvram_default_ngeti(int def, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool nvram_default_nmatchi(int n, int def, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int nvram_nunset(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes: 0 on success, -1 on failure (logged; over the size limit nothing changes).
int nvram_set(std::string_view key, std::string_view value);
int nvram_seti(std::string_view key, int n);
int nvram_unset(std::string_view key);
int nvram_safe_unset(std::string_view key);  // unset only when present
// Several writes in one transaction (all or nothing). Empty optional value = unset.
int nvram_set_many(const std::vector<std::pair<std::string, std::string>>& kv);

// Flash.
int nvram_commit();        // returns after the image is durable
int nvram_async_commit();  // detached child does the commit

// Whole store.
int nvram_clear();
size_t nvram_size();  // bytes nvram_getall needs
// Every pair as "key=value\0", ended by an empty text. -1 when size is too small.
int nvram_getall(char* buf, size_t size);
std::vector<std::pair<std::string, std::string>> nvram_getall_pairs();  // sorted by key
// Backups: the flash image format in a file of the caller's choosing.
int nvram_backup(const std::string& path);
int nvram_restore(const std::string& path);

// Values into files.
int write_nvram(const std::string& path, std::string_view key);  // file := value
int writenvram(std::string_view key, const std::string& path);   // same, other argument order
int fwritenvram(std::string_view key, FILE* stream);
int nvram2file(std::string_view key, const std::string& path);   // value, mode 0700 (scripts)

// Recorded dependency states (live tier only, never written to flash).
int nvram_states(std::string_view list);  // non-zero when changed or unrecorded; records
void nvram_delstates(std::string_view list);
int nvram_state_change(std::string_view key);

// The `nvram` command.
int nvram_cli_main(int argc, char** argv);
