// Convenience forms of the settings store: defaults, formatted keys, values into files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "lib/nvram/store_internal.h"

using namespace nvstore;

namespace {

// Formats into a stack buffer first and repeats the work in a string of the right size when the
// result needs 256 bytes or more. A formatting error gives an empty string.
std::string vformat(const char* fmt, va_list ap) {
  char buf[256];
  va_list ap2;
  // The first vsnprintf consumes ap, so a possible second pass needs its own copy.
  va_copy(ap2, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  std::string s;
  if (n >= 0 && size_t(n) < sizeof buf) {
    s.assign(buf, size_t(n));
  } else if (n >= 0) {
    s.resize(size_t(n));
    vsnprintf(s.data(), size_t(n) + 1, fmt, ap2);
  }
  va_end(ap2);
  return s;
}

// A macro because va_start must run inside the variadic function itself. It leaves the formatted
// name in a local called key, which the statement after it uses.
#define KEY_FROM(fmt)            \
  va_list ap;                    \
  va_start(ap, fmt);             \
  std::string key = vformat(fmt, ap); \
  va_end(ap)

std::string decimal(int n) { return std::to_string(n); }

}  // namespace

std::string nvram_default_get(std::string_view key, std::string_view def) {
  std::string v;
  if (nvram_get(key, v) && !v.empty()) return v;
  // The default is stored as a side effect. The write is skipped when the key already exists as
  // empty and the default is empty too, since nothing would change. The default is returned
  // whether or not the store succeeds.
  if (!(def.empty() && v.empty() && nvram_exists(key))) nvram_set(key, def);
  return std::string(def);
}

int nvram_default_geti(std::string_view key, int def) {
  std::string v;
  if (nvram_get(key, v) && !v.empty()) return nvram_geti(key);
  nvram_set(key, decimal(def));
  return def;
}

// The prefix comes second in the arguments but first in the key: name "ssid" with prefix "wl0"
// reads wl0_ssid.
std::string nvram_prefix_get(std::string_view name, std::string_view prefix) {
  std::string key;
  key.reserve(prefix.size() + 1 + name.size());
  key.append(prefix).append("_").append(name);
  return nvram_safe_get(key);
}

bool nvram_invmatch(std::string_view key, std::string_view value) { return !nvram_match(key, value); }

bool nvram_invmatchi(std::string_view key, int n) { return !nvram_matchi(key, n); }

// A key holding no value (unset or empty) compares as the default; nothing is stored.
bool nvram_default_match(std::string_view key, std::string_view value, std::string_view def) {
  std::string v;
  if (!nvram_get(key, v) || v.empty()) return value == def;
  return v == value;
}

// Unlike nvram_default_geti, this compares against the default without storing it.
bool nvram_default_matchi(std::string_view key, int n, int def) {
  if (nvram_empty(key)) return n == def;
  return nvram_matchi(key, n);
}

std::string nvram_nget(const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_safe_get(key);
}

int nvram_ngeti(const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_geti(key);
}

// The value comes before the format because the variadic arguments must be last: ("1",
// "wl%d_radio", 0) sets wl0_radio to 1.
int nvram_nset(std::string_view value, const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_set(key, value);
}

int nvram_nseti(int n, const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_seti(key, n);
}

bool nvram_nmatch(std::string_view value, const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_match(key, value);
}

bool nvram_nmatchi(int n, const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_matchi(key, n);
}

// Inherits the side effect of nvram_default_get: a key without a value is given the default.
std::string nvram_default_nget(std::string_view def, const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_default_get(key, def);
}

int nvram_default_ngeti(int def, const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_default_geti(key, def);
}

bool nvram_default_nmatchi(int n, int def, const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_default_matchi(key, n, def);
}

int nvram_nunset(const char* fmt, ...) {
  KEY_FROM(fmt);
  return nvram_unset(key);
}

int nvram_seti(std::string_view key, int n) { return nvram_set(key, decimal(n)); }

// Values may be keys or certificates: files are created owner-only with their content,
// through a temporary name so a reader never sees half a file.
int write_nvram(const std::string& path, std::string_view key) {
  if (write_file_durable(path, nvram_safe_get(key), 0600) != 0) {
    error("cannot write %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

int writenvram(std::string_view key, const std::string& path) { return write_nvram(path, key); }

// Success means the bytes were handed to stdio; the stream isn't flushed here, so a write error
// may still surface when the caller flushes or closes it.
int fwritenvram(std::string_view key, FILE* stream) {
  std::string v = nvram_safe_get(key);
  if (!stream || fwrite(v.data(), 1, v.size(), stream) != v.size()) return -1;
  return 0;
}

int nvram2file(std::string_view key, const std::string& path) {
  // Mode 0700, unlike write_nvram's 0600, lets the owner execute the file, as a stored script
  // needs.
  if (write_file_durable(path, nvram_safe_get(key), 0700) != 0) {
    error("cannot write %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}
