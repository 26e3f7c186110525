// The `nvram` command.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/nvram/store_internal.h"

using namespace nvstore;

namespace {

// Prints to stderr so that a script capturing stdout doesn't take the help for a value, and
// returns 1 so that callers can return it directly as the exit status.
int usage() {
  fputs(
      "usage: nvram get KEY...           print the values (exit 1 when one is unset)\n"
      "       nvram set KEY=VALUE...     set values (all or none)\n"
      "       nvram unset KEY...\n"
      "       nvram show                 every pair as key=value; in values a newline\n"
      "                                  is shown as \\n and a backslash as \\\\\n"
      "       nvram commit               write the settings to flash\n"
      "       nvram backup FILE          save the settings to FILE\n"
      "       nvram restore FILE         replace the settings from FILE (then commit)\n",
      stderr);
  return 1;
}

// Straight to the descriptor: a get is the most frequent call of all, and stdio would first
// stat the descriptor and allocate its buffer.
bool put_all(const char* p, size_t n) {
  // write() may accept part of the data, so the loop advances by what was taken and retries when a
  // signal interrupts it.
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One line per pair; the escaping makes every value, newlines included, readable back.
void show_value(std::string_view v, std::string& out) {
  for (char c : v) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else
      out.push_back(c);
  }
}

int cmd_show() {
  pairs kv;
  if (!snapshot(kv)) return 1;
  std::string out;
  uint64_t used = 0;
  for (auto& [k, v] : kv) {
    out.append(k).push_back('=');
    show_value(v, out);
    out.push_back('\n');
    // Counts the raw pair plus two terminators, as the flash image stores it, not the escaped
    // text: a=1 costs 4 bytes.
    used += k.size() + v.size() + 2;
  }
  if (!put_all(out.data(), out.size())) return 1;
  fflush(stdout);
  uint64_t limit = nvram_current_config().size_limit;
  // The size goes to stderr, leaving stdout with nothing but pairs. The comparison keeps the
  // unsigned subtraction from wrapping when the store exceeds its limit.
  fprintf(stderr, "size: %llu bytes (%llu left)\n", (unsigned long long)used,
          (unsigned long long)(used < limit ? limit - used : 0));
  return 0;
}

// An unset key prints no line and turns the exit status to 1, but later keys are still printed.
// Values come out raw, without the escaping of cmd_show.
int cmd_get(int argc, char** argv) {
  if (argc < 3) return usage();
  int rc = 0;
  std::string v;
  for (int i = 2; i < argc; ++i) {
    if (nvram_get(argv[i], v)) {
      v.push_back('\n');
      if (!put_all(v.data(), v.size())) rc = 1;
    } else {
      rc = 1;
    }
  }
  return rc;
}

int cmd_set(int argc, char** argv) {
  if (argc < 3) return usage();
  std::vector<write_op> ops;
  for (int i = 2; i < argc; ++i) {
    // Splits at the first '=', so a=b=c sets a to "b=c", and a= sets an empty value. A missing '='
    // or an empty key ends the command before the batch is written.
    const char* eq = strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      fprintf(stderr, "nvram: \"%s\" is not KEY=VALUE\n", argv[i]);
      return usage();
    }
    ops.push_back({std::string_view(argv[i], size_t(eq - argv[i])), eq + 1, false});
  }
  return write_batch(ops.data(), ops.size()) == 0 ? 0 : 1;
}

int cmd_unset(int argc, char** argv) {
  if (argc < 3) return usage();
  std::vector<write_op> ops;
  for (int i = 2; i < argc; ++i) {
    if (!*argv[i]) return usage();
    // The final true marks the operation as a removal, so the value is left empty.
    ops.push_back({argv[i], {}, true});
  }
  return write_batch(ops.data(), ops.size()) == 0 ? 0 : 1;
}

}  // namespace

int nvram_cli_main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* cmd = argv[1];
  int rc;
  if (!strcmp(cmd, "get")) {
    rc = cmd_get(argc, argv);
  } else if (!strcmp(cmd, "set")) {
    rc = cmd_set(argc, argv);
  } else if (!strcmp(cmd, "unset")) {
    // The argc tests on the following commands send surplus or missing operands to the usage text
    // instead of ignoring them.
    rc = cmd_unset(argc, argv);
  } else if (!strcmp(cmd, "show") && argc == 2) {
    rc = cmd_show();
  } else if (!strcmp(cmd, "commit") && argc == 2) {
    rc = nvram_commit() == 0 ? 0 : 1;
  } else if (!strcmp(cmd, "backup") && argc == 3) {
    rc = nvram_backup(argv[2]) == 0 ? 0 : 1;
  } else if (!strcmp(cmd, "restore") && argc == 3) {
    rc = nvram_restore(argv[2]) == 0 ? 0 : 1;
  } else {
    return usage();
  }
  // Output still buffered in stdio can fail here, for example on a full disk, and that must show
  // in the exit status.
  if (fflush(stdout) != 0) rc = 1;
  return rc;
}
