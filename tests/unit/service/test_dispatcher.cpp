/*
 * Checks when a service start really runs, how a main routine gets its arguments, and what the
 * command line prints and returns. The start tests pass hand-made entries to dispatch_start; their
 * start functions add to a shared counter, which is set back to zero before the calls that are to
 * be counted. The command-line tests go through service_main with the real service table and
 * capture its output. The last test checks that table and the lookup by name directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/nvram/nvram.h"
#include "service/dispatcher.h"
#include "service/registry.h"

namespace {

class ServiceDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-dispatch-XXXXXX";
    dir_ = mkdtemp(tmpl);
    nvram_configure({dir_ + "/live", dir_ + "/flash.bin", 1 << 20});
    starts = 0;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  std::string dir_;

 public:
  // Static and public because start functions are plain pointers that get no fixture object and
  // must still reach the counter.
  static int starts;
};
int ServiceDispatch::starts = 0;

void fake_start() { ServiceDispatch::starts++; }
// One string with setting names separated by blanks; these are the settings whose change makes a
// start run.
const char* fake_deps() { return "tv_test_a tv_test_b"; }
// The parent process (the test runner's shell or ctest) is running and is not us.
const char* proc_running() {
  // Static so that the returned pointer stays valid after the call; the next call overwrites the
  // text.
  static std::string comm;
  FILE* f = fopen(("/proc/" + std::to_string(getppid()) + "/comm").c_str(), "r");
  char buf[64] = {0};
  if (f) {
    // The kernel ends comm with a newline that must go before names are compared. If there were
    // none, strcspn gives the length and the write hits the existing terminator.
    if (fgets(buf, sizeof buf, f)) buf[strcspn(buf, "\n")] = 0;
    fclose(f);
  }
  comm = buf;
  return comm.c_str();
}
const char* proc_missing() { return "tv-no-such-process"; }

// Runs service_main on the words and captures standard output and the status.
std::pair<int, std::string> run(std::vector<std::string> words) {
  // The pointers refer to the strings in words, which is a copy, so the called code may change
  // them without touching the caller's list. The closing null is not part of the count, as with a
  // normal main.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The capture has to begin before the call, and fetching the text ends it, so each run starts
  // with empty output.
  testing::internal::CaptureStdout();
  int rc = service_main(static_cast<int>(words.size()), argv.data());
  return {rc, testing::internal::GetCapturedStdout()};
}

// The rule under test: a start runs if it is forced, if a setting in the deps list changed, or if
// the named process is missing. An entry that names no process is judged by its settings alone.
TEST_F(ServiceDispatch, StartDecision) {
  struct Case {
    const char* what;
    text_fn proc;
    bool change_setting;
    bool force;
    int expect_starts;
  } cases[] = {
      {"unchanged, process runs", proc_running, false, false, 0},
      {"unchanged, process runs, forced", proc_running, false, true, 1},
      {"unchanged, process missing", proc_missing, false, false, 1},
      {"setting changed", proc_running, true, false, 1},
      {"unchanged, no proc operation", nullptr, false, false, 0},
      {"unchanged, no proc operation, forced", nullptr, false, true, 1},
  };
  for (const Case& c : cases) {
    service_entry e{"fake", fake_start, fake_deps, c.proc, nullptr, nullptr, nullptr};
    // Sets the value back after the row that changed it to "2". The start that follows leaves "1"
    // recorded, so the second start sees a change only if the row makes one.
    nvram_set("tv_test_a", "1");
    dispatch_start(e, false);  // first start always runs and records
    // Discards the preparing start, so that only the second one is counted.
    starts = 0;
    if (c.change_setting) nvram_set("tv_test_a", "2");
    dispatch_start(e, c.force);
    EXPECT_EQ(starts, c.expect_starts) << c.what;
    // Whenever the start ran, the state was recorded again.
    EXPECT_EQ(nvram_states(fake_deps()), 0) << c.what;
  }
}

// A start that writes a setting of its own deps list: the state recorded after the start
// holds the new value, so the next unchanged start is skipped.
void writing_start() {
  ServiceDispatch::starts++;
  // Writes a new value on every start: "1" first, then "2". A state recorded only before the start
  // would therefore look changed right away.
  nvram_set("tv_test_a", std::to_string(ServiceDispatch::starts).c_str());
}

TEST_F(ServiceDispatch, StateRecordedAgainAfterTheStart) {
  service_entry e{"fake", writing_start, fake_deps, proc_running, nullptr, nullptr, nullptr};
  // The first round runs because nothing is recorded yet, the second because it is forced; both
  // must record afterwards.
  for (bool force : {false, true}) {
    dispatch_start(e, force);
    EXPECT_EQ(nvram_states(fake_deps()), 0) << "force " << force;
  }
  starts = 0;
  dispatch_start(e, false);
  EXPECT_EQ(starts, 0);
}

// With no deps list there is nothing to compare, so even an unforced second start runs.
TEST_F(ServiceDispatch, StartWithoutDepsAlwaysRuns) {
  service_entry e{"fake", fake_start, nullptr, nullptr, nullptr, nullptr, nullptr};
  dispatch_start(e, false);
  dispatch_start(e, false);
  EXPECT_EQ(starts, 2);
}

std::vector<std::string> seen_args;
int fake_main(int argc, char** argv) {
  // Copies the arguments into strings, because the test rebuilds its vector between the calls.
  seen_args.clear();
  for (int i = 0; i < argc; i++) seen_args.push_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  // An unusual status, so that the test can tell it was passed through by call_main.
  return 7;
}

// The words "service" and "main" are dropped and the service name becomes argv[0], so five words
// arrive as three arguments and three words as one.
TEST_F(ServiceDispatch, MainRoutineVector) {
  service_entry e{"ipfmt", nullptr, nullptr, nullptr, nullptr, fake_main, nullptr};
  std::vector<std::string> words = {"service", "ipfmt", "main", "a", "b"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  EXPECT_EQ(call_main(e, 5, argv.data()), 7);
  EXPECT_EQ(seen_args, (std::vector<std::string>{"ipfmt", "a", "b"}));
  words = {"service", "ipfmt", "main"};
  // Assigning new words invalidates the old pointers, so the vector is built again.
  argv.clear();
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  call_main(e, 3, argv.data());
  EXPECT_EQ(seen_args, (std::vector<std::string>{"ipfmt"}));
}

// Three kinds of failure all return -1: too few words print the usage text, an unknown service
// prints an error, and an operation the service does not have fails silently.
TEST_F(ServiceDispatch, CommandLine) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    bool usage;
    const char* err;
  } cases[] = {
      {{"service"}, -1, true, ""},
      {{"service", "lan"}, -1, true, ""},
      {{"service", "nosuch", "start"}, -1, false, "method nosuch not found\n"},
      {{"service", "wan", "start"}, -1, false, ""},      // stop only
      {{"service", "wan", "restart"}, -1, false, ""},    // no restart without a start
      {{"service", "wlconf", "bogus"}, -1, false, ""},
      {{"service", "wlconf", "start"}, 0, false, ""},
      {{"service", "wlconf", "restart"}, 0, false, ""},  // emulated
      {{"service", "wlconf", "main"}, -1, false, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    auto [rc, out] = run(c.words);
    std::string err = testing::internal::GetCapturedStderr();
    // The bare command has no second word to name the case with.
    std::string what = c.words.size() > 1 ? c.words[1] : "(none)";
    EXPECT_EQ(rc, c.rc) << what;
    EXPECT_EQ(out.find("List of services:") != std::string::npos, c.usage) << what;
    EXPECT_EQ(err, c.err) << what;
  }
}

TEST_F(ServiceDispatch, UsageText) {
  auto [rc, out] = run({"service"});
  EXPECT_EQ(rc, -1);
  // Position 0 means the output must begin with this text, not just contain it.
  EXPECT_EQ(out.rfind("service servicename start|stop|restart|shutdown|main args... [-f]\n"
                      "commands:\n"
                      "start    : starts a registered service\n"
                      "stop     : stops a registered service\n"
                      "restart  : stops a registered service\n"
                      "shutdown : shutdown all service\n\n"
                      "options:\n"
                      "-f : force start of service, no matter if neccessary\n"
                      "List of services:\n",
                      0),
            0u);
  // Name-length rule: <=7 three tabs, 8..15 two, >15 one.
  EXPECT_NE(out.find("\tcrashtest\t\t[start] \n"), std::string::npos);
  // The tabs line up the next column: after the leading tab, a name of 6 characters needs three
  // tabs to reach column 24, while names of 9 and 15 need two.
  EXPECT_NE(out.find("\twlconf\t\t\t[start] [stop] [restart] (emulated) \n"), std::string::npos);
  EXPECT_NE(out.find("\topenvpn_wandone\t\t[stop] \n"), std::string::npos);
  EXPECT_NE(out.find("\nList of main routines:\n"), std::string::npos);
  // Registry order: entries appear in table order.
  EXPECT_LT(out.find("\tchilli\t"), out.find("\tcrashtest\t"));
}

TEST(ServiceRegistry, OrderAndCount) {
  EXPECT_STREQ(services[0].name, "3g");
  EXPECT_STREQ(services[SERVICE_COUNT - 1].name, "zebra");
  // Entries are neighbours in the table if their pointers differ by one, so restart_dns must
  // follow dns_clear_resolv directly.
  EXPECT_EQ(find_service("restart_dns") - services, find_service("dns_clear_resolv") - services + 1);
  // Names must be unique, since a lookup by name can return only one of two equal entries.
  for (size_t i = 0; i < SERVICE_COUNT; i++)
    for (size_t j = i + 1; j < SERVICE_COUNT; j++) ASSERT_STRNE(services[i].name, services[j].name);
  EXPECT_EQ(find_service("Lan"), nullptr);  // exact, case-sensitive
  for (size_t i = 0; i < SERVICE_COUNT; i++) EXPECT_EQ(find_service(services[i].name), &services[i]);
  EXPECT_STREQ(find_service("wol")->name, "wol");
  // The start of a name is not enough: "wol" exists but "wo" does not.
  EXPECT_EQ(find_service("wo"), nullptr);
  EXPECT_EQ(find_service(""), nullptr);
}

}  // namespace
