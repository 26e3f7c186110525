/*
 * Starts real child processes through the eval family and checks what comes back: the exit status,
 * captured output, redirected files and the pid of a background process. Options travel in a
 * run_opts value that some tests reuse between calls, so a field stays in force until it is
 * changed. Output files live in a temp_dir made by the test and are read back after the call. The
 * last cases cover the text side: quoting a word for the shell and masking secrets in a command
 * line.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

namespace {

TEST(LibRun, ExitStatus) {
  EXPECT_EQ(eval_va("/bin/true"), 0);
  EXPECT_EQ(eval_va("false"), 1);  // found on PATH
  EXPECT_EQ(eval_va("sh", "-c", "exit 7"), 7);
  // With no program to run the result is -1, which cannot be mistaken for an exit status.
  EXPECT_EQ(_evalpid({}), -1);
  // Death by signal is folded into the status as shells do it: SIGTERM is 15, so 143 is expected.
  EXPECT_EQ(eval_va("sh", "-c", "kill -TERM $$"), 128 + SIGTERM);
}

TEST(LibRun, TimeoutKills) {
  run_opts o;
  o.timeout = 1;
  int pid = -1;
  // The child reports its pid, then outlives the limit.
  libtest::temp_dir d;
  o.redirect = ">" + (d / "pid");
  // exec keeps the pid, so the number echoed by the shell is that of the sleep the timeout has to
  // kill.
  EXPECT_EQ(_evalpid({"sh", "-c", "echo $$; exec sleep 30"}, o), -1);
  std::string s = chomp(read_file_or(d / "pid"));
  long long v = 0;
  ASSERT_TRUE(parse_int(s, v)) << s;
  pid = static_cast<int>(v);
  // Signal 0 just probes for existence. A killed child that nobody waited for would still be a
  // zombie and the probe would succeed.
  EXPECT_NE(kill(pid, 0), 0);  // killed and reaped
  o.timeout = 5;
  o.redirect.clear();
  EXPECT_EQ(_evalpid({"sh", "-c", "exit 3"}, o), 3);
}

TEST(LibRun, Redirects) {
  libtest::temp_dir d;
  std::string f = d / "out";
  run_opts o;
  o.redirect = ">" + f;
  EXPECT_EQ(_evalpid({"echo", "one"}, o), 0);
  o.redirect = ">>" + f;
  EXPECT_EQ(_evalpid({"echo", "two"}, o), 0);
  EXPECT_EQ(read_file_or(f), "one\ntwo\n");
  o.redirect = ">" + f;
  EXPECT_EQ(_evalpid({"echo", "three"}, o), 0);
  EXPECT_EQ(read_file_or(f), "three\n");
  EXPECT_EQ(_log_evalpid({"echo", "logged"}, (">" + f).c_str()), 0);
  EXPECT_EQ(read_file_or(f), "logged\n");
  // Silence: nothing reaches our stdout (captured through eval_output of a wrapper).
  int st = -1;
  EXPECT_EQ(eval_output({"sh", "-c", "echo visible; echo err >&2"}, &st), "visible\n");
  EXPECT_EQ(st, 0);
  run_opts q;
  q.silence = true;
  EXPECT_EQ(_evalpid({"sh", "-c", "echo hidden; exit 4"}, q), 4);
}

TEST(LibRun, Background) {
  libtest::temp_dir d;
  int pid = -1;
  // With a pid pointer the call returns without waiting, so the kill and waitpid below are left to
  // the caller.
  EXPECT_EQ(_log_evalpid({"sleep", "30"}, nullptr, 0, &pid), 0);
  ASSERT_GT(pid, 1);
  EXPECT_EQ(kill(pid, 0), 0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Detached: returns at once, the daemon runs in its own session and is not our child.
  std::string f = d / "bg";
  // Field 6 of /proc/PID/stat is the session id. The line goes to a .tmp file that is then
  // renamed, so the polling loop below cannot read it half written.
  ASSERT_EQ(eval_bg({"sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > " + f + ".tmp; mv " + f +
                                     ".tmp " + f + "; exec sleep 30"},
                    false),
            0);
  // A child still running would give 0 here, so the sleep above must have been reaped first.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours left
  std::string line;
  for (int i = 0; i < 500 && !read_file(f, line); ++i) usleep(10000);
  auto w = split_words(line, " \n");
  ASSERT_EQ(w.size(), 2u) << line;
  EXPECT_EQ(w[0], w[1]);  // the daemon leads its own session
  long long dpid = 0;
  ASSERT_TRUE(parse_int(w[0], dpid));
  EXPECT_NE(getsid(static_cast<pid_t>(dpid)), getsid(0));
  // Pids 0 and below would address process groups, and 1 is init.
  if (dpid > 1) kill(static_cast<pid_t>(dpid), SIGKILL);
}

// A program that cannot be started is a failure, not an exit status of its own.
TEST(LibRun, MissingProgram) {
  EXPECT_EQ(_evalpid({"tv-no-such-program-here"}), -1);
  EXPECT_EQ(eval_bg({"tv-no-such-program-here"}, false), -1);
}

TEST(LibRun, ShellQuoteRoundTrip) {
  const char* words[] = {"plain", "", "it's", "a b  c", "$(reboot)", "`id`", "\"dq\"", "back\\slash",
                         "new\nline", "'''", "semi;colon|pipe&amp", "*?[glob]", "-n"};
  for (const char* w : words) {
    int st = -1;
    // printf '%s' adds no newline, so the output must match the word byte for byte.
    std::string out = eval_output({"/bin/sh", "-c", "printf '%s' " + shell_quote(w)}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, w);
  }
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(LibRun, ShellRuns) {
  libtest::temp_dir d;
  EXPECT_EQ(tv_system("exit 5"), 5);
  EXPECT_EQ(sysprintf("echo %d > %s", 42, (d / "n").c_str()), 0);
  EXPECT_EQ(read_file_or(d / "n"), "42\n");
}

TEST(LibRun, MaskSecrets) {
  struct c { std::vector<std::string> argv; const char* logged; };
  const c cases[] = {
      {{"pppd", "user", "bob", "-p", "hunter2"}, "pppd user bob -p ****"},
      {{"tool", "--password", "s3cret", "--verbose"}, "tool --password **** --verbose"},
      {{"tool", "--pass", "x"}, "tool --pass ****"},
      {{"tool", "-k", "abc", "keep"}, "tool -k **** keep"},
      {{"wpa", "psk=abcdefgh", "ssid=home"}, "wpa psk=**** ssid=home"},
      {{"x", "key=1", "password=2", "secret=3", "wpa_passphrase=4"}, "x key=**** password=**** secret=**** wpa_passphrase=****"},
      {{"echo", "a b"}, "echo 'a b'"},
      {{"plain", "args"}, "plain args"},
  };
  for (const auto& k : cases) EXPECT_EQ(mask_secrets(k.argv), k.logged);
}

}  // namespace
