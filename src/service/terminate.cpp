// std::terminate's default handler for the service binary. libstdc++'s own prints the
// exception's demangled type name, which links in its whole demangler (about 40 KB of the
// firmware); this one prints the message of a std::exception and aborts (the crash reporter
// then records the stack).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool busy;
  if (!busy) {
    busy = true;
    const char* what = "";
    if (std::exception_ptr p = std::current_exception()) {
      what = "unknown exception";
      try {
        std::rethrow_exception(p);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
    }
    static const char head[] = "terminate called";
    struct iovec_part {
      const char* s;
      size_t n;
    } parts[] = {{head, sizeof head - 1}, {": ", *what ? 2u : 0u}, {what, strlen(what)}, {"\n", 1}};
    for (const auto& p : parts)
      if (p.n && write(2, p.s, p.n) < 0) break;
  }
  abort();
}

}  // namespace __gnu_cxx
