/*
 * Checks the hosts file built from the LAN settings, and the helper that appends single entries to
 * it. The parameterised cases store their settings, let write_hosts_file_at() replace an old file
 * and compare the whole result. The last test calls append_host_entry_at() directly on a prepared
 * file to pin when an entry is skipped. In both, an unusable name or address means a missing line,
 * not an error.
 */
#include "lan/lan.h"
#include "lan_fixture.h"
#include "lib/shutils/shutils.h"

namespace {

struct HostsCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* label;
  // Keys left out here stay unset, which is how the cases without a domain or a name are made.
  std::vector<std::pair<std::string, std::string>> settings;
  const char* expected;
};

// LanStore supplies the settings store and the temporary folder, the second base supplies
// GetParam().
class LanHosts : public LanStore, public ::testing::WithParamInterface<HostsCase> {};

TEST_P(LanHosts, FileText) {
  set(GetParam().settings);
  std::string f = path("hosts");
  // Old content that must vanish: the file is started afresh, not extended.
  write_file(f, "stale\tentry\n");
  write_hosts_file_at(f);
  EXPECT_EQ(read_file_or(f), GetParam().expected);
}

// Without a usable name or address only the localhost line remains. A domain adds a second line
// with the full name, except for the name "localhost", which adds neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanHosts,
    ::testing::Values(
        HostsCase{"hostname_and_domain",
                  {{"wan_hostname", "gw"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_domain", "home.lan"}},
                  "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n192.168.1.1\tgw.home.lan\n"},
        HostsCase{"router_name_without_domain",
                  {{"router_name", "tarvex"}, {"lan_ipaddr", "10.0.0.1"}},
                  "127.0.0.1\tlocalhost\n10.0.0.1\ttarvex\n"},
        HostsCase{"wan_hostname_wins",
                  {{"wan_hostname", "a"}, {"router_name", "b"}, {"lan_ipaddr", "10.0.0.1"}},
                  "127.0.0.1\tlocalhost\n10.0.0.1\ta\n"},
        HostsCase{"no_names", {{"lan_ipaddr", "10.0.0.1"}}, "127.0.0.1\tlocalhost\n"},
        HostsCase{"localhost_name_with_domain",
                  {{"wan_hostname", "localhost"}, {"lan_ipaddr", "10.0.0.1"}, {"lan_domain", "x.org"}},
                  "127.0.0.1\tlocalhost\n"},
        HostsCase{"underscore_in_name",
                  {{"router_name", "my_router"}, {"lan_ipaddr", "10.0.0.1"}, {"lan_domain", "home.lan"}},
                  "127.0.0.1\tlocalhost\n10.0.0.1\tmy_router\n10.0.0.1\tmy_router.home.lan\n"},
        HostsCase{"shell_characters_are_data",  // appended with stdio, read by dnsmasq only
                  {{"router_name", "$(reboot)"}, {"lan_ipaddr", "10.0.0.1"}},
                  "127.0.0.1\tlocalhost\n10.0.0.1\t$(reboot)\n"},
        HostsCase{"blank_in_name",
                  {{"router_name", "a 6.6.6.6"}, {"lan_ipaddr", "10.0.0.1"}},
                  "127.0.0.1\tlocalhost\n"},
        HostsCase{"comment_sign_in_name",
                  {{"router_name", "a#b"}, {"lan_ipaddr", "10.0.0.1"}},
                  "127.0.0.1\tlocalhost\n"},
        HostsCase{"newline_in_name",
                  {{"router_name", "a\n6.6.6.6\tbank"}, {"lan_ipaddr", "10.0.0.1"}},
                  "127.0.0.1\tlocalhost\n"},
        HostsCase{"bad_address",
                  {{"router_name", "gw"}, {"lan_ipaddr", "10.0.0.1 6.6.6.6"}},
                  "127.0.0.1\tlocalhost\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LanStore, HostsEntryMatchingAnyWordIsNotAddedAgain) {
  std::string f = path("hosts");
  write_file(f, "127.0.0.1\tlocalhost\n10.0.0.7\tprinter\n");
  append_host_entry_at(f, "10.0.0.7", "10.0.0.8", false);  // equals an address word
  // A known name keeps its first address; the new one does not replace it.
  append_host_entry_at(f, "printer", "10.0.0.9", false);
  append_host_entry_at(f, "", "10.0.0.9", false);
  append_host_entry_at(f, "nas", "", false);
  // The earlier call for "nas" had no address and left nothing behind, so this one is not taken
  // for a duplicate. Arguments are name then address, the file has them the other way round.
  append_host_entry_at(f, "nas", "10.0.0.10", false);
  EXPECT_EQ(read_file_or(f), "127.0.0.1\tlocalhost\n10.0.0.7\tprinter\n10.0.0.10\tnas\n");
}

}  // namespace
