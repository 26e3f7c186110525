// State tests and name servers over a private settings store, in a child with its own /tmp.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

namespace {

using libtest::child_result;
using libtest::ns;

// Fresh store under the child's private /tmp.
void fresh_store() {
  mkdir_p("/tmp/nvtest");
  nvram_configure({"/tmp/nvtest/live", "/tmp/nvtest/flash.bin", 1 << 20});
  // Starting from an empty store means a key that a test does not set counts as unset, whatever
  // ran before.
  nvram_clear();
}

// A null value removes the key, while "" stores an empty string; the tables below use both, as in
// the pppoe case with a null interface and the pptp case with an empty one. Keys not listed keep
// their value, so later cases inherit what earlier ones left.
void set_all(const std::vector<std::pair<const char*, const char*>>& kv) {
  for (const auto& [k, v] : kv) {
    if (v)
      nvram_set(k, v);
    else
      nvram_unset(k);
  }
}

// Includes the setuid, setgid and sticky bits. A failed stat gives -1, which equals no real mode,
// so a comparison with an expected mode fails.
int mode_of(const char* p) {
  struct stat st;
  return stat(p, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The tables run one after another on a single store, so each block has to set or unset the keys
// that would otherwise carry over into the next.
TEST(LibState, WanFaceAndAddress) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::mount_tmp, [](child_result& r) {
    fresh_store();
    struct c { const char* proto; const char* iface; const char* ifname; const char* face; };
    // The protocol picks the source: dhcp and static take the device name, the PPP kinds take
    // pppd_pppifname and end at ppp0 when it is unset, empty or malformed. "eth1;reboot" gives no
    // face at all, and disabled gives none even with both names set.
    const c cases[] = {
        {"disabled", "ppp0", "eth1", ""},
        {"dhcp", "ppp0", "eth1", "eth1"},
        {"static", nullptr, "vlan2", "vlan2"},
        {"dhcp", nullptr, nullptr, ""},
        {"dhcp", nullptr, "eth1;reboot", ""},
        {"pppoe", "ppp3", "eth1", "ppp3"},
        {"pppoe", nullptr, "eth1", "ppp0"},
        {"pptp", "", "eth1", "ppp0"},
        {"l2tp", "ppp1", "eth1", "ppp1"},
        {"3g", nullptr, "eth1", "ppp0"},
        {"pppoe_dual", "ppp2", "eth1", "ppp2"},
        {"pppoe", "ppp0;x", "eth1", "ppp0"},
    };
    for (const auto& k : cases) {
      // After the WAN completion wan_iface names the underlying device, never the PPP one.
      set_all({{"wan_proto", k.proto}, {"pppd_pppifname", k.iface}, {"wan_iface", k.ifname},
               {"wan_ifname", k.ifname}});
      r.check(safe_get_wan_face() == k.face, std::string("face for ") + k.proto + " -> " + safe_get_wan_face());
    }

    // A radio running as station carries the WAN; the LAN start leaves wan_ifname empty then.
    mkdir_p("/tmp/phys/phy0");
    // Points the radio lookup at a made-up tree with one phy0, so the station cases do not depend
    // on the machine's own wireless hardware.
    setenv("TV_IEEE80211_ROOT", "/tmp/phys", 1);
    struct s { const char* proto; const char* mode; const char* net_mode; const char* face; const char* dev; };
    // Face and device part ways in the last two rows: pppoe over a station has the face ppp0 on
    // top of the device wlan0, and disabled has no face but still a device. Mode "ap", or a net
    // mode of "disabled", yields neither.
    const s sta[] = {
        {"dhcp", "sta", nullptr, "wlan0", "wlan0"},
        {"static", "apsta", nullptr, "wlan0", "wlan0"},
        {"dhcp", "wdssta", nullptr, "wlan0", "wlan0"},
        {"dhcp", "sta", "disabled", "", ""},
        {"dhcp", "ap", nullptr, "", ""},
        {"pppoe", "sta", nullptr, "ppp0", "wlan0"},
        {"disabled", "sta", nullptr, "", "wlan0"},
    };
    for (const auto& k : sta) {
      // The first table leaves "ppp0;x" in pppd_pppifname, hence the unset. wan_iface still holds
      // eth1 from there, so the rows expecting an empty face would fail if it were used in place
      // of the empty wan_ifname.
      set_all({{"wan_proto", k.proto}, {"wan_ifname", ""}, {"pppd_pppifname", nullptr},
               {"wlan0_mode", k.mode}, {"wlan0_net_mode", k.net_mode}});
      r.check(safe_get_wan_face() == k.face,
              std::string("station face for ") + k.proto + "/" + k.mode + " -> " + safe_get_wan_face());
      r.check(get_wan_device() == k.dev, std::string("station device for ") + k.mode + " -> " + get_wan_device());
    }
    unsetenv("TV_IEEE80211_ROOT");
    set_all({{"wlan0_mode", nullptr}, {"wlan0_net_mode", nullptr}, {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}});
    r.check(get_wan_device() == "eth1", "device without a station");

    struct a { const char* proto; const char* ip; const char* want; bool active; };
    const a addrs[] = {
        {"disabled", "1.2.3.4", "0.0.0.0", false},
        {"dhcp", "1.2.3.4", "1.2.3.4", true},
        {"pppoe", "100.64.1.2", "100.64.1.2", true},
        {"dhcp", "", "0.0.0.0", false},
        {"dhcp", "0.0.0.0", "0.0.0.0", false},
        {"dhcp", "1.2.3", "0.0.0.0", false},
    };
    for (const auto& k : addrs) {
      set_all({{"wan_proto", k.proto}, {"wan_ipaddr", k.ip}});
      r.check(get_wan_ipaddr() == k.want, std::string("ipaddr ") + k.proto + "/" + k.ip);
      r.check(wanactive(get_wan_ipaddr()) == k.active, std::string("wanactive ") + k.proto + "/" + k.ip);
      r.check(wanactive(k.ip) == k.active, std::string("wanactive(raw) ") + k.proto + "/" + k.ip);
    }

    // Tunnel links: the tunnel's address once it is known, the underlay's before.
    struct t { const char* proto; const char* pptp; const char* l2tp; const char* want; };
    const t tunnels[] = {
        {"pptp", "10.0.0.5", "", "10.0.0.5"},     {"l2tp", "", "10.0.0.6", "10.0.0.6"},
        {"pptp", "", "10.0.0.6", "198.18.1.10"},  {"l2tp", "10.0.0.5", "", "198.18.1.10"},
        {"pptp", "10.0.0", "", "198.18.1.10"},    {"pppoe", "10.0.0.5", "10.0.0.6", "198.18.1.10"},
    };
    for (const auto& k : tunnels) {
      set_all({{"wan_proto", k.proto}, {"wan_ipaddr", "198.18.1.10"}, {"pptp_get_ip", k.pptp},
               {"l2tp_get_ip", k.l2tp}});
      r.check(get_wan_ipaddr() == k.want, std::string("tunnel ipaddr ") + k.proto + " -> " + get_wan_ipaddr());
    }
    set_all({{"pptp_get_ip", nullptr}, {"l2tp_get_ip", nullptr}});

    struct g { const char* proto; const char* mode; bool routes; };
    // Only a disabled WAN makes the mode matter: "gateway" or an unset mode then means no gateway,
    // while "router" and "ospf bgp" still count as having one.
    const g gws[] = {{"dhcp", "gateway", true},      {"disabled", "gateway", false},
                     {"disabled", nullptr, false},    {"disabled", "router", true},
                     {"disabled", "ospf bgp", true},  {"static", nullptr, true}};
    for (const auto& k : gws) {
      set_all({{"wan_proto", k.proto}, {"wk_mode", k.mode}});
      r.check(has_gateway() == k.routes, std::string("has_gateway ") + k.proto + "/" + (k.mode ? k.mode : "-"));
    }
  }));
}

