// Generators of the onion router, SNMP agent and web proxy: settings in, text/argv out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/nvram/nvram.h"

// Checks generators that read their input from the settings store and return text or argument
// lists. A store test gets its own temporary folder in SetUp, fills keys through set(), calls a
// generator and compares what comes back. The store is the state shared between a test and the
// generator, so a test that runs several cases has to clear it in between. The country lookup
// needs no store and is tested on its own.
const char* getIsoName(const char* name);
namespace apps2 {
using argv_t = std::vector<std::string>;
// Each inner vector is one complete command, program name included, which is why join() alone
// yields a comparable line.
std::vector<argv_t> privoxy_rules(const std::string& wan_ip, const std::string& wan_if);
std::string privoxy_generate();
std::string snmp_generate();
}  // namespace apps2

namespace {

class Apps2Store : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/tv_apps2_XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array and
    // not a string literal.
    dir_ = mkdtemp(t);
    std::filesystem::create_directories(dir_ + "/flash");
    nvram_configure({dir_ + "/nvram", dir_ + "/flash/nvram.bin", 1 << 20});
    nvram_clear();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  // Adds to what is stored: keys set earlier in the same test and not named here keep their
  // values.
  void set(std::initializer_list<std::pair<const char*, const char*>> kv) {
    for (auto& [k, v] : kv) nvram_set(k, v);
  }
  std::string dir_;
};

std::string join(const apps2::argv_t& a) {
  std::string s;
  // The separator depends on the text so far, so {"a", "b"} gives "a b" with no leading space.
  for (const auto& w : a) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(Apps2Country, NamesAndCodes) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Germany", "de"}, {"germany", "de"},     {"Netherlands", "nl"}, {"United States", "us"},
      {"SE", "se"},      {"Atlantis", nullptr}, {"", nullptr},         {"{de}", nullptr},
  };
  for (const auto& c : cases) {
    const char* got = getIsoName(c.in);
    // A null want marks a name that has to be refused: unknown, empty or wrapped in braces.
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.in;
    } else {
      ASSERT_NE(got, nullptr) << c.in;
      EXPECT_STREQ(got, c.want) << c.in;
    }
  }
  EXPECT_EQ(getIsoName(nullptr), nullptr);
}

TEST_F(Apps2Store, ProxyRulesInInsertOrder) {
  set({{"lan_ipaddr", "192.168.1.1"},
       {"lan_netmask", "255.255.255.0"},
       {"http_lanport", "8080"},
       {"lan_ifname", "br0"},
       {"privoxy_transp_exclude", "192.168.1.0/28"},
       {"lo_isolation", "1"},
       {"lo_ipaddr", "127.0.0.1"}});
  std::vector<std::string> got;
  for (const auto& a : apps2::privoxy_rules("198.51.100.7", "ixp1")) got.push_back(join(a));
  const std::string h = "iptables -t nat -D PREROUTING ";
  std::vector<std::string> want = {
      h + "-p tcp ! -d 198.51.100.7 --dport 80 -j DNAT --to 192.168.1.1:8118",
      h + "-p tcp -s 192.168.1.1/255.255.255.0 -d 192.168.1.1 --dport 8080 -j ACCEPT",
      h + "-p tcp -s 192.168.1.1 -d 192.168.1.1 --dport 8080 -j RETURN",
      h + "-p tcp -s 192.168.1.0/28 --dport 80 -j ACCEPT",
      h + "-i lo -d 192.168.1.1/255.255.255.0 -j RETURN",
      h + "-i lo -d 127.0.0.1 -j RETURN",
  };
  // Comparing whole vectors checks the number of rules and their order as well as their text.
  EXPECT_EQ(got, want);
  // the WAN interface itself is never an isolated one
  got.clear();
  // With lo as the WAN interface the two "-i lo" rules drop out, which leaves 4 of the 6.
  for (const auto& a : apps2::privoxy_rules("198.51.100.7", "lo")) got.push_back(join(a));
  EXPECT_EQ(got.size(), 4u);
}

TEST_F(Apps2Store, ProxyRulesSkipRefusedValues) {
  struct {
    const char* key;
    const char* value;
    size_t rules;
  } cases[] = {
      {"privoxy_transp_exclude", "10.0.0.0/33", 3},
      {"privoxy_transp_exclude", "10.0.0.1 -j DROP", 3},
      {"http_lanport", "80 --foo", 1},
      {"lan_netmask", "255.255.255.0 x", 2},
      {"lan_ipaddr", "192.168.1", 0},
  };
  // The three base settings give 3 rules. A bad exclusion adds none, a bad port leaves just the
  // redirection, a bad netmask loses the subnet rule, and a bad LAN address leaves nothing.
  for (const auto& c : cases) {
    // Without this, a refused value from the previous case would still be stored and change the
    // next count.
    nvram_clear();
    set({{"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"http_lanport", "80"}});
    nvram_set(c.key, c.value);
    EXPECT_EQ(apps2::privoxy_rules("198.51.100.7", "ixp1").size(), c.rules)
        << c.key << "=" << c.value;
  }
  nvram_clear();
  set({{"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "24"}, {"http_lanport", "80"}});
  // The netmask "24" is accepted as a prefix length, so both port rules remain and 3 - 1 = 2.
  EXPECT_EQ(apps2::privoxy_rules("", "ixp1").size(), 2u);  // no WAN address: no redirection
}

TEST_F(Apps2Store, ProxyConfigLines) {
  set({{"lan_ipaddr", "192.168.1.1"},
       {"privoxy_transp_enable", "1"},
       {"privoxy_whitel", "x"},
       {"privoxy_maxclient", "32"}});
  std::string c = apps2::privoxy_generate();
  EXPECT_NE(c.find("actionsfile /tmp/user.action\n"), std::string::npos);
  EXPECT_NE(c.find("listen-address  192.168.1.1:8118\n"), std::string::npos);
  EXPECT_NE(c.find("accept-intercepted-requests 1\n"), std::string::npos);
  EXPECT_NE(c.find("max-client-connections 32\n"), std::string::npos);
  // In advanced mode the stored text is returned unchanged; the LAN address and client limit set
  // above no longer show up.
  nvram_set("privoxy_advanced", "1");
  nvram_set("privoxy_conf", "listen-address 10.0.0.1:8118\n");
  EXPECT_EQ(apps2::privoxy_generate(), "listen-address 10.0.0.1:8118\n");
}

TEST_F(Apps2Store, SnmpLinesInTableOrder) {
  set({{"snmpd_rwcommunity", "rw"},
       {"snmpd_syslocation", "Rack \"A\""},
       {"snmpd_syscontact", "ops@example.org"},
       {"snmpd_rocommunity", "ro\tx"}});
  // The settings go in with rwcommunity first, yet syscontact leads the output. The quoted
  // location and the community with a tab lose their lines, while the sysservices and pass_persist
  // lines appear without any setting here.
  EXPECT_EQ(apps2::snmp_generate(),
            "syscontact ops@example.org\nrwcommunity rw\nsysservices 9\n"
            "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n");
}

}  // namespace
