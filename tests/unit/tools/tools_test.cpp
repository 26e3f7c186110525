// Address tools, GPIO poll, signal-strength cycles and the management daemons' command lines.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemons/management.h"
#include "lib/nvram/nvram.h"
#include "lib/qos/qos.h"
#include "tools/tools.h"

namespace {

// Callback for nftw. With FTW_DEPTH a folder comes after its contents, so remove() finds it empty.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

struct captured {
  int rc;
  std::string out, err;
};

// Runs one of the tool routines with words after the routine's name, output captured.
captured run(int (*fn)(int, char**, FILE*, FILE*), std::vector<std::string> words) {
  // The pointers lead into the strings of words, which is a copy owned by this call, so a routine
  // may change its arguments. The closing null follows the convention of main and is not part of
  // the count passed on.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char *ob = nullptr, *eb = nullptr;
  size_t on = 0, en = 0;
  FILE* out = open_memstream(&ob, &on);
  FILE* err = open_memstream(&eb, &en);
  captured c;
  c.rc = fn(static_cast<int>(words.size()), argv.data(), out, err);
  // open_memstream sets the buffer pointer and length on flush or close, so both streams must be
  // closed before the text is copied. The buffers then belong to the caller, hence the two free
  // calls.
  fclose(out);
  fclose(err);
  c.out.assign(ob, on);
  c.err.assign(eb, en);
  free(ob);
  free(eb);
  return c;
}

const char* kUsage =
    "ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\nprint options:\n"
    "        b  : broadcast\n        n  : network\n        c  : cidr\n        N  : netmask\n\n";

struct ipfmt_case {
  std::vector<std::string> words;
  int rc;
  std::string out, err;
};

TEST(ToolsIpfmt, Table) {
  const std::string usage = kUsage;
  const std::vector<ipfmt_case> cases = {
      {{"ipfmt"}, 0, usage + "\n", ""},
      {{"ipfmt", "n"}, 0, usage + "\n", ""},
      {{"ipfmt", "n", "192.168.1.77/24"}, 0, "192.168.1.0\n", ""},
      {{"ipfmt", "network", "192.168.1.77/24"}, 0, "192.168.1.0\n", ""},
      {{"ipfmt", "b", "192.168.1.77", "255.255.255.0"}, 0, "192.168.1.255\n", ""},
      {{"ipfmt", "b", "10.1.2.3/8"}, 0, "10.255.255.255\n", ""},
      {{"ipfmt", "N", "10.1.2.3/8"}, 0, "255.0.0.0\n", ""},
      {{"ipfmt", "c", "10.1.2.3", "255.255.0.0", "extra"}, 0, "10.1.2.3/16\n", ""},
      {{"ipfmt", "c", "10.1.2.3/0"}, 0, "10.1.2.3/0\n", ""},
      {{"ipfmt", "n", "10.1.2.3/32"}, 0, "10.1.2.3\n", ""},
      {{"ipfmt", "x", "10.0.0.1/8"}, 1, "", "invalid option\n" + usage},
      {{"ipfmt", "n", "10.0.0.1", "mask"}, 1, "", "invalid netmask\n"},
      {{"ipfmt", "n", "10.0.0.x", "255.0.0.0"}, 1, "", "invalid address\n"},
      {{"ipfmt", "n", "10.0.0.1/33"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "n", "10.0.0.1"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "n", "10.0.0.1/"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "n", "/8"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "n", "10.0.0.1/8x"}, 1, "", "invalid cidr string\n"},
  };
  for (const auto& c : cases) {
    captured r = run(tvtools::ipfmt, c.words);
    // The words label a failure, since all rows share the same three checks.
    std::string what = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.rc, c.rc) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(ToolsNfmark, UsageAndMark) {
  captured r = run(tvtools::get_nfmark, {"get_nfmark", "QOS"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n"
                   "\teg: get_nfmark QOS 10\n");
  // each service its own field of the mark; text that is not a number is mark 0
  struct c { const char* service; const char* mark; const char* out; };
  // The output is value/mask. QOS uses the low 16 bits, so 213 gives 0xd5. FORWARD is the single
  // bit 19: 1 becomes 0x80000. HOTSPOT is three bits from bit 24 up: 3 becomes 0x3000000 under
  // 0x7000000. An unknown service gets the number unshifted under a full 32-bit mask.
  const c cases[] = {
      {"QOS", "10", "0xa/0xffff\n"},          {"QOS", "213", "0xd5/0xffff\n"},
      {"QOS", "ten", "0x0/0xffff\n"},         {"FORWARD", "1", "0x80000/0x80000\n"},
      {"FORWARD", "0", "0x0/0x80000\n"},      {"HOTSPOT", "3", "0x3000000/0x7000000\n"},
      {"HOTSPOT", "0", "0x0/0x7000000\n"},    {"OTHER", "5", "0x5/0xffffffff\n"},
  };
  for (const c& k : cases) {
    r = run(tvtools::get_nfmark, {"get_nfmark", k.service, k.mark});
    EXPECT_EQ(r.rc, 0) << k.service << " " << k.mark;
    EXPECT_EQ(r.out, k.out) << k.service << " " << k.mark;
  }
  // the shaper's filters and the classification agree with the tool
  EXPECT_EQ(get_NFServiceMark("QOS", 30), qos_nfmark(30));
}

// Points the GPIO code at a folder of plain files in place of the system's. Pin 3 has its folder
// from the start, while other pins look as if they had not been exported.
class ToolsGpio : public ::testing::Test {
 protected:
  std::string dir;
  const char* saved = nullptr;
  void SetUp() override {
    char t[] = "/tmp/gpiotest.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    saved = tvtools::gpio_root;
    // gpio_root only borrows the characters of dir, so dir must not change until TearDown puts the
    // old pointer back.
    tvtools::gpio_root = dir.c_str();
    mkdir((dir + "/gpio3").c_str(), 0755);
  }
  void TearDown() override {
    tvtools::gpio_root = saved;
    nftw(dir.c_str(), rm_entry, 8, FTW_DEPTH | FTW_PHYS);
  }
  // Replaces the whole content. A leaf that begins with "../" reaches files beside the pin's
  // folder, such as export.
  void put(const std::string& leaf, const std::string& text) {
    FILE* f = fopen((dir + "/gpio3/" + leaf).c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }
  // Reads at most 64 bytes, and gives an empty string for a missing file as for an empty one.
  std::string get(const std::string& leaf) {
    std::string s;
    if (FILE* f = fopen((dir + "/gpio3/" + leaf).c_str(), "r")) {
      char b[64];
      size_t n = fread(b, 1, sizeof b, f);
      s.assign(b, n);
      fclose(f);
    }
    return s;
  }
};

TEST_F(ToolsGpio, PollPrintsFirstLevelThenOnlyChanges) {
  put("value", "1\n");
  char* b = nullptr;
  size_t n = 0;
  FILE* out = open_memstream(&b, &n);
  // The level stays 1 during the call, so one line is expected: reads that find no change print
  // nothing.
  tvtools::gpio_poll(3, out, 50);
  fclose(out);
  EXPECT_EQ(std::string(b, n), "01\n");
  free(b);
  put("value", "0\n");
  EXPECT_EQ(tvtools::get_gpio(3), 0);
}

TEST_F(ToolsGpio, SetDrivesAnOutput) {
  put("direction", "in\n");
  put("value", "0\n");
  tvtools::set_gpio(3, 1);
  EXPECT_EQ(get("direction"), "out");
  // The exact match shows that the tool writes no newline and leaves nothing of the old "0\n"
  // behind.
  EXPECT_EQ(get("value"), "1");
  tvtools::set_gpio(3, 0);
  EXPECT_EQ(get("value"), "0");
}

TEST_F(ToolsGpio, MissingPinIsExported) {
  put("../export", "");
  // The result is not checked: a plain export file creates no gpio7 folder as the kernel would, so
  // there is no level to read. Only the pin number written to export counts.
  tvtools::get_gpio(7);
  EXPECT_EQ(get("../export"), "7");
}

// A fake radio and pin: SNR values in turn (INT_MIN: not associated), pin writes and sleeps.
struct fake_signal {
  std::vector<int> snrs;
  // Index of the next measurement. Reading past the end of snrs makes at() throw, so a cycle that
  // measures too often fails the test.
  size_t next = 0;
  std::vector<std::pair<int, int>> pins;
  std::vector<long> sleeps;
  char* buf = nullptr;
  size_t len = 0;
  // Its callbacks capture this, so a fake_signal must stay where it was built: a copy would still
  // record into the first object.
  tvtools::signal_io io;
  explicit fake_signal(std::vector<int> s) : snrs(std::move(s)) {
    io.measure = [this](int& snr) {
      int v = snrs.at(next++);
      if (v == INT32_MIN) return false;
      snr = v;
      return true;
    };
    io.set_pin = [this](int pin, int level) { pins.emplace_back(pin, level); };
    io.sleep_us = [this](long us) { sleeps.push_back(us); };
    io.err = open_memstream(&buf, &len);
  }
  std::string err() {
    // The flush brings buf and len up to date while the stream stays open, so the text can be read
    // between cycles.
    fflush(io.err);
    return std::string(buf, len);
  }
  ~fake_signal() {
    // Closing may still move or grow the buffer, so it has to come before the free.
    fclose(io.err);
    free(buf);
  }
};

TEST(ToolsBeep, Cycles) {
  // The intervals fit (31 - snr) * 66 ms: 25 gives 6 * 66 = 396 and 0 gives 31 * 66 = 2046. Such a
  // beep drives the pin to 1 - polarity, then to polarity, with one sleep of the interval after
  // each. The first call uses up two values, because it measures again after the 5 second wait. At
  // 31 the pin is set once without a sleep, and -3 touches neither pin nor clock.
  fake_signal f({INT32_MIN, 25, 31, -3, 0});
  tvtools::beep_cycle(f.io, 4, 1);   // waits once, then SNR 25
  tvtools::beep_cycle(f.io, 4, 1);   // 31: held at 1 - polarity
  tvtools::beep_cycle(f.io, 4, 1);   // invalid
  tvtools::beep_cycle(f.io, 4, 0);   // 0: longest interval
  EXPECT_EQ(f.err(), "not associated, wait 5 seconds\nsnr is 25, beep interval 396\n"
                     "snr perfect, full beep (31)\nsnr is -3, invalid\nsnr is 0, beep interval 2046\n");
  EXPECT_EQ(f.sleeps, (std::vector<long>{5000000, 396000, 396000, 2046000, 2046000}));
  EXPECT_EQ(f.pins, (std::vector<std::pair<int, int>>{{4, 0}, {4, 1}, {4, 0}, {4, 1}, {4, 0}}));
}

TEST(ToolsLedtracking, PeriodsAndStates) {
  fake_signal f({5, 20, 30, 40, 2, -1});
  tvtools::led_tracker led(9, 1, 30, 0);
  // The span is the maximum less the minimum, 30 - 5 = 25. An SNR of 25 or more holds the LED
  // instead of blinking it.
  EXPECT_EQ(led.snr_min, 5);
  EXPECT_EQ(led.span, 25);
  // One cycle sets one level and sleeps half a period, so 1000 ms shows up as 500000 us. The level
  // is kept in led between cycles: the last blink goes to 0 because the held cycles before it left
  // 1. The sixth value is invalid and adds neither a pin write nor a sleep.
  for (int i = 0; i < 6; ++i) led.cycle(f.io);
  // 5: excess 0 -> 1000; 20: 475; 30 and 40: held at the polarity (100); 2: below the minimum
  EXPECT_EQ(f.sleeps, (std::vector<long>{500000, 237500, 50000, 50000, 500000}));
  EXPECT_EQ(f.pins, (std::vector<std::pair<int, int>>{{9, 1}, {9, 0}, {9, 1}, {9, 1}, {9, 0}}));
  EXPECT_EQ(f.err(), "else\n9,1\nelse\n9,0\nsnr >= snr_max - snr_min\n9,1\nsnr >= snr_max - snr_min\n9,1\n"
                     "else\n9,0\nsnr is -1, invalid\n");
}

TEST(ToolsLedtracking, TestSnrSkipsTheRadioAndTinyMaximumNeverDivides) {
  fake_signal f({});
  // A test SNR other than 0 replaces the measurement. The fake has no values at all, so any call
  // to measure would throw. The sleep equals that of a measured 20 in the test above.
  tvtools::led_tracker led(2, 0, 30, 20);
  led.cycle(f.io);
  EXPECT_EQ(f.sleeps, (std::vector<long>{237500}));
  tvtools::led_tracker zero(2, 0, 0, 7);   // span 0
  // With a span of 0 the SNR 7 is already past the threshold, so the cycle takes the held branch
  // with its 50 ms sleep.
  zero.cycle(f.io);
  EXPECT_EQ(f.sleeps.back(), 50000);
  EXPECT_EQ(f.next, 0u);
}

class ToolsManagement : public ::testing::Test {
 protected:
  std::string dir;
  // The store's configuration is shared by the whole process, so it is saved here and restored
  // before the folder it names is removed.
  nvram_config saved{};
  void SetUp() override {
    saved = nvram_current_config();
    char t[] = "/tmp/mgmttest.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    nvram_configure({dir + "/live", dir + "/flash/nvram.bin", 262144});
  }
  void TearDown() override {
    nvram_configure(saved);
    nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  // Reads in pieces, so the length is not limited. A missing file gives an empty string, which is
  // why absence is tested with access().
  std::string slurp(const std::string& p) {
    std::string s;
    if (FILE* f = fopen(p.c_str(), "r")) {
      char b[256];
      size_t n;
      while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
      fclose(f);
    }
    return s;
  }
};

TEST_F(ToolsManagement, SettingFileNewlineAndMode) {
  std::string p = dir + "/keys";
  EXPECT_EQ(write_setting_file("k", p), -1);   // unset
  EXPECT_NE(access(p.c_str(), F_OK), 0);
  nvram_set("k", "ssh-ed25519 AAAA one");
  EXPECT_EQ(write_setting_file("k", p), 0);
  EXPECT_EQ(slurp(p), "ssh-ed25519 AAAA one\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly read
  // and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  nvram_set("k", "line one\nline two\n");   // already ends with a newline: none added
  // The new text is shorter than the old one, 18 bytes against 21, so leftovers would show if the
  // file were not cut first.
  EXPECT_EQ(write_setting_file("k", p), 0);
  EXPECT_EQ(slurp(p), "line one\nline two\n");
}

TEST_F(ToolsManagement, HttpdCommandLines) {
  struct c {
    const char *http, *hport, *https, *sport;
    std::vector<std::string> argv;
  };
  // -n stands for HTTP and -S for HTTPS. A port is passed only for a service that is on, so 443 is
  // dropped while HTTPS is off. With both off the list is empty and there is nothing to start.
  const std::vector<c> cases = {
      {"1", "", "0", "", {"httpd", "-n"}},
      {"1", "80", "0", "443", {"httpd", "-n", "-p", "80"}},
      {"1", "80", "1", "443", {"httpd", "-n", "-S", "-p", "80", "-m", "443"}},
      {"0", "80", "1", "8443", {"httpd", "-S", "-m", "8443"}},
      {"0", "80", "0", "443", {}},
      {"1", "80; reboot", "0", "", {"httpd", "-n"}},   // invalid port left out
  };
  for (const auto& x : cases) {
    nvram_set("http_enable", x.http);
    nvram_set("http_lanport", x.hport);
    nvram_set("https_enable", x.https);
    nvram_set("https_lanport", x.sport);
    EXPECT_EQ(httpd_argv(), x.argv) << x.http << x.hport << x.https << x.sport;
  }
}

TEST_F(ToolsManagement, DropbearCommandLines) {
  std::vector<std::string> base = {"dropbear", "-r", "/tmp/root/.ssh/ssh_host_ed25519_key"};
  // This path lies outside the temp folder, so the expectation follows the machine the test runs
  // on. The option is expected right after the program name.
  if (access("/tmp/loginprompt", F_OK) == 0) base.insert(base.begin() + 1, {"-b", "/tmp/loginprompt"});
  struct c {
    const char *port, *rw, *pw, *fwd;
    std::vector<std::string> tail;
  };
  // -s, which turns password logins off, appears unless the password setting is "1", so an empty
  // setting also gives it. -a needs forwarding to be "1". An unusable port or window size drops
  // its option together with the value: "x" and "-1" leave only -a.
  const std::vector<c> cases = {
      {"22", "65536", "0", "1", {"-p", "22", "-W", "65536", "-s", "-a"}},
      {"2222", "65536", "1", "0", {"-p", "2222", "-W", "65536"}},
      {"22", "", "", "", {"-p", "22", "-s"}},
      {"x", "-1", "1", "1", {"-a"}},
  };
  for (const auto& x : cases) {
    nvram_set("sshd_port", x.port);
    nvram_set("sshd_rw", x.rw);
    nvram_set("sshd_passwd_auth", x.pw);
    nvram_set("sshd_forwarding", x.fwd);
    auto want = base;
    want.insert(want.end(), x.tail.begin(), x.tail.end());
    EXPECT_EQ(dropbear_argv(), want) << x.port;
  }
}

TEST_F(ToolsManagement, FactoryCredentials) {
  // Unset credentials do not count as factory ones.
  EXPECT_FALSE(credentials_never_changed());
  nvram_set("http_username", "$1$tvfactry$nSGZTImKBrhfwqygfrlcb/");
  nvram_set("http_passwd", "$1$tvfactry$y/PPvesuG1YVHus3vE9uc/");
  EXPECT_TRUE(credentials_never_changed());
  // One changed value is enough, although the user name still has its factory text.
  nvram_set("http_passwd", "$1$abcdefgh$0123456789012345678901");
  EXPECT_FALSE(credentials_never_changed());
}

}  // namespace
