// Unit tests run on the host: pidof's hints go to a folder of the test process, not /tmp/.pidof.
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/shutils/shutils.h"

namespace {

struct hint_dir {
  std::string path;
  pid_t owner = getpid();  // forked test children exit through here too
  hint_dir() {
    char t[] = "/tmp/tvpidof.XXXXXX";
    if (mkdtemp(t)) {
      path = std::string(t) + "/hints";
      pidof_hint_dir = path.c_str();
    }
  }
  ~hint_dir() {
    if (path.empty() || getpid() != owner) return;
    std::string top = path.substr(0, path.rfind('/'));
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/rm", "rm", "-rf", "--", top.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
} hints;

}  // namespace
