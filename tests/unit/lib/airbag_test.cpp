/*
 * Checks the crash reporter by letting a forked child die of a signal while the parent looks on.
 * The child sets the report folder, installs the reporter, records a step text and then crashes.
 * The parent collects the exit status and reads the report file, whose name contains the child's
 * process id; the first test also captures the child's standard error through a pipe.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/airbag/airbag.h"
#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

namespace {

// A real invalid store; the undefined-behaviour checker (sanitizer builds) must not catch it first.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void crash_here() {
  volatile int* volatile p = nullptr;  // the compiler cannot see through the null
  *p = 1;
}

struct crash_case {
  int sig;
  bool fault;  // a real invalid access rather than raise()
};

TEST(LibAirbag, CrashWritesReport) {
  const crash_case cases[] = {{SIGSEGV, true}, {SIGABRT, false}, {SIGFPE, false}};
  for (const auto& c : cases) {
    // A new folder for each signal, so a report cannot come from an earlier round.
    libtest::temp_dir d;
    int errp[2];
    ASSERT_EQ(pipe(errp), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No core file is left behind by the intended crash.
      struct rlimit nocore = {0, 0};
      setrlimit(RLIMIT_CORE, &nocore);
      dup2(errp[1], 2);
      close(errp[0]);
      airbag_set_report_dir(d.path.c_str());
      airbag_init();
      airbag_setpostinfo("unit crash step");
      if (c.fault)
        crash_here();
      else
        raise(c.sig);
      // Reached only if the signal did not kill the child. The normal exit then fails the parent's
      // WIFSIGNALED check, and _exit keeps the child from running the test program's exit
      // handlers.
      _exit(0);
    }
    // The parent must close its copy of the write end, or read() would never see the end of the
    // data and the loop would hang.
    close(errp[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(errp[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(errp[0]);
    int st = 0;
    // Waiting comes after the pipe is drained; the other way round, a child blocked on a full pipe
    // would never finish.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;  // re-raised: the process dies of the signal
    EXPECT_EQ(WTERMSIG(st), c.sig);
    std::string head = "service crashed: signal " + std::to_string(c.sig) + ", in unit crash step\n";
    // rfind with position 0 tests whether the text starts with head.
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_NE(err.find("backtrace:"), std::string::npos);
    std::string report = read_file_or(d / ("airbag." + std::to_string(pid) + ".txt"));
    EXPECT_EQ(report.rfind(head, 0), 0u) << report;
    EXPECT_GT(report.size(), head.size() + 20);  // carries frames
  }
}

TEST(LibAirbag, BreadcrumbIsBounded) {
  libtest::temp_dir d;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit nocore = {0, 0};
    setrlimit(RLIMIT_CORE, &nocore);
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 2);
    airbag_set_report_dir(d.path.c_str());
    airbag_init();
    std::string longtext(5000, 'q');
    airbag_setpostinfo(longtext.c_str());
    // The null must be survived: a crash here would end the child with a signal other than the
    // SIGBUS expected below.
    airbag_setpostinfo(nullptr);
    airbag_setpostinfo(longtext.c_str());
    raise(SIGBUS);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGBUS);
  std::string report = read_file_or(d / ("airbag." + std::to_string(pid) + ".txt"));
  auto nl = report.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The step text had 5000 characters, yet the whole first line stays below 400, so it was cut;
  // the next check shows that its beginning was kept.
  EXPECT_LT(nl, 400u);
  EXPECT_NE(report.find(", in qqqq"), std::string::npos);
}

}  // namespace
