// Settings store: values, persistence, size limit, comparisons, recorded states.
#include <sys/stat.h>

#include "nvram_fixture.h"

using namespace nvtest;

namespace {

struct value_case {
  const char* name;
  std::string value;
};

// Built once and shared, so the tests that write the values and those that check them see the same
// list in the same order. The values aim at what a text format tends to lose: separators, quotes,
// trailing newlines, bytes above 0x7f, an empty value and one of 100003 bytes.
const std::vector<value_case>& value_cases() {
  static const std::vector<value_case> cases = {
      {"empty", ""},
      {"plain", "plain"},
      {"spaces", "  two  words  "},
      {"equals", "a=b==c="},
      {"quotes", "it's \"quoted\" `tick` $HOME"},
      {"newlines", "line1\nline2\n\n"},
      {"backslashes", "\\n is not a newline\\\\"},
      {"control", std::string("\t\r\x01\x7f\xff\xfe", 6)},
      {"utf8", "gr\xc3\xbc\xc3\x9f"},
      {"long", std::string(100000, 'x') + "end"},
  };
  return cases;
}

std::string key_of(const value_case& c) { return std::string("rt_") + c.name; }

void set_all_cases() {
  // A failed ASSERT returns from this helper only; the calling test carries on and fails on its
  // own checks too.
  for (auto& c : value_cases()) ASSERT_EQ(nvram_set(key_of(c), c.value), 0) << c.name;
}

// Undoes the escaping of `nvram show`.
std::vector<std::pair<std::string, std::string>> parse_show(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> kv;
  size_t i = 0;
  while (i < out.size()) {
    // A raw newline ends a record, because a newline inside a value arrives as a backslash
    // followed by n.
    size_t nl = out.find('\n', i);
    std::string line = out.substr(i, nl - i);
    i = nl + 1;
    // Split at the first '=': keys cannot contain one, while a value such as "a=b==c=" must stay
    // whole.
    size_t eq = line.find('=');
    std::string v;
    for (size_t j = eq + 1; j < line.size(); ++j) {
      if (line[j] == '\\' && j + 1 < line.size()) {
        ++j;
        // Taking the escaped character together with its backslash keeps the order right:
        // backslash, backslash, n decodes to a backslash and a plain n, not to a newline.
        v.push_back(line[j] == 'n' ? '\n' : line[j]);
      } else {
        v.push_back(line[j]);
      }
    }
    kv.emplace_back(line.substr(0, eq), v);
  }
  return kv;
}

using NvramRoundTrip = NvramStore;

TEST_F(NvramRoundTrip, SetGet) {
  set_all_cases();
  for (auto& c : value_cases()) {
    std::string got;
    ASSERT_TRUE(nvram_get(key_of(c), got)) << c.name;
    EXPECT_EQ(got, c.value) << c.name;
    EXPECT_EQ(nvram_safe_get(key_of(c)), c.value) << c.name;
    EXPECT_TRUE(nvram_exists(key_of(c)));
    // nvram_exists is true for the empty value as well, so presence and emptiness are separate
    // answers.
    EXPECT_EQ(nvram_empty(key_of(c)), c.value.empty());
  }
}

TEST_F(NvramRoundTrip, CommitThenFreshProcessAfterReboot) {
  set_all_cases();
  ASSERT_EQ(nvram_commit(), 0);
  reboot();
  // The child's result is the number of lost values, so 0 means that every case came back from
  // flash after the live store was deleted.
  int rc = in_child([] {
    int bad = 0;
    for (auto& c : value_cases()) {
      std::string got;
      if (!nvram_get(key_of(c), got) || got != c.value) {
        fprintf(stderr, "lost %s\n", c.name);
        ++bad;
      }
    }
    return bad;
  });
  EXPECT_EQ(rc, 0);
  // The loop above would not notice extra keys; the count does.
  EXPECT_EQ(nvram_getall_pairs().size(), value_cases().size());
}

TEST_F(NvramRoundTrip, GetallAndShow) {
  set_all_cases();
  std::vector<std::pair<std::string, std::string>> want;
  for (auto& c : value_cases()) want.emplace_back(key_of(c), c.value);
  // nvram_getall_pairs returns its pairs in key order, so the expected list is sorted before the
  // comparison.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(nvram_getall_pairs(), want);

  // nvram_size is the exact buffer size nvram_getall needs, including the final NUL. One byte less
  // must give -1, as checked below.
  std::vector<char> buf(nvram_size());
  ASSERT_EQ(nvram_getall(buf.data(), buf.size()), 0);
  std::vector<std::pair<std::string, std::string>> got;
  // The buffer holds key=value strings, each ended by a NUL, and an empty string marks the end.
  for (const char* p = buf.data(); *p; p += strlen(p) + 1) {
    const char* eq = strchr(p, '=');
    got.emplace_back(std::string(p, eq), std::string(eq + 1));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(nvram_getall(buf.data(), buf.size() - 1), -1);

  cli_result r = run_cli({"show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_show(r.out), want);
  // The size that show reports leaves out the final NUL counted by nvram_size. The 262144 below is
  // the limit from SetUp and must change along with it.
  size_t used = nvram_size() - 1;
  EXPECT_NE(r.err.find("size: " + std::to_string(used) + " bytes (" +
                       std::to_string(262144 - used) + " left)"),
            std::string::npos)
      << r.err;
}

TEST_F(NvramRoundTrip, BackupRestore) {
  set_all_cases();
  std::string bk = dir + "/backup.bin";
  ASSERT_EQ(nvram_backup(bk), 0);
  struct stat st;
  ASSERT_EQ(stat(bk.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto want = nvram_getall_pairs();
  // Clearing and then adding an unrelated key shows that a restore replaces the whole content:
  // "other" must be gone afterwards, not merged in.
  ASSERT_EQ(nvram_clear(), 0);
  nvram_set("other", "1");
  ASSERT_EQ(nvram_restore(bk), 0);
  EXPECT_EQ(nvram_getall_pairs(), want);
  EXPECT_FALSE(nvram_exists("other"));
  size_t used = 0;
  // The 2 stands for the '=' and the NUL of each record; nvram_size adds one more byte for the end
  // of the list.
  for (auto& [k, v] : want) used += k.size() + v.size() + 2;
  EXPECT_EQ(nvram_size(), used + 1);
}

using NvramSizeLimit = NvramStore;

TEST_F(NvramSizeLimit, RefusedWriteKeepsEarlierValues) {
  // A record costs key + value + 2 bytes, and the limit applies to the sum without the final NUL.
  // So "a" takes 1 + 500 + 2 = 503, and "b" brings the total to 503 + 403 = 906.
  set_limit(1000);
  ASSERT_EQ(nvram_set("a", std::string(500, 'a')), 0);          // 503 bytes
  ASSERT_EQ(nvram_set("b", std::string(400, 'b')), 0);          // 906
  EXPECT_EQ(nvram_set("c", std::string(100, 'c')), -1);         // 1009: refused
  EXPECT_FALSE(nvram_exists("c"));
  // Replacing b counts the new size in place of the old: 503 + 503 = 1006 is over 1000, and the
  // old value must survive the refusal.
  EXPECT_EQ(nvram_set("b", std::string(500, 'B')), -1);         // grow b past the limit
  EXPECT_EQ(nvram_safe_get("b"), std::string(400, 'b'));
  // x alone would fit (906 + 4 = 910), but y needs 203 more, so the batch fails and x must not be
  // left behind.
  EXPECT_EQ(nvram_set_many({{"x", "1"}, {"y", std::string(200, 'y')}}), -1);  // all or none
  EXPECT_FALSE(nvram_exists("x"));
  // 503 + 497 = 1000, so a total equal to the limit is accepted.
  EXPECT_EQ(nvram_set("b", std::string(494, 'B')), 0);          // exactly 1000
  EXPECT_EQ(nvram_size(), 1001u);
  EXPECT_EQ(nvram_unset("a"), 0);
  EXPECT_EQ(nvram_set("c", std::string(100, 'c')), 0);          // room again
  // Without a, the store holds b (497) and c (103), which makes 600 plus the final NUL.
  EXPECT_EQ(nvram_size(), 1000u - 503 + 103 + 1);

  cli_result r = run_cli({"set", "d=" + std::string(600, 'd')});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  EXPECT_FALSE(nvram_exists("d"));
}

TEST_F(NvramSizeLimit, RestoreOfOversizedBackupRefused) {
  ASSERT_EQ(nvram_set("big", std::string(3000, 'z')), 0);
  std::string bk = dir + "/big.bin";
  ASSERT_EQ(nvram_backup(bk), 0);
  nvram_clear();
  nvram_set("keep", "me");
  // The limit drops only after the backup is made. Its single record of 3005 bytes no longer fits
  // in 2000, and the refused restore must leave the current content alone.
  set_limit(2000);
  EXPECT_EQ(nvram_restore(bk), -1);
  EXPECT_EQ(nvram_safe_get("keep"), "me");
  EXPECT_FALSE(nvram_exists("big"));
}

TEST_F(NvramSizeLimit, RunningTotalMatchesContent) {
  // 200 writes go to 37 keys, so most of them overwrite a shorter value. If the running total
  // missed the old size of an overwritten or removed record, it would drift from the sum computed
  // below.
  for (int i = 0; i < 200; ++i) nvram_set("k" + std::to_string(i % 37), std::string(i, 'v'));
  for (int i = 0; i < 10; ++i) nvram_unset("k" + std::to_string(i));
  nvram_unset("never-set");
  size_t want = 1;
  for (auto& [k, v] : nvram_getall_pairs()) want += k.size() + v.size() + 2;
  EXPECT_EQ(nvram_size(), want);
}

using NvramValues = NvramStore;

TEST_F(NvramValues, IntegersAndComparisons) {
  struct {
    const char* value;  // nullptr: unset
    int geti;
    bool matchi0, matchi12;
  } cases[] = {
      {nullptr, 0, false, false}, {"", 0, false, false},   {"12", 12, false, true},
      {"12abc", 12, false, true}, {"abc", 0, true, false}, {" -7", -7, false, false},
      {"0", 0, true, false},      {"99999999999", 2147483647, false, false},
  };
  for (auto& c : cases) {
    if (c.value)
      nvram_set("n", c.value);
    else
      nvram_unset("n");
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(nvram_geti("n"), c.geti);
    EXPECT_EQ(nvram_matchi("n", 0), c.matchi0);
    EXPECT_EQ(nvram_matchi("n", 12), c.matchi12);
    EXPECT_EQ(nvram_invmatchi("n", 12), !c.matchi12);
    EXPECT_EQ(nvram_nmatchi(12, "%s", "n"), c.matchi12);
  }
  nvram_unset("s");
  // For string comparison an unset key equals the empty string, unlike the integer case above.
  EXPECT_TRUE(nvram_match("s", ""));
  EXPECT_FALSE(nvram_match("s", "x"));
  EXPECT_TRUE(nvram_invmatch("s", "x"));
  nvram_set("s", "x y");
  EXPECT_TRUE(nvram_match("s", "x y"));
  EXPECT_FALSE(nvram_invmatch("s", "x y"));
  EXPECT_TRUE(nvram_nmatch("x y", "%c", 's'));
}

TEST_F(NvramValues, Defaults) {
  nvram_unset("d1");
  EXPECT_EQ(nvram_default_get("d1", "def"), "def");
  EXPECT_EQ(nvram_safe_get("d1"), "def");  // stored
  nvram_set("d2", "");
  // An empty value counts as missing here: the default is returned and also stored over it.
  EXPECT_EQ(nvram_default_get("d2", "x"), "x");
  EXPECT_EQ(nvram_safe_get("d2"), "x");
  nvram_set("d3", "mine");
  EXPECT_EQ(nvram_default_get("d3", "x"), "mine");
  EXPECT_EQ(nvram_default_geti("d4", 42), 42);
  EXPECT_EQ(nvram_safe_get("d4"), "42");
  // The formatted key is d4, which already holds 42 from the lines above, so the default 5 is not
  // used.
  EXPECT_EQ(nvram_default_ngeti(5, "d%d", 4), 42);
  EXPECT_EQ(nvram_default_nget("zz", "d%d", 5), "zz");
  EXPECT_EQ(nvram_safe_get("d5"), "zz");

  nvram_unset("m");
  // The second argument is the value to compare with and the third is the default that stands in
  // for an unset key. Unlike nvram_default_get, nothing is stored.
  EXPECT_TRUE(nvram_default_match("m", "a", "a"));
  EXPECT_FALSE(nvram_default_match("m", "b", "a"));
  EXPECT_FALSE(nvram_exists("m"));  // compare only
  EXPECT_TRUE(nvram_default_matchi("m", 3, 3));
  EXPECT_TRUE(nvram_default_nmatchi(3, 3, "%s", "m"));
  nvram_set("m", "4");
  EXPECT_FALSE(nvram_default_matchi("m", 3, 3));
  EXPECT_TRUE(nvram_default_matchi("m", 4, 3));
}

TEST_F(NvramValues, FormattedKeysWordsAndPrefixes) {
  EXPECT_EQ(nvram_nset("10.0.0.1", "%s_ipaddr", "eth0"), 0);
  EXPECT_EQ(nvram_safe_get("eth0_ipaddr"), "10.0.0.1");
  EXPECT_EQ(nvram_nget("%s_%s", "eth0", "ipaddr"), "10.0.0.1");
  EXPECT_EQ(nvram_prefix_get("ipaddr", "eth0"), "10.0.0.1");
  EXPECT_EQ(nvram_nseti(7, "wlan%d_channel", 1), 0);
  EXPECT_EQ(nvram_ngeti("wlan%d_channel", 1), 7);
  // A formatted key of 300 characters must be used in full; a shortened one would leave the lookup
  // by longkey and the write disagreeing.
  std::string longkey(300, 'k');
  EXPECT_EQ(nvram_nset("v", "%s", longkey.c_str()), 0);
  EXPECT_EQ(nvram_nget("%s", longkey.c_str()), "v");
  EXPECT_EQ(nvram_nunset("%s", longkey.c_str()), 0);
  EXPECT_FALSE(nvram_exists(longkey));

  nvram_set("words", "eth0 wlan0  wlan0.1");
  EXPECT_TRUE(nvhas("words", "wlan0"));
  EXPECT_TRUE(nvhas("words", "wlan0.1"));
  // Only whole words match: "wlan" begins two of the words but is not one of them. The double
  // space in the list must not produce an empty word that matches "".
  EXPECT_FALSE(nvhas("words", "wlan"));
  EXPECT_FALSE(nvhas("words", ""));
  EXPECT_FALSE(nvhas("unset-words", "eth0"));

  EXPECT_EQ(nvram_set("", "x"), -1);
  // Records are stored as key=value with a closing NUL, so an '=' in a key or a NUL in a value
  // could not be read back correctly. The explicit length 3 below keeps the NUL in the test
  // string.
  EXPECT_EQ(nvram_set("a=b", "x"), -1);
  EXPECT_EQ(nvram_set("a", std::string("x\0y", 3)), -1);
  EXPECT_EQ(nvram_set(std::string(600, 'k'), "x"), -1);
  EXPECT_EQ(nvram_safe_unset("not-there"), 0);
}

TEST_F(NvramValues, ValuesIntoFiles) {
  nvram_set("script", "#!/bin/sh\necho 'hi there'\n");
  std::string f = dir + "/out.txt", s = dir + "/run.sh";
  ASSERT_EQ(write_nvram(f, "script"), 0);
  EXPECT_EQ(read_all(f), nvram_safe_get("script"));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Mind the argument order: write_nvram takes the file first, while writenvram and nvram2file
  // take the key first.
  ASSERT_EQ(writenvram("script", f), 0);
  ASSERT_EQ(nvram2file("script", s), 0);
  ASSERT_EQ(stat(s.c_str(), &st), 0);
  // nvram2file makes the file executable for its owner; write_nvram gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_all(s), nvram_safe_get("script"));
  FILE* fp = tmpfile();
  ASSERT_EQ(fwritenvram("script", fp), 0);
  EXPECT_EQ(ftell(fp), long(nvram_safe_get("script").size()));
  fclose(fp);
}

TEST_F(NvramValues, ValueFileNeverWrittenThroughAPlantedTemporaryName) {
  if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  chmod(dir.c_str(), 01777);  // a shared folder like /tmp
  nvram_set("script", "ours\n");
  std::string victim = dir + "/victim", f = dir + "/out.txt";
  write_all(victim, "precious\n");
  // the temporary name the writer will use in this process
  std::string tmp = f + ".tmp." + std::to_string(getpid());
  ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and hand over the victim
  // file.
  ASSERT_EQ(lchown(tmp.c_str(), 65534, 65534), 0);
  ASSERT_EQ(write_nvram(f, "script"), 0);
  // A writer that opened the temporary name as it stood would follow the link and overwrite this
  // file.
  EXPECT_EQ(read_all(victim), "precious\n");
  EXPECT_EQ(read_all(f), "ours\n");
  struct stat st;
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(tmp));
  // A file of theirs under that name (they could still write through their descriptor).
  write_all(tmp, "theirs\n");
  ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
  chmod(tmp.c_str(), 0666);
  ASSERT_EQ(write_nvram(f, "script"), 0);
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  // Had the planted file been reused and renamed into place, its owner would still be 65534.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_all(f), "ours\n");
}

using NvramStates = NvramStore;

TEST_F(NvramStates, RecordCompareErase) {
  const char* list = "st_a st_b  st_unset";
  nvram_set("st_a", "1");
  nvram_set("st_b", "x");
  // A call compares the listed values with the record for that list and then renews the record, so
  // the first call reports a change and an immediate second one returns 0.
  EXPECT_NE(nvram_states(list), 0);  // nothing recorded
  EXPECT_EQ(nvram_states(list), 0);
  nvram_set("st_b", "y");
  EXPECT_NE(nvram_states(list), 0);
  EXPECT_EQ(nvram_states(list), 0);
  // Going from unset to set counts as a change, so unset keys belong in the list too.
  nvram_set("st_unset", "now set");
  EXPECT_NE(nvram_states(list), 0);
  EXPECT_EQ(nvram_states("st_a"), 1);  // another list has its own record
  EXPECT_EQ(nvram_states(list), 0);
  nvram_delstates(list);
  EXPECT_NE(nvram_states(list), 0);
  EXPECT_EQ(nvram_states(list), 0);

  // Values are compared exactly: moving text between neighbours is a change.
  nvram_set("st_a", "1 x");
  nvram_set("st_b", "");
  nvram_states(list);
  nvram_set("st_a", "1");
  nvram_set("st_b", "x");
  EXPECT_NE(nvram_states(list), 0);

  EXPECT_NE(nvram_state_change("st_one"), 0);
  EXPECT_EQ(nvram_state_change("st_one"), 0);
  nvram_set("st_one", "v");
  EXPECT_NE(nvram_state_change("st_one"), 0);
  EXPECT_EQ(nvram_state_change("st_one"), 0);
}

TEST_F(NvramStates, LongListsAndNoFlash) {
  std::string a, b;
  // The list comes to 1450 bytes (10 x 11 + 90 x 12 + 20 x 13), and b differs from it only after
  // that point. Records told apart by a shortened list would mix the two up.
  for (int i = 0; i < 120; ++i) a += "long_key_" + std::to_string(i) + " ";
  b = a + "one_more";
  EXPECT_NE(nvram_states(a), 0);
  EXPECT_NE(nvram_states(b), 0);  // same first 400 bytes, another list
  EXPECT_EQ(nvram_states(a), 0);
  EXPECT_EQ(nvram_states(b), 0);
  // This is the last key of the list, so a comparison that stopped early would miss the change.
  nvram_set("long_key_119", "1");
  EXPECT_NE(nvram_states(a), 0);

  EXPECT_EQ(nvram_states("lan_ipaddr"), 1);
  nvram_set("lan_ipaddr", "192.168.1.1");
  ASSERT_EQ(nvram_commit(), 0);
  // The trailing space makes this search match the text of the list rather than a stored key, so
  // finding nothing shows that the record was not committed.
  EXPECT_EQ(read_all(flash()).find("long_key_0 "), std::string::npos);
  reboot();
  EXPECT_NE(nvram_states("lan_ipaddr"), 0);  // states never outlive a boot
  EXPECT_EQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
}

}  // namespace

// A process that has only read holds the store read-only; its first write reopens it
// writable, and readers in other processes see that write.
TEST_F(NvramRoundTrip, ReadsThenWritesInOneProcess) {
  std::string v;
  EXPECT_FALSE(nvram_get("rw_key", v));  // first access of a fresh store is a read
  ASSERT_EQ(nvram_set("rw_key", "one"), 0);
  ASSERT_TRUE(nvram_get("rw_key", v));
  EXPECT_EQ(v, "one");
  // The exit code tells the failures apart: 1 means the child could not read the parent's value, 2
  // means its write failed.
  EXPECT_EQ(in_child([] {
              std::string c;
              if (!nvram_get("rw_key", c) || c != "one") return 1;  // the parent's env, read-only
              return nvram_set("rw_key", "two") == 0 ? 0 : 2;
            }),
            0);
  ASSERT_TRUE(nvram_get("rw_key", v));
  EXPECT_EQ(v, "two");
  // The child's call reports a change and leaves the record in the shared store, so the parent's
  // first call below already returns 0.
  EXPECT_EQ(in_child([] { return nvram_states("rw_key") == 0 ? 1 : 0; }), 0);  // unrecorded
  EXPECT_EQ(nvram_states("rw_key"), 0);  // recorded by the child
  ASSERT_EQ(nvram_set("rw_key", "three"), 0);
  EXPECT_NE(nvram_states("rw_key"), 0);
}
