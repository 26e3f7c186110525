// udhcpc's command line, the lease values taken from its environment, lease expiry.
#include <stdlib.h>

#include "wan/wan.h"
#include "wan_fixture.h"

using WanDhcpc = WanStore;

// The words expected for empty path arguments, where the pid file and script take their defaults.
// Vectors are compared in full, so the order counts.
static const argv_t kBase = {"udhcpc", "-i", "ixp1", "-p", "/var/run/udhcpc.pid",
                             "-s", "/tmp/dhcpc", "-O", "routes"};

// Takes the first vector by value, so kBase stays unchanged and calls can be nested to append
// tails in order.
static argv_t with(argv_t a, const argv_t& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST_F(WanDhcpc, ArgvTable) {
  // These requests are on by default: an unset dhcpc_121 adds them and "0" removes them.
  const argv_t r121 = {"-O", "msstaticroutes", "-O", "staticroutes"};
  struct Case {
    // The -x options carry hexadecimal DHCP codes: 0x5a is 90, 0x3d is 61 and 0x4d is 77. The
    // authentication and client id values are already hex and pass unchanged, while the user class
    // is converted byte by byte, "abc" to 616263.
    std::map<std::string, std::string> kv;
    argv_t want;
  } cases[] = {
      {{}, with(kBase, r121)},
      {{{"dhcpc_121", "0"}}, kBase},
      {{{"dhcpc_vendorclass", "tarvex"}, {"dhcpc_requestip", "198.18.1.140"},
        {"wan_hostname", "rtr"}},
       with(kBase, with(r121, {"-V", "tarvex", "-r", "198.18.1.140", "-x", "hostname:rtr"}))},
      {{{"wan_proto", "dhcp_auth"}, {"dhcp_authentication", "00010203"},
        {"dhcp_clientid", "01021122334455"}, {"dhcpc_vendorclass", "v"}, {"dhcp_userclass", "abc"}},
       with(kBase, with(r121, {"-x", "0x5a:00010203", "-x", "0x3d:01021122334455", "-V", "v", "-x",
                               "0x4d:616263"}))},
      {{{"wan_proto", "dhcp_auth"}, {"dhcp_userclass", "A"}},
       with(kBase, with(r121, {"-x", "0x4d:41"}))},
  };
  for (const Case& c : cases) {
    nvram_clear();
    set(c.kv);
    EXPECT_EQ(dhcpc_argv("ixp1", "", ""), c.want);
  }
}

TEST_F(WanDhcpc, IptvClientGetsNoMainOptions) {
  set({{"dhcpc_vendorclass", "v"}, {"dhcpc_requestip", "1.2.3.4"}, {"wan_hostname", "h"},
       {"dhcpc_121", "0"}});
  // The given pid file and script replace the defaults. Vendor class, requested address and host
  // name are set, yet none may reach this client.
  EXPECT_EQ(dhcpc_argv("eth0.0008", "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv"),
            (argv_t{"udhcpc", "-i", "eth0.0008", "-p", "/var/run/udhcpc_tv.pid", "-s",
                    "/tmp/dhcpc_tv", "-O", "routes"}));
}

TEST_F(WanDhcpc, HostnameCutTo127) {
  set({{"wan_hostname", std::string(200, 'h')}, {"dhcpc_121", "0"}});
  argv_t a = dhcpc_argv("ixp1", "", "");
  // The limit covers the whole word with its "hostname:" prefix: 9 characters plus 118 of the name
  // make 127.
  EXPECT_EQ(a.back().size(), 127u);
}

// The environment belongs to the whole process, so leftovers would reach the next test. The
// destructor also runs when an assertion ends the test early; it removes the variables and does
// not restore earlier values.
struct EnvGuard {
  std::vector<std::string> names;
  void set(const char* k, const char* v) {
    setenv(k, v, 1);
    names.push_back(k);
  }
  ~EnvGuard() {
    for (auto& n : names) unsetenv(n.c_str());
  }
};

TEST(WanDhcpEnv, GoodLease) {
  EnvGuard g;
  g.set("ip", "198.18.1.122");
  g.set("subnet", "255.255.255.0");
  g.set("router", "198.18.1.1 198.18.1.2");
  g.set("dns", "198.18.1.1 198.18.1.2");
  g.set("domain", "isp.example");
  g.set("lease", "120\n");
  dhcp_lease_env e = read_lease_env();
  EXPECT_TRUE(e.has_ip && e.has_subnet && e.has_router && e.has_dns && e.has_domain && e.has_lease);
  EXPECT_EQ(e.ip, "198.18.1.122");
  // Only the first router is kept, while dns keeps its full list. The lease loses its trailing
  // newline.
  EXPECT_EQ(e.router, "198.18.1.1");
  EXPECT_EQ(e.dns, "198.18.1.1 198.18.1.2");
  EXPECT_EQ(e.domain, "isp.example");
  EXPECT_EQ(e.lease, "120");
}

TEST(WanDhcpEnv, HostileValuesRefused) {
  EnvGuard g;
  g.set("ip", "198.18.1.122; reboot");
  g.set("subnet", "255.0.255.0");
  g.set("router", "$(reboot)");
  g.set("dns", "198.18.1.1 `id` 1.2.3.4");
  g.set("domain", "isp.example\nserver=6.6.6.6");
  g.set("lease", "99999999999");
  dhcp_lease_env e = read_lease_env();
  // Single values are refused through their flag: the mask has a gap in its bits, and the lease
  // exceeds 4294967295. The DNS list is filtered word by word instead.
  EXPECT_FALSE(e.has_ip);
  EXPECT_FALSE(e.has_subnet);
  EXPECT_FALSE(e.has_router);
  EXPECT_EQ(e.dns, "198.18.1.1 1.2.3.4");
  EXPECT_TRUE(e.has_domain);
  EXPECT_EQ(e.domain, "");
  EXPECT_FALSE(e.has_lease);
}

TEST(WanDhcpEnv, DomainWithCommandSubstitutionIsEmptied) {
  EnvGuard g;
  g.set("domain", "$(touch /tmp/x).example");
  dhcp_lease_env e = read_lease_env();
  // The flag says only that the variable was there, so a caller must also look at whether the text
  // is empty.
  EXPECT_TRUE(e.has_domain);
  EXPECT_EQ(e.domain, "");
}

TEST(WanLease, ExpiryIs64Bit) {
  EXPECT_EQ(lease_expiry_text(1000, 120), "1120");
  // In 32 bits this sum would wrap to 3999999999, a time before the start.
  EXPECT_EQ(lease_expiry_text(4000000000ull, 4294967295ull), "8294967295");
  EXPECT_EQ(lease_expiry_text(77, 0), "77");
}

TEST(WanTraffic, SumsIn64Bit) {
  std::string out;
  ASSERT_TRUE(sum_u64_text("5000000000", "100", out));
  EXPECT_EQ(out, "5000000100");
  ASSERT_TRUE(sum_u64_text("", "4294967296", out));
  EXPECT_EQ(out, "4294967296");
  ASSERT_TRUE(sum_u64_text("7", "", out));
  EXPECT_EQ(out, "7");
  // Empty text counts as 0 above, but the sum may not pass the largest signed 64-bit value,
  // although an unsigned one could hold it.
  EXPECT_FALSE(sum_u64_text("9223372036854775807", "1", out));
  EXPECT_FALSE(sum_u64_text("12", "-5", out));
  EXPECT_FALSE(sum_u64_text("12", "5; reboot", out));
}
