// Kernel modules through the firmware's insmod/rmmod/modprobe commands.
#include "lib/shutils/shutils.h"

namespace {
int each_module(const char* tool, std::string_view list) {
  for (const auto& m : split_words(list, " \t\n")) {
    if (m[0] == '-') continue;  // a module name, never an option
    eval_va_silence(tool, m);
  }
  return 0;
}
}  // namespace

int insmod(std::string_view list) { return each_module("insmod", list); }
int rmmod(std::string_view list) { return each_module("rmmod", list); }

int modprobe(std::string_view module) {
  int rc = 0;
  for (const auto& m : split_words(module, " \t\n")) {
    if (m[0] == '-') continue;
    if (eval_va_silence("modprobe", m) != 0) rc = -1;
  }
  return rc;
}
