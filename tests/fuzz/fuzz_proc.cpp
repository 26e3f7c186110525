// /proc and pid files: pid texts, stat lines, mountinfo and the flash partition table, read
// by the same functions as on the router (files in a private folder; the pid check against
// this process's own /proc entry).
#include <climits>
#include <cstring>

#include "fuzz_common.h"
#include "lib/shutils/shutils.h"
#include "sysinit/sysinit.h"

namespace {

std::string own_comm() {
  static std::string c = chomp(read_file_or("/proc/self/comm"));
  return c;
}

void check_pid_text(std::string_view text) {
  int pid = parse_pid_text(text);
  FUZZ_CHECK(pid == -1 || (pid > 1 && pid <= INT_MAX), text);
  if (pid > 0) {
    // Only digits and trailing white space.
    size_t d = text.find_first_not_of("0123456789");
    FUZZ_CHECK(d != 0, text);
    FUZZ_CHECK(d == std::string_view::npos || text.find_first_not_of(" \t\r\n\v\f", d) == std::string_view::npos,
               text);
  }
  // The file reader: this process's pid around the fuzzed text is found only when the text
  // around it leaves a plain number.
  size_t cut = text.size() / 2;
  std::string mine = std::to_string(getpid());
  std::string content = std::string(text.substr(0, cut)) + mine + std::string(text.substr(cut));
  if (content.size() > 31) return;  // pid files are read up to 31 bytes
  std::string file = fuzz::scratch() + "/pidfile";
  fuzz::put_file(file, content);
  int got = pid_from_file(file, own_comm());
  int want = parse_pid_text(content) == getpid() ? getpid() : -1;
  FUZZ_CHECK(got == want, content);
  FUZZ_CHECK(pid_from_file(file, own_comm() + "x") == -1, content);
}

void check_stat(std::string_view stat) {
  std::string_view comm;
  char state = 0;
  if (!proc_stat_comm(stat, comm, state)) {
    FUZZ_CHECK(stat.find('(') == std::string_view::npos || stat.rfind(')') == std::string_view::npos ||
                   stat.rfind(')') < stat.find('('),
               stat);
    return;
  }
  FUZZ_CHECK(comm.data() > stat.data() && comm.data() + comm.size() < stat.data() + stat.size(), stat);
  FUZZ_CHECK(comm.data()[-1] == '(' && comm.data()[comm.size()] == ')', stat);
  std::string_view after = stat.substr(size_t(comm.data() - stat.data()) + comm.size() + 1);
  FUZZ_CHECK(after.find(')') == std::string_view::npos, stat);
  size_t s = after.find_first_not_of(' ');
  FUZZ_CHECK(state == (s == std::string_view::npos ? '\0' : after[s]), stat);
}

void check_mountinfo(std::string_view text, std::string_view path) {
  std::string file = fuzz::scratch() + "/mountinfo";
  fuzz::put_file(file, text);
  std::string p(path);
  if (tvboot::is_mount_point(p, file)) FUZZ_CHECK(!p.empty() && text.find(p) != std::string_view::npos, p);
  // A mount point named in the fifth field of an added line is found.
  std::string named = "/fuzz/mnt";
  fuzz::put_file(file, std::string(text) + "\n36 25 0:32 / " + named + " rw,relatime shared:1 - tmpfs tmpfs rw\n");
  FUZZ_CHECK(tvboot::is_mount_point(named, file), text);
}

void check_mtd(std::string_view text, std::string_view name) {
  std::string file = fuzz::scratch() + "/mtd";
  fuzz::put_file(file, text);
  int n = tvboot::mtd_partition(file, name);
  if (n != -1) {
    std::string quoted = "\"" + std::string(name) + "\"";
    FUZZ_CHECK(text.find(quoted) != std::string_view::npos, quoted);
  }
  // A partition line added after the fuzzed ones is found (when no earlier line names it).
  std::string added = std::string(text) + "\nmtd7: 00010000 00010000 \"fuzzpart\"\n";
  fuzz::put_file(file, added);
  if (text.find("\"fuzzpart\"") == std::string_view::npos)
    FUZZ_CHECK(tvboot::mtd_partition(file, "fuzzpart") == 7, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size), v[3];
  fuzz::parts(in, v, 3);
  check_pid_text(v[0]);
  check_stat(in);
  check_mountinfo(v[1], v[0]);
  check_mtd(v[2], v[0]);
  return 0;
}
