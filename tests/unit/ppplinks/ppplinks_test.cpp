// Generators of the PPP links and the mobile broadband link: settings in, text/argv out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/temp_store.h"
#include "wan/ppplinks.h"

using Strings = std::vector<std::string>;

class PppLinks : public TempStore {};

// Splits at newlines and drops them. A final newline adds no empty entry, so "a\nb" and "a\nb\n"
// both give two lines, while an empty line in the middle is kept. Tests can therefore use back()
// for the last option.
static Strings lines(const std::string& text) {
  Strings out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    // A last line without a newline runs to the end of the text; p then moves past the size and
    // ends the loop.
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}
// Compares whole lines, so an option that merely contains the wanted word does not count.
static bool has_line(const std::string& text, const std::string& l) {
  Strings v = lines(text);
  return std::find(v.begin(), v.end(), l) != v.end();
}
static bool has_prefix_line(const std::string& text, const std::string& p) {
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  for (const std::string& l : lines(text))
    if (l.rfind(p, 0) == 0) return true;
  return false;
}

TEST_F(PppLinks, PptpPtyLine) {
  // want holds the third and fourth line of the options. pptp_reorder 0 adds --nobuffer.
  // pptp_synchronous 1 adds --sync to the command and also a sync line of its own, which takes the
  // place where the user line stands in the other rows.
  struct Case {
    const char *reorder, *sync;
    Strings want;
  } cases[] = {
      {"0", "1", {"pty 'pptp vpn.example.net --localbind 198.18.0.5 --nolaunchpppd --nobuffer --sync'", "sync"}},
      {"1", "0", {"pty 'pptp vpn.example.net --localbind 198.18.0.5 --nolaunchpppd'", "user 'alice'"}},
      {"0", "0", {"pty 'pptp vpn.example.net --localbind 198.18.0.5 --nolaunchpppd --nobuffer'", "user 'alice'"}},
  };
  for (const Case& c : cases) {
    nvram_clear();
    set({{"wan_ipaddr", "198.18.0.5"}, {"pptp_reorder", c.reorder}, {"pptp_synchronous", c.sync}});
    Strings l = lines(pptp_options_text("vpn.example.net", "alice"));
    // The fixed indexes below need at least four lines; ASSERT stops the test before a short
    // result is read out of bounds.
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0], "defaultroute");
    EXPECT_EQ(l[2], c.want[0]);
    EXPECT_EQ(l[3], c.want[1]);
  }
}

TEST_F(PppLinks, PptpDemandAndEncryption) {
  set({{"wan_ipaddr", "198.18.0.5"}, {"ppp_demand", "1"}, {"ppp_idletime", "10"},
       {"pptp_encrypt", "0"}, {"pptp_extraoptions", "debug\n"}});
  // Starts as the opposite of what is expected, so the check below shows that the call really
  // wrote it.
  bool redial = true;
  std::string t = pptp_options_text("198.18.0.1", "bob", &redial);
  EXPECT_FALSE(redial);
  // The idle time is stored in minutes and written in seconds, so 10 becomes 600. The nomppe and
  // noccp lines come from pptp_encrypt being 0.
  for (const char* l : {"idle 600", "demand", "10.64.64.64:10.112.112.112", "nomppe", "noccp", "noauth"})
    EXPECT_TRUE(has_line(t, l)) << l;
  EXPECT_FALSE(has_prefix_line(t, "mppe"));
  // The extra options have to close the text; "debug\n" is six characters long.
  EXPECT_EQ(t.substr(t.size() - 6), "debug\n");
  nvram_set("ppp_demand", "0");
  // An unset pptp_encrypt is not the same as 0: encryption is then required.
  nvram_unset("pptp_encrypt");
  t = pptp_options_text("198.18.0.1", "bob", &redial);
  EXPECT_TRUE(redial);
  EXPECT_TRUE(has_line(t, "mppe required,stateless"));
  EXPECT_FALSE(has_line(t, "demand"));
}

