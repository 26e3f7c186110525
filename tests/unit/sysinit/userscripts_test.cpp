/*
 * Covers the choice, writing and running of boot scripts, using real files in a temp folder.
 * Scripts are selected by file suffix or, with "S**", by init-style names, and come back as sorted
 * full paths. A user script is written from a setting's text and then run from the same folder.
 */
#include <sys/stat.h>

#include "fixture.h"
#include "sysinit/sysinit.h"

using namespace sysinit_test;
using namespace tvboot;

// A valid name is the wanted capital letter, exactly two digits and at least one further character
// that is not a digit.
TEST(SysinitScripts, InitStyleNames) {
  struct {
    const char* name;
    char letter;
    bool ok;
  } cases[] = {{"S10foo", 'S', true}, {"K99bar", 'K', true}, {"S1foo", 'S', false},
               {"S100foo", 'S', false}, {"S10", 'S', false}, {"K10foo", 'S', false},
               {"s10foo", 'S', false}};
  for (const auto& c : cases) EXPECT_EQ(init_style_name(c.name, c.letter), c.ok) << c.name;
}

TEST(SysinitScripts, SelectionAndOrder) {
  TempDir d;
  d.write("b.startup", "true\n");
  d.write("a.startup", "true\n");  // no execute bit: still selected
  d.write("c.wanup", "true\n");
  d.write("S20late", "true\n");
  d.write("S10early", "true\n");
  d.write("S05noexec", "true\n");
  d.write("S100bad", "true\n");
  chmod((d / "S20late").c_str(), 0755);
  chmod((d / "S10early").c_str(), 0700);
  chmod((d / "S100bad").c_str(), 0755);
  chmod((d / "b.startup").c_str(), 0755);
  EXPECT_EQ(scripts_in(d.path(), ".startup"),
            (std::vector<std::string>{d / "a.startup", d / "b.startup"}));
  // Unlike the suffix search, this one demands the execute bit, so S05noexec is left out.
  EXPECT_EQ(scripts_in(d.path(), "S**"), (std::vector<std::string>{d / "S10early", d / "S20late"}));
  EXPECT_TRUE(scripts_in(d / "missing", ".startup").empty());
}

TEST(SysinitScripts, ScriptText) {
  EXPECT_EQ(user_script_text("echo hi\r\nls\r\n"), "#!/bin/sh\necho hi\nls\n");
  EXPECT_EQ(user_script_text("#!/bin/ash\necho hi\n"), "#!/bin/ash\necho hi\n");
  // A bare "#!" names no interpreter and is treated as ordinary text.
  EXPECT_EQ(user_script_text("#!"), "#!/bin/sh\n#!");
}

TEST(SysinitScripts, WrittenScriptIsPrivateAndRuns) {
  TempDir d;
  // If the carriage return were kept, the shell would write to a file named "out" plus that
  // character, and the read below would find nothing.
  write_user_script_to(d / "rc", "echo ran > " + (d / "out") + "\r\n");
  struct stat st;
  ASSERT_EQ(stat((d / "rc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  run_scripts_in(d.path(), "rc");
  EXPECT_EQ(d.read("out"), "ran\n");
  write_user_script_to(d / "empty", "");
  EXPECT_FALSE(std::filesystem::exists(d / "empty"));
}

TEST(SysinitScripts, OnlyAJustWrittenScriptMayRun) {
  TempDir d;
  EXPECT_TRUE(write_user_script_to(d / "rc", "true"));
  // an emptied setting removes the old file, and nothing is to be run
  EXPECT_FALSE(write_user_script_to(d / "rc", ""));
  EXPECT_FALSE(std::filesystem::exists(d / "rc"));
}
