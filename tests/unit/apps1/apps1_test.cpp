/*
 * Compares the configuration text built for Samba, Transmission and the DHCP relay with expected
 * lines. The tests write settings to a temporary store, or pass in users, shares and file text,
 * then call the text builders directly and search the returned string, so no service is started.
 * One fixture supplies the store under three names, one per service. Settings stay in place within
 * a test, so table-driven tests set the values they depend on in each round.
 */
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "daemons/fileshare.h"

using tvstorage::share;
using tvstorage::share_user;

namespace {

// Gives each test its own folder and an emptied settings store, so nothing carries over between
// tests. Files a test needs go under dir_, which is removed afterwards.
class Apps1Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tv_apps1_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The folder for the flash copy must exist before the store is pointed at a file inside it.
    std::filesystem::create_directories(dir_ + "/flash");
    nvram_configure({dir_ + "/nvram", dir_ + "/flash/nvram.bin", 1 << 20});
    nvram_clear();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failure without throwing, so a cleanup problem does not fail
    // the test.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

bool has_line(const std::string& text, const std::string& line) {
  // The added newline lets the first line match too. Whole lines are compared, and a last line
  // without a newline at its end is not found.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The lines of one share section, "" when it is absent.
std::string section(const std::string& conf, const std::string& label) {
  // The header needs a newline before it, so a section at the very start of the text, such as
  // [global], is not found by this helper.
  size_t p = conf.find("\n[" + label + "]\n");
  if (p == std::string::npos) return "";
  size_t e = conf.find("\n[", p + 1);
  // The text starts after the newline at p and runs up to and including the one at e, hence a
  // length of e - p.
  return conf.substr(p + 1, e == std::string::npos ? std::string::npos : e - p);
}

// The number decides who may share: alice with 1 and carol with 3 are taken, bob with 2 is not.
// The last two entries have names that cannot be used, one empty and one with a semicolon.
const std::vector<share_user> USERS = {
    {"alice", "pw1", 1}, {"bob", "pw2", 2}, {"carol", "pw3", 3}, {"", "x", 1}, {"bad;name", "x", 1}};

}  // namespace

using Apps1Smb = Apps1Store;

// A private share with no usable user is left out entirely, while a public one needs no users.
TEST_F(Apps1Smb, SharesNeedASharingUserOrGuests) {
  std::vector<share> shares = {
      {"/mnt", "/music", "Music", "rw", 0, {"bob", "bad;name"}},     // no sharing user
      {"/mnt", "docs", "Docs", "ro", 0, {"bob", "alice", "carol"}},  // two of three
      {"/mnt", "", "Pub", "rw", 1, {}},                              // public
      {"/mnt", "x", "", "rw", 1, {}},                                // no label
  };
  std::string c = tvsmb::smb_conf_text(USERS, shares);
  EXPECT_EQ(section(c, "Music"), "");
  // Bob is dropped from the list and the share stays because two users remain; "ro" becomes "read
  // only = yes".
  EXPECT_EQ(section(c, "Docs"),
            "[Docs]\ncomment = Docs\npath = /mnt/docs\nread only = yes\nguest ok = no\n"
            "valid users = alice, carol\nforce user = root\n");
  // With guests allowed, an empty line stands where "valid users" would be, and the empty
  // subdirectory leaves just the mount point as path.
  EXPECT_EQ(section(c, "Pub"),
            "[Pub]\ncomment = Pub\npath = /mnt\nread only = no\nguest ok = yes\n\nforce user = root\n");
  EXPECT_EQ(c.find("[]"), std::string::npos);
}

TEST_F(Apps1Smb, SharePathJoinsSubdirectory) {
  // Mount point and subdirectory are joined by a single slash whether or not the subdirectory
  // begins with one; "" and "/" both add nothing.
  struct { const char* mp; const char* sd; const char* path; } cases[] = {
      {"/mnt", "/music", "/mnt/music"}, {"/mnt", "music", "/mnt/music"}, {"/mnt", "", "/mnt"},
      {"/mnt", "/", "/mnt"}, {"/mnt/sda1", "a/b", "/mnt/sda1/a/b"}};
  for (auto& t : cases) {
    share s{t.mp, t.sd, "L", "rw", 1, {}};
    EXPECT_EQ(tvsmb::share_path(s), t.path) << t.mp << " " << t.sd;
  }
}

TEST_F(Apps1Smb, EncryptionLineFollowsMaxProtocol) {
  // A null line means that no encryption line may appear, as with SMB2 whatever the switch says.
  // From SMB3 on the line is written, and an unset switch counts as on.
  struct { const char* max; const char* enc; const char* line; } cases[] = {
      {"SMB2", "off", nullptr}, {"SMB2", "", nullptr}, {"SMB3_11", "off", "smb3 encryption = no"},
      {"SMB3", "on", "smb3 encryption = yes"}, {"SMB3_00", "", "smb3 encryption = yes"}};
  for (auto& t : cases) {
    nvram_set("samba3_max_proto", t.max);
    nvram_set("samba3_encrypt", t.enc);
    std::string c = tvsmb::smb_conf_text({}, {});
    EXPECT_TRUE(has_line(c, std::string("server max protocol = ") + t.max));
    if (t.line)
      EXPECT_TRUE(has_line(c, t.line)) << t.max;
    else
      EXPECT_EQ(c.find("smb3 encryption"), std::string::npos) << t.max;
  }
}

TEST_F(Apps1Smb, GlobalSectionFromSettings) {
  nvram_set("router_name", "tarvex");
  nvram_set("samba3_workgrp", "HOME");
  nvram_set("samba3_guest", "Bad User");
  nvram_set("samba3_srvstr", "Tarvex\n[evil]");
  std::string c = tvsmb::smb_conf_text({}, {});
  // rfind with position 0 matches at the start only, so this fixes the first four lines and their
  // order.
  EXPECT_EQ(c.rfind("[global]\nlog level = 1\nnetbios name = tarvex\nsyslog = 10\n", 0), 0u) << c;
  EXPECT_TRUE(has_line(c, "workgroup = HOME"));
  EXPECT_TRUE(has_line(c, "map to guest = Bad User"));
  // Had the line break been copied, "[evil]" would have opened a section of its own.
  EXPECT_EQ(c.find("evil"), std::string::npos);  // a value with a line break is left out
  EXPECT_TRUE(has_line(c, "usershare allow guests = Yes"));
}

// A bracket would end the section header early, a newline would begin another line, and ".." would
// leave the mount point. The good share comes last to show that refusing the others does not stop
// the list.
TEST_F(Apps1Smb, LabelsAndPathsThatBreakTheFileAreRefused) {
  std::vector<share> shares = {{"/mnt", "a", "Bad]x", "rw", 1, {}},
                               {"/mnt", "a\nb", "Nl", "rw", 1, {}},
                               {"/mnt", "../etc", "Up", "rw", 1, {}},
                               {"/mnt", "ok", "Good", "rw", 1, {}}};
  std::string c = tvsmb::smb_conf_text(USERS, shares);
  // Searches the whole text, because a badly written header would not be found by its label.
  EXPECT_EQ(c.find("Bad]"), std::string::npos);
  EXPECT_EQ(section(c, "Nl"), "");
  EXPECT_EQ(section(c, "Up"), "");
  EXPECT_NE(section(c, "Good"), "");
}

TEST_F(Apps1Smb, AccountNamesAndLines) {
  for (const char* ok : {"alice", "a.b", "user_1", "x-y"}) EXPECT_TRUE(tvsmb::valid_account_name(ok)) << ok;
  // A colon would shift the fields of a passwd line and a newline would add a second account. The
  // last name is refused for its length of 35 characters.
  for (const char* bad : {"", "-a", "a:b", "a b", "a\nroot", "a/b", "toolongname_toolongname_toolongname"})
    EXPECT_FALSE(tvsmb::valid_account_name(bad)) << bad;
  EXPECT_EQ(tvsmb::passwd_line("alice", 1000), "alice:*:1000:1000:alice:/var:/bin/false\n");
  EXPECT_EQ(tvsmb::wsdd2_board_text("Avila", "v3"), "vendor:tar-vex,model:Avila,sku:v3");
  // A model name of 200 characters shows the limit: the whole text is cut to 127.
  EXPECT_EQ(tvsmb::wsdd2_board_text(std::string(200, 'm'), "v").size(), 127u);
}

TEST_F(Apps1Smb, GuestPasswordIsASettingKeptOnceMade) {
  // The first call creates a password of 16 characters and stores it, so the next call returns the
  // same one. A value set by hand is used as it is, even when shorter.
  std::string pw = tvsmb::guest_password();
  EXPECT_EQ(pw.size(), 16u);
  EXPECT_EQ(nvram_safe_get("samba3_guestpw"), pw);
  EXPECT_EQ(tvsmb::guest_password(), pw);
  nvram_set("samba3_guestpw", "guest");
  EXPECT_EQ(tvsmb::guest_password(), "guest");
}

TEST_F(Apps1Smb, AccountsAreAppendedOnce) {
  std::string path = dir_ + "/passwd";
  write_file(path, "root:x:0:0:root:/root:/bin/sh\nnobody:x:99:99::/:/bin/false\n");
  // The result is 1 when the name is already in the file, which is then left alone, and 0 when the
  // line was added. Just the name is compared, so different ids do not make a new account.
  EXPECT_EQ(tvsmb::append_account_to(path, "root:*:1000:1000:root:/var:/bin/false\n"), 1);
  EXPECT_EQ(tvsmb::append_account_to(path, "nobody:*:65534:65534:nobody:/var:/bin/false\n"), 1);
  EXPECT_EQ(tvsmb::append_account_to(path, "alice:*:1000:1000:alice:/var:/bin/false\n"), 0);
  EXPECT_EQ(tvsmb::append_account_to(path, "alice:*:1001:1000:alice:/var:/bin/false\n"), 1);
  // "ali" is the beginning of "alice", which is present by now; it must still count as a new name.
  EXPECT_EQ(tvsmb::append_account_to(path, "ali:*:1002:1000:ali:/var:/bin/false\n"), 0);
  std::string text;
  read_file(path, text);
  EXPECT_EQ(text, "root:x:0:0:root:/root:/bin/sh\nnobody:x:99:99::/:/bin/false\n"
                  "alice:*:1000:1000:alice:/var:/bin/false\nali:*:1002:1000:ali:/var:/bin/false\n");
}

// ---- torrent client ------------------------------------------------------------------

namespace {

// Reads the raw text after a key, quotes included, so a test can tell 9091 from "9091". It depends
// on the writer's layout of one key per line with a tab in front. A missing key gives "<absent>",
// which differs from an empty string value.
std::string value_of(const std::string& json, const std::string& key) {
  std::string marker = "\t\"" + key + "\": ";
  size_t p = json.find(marker);
  if (p == std::string::npos) return "<absent>";
  p += marker.size();
  size_t e = json.find('\n', p);
  std::string v = json.substr(p, e - p);
  // The last key has no comma after it, so one is removed just when present.
  if (!v.empty() && v.back() == ',') v.pop_back();
  return v;
}

}  // namespace

using Apps1Transmission = Apps1Store;

TEST_F(Apps1Transmission, ValueQuoting) {
  // Plain positive numbers and true stay bare unless the value came quoted; "0", leading zeros,
  // signs and fractions are written as strings. The umask differs: a leading zero means octal, so
  // 022 becomes 2 * 8 + 2 = 18 and 077 becomes 63, while 18 is kept.
  struct { const char* key; const char* value; bool quoted; const char* text; } cases[] = {
      {"rpc-port", "9091", false, "9091"},          {"peer-port", "0", false, "\"0\""},
      {"rpc-socket-mode", "0750", false, "\"0750\""}, {"peer-limit-global", "-1", false, "\"-1\""},
      {"dht-enabled", "true", false, "true"},       {"rpc-username", "true", true, "\"true\""},
      {"download-dir", "", true, "\"\""},           {"rpc-password", "a\"b\\c", true, "\"a\\\"b\\\\c\""},
      {"ratio-limit", "1.5", false, "\"1.5\""},     {"umask", "022", false, "18"},
      {"umask", "18", false, "18"},                 {"umask", "0", false, "\"0\""},
      {"umask", "077", false, "63"}};
  for (auto& t : cases) {
    // Starts from the defaults in each round, since several rows set the same key.
    tvtransmission::tr_settings s = tvtransmission::tr_defaults();
    tvtransmission::tr_set(s, t.key, t.value, t.quoted);
    EXPECT_EQ(value_of(tvtransmission::tr_write(s), t.key), t.text) << t.key << "=" << t.value;
  }
}

TEST_F(Apps1Transmission, WrittenFileIsJsonWithEveryKeyInOrder) {
  std::string out = tvtransmission::tr_write(tvtransmission::tr_defaults());
  json_object* o = json_tokener_parse(out.c_str());
  ASSERT_NE(o, nullptr) << out;
  // Has to be raised together with the table of defaults whenever a key is added.
  EXPECT_EQ(json_object_object_length(o), 76);
  json_object_put(o);
  EXPECT_EQ(out.rfind("{\n\t\"alt-speed-down\": 50,\n\t\"alt-speed-enabled\": false,\n", 0), 0u);
  // The last 30 characters are exactly this line and the closing brace, which also shows that no
  // comma follows the last key.
  EXPECT_EQ(out.substr(out.size() - 30), "\t\"watch-dir-enabled\": false\n}\n");
}

TEST_F(Apps1Transmission, ExistingFileMergesKnownKeysOnly) {
  // As the daemon writes it back: four-blank indent, keys outside the table.
  std::string old =
      "{\n"
      "    \"peer-port\": 51413,\n"
      "    \"bogus-key\": 7,\n"
      "    \"rpc-password\": \"{8a1f0c3b2e\",\n"
      "    \"download-dir\": \"/mnt/old\",\n"
      "    \"blocklist-url\": \"http://x/\\\"q\\\"\",\n"
      "    \"speed-limit-up-enabled\": true\n"
      "}\n";
  tvtransmission::tr_settings s = tvtransmission::tr_defaults();
  // Values from the file replace the defaults, and keys outside the table are dropped. The input
  // is indented with blanks, yet value_of finds the keys because the writer uses tabs.
  tvtransmission::tr_read(s, old);
  std::string out = tvtransmission::tr_write(s);
  EXPECT_EQ(value_of(out, "peer-port"), "51413");
  EXPECT_EQ(value_of(out, "bogus-key"), "<absent>");
  EXPECT_EQ(value_of(out, "download-dir"), "\"/mnt/old\"");
  // The escaped quotes have to be undone on reading and put back once on writing; otherwise
  // backslashes would pile up with each pass.
  EXPECT_EQ(value_of(out, "blocklist-url"), "\"http://x/\\\"q\\\"\"");
  EXPECT_EQ(value_of(out, "speed-limit-up-enabled"), "true");
  // Reading its own output again changes nothing.
  tvtransmission::tr_settings again = tvtransmission::tr_defaults();
  tvtransmission::tr_read(again, out);
  EXPECT_EQ(tvtransmission::tr_write(again), out);
}

TEST_F(Apps1Transmission, ManagedSettingsOverTheFile) {
  struct { const char* whitelist; const char* lan; const char* expect; } cases[] = {
      {"", "192.168.1.1", "\"127.0.0.1,192.168.1.*\""},
      {"10.0.0.*,10.1.0.5", "10.9.8.1", "\"127.0.0.1,10.9.8.*,10.0.0.*,10.1.0.5\""},
      {"", "garbage", "\"127.0.0.1\""}};
  for (auto& t : cases) {
    nvram_set("transmission_whitelist", t.whitelist);
    nvram_set("lan_ipaddr", t.lan);
    nvram_set("transmission_download", "/mnt/dl");
    nvram_set("transmission_rpc", "9092");
    nvram_set("transmission_username", "admin");
    nvram_set("transmission_password", "s3cret");
    tvtransmission::tr_settings s = tvtransmission::tr_defaults();
    // The file disagrees with the settings on purpose. Settings are applied after reading, so port
    // 9092 replaces 1234 and the whitelist is switched on again.
    tvtransmission::tr_read(s, "\t\"rpc-port\": 1234,\n\t\"rpc-whitelist-enabled\": false,\n");
    tvtransmission::tr_apply_settings(s);
    std::string out = tvtransmission::tr_write(s);
    EXPECT_EQ(value_of(out, "rpc-whitelist"), t.expect);
    EXPECT_EQ(value_of(out, "rpc-whitelist-enabled"), "true");
    EXPECT_EQ(value_of(out, "rpc-port"), "9092");
    EXPECT_EQ(value_of(out, "incomplete-dir"), "\"/mnt/dl/incomplete\"");
    EXPECT_EQ(value_of(out, "rpc-password"), "\"s3cret\"");
    EXPECT_EQ(value_of(out, "script-torrent-done-enabled"), "false");
    EXPECT_EQ(value_of(out, "speed-limit-down-enabled"), "false");
  }
}

TEST_F(Apps1Transmission, ScriptAndSpeedLimits) {
  nvram_set("transmission_script", "/jffs/done.sh");
  nvram_set("transmission_down", "500");
  // A limit that is not a number counts as unset: the upload limit stays off and keeps its default
  // of 100.
  nvram_set("transmission_up", "\n");
  tvtransmission::tr_settings s = tvtransmission::tr_defaults();
  tvtransmission::tr_apply_settings(s);
  std::string out = tvtransmission::tr_write(s);
  EXPECT_EQ(value_of(out, "script-torrent-done-enabled"), "true");
  EXPECT_EQ(value_of(out, "script-torrent-done-filename"), "\"/jffs/done.sh\"");
  EXPECT_EQ(value_of(out, "speed-limit-down-enabled"), "true");
  EXPECT_EQ(value_of(out, "speed-limit-down"), "500");
  EXPECT_EQ(value_of(out, "speed-limit-up-enabled"), "false");
  EXPECT_EQ(value_of(out, "speed-limit-up"), "100");
}

TEST_F(Apps1Transmission, ConfigFolder) {
  EXPECT_TRUE(tvtransmission::valid_config_dir("/jffs/transmission"));
  // The folder must be an absolute path below the root, without ".." and without a line break.
  for (const char* bad : {"", "/", "relative", "/mnt/../etc", "/a\nb"})
    EXPECT_FALSE(tvtransmission::valid_config_dir(bad)) << bad;
  EXPECT_EQ(tvtransmission::lan_pattern("192.168.1.1"), "192.168.1.*");
}

// ---- DHCP relay --------------------------------------------------------------------------

using Apps1Dhcpfwd = Apps1Store;

TEST_F(Apps1Dhcpfwd, ServerInterfaceByWanProtocol) {
  // A relay interface set by the user wins. Otherwise the PPP kinds give ppp0, and 3g gives wwan0
  // with qmi but ppp0 with ppp. The remaining rows use the station interface if there is one, else
  // wan_ifname.
  struct { const char* own; const char* proto; const char* g3; const char* sta; const char* expect; } cases[] = {
      {"eth9", "pppoe", "", "", "eth9"},       {"", "pppoe", "", "", "ppp0"},
      {"", "dhcp", "", "", "ixp1"},            {"", "static", "", "wlan0", "wlan0"},
      {"", "dhcp_auth", "", "", "ixp1"},       {"", "3g", "qmi", "", "wwan0"},
      {"", "3g", "ppp", "", "ppp0"},           {"", "pptp", "", "", "ppp0"},
      {"", "l2tp", "", "", "ppp0"},            {"", "heartbeat", "", "", "ppp0"},
      {"", "pppoe_dual", "", "", "ppp0"},      {"", "disabled", "", "", "ixp1"}};
  nvram_set("wan_ifname", "ixp1");
  for (auto& t : cases) {
    nvram_set("dhcpfwd_ifname", t.own);
    nvram_set("wan_proto", t.proto);
    nvram_set("3gdata", t.g3);
    EXPECT_EQ(tvsmall::dhcpfwd_server_if("", t.sta), t.expect) << t.proto;
  }
  nvram_set("dhcpfwd_ifname", "");
  nvram_set("wan_proto", "dhcp");
  // With a non-empty first argument there is no server interface to use, even though wan_ifname is
  // still set.
  EXPECT_EQ(tvsmall::dhcpfwd_server_if("wlan0", ""), "");
}

TEST_F(Apps1Dhcpfwd, ForwardedPoolWithoutLanRelay) {
  // Only br1 qualifies: br2 is not marked fwd, and br3 is but lies beyond the count of 2.
  nvram_set("mdhcpd", "br1>fwd>100>50>3600 br2>On>100>50>3600 br3>fwd>1>2>3");
  nvram_set("mdhcpd_count", "2");
  nvram_set("dhcpfwd_enable", "0");
  nvram_set("lan_ifname", "br0");
  nvram_set("wan_proto", "dhcp");
  nvram_set("wan_ifname", "ixp1");
  nvram_set("dhcpfwd_ip", "10.0.0.2");
  std::vector<std::string> pools = tvsmall::forwarded_pools();
  ASSERT_EQ(pools, std::vector<std::string>{"br1"});
  std::string c = tvsmall::dhcpfwd_conf_text(pools, "", "");
  // The first flag is true on the side with clients, br1, and the second on the side towards the
  // server, ixp1.
  EXPECT_NE(c.find("ulimit as\t0\nif\tbr1\ttrue\tfalse\ttrue\nif\tixp1\tfalse\ttrue\ttrue\n"
                   "name\tbr1\tws-c\nserver\tip\t10.0.0.2\n"),
            std::string::npos)
      << c;
  EXPECT_EQ(c.find("br0"), std::string::npos);
  // Turning on the LAN relay puts lan_ifname in front of the pools, in both the interface and the
  // name lines.
  nvram_set("dhcpfwd_enable", "1");
  c = tvsmall::dhcpfwd_conf_text(pools, "", "");
  EXPECT_NE(c.find("if\tbr0\ttrue\tfalse\ttrue\nif\tbr1\ttrue\tfalse\ttrue\n"), std::string::npos);
  EXPECT_NE(c.find("name\tbr0\tws-c\nname\tbr1\tws-c\n"), std::string::npos);
  EXPECT_EQ(c.rfind("user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\n", 0), 0u);
}