TEST_F(PppLinks, PptpRefusedValues) {
  set({{"wan_ipaddr", "198.18.0.5"}});
  // The server name becomes part of the pty command, which pppd hands to a shell, so a name with a
  // semicolon, quote or space gives an empty text rather than a partial one.
  EXPECT_EQ(pptp_options_text("vpn;reboot", "a"), "");
  EXPECT_EQ(pptp_options_text("a' b", "a"), "");
  std::string t = pptp_options_text("198.18.0.1", "ev'il\\");
  EXPECT_TRUE(has_line(t, "user 'ev\\'il\\\\'"));
  // A newline would start a new option line, here one loading a plugin, so neither a user line nor
  // that line may appear.
  t = pptp_options_text("198.18.0.1", "x\nplugin evil.so");
  EXPECT_FALSE(has_prefix_line(t, "user"));
  EXPECT_FALSE(has_prefix_line(t, "plugin"));
}

TEST_F(PppLinks, Xl2tpdAnswers) {
  set({{"l2tp_server_name", "lns.example.net"}, {"l2tp_server_ip", "198.18.5.1"},
       {"l2tp_req_chap", "0"}, {"l2tp_ref_pap", "1"}, {"l2tp_req_auth", "0"}});
  std::string t = xl2tpd_conf_text("carol");
  Strings l = lines(t);
  // The checks go by position, so the exact number of lines is settled first. The stored 0 and 1
  // must come out as no and yes.
  ASSERT_EQ(l.size(), 17u);
  EXPECT_EQ(l[0], "[global]");
  EXPECT_EQ(l[7], "[lac lns.example.net]");
  EXPECT_EQ(l[8], "lns = 198.18.5.1");
  EXPECT_EQ(l[9], "require chap = no");
  EXPECT_EQ(l[10], "refuse pap = yes");
  EXPECT_EQ(l[13], "require authentication = no");
  EXPECT_EQ(l[14], "name = carol");
  EXPECT_EQ(l[16], "length bit = yes");
  // Here a bad name empties the whole text: a newline in the user name, or a server name whose
  // bracket and newline would open a second section.
  EXPECT_EQ(xl2tpd_conf_text("a\nb"), "");
  nvram_set("l2tp_server_name", "lns]\n[global");
  EXPECT_EQ(xl2tpd_conf_text("carol"), "");
}

TEST_F(PppLinks, L2tpOptions) {
  set({{"mtu_enable", "1"}, {"wan_mtu", "1400"}, {"ipv6_enable", "1"}});
  Strings l = lines(l2tp_options_text("dave"));
  ASSERT_GE(l.size(), 5u);
  // One setting, wan_mtu, feeds both the mtu and the mru line, and only while mtu_enable is 1.
  EXPECT_EQ(l[0], "mtu 1400");
  EXPECT_EQ(l[1], "mru 1400");
  EXPECT_EQ(l[4], "user 'dave'");
  EXPECT_EQ(l.back(), "+ipv6");
  std::string t = l2tp_options_text("dave");
  EXPECT_TRUE(has_line(t, "mppe required,stateless"));
  EXPECT_TRUE(has_line(t, "require-mschap-v2"));
  // Encryption is required as long as l2tp_encrypt is unset; 0 switches it off, in the same way as
  // for PPTP.
  nvram_set("l2tp_encrypt", "0");
  nvram_set("mtu_enable", "0");
  t = l2tp_options_text("dave");
  EXPECT_TRUE(has_line(t, "nomppe"));
  EXPECT_FALSE(has_prefix_line(t, "mtu"));
}

TEST_F(PppLinks, L2tpControlPipe) {
  std::string fifo = path("ctl");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is opened before the call so that the writer finds a reader. O_NONBLOCK lets
  // this open return at once although nobody has the pipe open for writing yet.
  int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(r, 0);
  EXPECT_EQ(l2tp_control_connect("lns.example.net", fifo), 0);
  char buf[64] = {};
  // The written bytes stay in the pipe after the writer has closed it, because this reader keeps
  // it open. One byte of the buffer is left as terminator.
  ssize_t n = read(r, buf, sizeof buf - 1);
  close(r);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "c lns.example.net\n");
  // The newline would put a second command, "d y", into the pipe, so the name is refused with -1.
  EXPECT_EQ(l2tp_control_connect("x\nd y", fifo), -1);
}

