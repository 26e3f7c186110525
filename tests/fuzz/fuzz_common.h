// Shared by the fuzz targets: a private settings store and scratch folder per process, and a
// check that stops the run with a message (libFuzzer records the input as a crash).
#pragma once
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/nvram/nvram.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  fprintf(stderr, "fuzz check failed: %s [%.*s]\n", what, (int)detail.size(), detail.data());
  abort();
}
#define FUZZ_CHECK(cond, detail) \
  do {                           \
    if (!(cond)) ::fuzz::fail(#cond, (detail)); \
  } while (0)

inline int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

// A folder of this process under $TMPDIR (or /tmp), removed at exit.
inline const std::string& scratch() {
  static std::string dir = [] {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tv_fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp", tmpl);
    atexit([] { nftw(scratch().c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS); });
    return tmpl;
  }();
  return dir;
}

// Points the settings store at the scratch folder (never the live store of the machine).
// A short-lived process leaves its store environment to the kernel at exit; here it is
// closed first (registered after the store's own exit hook, so it runs before it), or the
// leak checker would report it.
inline void private_store() {
  static bool done = [] {
    nvram_config cfg = nvram_current_config();
    cfg.live_dir = scratch() + "/nvram";
    cfg.flash_path = scratch() + "/nvram.bin";
    nvram_configure(cfg);
    (void)nvram_exists("fuzz_open");
    atexit([] { nvram_configure(nvram_current_config()); });
    return true;
  }();
  (void)done;
}

inline void put_file(const std::string& path, std::string_view data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) fail("cannot write scratch file", path);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// Splits the input at the first NUL bytes into n parts (missing parts are empty).
inline void parts(std::string_view in, std::string_view* out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (i + 1 == n) {
      out[i] = in;
      break;
    }
    size_t z = in.find('\0');
    out[i] = in.substr(0, z);
    in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
  }
}

}  // namespace fuzz