TEST(LibState, ActionFlag) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::mount_tmp, [](child_result& r) {
    CK(r, check_action() == 0);
    CK(r, action_begin() == 0);
    CK(r, check_action() == 0);  // our own action does not block us
    CK(r, chomp(read_file_or("/tmp/.action")) == std::to_string(getpid()));
    // Another live process holds the flag.
    pid_t other = fork();
    if (other == 0) {
      pause();
      _exit(0);
    }
    CK(r, write_file("/tmp/.action", std::to_string(other) + "\n") == 0);
    CK(r, check_action() == 1);
    CK(r, !wait_for_action(0));
    action_end();  // not ours: kept
    CK(r, f_exists("/tmp/.action"));
    kill(other, SIGKILL);
    // kill only sends the signal; waiting here makes sure the holder is really gone before the
    // flag is checked again.
    waitpid(other, nullptr, 0);
    CK(r, check_action() == 0);  // holder gone
    CK(r, wait_for_action(30));
    // A holder that finishes while we wait (it stays a zombie: still not a live action).
    pid_t brief = fork();
    if (brief == 0) {
      usleep(300 * 1000);
      _exit(0);
    }
    CK(r, write_file("/tmp/.action", std::to_string(brief)) == 0);
    CK(r, wait_for_action(30));
    // Reaped only after the wait, so the pid exists as a zombie until then. A check that merely
    // asks whether the pid exists would still take it for a running holder.
    waitpid(brief, nullptr, 0);
    // "1" is a well-formed pid of a live process and is still refused as a holder; "12 34" is
    // refused as a whole rather than read as 12.
    for (const char* junk : {"", "abc", "1", "-3", "12 34"}) {
      write_file("/tmp/.action", junk);
      r.check(check_action() == 0, std::string("junk '") + junk + "'");
    }
    // The file still holds "12 34" from the loop, so beginning an action must replace stale
    // content; the end then finds our own pid and removes the file.
    CK(r, action_begin() == 0);
    action_end();
    CK(r, !f_exists("/tmp/.action"));
  }));
}