TEST_F(PppLinks, PppoecdArgv) {
  set({{"ppp_username", "u0"}, {"ppp_passwd", "p0"}, {"ppp_username_1", "u1"}, {"ppp_passwd_1", "p1"},
       {"wan_mtu", "1492"}, {"ppp_redialperiod", "30"}, {"ppp_service", "svc"}, {"ppp_idletime", "5"},
       {"ppp_demand_1", "1"}});
  // Link 0 uses the plain setting names, link 1 those ending in _1. Without demand dialling the
  // idle time after -i is 0, although ppp_idletime is set, and -R is passed.
  Strings a0 = pppoecd_argv(0, "ixp1");
  Strings want0 = {"pppoecd", "ixp1", "-u", "u0", "-p", "p0", "-r", "1492", "-t", "1492", "-i", "0",
                   "-I", "10", "-T", "20", "-P", "0", "-N", "5", "-C", "disconnected_pppoe", "-R",
                   "-s", "svc", "-k"};
  EXPECT_EQ(a0, want0);
  Strings a1 = pppoecd_argv(1, "ixp1");
  // Link 1 dials on demand: -R disappears and the idle time of 5 minutes is passed as 300 seconds.
  EXPECT_EQ(std::count(a1.begin(), a1.end(), "-R"), 0);
  EXPECT_EQ(a1[3], "u1");
  EXPECT_EQ(a1[11], "300");
  EXPECT_EQ(a1.back(), "-k");
  nvram_set("ppp_redialperiod", "4");
  nvram_set("ppp_static", "1");
  nvram_set("ppp_static_ip", "10.0.0.7");
  Strings b = pppoecd_argv(0, "ixp1");
  // Index 19 is the value of -N. A redial period of 30 gave 5 above, while 4 gives -1.
  EXPECT_EQ(b[19], "-1");
  // The static address goes in just before -k, which stays the last argument.
  EXPECT_EQ(Strings(b.end() - 3, b.end()), (Strings{"-L", "10.0.0.7", "-k"}));
}

TEST_F(PppLinks, DualAccessOptions) {
  set({{"wan_ifname", "ixp1"}, {"ppp_username", "eve"}, {"ppp_passwd", "s3'cret"}, {"ppp_demand", "1"},
       {"ipv6_enable", "1"}});
  std::string t = dual_pppoe_options_text();
  Strings l = lines(t);
  // pppd reads its options in order, and the nic- form of the device name is understood by the
  // plugin, so the plugin line has to come first.
  EXPECT_EQ(l[0], "plugin /usr/lib/rp-pppoe.so");
  EXPECT_EQ(l[1], "nic-ixp1");
  EXPECT_FALSE(has_line(t, "connect true"));
  EXPECT_FALSE(has_line(t, "demand"));
  // Dual access stays up permanently: ppp_demand is set to 1 here, yet persist is written and
  // demand is not.
  EXPECT_TRUE(has_line(t, "persist"));
  EXPECT_TRUE(has_line(t, "password 's3\\'cret'"));
  EXPECT_EQ(l.back(), "ipv6 ,");
}

