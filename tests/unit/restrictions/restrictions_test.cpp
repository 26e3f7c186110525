// Access restrictions: schedule logic, rule text per slot kind, the state and crontab files,
// and every generated ruleset loaded for real.
#include <sys/stat.h>

#include "../firewall/fw_test_util.h"
#include "firewall/restrictions.h"

namespace fwtest {
namespace {

// ---- schedule logic ---------------------------------------------------------------------------
struct window_case {
  // The clock is one decimal hhmm number, so 1730 is 17:30, while the window ends come as separate
  // hours and minutes.
  int h1, m1, h2, m2, now;
  bool inside;
};

// Both ends belong to the window: 8:00-17:30 takes 800 and 1730 but not 759 or 1731. A start later
// than the end wraps past midnight, so 22:00-6:00 takes 2300 and 500 and refuses 1200. Equal ends
// mean the whole day, which is why 9:15-9:15 matches at 0 and at 1500.
TEST(RestrictionsSchedule, TimeWindow) {
  const window_case cases[] = {
      {8, 0, 17, 30, 1200, true},   {8, 0, 17, 30, 800, true},   {8, 0, 17, 30, 1730, true},
      {8, 0, 17, 30, 759, false},   {8, 0, 17, 30, 1731, false}, {22, 0, 6, 0, 2300, true},
      {22, 0, 6, 0, 500, true},     {22, 0, 6, 0, 1200, false},  {22, 0, 6, 0, 2200, true},
      {22, 0, 6, 0, 600, true},     {22, 0, 6, 0, 601, false},   {9, 15, 9, 15, 0, true},
      {9, 15, 9, 15, 1500, true},   {0, 0, 23, 59, 2359, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(time_in_window(c.h1, c.m1, c.h2, c.m2, c.now), c.inside)
        << c.h1 << ":" << c.m1 << "-" << c.h2 << ":" << c.m2 << " at " << c.now;
}

// Days run from 0 to 6, listed singly or as ranges. An entry that does not read is passed over
// without spoiling the rest, so "-1,3" still matches 3 and "x,4" still matches 4. A reversed range
// such as "5-2" does not match 3, and an empty list does not match day 0.
TEST(RestrictionsSchedule, DayLists) {
  struct day_case {
    const char* days;
    int wday;
    bool in;
  };
  const day_case cases[] = {
      {"1-5", 3, true},  {"1-5", 0, false}, {"1-5", 6, false}, {"0,6", 0, true},  {"0,6", 6, true},
      {"0,6", 3, false}, {"0-0", 0, true},  {"0-0", 1, false}, {"1,3-4", 4, true}, {"1,3-4", 2, false},
      {"5-2", 3, false}, {"7,9", 0, false}, {"2,8-9,99", 2, true}, {"-1,3", 3, true}, {"x,4", 4, true},
      {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(day_in_list(c.days, c.wday), c.in) << c.days << " on " << c.wday;
}

// A full day over 0-0 or 0-6 becomes ALWAYS, while 0-5 stays a WINDOW because one day is missing.
// A range that reaches past 6 is dropped whole, not clipped: "1,9,3-12,5" keeps 1 and 5 and loses
// 3 to 6. If no day survives, as with "9,8", the schedule is INVALID, which is distinct from the
// NONE that empty text gives.
TEST(RestrictionsSchedule, Parse) {
  struct parse_case {
    const char* text;
    tod_schedule::kind_t kind;
    const char* days;
  };
  const parse_case cases[] = {
      {"", tod_schedule::NONE, ""},
      {"0:0 23:59 0-0", tod_schedule::ALWAYS, ""},
      {"0:0 23:59 0-6", tod_schedule::ALWAYS, ""},
      {"8:0 17:30 1-5", tod_schedule::WINDOW, "1-5"},
      {"0:0 23:59 0-5", tod_schedule::WINDOW, "0-5"},
      {"8:0 9:0 1,9,3-12,5", tod_schedule::WINDOW, "1,5"},  // out-of-range days dropped
      {"8:0 9:0 9,8", tod_schedule::INVALID, ""},
      {"25:0 6:0 1", tod_schedule::INVALID, ""},
      {"8:60 9:0 1", tod_schedule::INVALID, ""},
      {"always", tod_schedule::INVALID, ""},
      {"8:0 9:0 1;reboot", tod_schedule::INVALID, ""},
  };
  for (const auto& c : cases) {
    auto s = parse_schedule(c.text);
    EXPECT_EQ(s.kind, c.kind) << c.text;
    // The day list is compared for windows alone; the empty days in the other rows are filler and
    // check nothing.
    if (c.kind == tod_schedule::WINDOW) {
      EXPECT_EQ(s.days, c.days) << c.text;
    }
  }
}

// ---- ruleset ----------------------------------------------------------------------------------
class RestrictionsTest : public FirewallTest {
 protected:
  // The state file and the crontab are pointed into the test directory, and the clock is pinned so
  // that schedule results do not depend on when the tests run. TearDown has to undo all three, or
  // they would carry over into later tests.
  void SetUp() override {
    FirewallTest::SetUp();
    fw_rule_path = dir + "/rule";
    fw_crontab_path = dir + "/crontab";
    restriction_set_clock(1200, 3);  // Wednesday noon
  }
  void TearDown() override {
    restriction_reset_clock();
    fw_rule_path.clear();
    fw_crontab_path.clear();
    FirewallTest::TearDown();
  }
  // Keeps the lines that start with the prefix, in their original order, so callers can compare
  // rule order too. Callers end a chain name with a space: "-A grp_1 " leaves out grp_14, which
  // "-A grp_1" would also catch.
  std::vector<std::string> grep(const std::string& text, const std::string& prefix) {
    std::vector<std::string> v;
    for (const auto& l : lines_of(text))
      if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
  }
};

// The number at the end of each name is the slot. Tests that need a variation call set() again
// afterwards and replace single entries, so a change here shifts the expectations of every test
// that starts from this table.
settings slots() {
  return {
      // 1: mode 1, no schedule: MAC, address words, port ranges
      {"filter_rule1", "$STAT:1$NAME:kids$DENY:1$$"},
      {"filter_mac_grp1", "00:11:22:33:44:55 not-a-mac"},
      {"filter_ip_grp1", "10-20 0 0-0 50 300 7;x"},
      {"filter_dport_grp1", "tcp>8000>8080 both>500>600 disable>1>2 bad>1>2 tcp>90>80"},
      // 2: mode 2 on two interfaces, scheduled and active: services and web hosts
      {"filter_rule2", "$STAT:2$NAME:work$IF:eth0 br0$$"},
      {"filter_tod2", "8:0 17:30 1-5"},
      {"filter_mac_grp2", "AA:BB:CC:DD:EE:01"},
      {"filter_port_grp2", "ftp<&nbsp;>dns<&nbsp;>ping<&nbsp;>bittorrent<&nbsp;>"},
      {"filter_web_host2", "example.com<&nbsp;>https://bad.example<&nbsp;>"},
      // 3: scheduled across midnight, inactive at noon
      {"filter_rule3", "$STAT:1$$"},
      {"filter_tod3", "22:0 6:0 0-6"},
      {"filter_ip_grp3", "99"},
      // 4: always
      {"filter_rule4", "$STAT:1$IF:Any$$"},
      {"filter_tod4", "0:0 23:59 0-0"},
      {"filter_ip_grp4", "192.168.1.100-192.168.1.103"},
      // 5, 6: schedules that do not read
      {"filter_rule5", "$STAT:1$$"},
      {"filter_tod5", "25:0 6:0 1"},
      {"filter_rule6", "$STAT:1$$"},
      {"filter_tod6", "8:0 9:0 9,8"},
      // 7: unknown mode: jump, no content
      {"filter_rule7", "$STAT:3$$"},
      {"filter_ip_grp7", "77"},
      // 14: mode 2 drops
      {"filter_rule14", "$STAT:2$$"},
      {"filter_ip_grp14", "30"},
  };
}

// Covers the default board, where some match extensions are absent: rules that need one are left
// out and reported in the notes, and the rest of the slot is still written.
TEST_F(RestrictionsTest, RestrictionsRuleTextPerSlotKind) {
  set(slots());
  std::vector<std::string> notes;
  std::vector<fw_action> actions;
  std::string text = build(&actions, &notes);
  // Slot 3 has no jump because noon is outside 22:00-6:00, and 5 and 6 have none because their
  // schedules are invalid. Slot 7 gets one although its chain stays empty.
  EXPECT_EQ(grep(text, "-A lan2wan"),
            (std::vector<std::string>{"-A lan2wan -j grp_1", "-A lan2wan -j grp_2", "-A lan2wan -j grp_4",
                                      "-A lan2wan -j grp_7", "-A lan2wan -j grp_14"}));
  // The range 10-20 is split into aligned blocks: .10/31 covers 10-11, .12/30 covers 12-15, .16/30
  // covers 16-19 and .20/32 the last address. The words "0" and "0-0" give no rule. "both" yields
  // a tcp and a udp rule, while "disable" and "bad" yield none.
  std::vector<std::string> g1 = {
      "-A grp_1 -m mac --mac-source 00:11:22:33:44:55 -j DROP",
      "-A grp_1 -s 192.168.1.10/31 -j DROP", "-A grp_1 -d 192.168.1.10/31 -j DROP",
      "-A grp_1 -s 192.168.1.12/30 -j DROP", "-A grp_1 -d 192.168.1.12/30 -j DROP",
      "-A grp_1 -s 192.168.1.16/30 -j DROP", "-A grp_1 -d 192.168.1.16/30 -j DROP",
      "-A grp_1 -s 192.168.1.20/32 -j DROP", "-A grp_1 -d 192.168.1.20/32 -j DROP",
      "-A grp_1 -s 192.168.1.50 -j DROP",    "-A grp_1 -d 192.168.1.50 -j DROP",
      "-A grp_1 -p tcp --dport 8000:8080 -j DROP", "-A grp_1 -p tcp --dport 500:600 -j DROP",
      "-A grp_1 -p udp --dport 500:600 -j DROP"};
  EXPECT_EQ(grep(text, "-A grp_1 "), g1) << text;
  // In mode 2 a MAC match does not drop by itself; it sends the packet on to advgrp_2, once per
  // listed interface.
  EXPECT_EQ(grep(text, "-A grp_2 "),
            (std::vector<std::string>{"-A grp_2 -i eth0 -m mac --mac-source AA:BB:CC:DD:EE:01 -j advgrp_2",
                                      "-A grp_2 -i br0 -m mac --mac-source AA:BB:CC:DD:EE:01 -j advgrp_2"}));
  EXPECT_EQ(grep(text, "-A advgrp_2 "),
            (std::vector<std::string>{
                "-A advgrp_2 -p tcp --dport 20:21 -j DROP", "-A advgrp_2 -p tcp --dport 53 -j DROP",
                "-A advgrp_2 -p udp --dport 53 -j DROP", "-A advgrp_2 -p icmp -j DROP",
                "-A advgrp_2 -p tcp -m string --string \"example.com\" --algo bm --from 1 --to 600 -j REJECT --reject-with tcp-reset",
                "-A advgrp_2 -p tcp -m string --string \"bad.example\" --algo bm --from 1 --to 600 -j REJECT --reject-with tcp-reset"}));
  // The chain of an inactive slot is filled all the same; only the jump from lan2wan is held back.
  EXPECT_EQ(grep(text, "-A grp_3 "), (std::vector<std::string>{"-A grp_3 -s 192.168.1.99 -j DROP", "-A grp_3 -d 192.168.1.99 -j DROP"}));
  EXPECT_EQ(grep(text, "-A grp_4 ").size(), 2u);  // 100-103 is one /30, no interface list for "Any"
  EXPECT_TRUE(has_line(text, "-A grp_4 -s 192.168.1.100/30 -j DROP"));
  EXPECT_TRUE(grep(text, "-A grp_7 ").empty());
  // Addresses in a mode 2 slot drop directly in grp_14. With no services or hosts set, nothing is
  // added to advgrp_14.
  EXPECT_EQ(grep(text, "-A grp_14 "), (std::vector<std::string>{"-A grp_14 -s 192.168.1.30 -j DROP", "-A grp_14 -d 192.168.1.30 -j DROP"}));
  EXPECT_TRUE(grep(text, "-A advgrp_14").empty());
  // jumps come before all contents, after the final FORWARD drop
  EXPECT_LT(index_of(text, "-A FORWARD -j DROP"), index_of(text, "-A lan2wan -j grp_1"));
  EXPECT_LT(index_of(text, "-A lan2wan -j grp_14"), index_of(text, "-A grp_1 -m mac --mac-source 00:11:22:33:44:55 -j DROP"));

  auto noted = [&](const std::string& part) {
    for (const auto& n : notes)
      if (n.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(noted("left out (no mac-destination): grp_1"));
  EXPECT_TRUE(noted("left out (no ipp2p): advgrp_2 -m ipp2p --bit"));
  EXPECT_TRUE(noted("left out (no webstr): advgrp_2 -m webstr --host"));
  EXPECT_TRUE(noted("skipped filter_mac_grp1 entry \"not-a-mac\""));
  EXPECT_TRUE(noted("skipped filter_ip_grp1 entry \"300\""));
  EXPECT_TRUE(noted("skipped filter_ip_grp1 entry \"7;x\""));
  EXPECT_TRUE(noted("skipped filter_dport_grp1 entry \"tcp>90>80\""));
  EXPECT_TRUE(noted("skipped filter_tod5"));
  EXPECT_TRUE(noted("skipped filter_tod6"));
  // Rules with -m mac depend on this module, so the build must also ask for it to be loaded.
  bool mac_loaded = false;
  for (const auto& a : actions) mac_loaded |= a.kind == fw_action::INSMOD && a.key == "ipt_mac xt_mac";
  EXPECT_TRUE(mac_loaded);

  // One entry per slot, 20 in all, with slot n at position n. Only scheduled slots that are active
  // now are marked: 2 is inside its window and 4 is always on. Slot 1 is 0 despite its jump,
  // because it has no schedule.
  EXPECT_EQ(slurp(fw_rule_path), "0,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
  // Each window slot gets an add line at its start and a del line at its end, whether or not it is
  // active now, so slot 3 is listed too. Slot 4 never changes and needs no lines.
  EXPECT_EQ(slurp(fw_crontab_path),
            "00  8 * * 1-5 root /sbin/filter add 2\n"
            "30 17 * * 1-5 root /sbin/filter del 2\n"
            "00 22 * * 0-6 root /sbin/filter add 3\n"
            "00  6 * * 0-6 root /sbin/filter del 3\n");
  // Follows the service list: no slot names windows-telemetry here, so it is 0.
  EXPECT_EQ(nvram_safe_get("dnsmasq_ms_telemetry"), "0");
  expect_loads(text, "restrictions");
}

TEST_F(RestrictionsTest, WebPiecesNeedTheirSeparator) {
  set(slots());
  set({{"filter_web_host2", "example.com<&nbsp;>tail.example"}, {"filter_web_url2", "/ads<&nbsp;><&nbsp;>/track"}});
  std::string text = build();
  auto strings = grep(text, "-A advgrp_2 -p tcp -m string");
  EXPECT_EQ(strings, (std::vector<std::string>{
                         "-A advgrp_2 -p tcp -m string --string \"example.com\" --algo bm --from 1 --to 600 -j REJECT --reject-with tcp-reset",
                         "-A advgrp_2 -p tcp -m string --string \"/ads\" --algo bm --from 1 --to 600 -j REJECT --reject-with tcp-reset"}));
  expect_loads(text, "web pieces");
}

TEST_F(RestrictionsTest, RestrictionsBoardExtensionsWritten) {
  sys.ext = FW_EXT_ALL;
  set(slots());
  set({{"filter_p2p_grp2", "1"}, {"filter_port_grp2", "youtube<&nbsp;>skype<&nbsp;>bittorrent<&nbsp;>tls-selfsigned<&nbsp;>windows-telemetry<&nbsp;>ubnt-telemetry<&nbsp;>"}});
  std::vector<std::string> notes;
  std::string text = build(nullptr, &notes);
  // the address tables are empty: said once per start, whatever number of services ask for them
  EXPECT_EQ(std::count(notes.begin(), notes.end(),
                       "telemetry address table empty: telemetry services block by DNS name only"), 1);
  EXPECT_TRUE(has_line(text, "-A grp_1 -m mac --mac-destination 00:11:22:33:44:55 -j DROP"));
  EXPECT_TRUE(has_line(text, "-A grp_2 -i br0 -m mac --mac-destination AA:BB:CC:DD:EE:01 -j advgrp_2"));
  EXPECT_EQ(index_of(text, "-A grp_2 -i eth0 -m mac --mac-source AA:BB:CC:DD:EE:01 -j advgrp_2") + 1,
            index_of(text, "-A grp_2 -i eth0 -m mac --mac-destination AA:BB:CC:DD:EE:01 -j advgrp_2"));
  EXPECT_TRUE(has_line(text, "-A advgrp_2 -m ipp2p --bit -j DROP"));
  EXPECT_TRUE(has_line(text, "-A advgrp_2 -m ndpi --proto bittorrent -j DROP"));
  EXPECT_TRUE(has_line(text, "-A advgrp_2 -m ndpi --proto tls --risk 6 -j DROP"));
  EXPECT_TRUE(has_line(text, "-A advgrp_2 -m ndpi --proto youtube,skype -j DROP"));
  EXPECT_TRUE(has_line(text, "-A advgrp_2 -m ipp2p --xdcc -j DROP"));
  EXPECT_TRUE(has_line(text, "-A advgrp_2 -m ndpi --proto gnutella -j DROP"));
  EXPECT_TRUE(has_line(text, "-A advgrp_2 -p tcp -m webstr --host \"example.com<&nbsp;>https://bad.example<&nbsp;>\" -j REJECT --reject-with tcp-reset"));
  EXPECT_EQ(nvram_safe_get("dnsmasq_ms_telemetry"), "1");
  EXPECT_EQ(nvram_safe_get("dnsmasq_telemetry"), "0");
}

TEST_F(RestrictionsTest, RestrictionsApplyWhenScheduleFilesCannotBeWritten) {
  set(slots());
  // The directory "missing" is never created, so writing the state file fails.
  fw_rule_path = dir + "/missing/rule";
  std::vector<std::string> notes;
  std::string text = build(nullptr, &notes);
  // the unscheduled and "always" slots still block; the scheduled one is left off
  EXPECT_EQ(grep(text, "-A lan2wan"),
            (std::vector<std::string>{"-A lan2wan -j grp_1", "-A lan2wan -j grp_4", "-A lan2wan -j grp_7",
                                      "-A lan2wan -j grp_14"}));
  EXPECT_TRUE(has_line(text, "-A grp_1 -m mac --mac-source 00:11:22:33:44:55 -j DROP"));
  bool noted = false;
  for (const auto& n : notes) noted |= n.find("scheduled restrictions are left off") != std::string::npos;
  EXPECT_TRUE(noted);
  expect_loads(text, "files unwritable");

  // Now only the crontab fails. Slot 2 is inside its window but must stay off, as no cron job
  // would remove it at 17:30. The state file agrees: its second entry is 0, where a normal build
  // writes 1.
  fw_rule_path = dir + "/rule";
  fw_crontab_path = dir + "/missing/crontab";
  text = build();
  EXPECT_FALSE(has_line(text, "-A lan2wan -j grp_2"));
  EXPECT_TRUE(has_line(text, "-A lan2wan -j grp_4"));
  EXPECT_EQ(slurp(fw_rule_path), "0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
}

// The result is 1 for an always schedule, 2 for a window that is open now, and 0 otherwise. Slot 4
// has the right hours but lists only days 0 and 6, and slots 0 and 21 lie outside the valid range.
TEST_F(RestrictionsTest, RestrictionsTodState) {
  set({{"filter_tod1", "0:0 23:59 0-6"}, {"filter_tod2", "8:0 17:30 1-5"}, {"filter_tod3", "22:0 6:0 0-6"},
       {"filter_tod4", "8:0 17:30 0,6"}, {"filter_tod5", "bogus"}});
  EXPECT_EQ(tod_state(1), 1);
  EXPECT_EQ(tod_state(2), 2);
  EXPECT_EQ(tod_state(3), 0);
  EXPECT_EQ(tod_state(4), 0);
  EXPECT_EQ(tod_state(5), 0);
  EXPECT_EQ(tod_state(6), 0);  // no schedule
  EXPECT_EQ(tod_state(0), 0);
  EXPECT_EQ(tod_state(21), 0);
  restriction_set_clock(2330, 3);
  EXPECT_EQ(tod_state(3), 2);
}

// The return value is the number of active slots ahead of the given one: in 1,0,0,1 there is one
// before slot 3, and in 1,0,1,1 there are two before slot 4. Without a state file it is -1.
TEST_F(RestrictionsTest, RestrictionsUpdateRuleState) {
  EXPECT_EQ(update_rule_state(true, 3), -1);  // no file
  spit(fw_rule_path, "1,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
  EXPECT_EQ(update_rule_state(true, 3), 1);
  EXPECT_EQ(slurp(fw_rule_path), "1,0,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
  EXPECT_EQ(update_rule_state(false, 4), 2);
  EXPECT_EQ(slurp(fw_rule_path), "1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
  EXPECT_EQ(update_rule_state(true, 25), 2);  // beyond the slots read: nothing set
  EXPECT_EQ(slurp(fw_rule_path), "1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
  // Reading stops at the first entry that is not a number, and only what was read is written back.
  // The 1 behind the x is lost, and slot 4 is not set because it was never reached.
  spit(fw_rule_path, "1,1,x,1,");
  EXPECT_EQ(update_rule_state(true, 4), 2);
  EXPECT_EQ(slurp(fw_rule_path), "1,1,");
}

// Too few arguments give -1. Slot 0, slot 21 and an unknown verb return 0, and slot 0 does so even
// before a state file exists. The final comparison shows that the later calls left the file as it
// was.
TEST_F(RestrictionsTest, RestrictionsFilterMainArguments) {
  char a0[] = "filter", a1[] = "add", a2[] = "0", a3[] = "21", a4[] = "x";
  char* none[] = {a0, nullptr};
  EXPECT_EQ(filter_main(1, none), -1);
  char* zero[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(filter_main(3, zero), 0);
  spit(fw_rule_path, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
  char* big[] = {a0, a1, a3, nullptr};
  EXPECT_EQ(filter_main(3, big), 0);
  char* verb[] = {a0, a4, a3, nullptr};
  EXPECT_EQ(filter_main(3, verb), 0);
  EXPECT_EQ(slurp(fw_rule_path), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
}

}  // namespace
}  // namespace fwtest