TEST(LibState, DnsListsAndResolverFiles) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::mount_tmp, [](child_result& r) {
    fresh_store();
    set_all({{"wan_dns", "9.9.9.9 bad;rm 1.1.1.1"},
             {"wan_get_dns", "1.1.1.1 8.8.8.8 2001:db8::53 0.0.0.0"},
             {"wan_get_dns_1", "8.8.4.4"},
             {"ipv6_get_dns", "2001:db8::1 10.0.0.1"},
             {"ipv6_dns", "2001:db8::2 2001:db8::1 fe80::1%eth0"},
             {"wan_get_domain", "isp.example"},
             {"dnsmasq_enable", "1"}});
    auto ips = [](int kind) {
      std::string s;
      for (const auto& e : get_dns_list(kind)) strspcattach(s, e.ip);
      return s;
    };
    CK(r, ips(0) == "9.9.9.9 1.1.1.1 8.8.8.8 8.8.4.4");
    // Kind 1 is the IPv4 list followed by the IPv6 one. wan_dns leads among the IPv4 servers, but
    // among the IPv6 ones the ipv6_get_dns entry comes ahead of the ipv6_dns entries.
    CK(r, ips(1) == "9.9.9.9 1.1.1.1 8.8.8.8 8.8.4.4 2001:db8::1 2001:db8::2");
    CK(r, ips(2) == "2001:db8::1 2001:db8::2");
    CK(r, get_dns_list(0).front().port == 53);

    CK(r, dns_to_resolv() == 0);
    const std::string ns_lines =
        "nameserver 9.9.9.9\nnameserver 1.1.1.1\nnameserver 8.8.8.8\nnameserver 8.8.4.4\n";
    CK(r, read_file_or("/tmp/resolv.conf") == ns_lines + "search isp.example\n");
    CK(r, read_file_or("/tmp/resolv.dnsmasq") == ns_lines);
    CK(r, mode_of("/tmp/resolv.conf") == 0644);

    // A domain that would inject a line is left out.
    nvram_set("wan_get_domain", "isp.example\nnameserver 6.6.6.6");
    CK(r, dns_to_resolv() == 0);
    // The whole value is dropped, not just the part after the line break: no "search isp.example"
    // remains.
    CK(r, read_file_or("/tmp/resolv.conf") == ns_lines);

    // No servers: the local forwarder when it runs, nothing otherwise.
    set_all({{"wan_dns", nullptr}, {"wan_get_dns", ""}, {"wan_get_dns_1", nullptr}, {"wan_get_domain", nullptr}});
    CK(r, dns_to_resolv() == 0);
    CK(r, read_file_or("/tmp/resolv.conf") == "nameserver 127.0.0.1\n");
    // The fallback text tells an empty file from an absent one; the file must exist and be empty.
    CK(r, read_file_or("/tmp/resolv.dnsmasq", "missing") == "");
    nvram_set("dnsmasq_enable", "0");
    CK(r, dns_to_resolv() == 0);
    CK(r, read_file_or("/tmp/resolv.conf", "missing") == "");
  }));
}

TEST(LibState, SystemMacAndNames) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::net_and_tmp, [](child_result& r) {
    fresh_store();
    // Both ends of the veth pair are Ethernet devices in the child's own network namespace, so
    // tvm0 sorts ahead of tvm1 and its address is the one expected next.
    CK(r, eval_va_silence("ip", "link", "add", "tvm0", "address", "02:00:00:00:00:0a", "type", "veth", "peer",
                          "name", "tvm1", "address", "02:00:00:00:00:0b") == 0);
    CK(r, getSystemMac() == "02:00:00:00:00:0A");  // first Ethernet device by name
    nvram_set("et0macaddr", "00:aa:bb:cc:dd:ee");
    CK(r, getSystemMac() == "00:AA:BB:CC:DD:EE");
    nvram_set("et0macaddr_safe", "00:11:22:33:44:55");
    CK(r, getSystemMac() == "00:11:22:33:44:55");
    // A malformed et0macaddr_safe does not end the search: the result falls back to et0macaddr,
    // not to the device.
    nvram_set("et0macaddr_safe", "junk");
    CK(r, getSystemMac() == "00:AA:BB:CC:DD:EE");

    CK(r, getIPFromName("localhost") == "127.0.0.1");
    CK(r, getIPFromName("10.1.2.3") == "10.1.2.3");
    CK(r, getIPFromName("") == "0.0.0.0");
    CK(r, getIPFromName("tv-unresolvable.invalid") == "0.0.0.0");  // no network in here
  }));
}

}  // namespace
