// The nvram command.
#include "nvram_fixture.h"

using namespace nvtest;

namespace {

using NvramCli = NvramStore;

TEST_F(NvramCli, GetSetUnset) {
  // The steps share one store and depend on their order. "k=v=w x" splits at the first "=", so the
  // value keeps the second. A missing key gives status 1 but does not stop the others from being
  // printed, and an empty value prints a bare newline with status 0.
  struct step {
    std::vector<std::string> args;
    int status;
    std::string out;
  } steps[] = {
      {{"get", "k"}, 1, ""},
      {{"set", "k=v=w x"}, 0, ""},
      {{"get", "k"}, 0, "v=w x\n"},
      {{"set", "e="}, 0, ""},
      {{"get", "e"}, 0, "\n"},
      {{"set", "nl=a\nb"}, 0, ""},
      {{"get", "nl"}, 0, "a\nb\n"},
      {{"set", "a=1", "b=2"}, 0, ""},
      {{"get", "a", "b"}, 0, "1\n2\n"},
      {{"get", "a", "missing", "b"}, 1, "1\n2\n"},
      {{"unset", "a", "b"}, 0, ""},
      {{"get", "a"}, 1, ""},
  };
  for (auto& s : steps) {
    cli_result r = run_cli(s.args);
    SCOPED_TRACE(s.args[0] + " " + s.args.back());
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_EQ(r.out, s.out);
  }
  // The newline seen in the output is added by the command and is not part of the stored value.
  EXPECT_EQ(nvram_safe_get("k"), "v=w x");
  EXPECT_TRUE(nvram_exists("e"));
}

// A value that cannot be written out is a failed get, not an empty success.
TEST_F(NvramCli, GetToFullOutputFails) {
  ASSERT_EQ(run_cli({"set", "k=value"}).status, 0);
  // This runs in a child because dup2 replaces descriptor 1, which the test program itself still
  // needs.
  int st = in_child([] {
    int fd = open("/dev/full", O_WRONLY);
    // 99 keeps a failed open apart from the status 1 expected of the command.
    if (fd < 0) return 99;
    dup2(fd, 1);
    // argv takes char*, so the words are writable arrays and not literals.
    char a0[] = "nvram", a1[] = "get", a2[] = "k";
    char* argv[] = {a0, a1, a2, nullptr};
    return nvram_cli_main(3, argv);
  });
  EXPECT_EQ(st, 1);
}

TEST_F(NvramCli, UsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {},           {"get"},         {"set"},          {"set", "novalue"}, {"set", "=x"},
      {"unset"},    {"bogus"},       {"show", "x"},    {"backup"},         {"restore"},
      {"commit", "x"}, {"set", "a=1", "b"},
  };
  for (auto& args : bad) {
    cli_result r = run_cli(args);
    EXPECT_EQ(r.status, 1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_NE(r.err.find("usage: nvram"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(nvram_exists("a"));  // nothing of a refused batch is written
}

TEST_F(NvramCli, CommitBackupRestore) {
  nvram_set("x", "one two");
  EXPECT_EQ(run_cli({"commit"}).status, 0);
  reboot();
  EXPECT_EQ(run_cli({"get", "x"}).out, "one two\n");

  std::string bk = dir + "/b.bin";
  EXPECT_EQ(run_cli({"backup", bk}).status, 0);
  // One key is changed and one added after the backup. The restore must undo both, so it has to
  // replace the whole store and not merge into it.
  nvram_set("x", "changed");
  nvram_set("y", "1");
  std::string junk = bk + ".junk";
  write_all(junk, "not a backup");
  cli_result r = run_cli({"restore", junk});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no settings backup"), std::string::npos) << r.err;
  // A refused restore leaves the current values as they were.
  EXPECT_EQ(nvram_safe_get("x"), "changed");
  EXPECT_EQ(run_cli({"restore", bk}).status, 0);
  EXPECT_EQ(nvram_safe_get("x"), "one two");
  EXPECT_FALSE(nvram_exists("y"));
}

}  // namespace