TEST_F(PppLinks, HeartbeatServer) {
  set({{"hb_server_ip", "0.0.0.0"}, {"wan_get_domain", "elsewhere.example"}, {"wan_gateway", "198.18.0.1"},
       {"hb_login_domains", "nsw.example vic.example"}, {"hb_login_server", "login"},
       {"ppp_username", "frank"}, {"ppp_passwd", "pw"}});
  hb_server s = hb_select_server();
  EXPECT_TRUE(s.from_gateway);
  EXPECT_EQ(s.server, "198.18.0.1");
  std::string t = bpalogin_conf_text(s);
  EXPECT_TRUE(has_line(t, "authserver 198.18.0.1"));
  EXPECT_FALSE(has_prefix_line(t, "authdomain"));
  EXPECT_TRUE(has_line(t, "disconnectedprog hb_disconnect"));
  nvram_set("wan_get_domain", "vic.example");
  // The domain is now in the list, so the login server is chosen and the domain goes with it.
  s = hb_select_server();
  EXPECT_EQ(s.server, "login");
  EXPECT_EQ(s.domain, "vic.example");
  EXPECT_TRUE(has_line(bpalogin_conf_text(s), "authdomain vic.example"));
  // A configured address takes precedence over the domain match, which would still apply.
  nvram_set("hb_server_ip", "198.18.0.9");
  EXPECT_EQ(hb_select_server().server, "198.18.0.9");
  nvram_set("ppp_passwd", "pw\nconnectedprog /tmp/x");
  // The password is read from the settings when the text is built, so the server chosen earlier
  // can be reused. The newline in it would add a line that names a program, and the result is
  // empty.
  EXPECT_EQ(bpalogin_conf_text(s), "");
}

TEST_F(PppLinks, QmiSignal) {
  // ok says only whether the JSON could be read: values of an unusable type, such as an array, are
  // skipped without failing. A fraction is printed with six decimals and true as 1. The signal
  // text needs rssi, so rsrq alone leaves it empty.
  struct Case {
    const char* json;
    bool ok;
    const char *signal, *mode;
  } cases[] = {
      {R"({"type":"lte","rssi":-67,"rsrq":-9,"rsrp":-95})", true, "RSSI: -67 / RSRQ: -9", "lte"},
      {R"({"rssi":-80})", true, "RSSI: -80", ""},
      {R"({"rsrq":-9,"type":"wcdma"})", true, "", "wcdma"},
      {R"({"rssi":-70.5,"rsrq":true})", true, "RSSI: -70.500000 / RSRQ: 1", ""},
      {R"({"rssi":[1],"type":{}})", true, "", ""},
      {"not json", false, "", ""},
      {R"({"rssi":-67)", false, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh result for each row, so that nothing from the row before can fill a field that
    // should be empty.
    qmi_signal s;
    EXPECT_EQ(qmi_parse_signal(c.json, s), c.ok) << c.json;
    EXPECT_EQ(s.signal, c.signal) << c.json;
    EXPECT_EQ(s.mode, c.mode) << c.json;
  }
  EXPECT_EQ(qmi_connected_lines("\"connected\"\n"), 1);
  // "disconnected" contains the word connected; the count has to stay 0, so the opening quote
  // matters in the match.
  EXPECT_EQ(qmi_connected_lines("\"disconnected\"\n"), 0);
}

TEST_F(PppLinks, DialStringAndProfile) {
  // An empty, negative, unknown or non-numeric choice gets the same string as 0.
  struct { const char* v; const char* want; } dial[] = {
      {"0", "ATD*99***1#"}, {"1", "ATD*99#"}, {"2", "ATDT#777"}, {"5", "ATD*99***4#"},
      {"7", "ATD*99***1#"}, {"-1", "ATD*99***1#"}, {"", "ATD*99***1#"}, {"x", "ATD*99***1#"}};
  for (const auto& d : dial) EXPECT_EQ(mobile_dial_string(d.v), d.want) << d.v;
  // The first profile, chosen by 1 or by an empty setting, uses setting names without a suffix;
  // the others append their number.
  struct { const char* sel; const char* sfx; } sel[] = {{"", ""}, {"1", ""}, {"2", "_2"}, {"3", "_3"}};
  for (const auto& s : sel) {
    nvram_set("wan_select", s.sel);
    EXPECT_EQ(mobile_profile_suffix(), s.sfx) << s.sel;
  }
}

TEST_F(PppLinks, NetmodeToggle) {
  std::string toggle;
  int modes[3];
  for (int& m : modes) {
    // Mode 5 alternates between 0 and 2. The function keeps no state itself: the caller must store
    // the returned toggle and pass it in next time, starting from an empty one.
    at_netmode n = mobile_netmode("5", toggle);
    m = n.mode;
    toggle = n.toggle;
  }
  EXPECT_EQ(modes[0], 0);
  EXPECT_EQ(modes[1], 2);
  EXPECT_EQ(modes[2], 0);
  // A fixed mode ignores the toggle it is given and hands back an empty one, so a later switch to
  // mode 5 starts afresh.
  EXPECT_EQ(mobile_netmode("3", "1").mode, 3);
  EXPECT_EQ(mobile_netmode("3", "1").toggle, "");
  EXPECT_EQ(qmi_network_modes("4"), "gsm,umts");
  EXPECT_EQ(qmi_network_modes("9"), "");
}

TEST_F(PppLinks, MobileOptionsProfile) {
  set({{"wan_select", "2"}, {"wan_dial_2", "1"}, {"ppp_username_2", "gina"}, {"ppp_passwd_2", "pw2"},
       {"ppp_username", "wrong"}, {"mtu_enable", "1"}, {"wan_mtu", "1400"}});
  // Profile 2 must take the dial string, user and password from the names ending in _2; the plain
  // user name "wrong" would show up if the suffix were lost. The MTU settings have no suffix.
  std::string t = mobile_options_text(mobile_profile_suffix(), "/dev/ttyUSB0");
  Strings l = lines(t);
  EXPECT_EQ(l[0], "chap-secrets /tmp/ppp/chap-secrets");
  EXPECT_TRUE(has_line(t, "mtu 1400"));
  EXPECT_TRUE(has_line(t, "connect \"COMGTDIAL='ATD*99#' /usr/sbin/comgt -s -d /dev/ttyUSB0 "
                          "/etc/comgt/dial.comgt >/tmp/comgt.out 2>&1\""));
  EXPECT_TRUE(has_line(t, "user 'gina'"));
  EXPECT_TRUE(has_line(t, "password 'pw2'"));
  EXPECT_EQ(l.back(), "/dev/ttyUSB0");
  // With an empty password both the password line and the chap-secrets line go away.
  nvram_set("ppp_passwd_2", "");
  t = mobile_options_text("_2", "/dev/ttyUSB0");
  EXPECT_FALSE(has_prefix_line(t, "chap-secrets"));
  EXPECT_FALSE(has_prefix_line(t, "password"));
  EXPECT_TRUE(valid_modem_dev("/dev/ttyUSB2"));
  // The device name ends up in the shell command of the connect option, so it has to be a plain
  // name below /dev/ without path steps, spaces or shell characters.
  for (const char* bad : {"ttyUSB0", "/dev/", "/dev/../etc/x", "/dev/tty;reboot", "/dev/a b"})
    EXPECT_FALSE(valid_modem_dev(bad)) << bad;
}

TEST_F(PppLinks, QmiConnectScript) {
  set({{"wan_apn", "inter'net"}, {"ppp_username", "h"}, {"ppp_passwd", "$(reboot)"}});
  std::string t = qmi_connect_script("");
  EXPECT_TRUE(t.rfind("#!/bin/sh\nREG=0\nCOUNT=2\n", 0) == 0);
  // Values are wrapped in single quotes for the shell. A quote inside closes the string, adds an
  // escaped quote and opens it again, and $(reboot) remains plain text instead of being run.
  EXPECT_TRUE(has_line(t, "uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --start-network "
                          "--apn 'inter'\\''net' --auth-type both --username 'h' --password "
                          "'$(reboot)' --keep-client-id wds"));
  EXPECT_TRUE(has_line(t, "(echo QMISTATUS ; cat /tmp/qmistatus) | logger"));
  std::string f = path("qmi.sh");
  FILE* fp = fopen(f.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs(t.c_str(), fp);
  fclose(fp);
  // sh -n parses the script without running it, so this checks the quoting and structure without
  // needing a modem or uqmi.
  EXPECT_EQ(system(("sh -n " + f).c_str()), 0);
  // The user name is still set, but without a password both login arguments are left out.
  nvram_unset("ppp_passwd");
  EXPECT_TRUE(has_line(qmi_connect_script(""),
                       "uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --start-network "
                       "--apn 'inter'\\''net' --auth-type both --keep-client-id wds"));
}
