// Interfaces, bridges and routes, each test inside its own network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

namespace {

using libtest::child_result;
using libtest::ns;

// Reads an attribute straight from sysfs, so a setter is checked against the kernel's own view and
// not only against the library's getter. A file that can't be read gives "?", which equals none of
// the values the tests expect, so a missing device or port fails the check.
std::string sys(const std::string& rel) { return chomp(read_file_or("/sys/class/net/" + rel, "?")); }

// One call creates both ends, since a veth device exists only as a pair. A failure is recorded in
// r and also returned, because the callers must leave early: their later checks all build on these
// devices.
bool make_veth(child_result& r, const char* a, const char* b) {
  int rc = eval_va_silence("ip", "link", "add", a, "type", "veth", "peer", "name", b);
  r.check(rc == 0, std::string("ip link add veth ") + a);
  return rc == 0;
}

// The bonding driver puts a control file (bonding_masters) among the interfaces.
TEST(LibNet, InterfaceListHoldsOnlyInterfaces) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::net_and_tmp, [](child_result& r) {
    mkdir_p("/tmp/devices/tvb0");
    // An empty tmpfs hides the real interface list, so the two entries made below are the whole
    // content. The link's target lies under /tmp, outside the mount, and must be a folder, as
    // sysfs itself shows each interface as a link to its device folder.
    r.check(mount("tmpfs", "/sys/class/net", "tmpfs", 0, nullptr) == 0, "tmpfs on /sys/class/net");
    r.check(symlink("/tmp/devices/tvb0", "/sys/class/net/tvb0") == 0, "interface link");
    r.check(write_file("/sys/class/net/bonding_masters", "tvb0\n") == 0, "control file");
    CK(r, getIfList() == (std::vector<std::string>{"tvb0"}));
    CK(r, getIfLists() == "tvb0");
  }));
}

TEST(LibNet, InterfaceIoctls) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::net_and_tmp, [](child_result& r) {
    mkdir_p("/tmp/nvtest");
    // getMTU takes its answer from the variable tva0_mtu, so the store has to be set up and
    // emptied first. A value left in it would upset the 1500 expected before the loop below.
    nvram_configure({"/tmp/nvtest/live", "/tmp/nvtest/flash.bin", 1 << 20});
    nvram_clear();
    if (!make_veth(r, "tva0", "tva1")) return;
    CK(r, ifexists("tva0"));
    CK(r, !ifexists("tvnone0"));
    CK(r, !ifexists("../lo"));
    // The argument is a name prefix: lo is in the full list but not in this one.
    CK(r, getIfList("tva") == (std::vector<std::string>{"tva0", "tva1"}));
    CK(r, strhas(getIfLists(), "lo") && strhas(getIfLists(), "tva1"));

    CK(r, ifconfig("tva0", IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, "192.168.77.1",
                   "255.255.255.0") == 0);
    CK(r, (if_flags("tva0") & IFF_UP) != 0);
    CK(r, getifaddr("tva0") == "192.168.77.1");
    CK(r, getifnetmask("tva0") == "255.255.255.0");
    // Without an address argument the call changes the flags only.
    CK(r, ifconfig("tva0", 0) == 0);
    CK(r, (if_flags("tva0") & IFF_UP) == 0);
    CK(r, getifaddr("tva0") == "192.168.77.1");  // down keeps the address
    // 999 does not fit an octet, so the address is refused.
    CK(r, ifconfig("tva0", IFF_UP, "1.2.3.999") == -1);
    CK(r, ifconfig("tvnone0", IFF_UP) == -1);
    CK(r, if_flags("tvnone0") == -1);

    // The first octet, 02, marks a locally administered unicast address. An odd first octet would
    // mean multicast, which the kernel does not accept for a device.
    CK(r, set_hwaddr("tva0", "02:11:22:33:44:5a") == 0);
    // get_hwaddr answers in upper case whatever was set, while sysfs shows lower case, so the two
    // strings can't be compared directly.
    CK(r, get_hwaddr("tva0") == "02:11:22:33:44:5A");
    CK(r, sys("tva0/address") == "02:11:22:33:44:5a");
    CK(r, set_hwaddr("tva0", "bogus") == -1);
    CK(r, get_hwaddr("tvnone0") == "");

    // getMTU is the MTU a device returns to, not its current one
    CK(r, setMTU("tva0", 1400) == 0);
    CK(r, getMTU("tva0") == 1500);
    CK(r, getMTU("tvnone0") == 1500);
    // 9000 and 1400 are taken as they are. 67 is one below IPv4's minimum of 68, 65536 is one
    // above 65535, "12x" has a trailing letter and "" holds no number, so these four fall back to
    // 1500.
    for (const char* v : {"9000", "1400", "67", "65536", "12x", ""}) {
      nvram_set("tva0_mtu", v);
      int want = std::string(v) == "9000" ? 9000 : std::string(v) == "1400" ? 1400 : 1500;
      CK(r, getMTU("tva0") == want);
    }
    // The loop ended with an empty variable, so getMTU gives 1500 here and the device leaves the
    // 1400 set earlier.
    CK(r, setMTU("tva0", getMTU("tva0")) == 0);
    CK(r, sys("tva0/mtu") == "1500");
    CK(r, if_set_promisc("tva0", true) == 0);
    CK(r, (if_flags("tva0") & IFF_PROMISC) != 0);
    CK(r, if_set_promisc("tva0", false) == 0);
    CK(r, (if_flags("tva0") & IFF_PROMISC) == 0);


    // Several addresses, flushed in one go.
    CK(r, ifconfig("tva0", IFF_UP) == 0);
    CK(r, eval_va_silence("ip", "addr", "add", "10.9.0.1/24", "dev", "tva0") == 0);
    CK(r, eval_va_silence("ip", "addr", "add", "10.9.0.2/24", "dev", "tva0") == 0);
    // nodad skips duplicate address detection, so the address is usable at once instead of staying
    // tentative for a while.
    CK(r, eval_va_silence("ip", "addr", "add", "2001:db8::5/64", "dev", "tva0", "nodad") == 0);
    CK(r, if_flush_addrs("tva0") == 0);
    CK(r, getifaddr("tva0") == "");
    // getifaddr returns a single address, so the full listing is needed to show that no other one
    // stayed behind.
    CK(r, eval_output({"ip", "-4", "-o", "addr", "show", "dev", "tva0"}) == "");
    auto v6 = getifaddrs6("tva0");
    CK(r, std::find(v6.begin(), v6.end(), "2001:db8::5") != v6.end());  // IPv6 untouched
    CK(r, getifaddr_any("tva0", AF_INET6) == "2001:db8::5");  // global before link-local
    CK(r, getifaddr_any("tva0", AF_INET) == "");
    CK(r, ifconfig("tva0", IFF_UP, "10.9.1.1", "255.255.255.0") == 0);
    CK(r, getifaddr_any("tva0", AF_INET) == "10.9.1.1");
    CK(r, getifaddr_any("tvnone0", AF_INET6) == "");
  }));
}

TEST(LibNet, QueueLength) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::net, [](child_result& r) {
    if (!make_veth(r, "tva0", "tva1")) return;
    CK(r, setTXQ("tva0", 123) == 0);
    CK(r, getTXQ("tva0") == 123);
    CK(r, sys("tva0/tx_queue_len") == "123");
    // A missing device gives -1 here, unlike getMTU, which answers 1500 for one.
    CK(r, getTXQ("tvnone0") == -1);
  }));
}

TEST(LibNet, Rename) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::net, [](child_result& r) {
    if (!make_veth(r, "tva0", "tva1")) return;
    CK(r, if_rename("tva1", "tvren1") == 0);
    CK(r, ifexists("tvren1") && !ifexists("tva1"));
    CK(r, if_rename("tvren1", "bad/name") == -1);
  }));
}

TEST(LibNet, KindTests) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::net, [](child_result& r) {
    if (!make_veth(r, "tvk0", "tvk1")) return;
    CK(r, br_add_bridge("tvbr0") == 0);
    CK(r, isbridge("tvbr0"));
    CK(r, !isbridge("tvk0"));
    CK(r, !isbridge("tvnone"));
    // isvlan goes by the name alone: neither vlan2 nor eth0.100 is created here. A number must
    // follow "vlan" or the dot. isbridge, in contrast, says no for a device that does not exist.
    CK(r, isvlan("vlan2"));
    CK(r, isvlan("eth0.100"));
    CK(r, !isvlan("vlanx"));
    CK(r, !isvlan("eth0"));
    CK(r, !isvlan("wlan0.1"));  // wireless virtual interface
    CK(r, !isvlan("tvk0"));
  }));
}

TEST(LibNet, Bridges) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::net, [](child_result& r) {
    // tvp0 and tvq0 become bridge ports. Their peers tvp1 and tvq1 stay outside and serve as
    // interfaces that exist but are neither bridge nor port.
    if (!make_veth(r, "tvp0", "tvp1")) return;
    if (!make_veth(r, "tvq0", "tvq1")) return;
    CK(r, br_add_bridge("tvbr1") == 0);
    CK(r, br_add_bridge("tvbr1") == -1);  // exists
    CK(r, br_add_bridge("bad/br") == -1);
    CK(r, br_add_interface("tvbr1", "tvp0") == 0);
    CK(r, br_add_interface("tvbr1", "tvq0") == 0);
    CK(r, br_add_interface("tvbr1", "tvnone") == -1);
    CK(r, br_ports("tvbr1") == (std::vector<std::string>{"tvp0", "tvq0"}));
    CK(r, getBridge("tvp0") == "tvbr1");
    CK(r, getBridge("tvp1") == "");
    CK(r, getBridge("tvnone") == "");
    // A port of one bridge is not moved to another; only bridges are deleted.
    CK(r, br_add_bridge("tvbr2") == 0);
    // Cleared first, so that EBUSY can only come from the call below and not from an earlier
    // failure.
    errno = 0;
    CK(r, br_add_interface("tvbr2", "tvp0") == -1 && errno == EBUSY);
    CK(r, getBridge("tvp0") == "tvbr1");
    CK(r, br_add_interface("tvp1", "tvq1") == -1 && getBridge("tvq1") == "");
    // Deleting one veth end removes its peer too, so a wrong deletion here would also take the
    // port tvp0 away.
    CK(r, br_del_bridge("tvp1") == -1 && ifexists("tvp1"));
    CK(r, br_del_bridge("tvbr2") == 0 && !ifexists("tvbr2"));
    CK(r, br_del_bridge("tvbr2") == -1);

    CK(r, br_set_stp_state("tvbr1", 1) == 0);
    CK(r, sys("tvbr1/bridge/stp_state") == "1");
    CK(r, br_set_stp_state("tvbr1", 0) == 0);
    CK(r, sys("tvbr1/bridge/stp_state") == "0");
    CK(r, br_set_bridge_forward_delay("tvbr1", 4) == 0);
    // The setters take seconds and sysfs shows hundredths of a second: 4 becomes 400, and 12 below
    // becomes 1200.
    CK(r, sys("tvbr1/bridge/forward_delay") == "400");
    CK(r, br_set_bridge_max_age("tvbr1", 12) == 0);
    CK(r, sys("tvbr1/bridge/max_age") == "1200");
    CK(r, br_set_bridge_prio("tvbr1", 4096) == 0);
    CK(r, sys("tvbr1/bridge/priority") == "4096");

    CK(r, br_set_port_prio("tvbr1", "tvp0", 40) == 0);
    CK(r, sys("tvbr1/brif/tvp0/priority") == "40");
    CK(r, br_set_port_hairpin("tvbr1", "tvp0", 1) == 0);
    CK(r, sys("tvbr1/brif/tvp0/hairpin_mode") == "1");
    CK(r, br_set_path_cost("tvbr1", "tvq0", 250) == 0);
    CK(r, sys("tvbr1/brif/tvq0/path_cost") == "250");
    CK(r, br_set_port_prio("tvbr1", "tvp1", 40) == -1);  // not a port
    CK(r, br_set_port_prio("tvbr1", "../x", 40) == -1);

    // Per-port STP off: the port forwards (with the bridge's STP off and the link up).
    CK(r, ifconfig("tvbr1", IFF_UP) == 0);
    // Both ends must be up, because a veth end has carrier only while its peer is up as well.
    CK(r, ifconfig("tvp0", IFF_UP) == 0 && ifconfig("tvp1", IFF_UP) == 0);
    // The veth carrier comes up asynchronously; the port forwards only once it has.
    for (int i = 0; i < 100 && read_file_or("/sys/class/net/tvp0/carrier") != "1\n"; i++) usleep(20000);
    CK(r, br_set_port_stp("tvbr1", "tvp0", 0) == 0);
    // Waits at most one second, 50 times 20 ms, for state 3, which is forwarding. The loop itself
    // reports nothing; the check after it decides.
    for (int i = 0; i < 50 && sys("tvbr1/brif/tvp0/state") != "3"; i++) usleep(20000);
    CK(r, sys("tvbr1/brif/tvp0/state") == "3");
    CK(r, br_set_port_stp("tvbr1", "tvp0", 1) == 0);
    CK(r, br_set_port_stp("tvbr1", "tvp1", 0) == -1);

    CK(r, br_del_interface("tvbr1", "tvq0") == 0);
    CK(r, br_ports("tvbr1") == (std::vector<std::string>{"tvp0"}));
    CK(r, br_del_interface("tvbr1", "tvq0") == -1);
    CK(r, br_del_bridge("tvbr1") == -1 && ifexists("tvbr1"));  // still up
    CK(r, ifconfig("tvbr1", 0) == 0);
    // tvp0 is still a port at this point. Deleting the bridge releases it, as the getBridge check
    // below confirms.
    CK(r, br_del_bridge("tvbr1") == 0);
    CK(r, !ifexists("tvbr1"));
    CK(r, getBridge("tvp0") == "");
    CK(r, br_del_bridge("tvbr1") == -1);
  }));
}

TEST(LibNet, Routes) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::net, [](child_result& r) {
    if (!make_veth(r, "tvr0", "tvr1")) return;
    CK(r, ifconfig("tvr0", IFF_UP, "10.5.0.1", "255.255.255.0") == 0);
    CK(r, ifconfig("tvr1", IFF_UP) == 0);
    auto routes = [](const char* table) {
      return eval_output({"ip", "-4", "route", "show", "table", table});
    };
    CK(r, route_add("tvr0", 0, "10.6.0.0", "10.5.0.2", "255.255.0.0") == 0);
    CK(r, routes("main").find("10.6.0.0/16 via 10.5.0.2 dev tvr0") != std::string::npos);
    // Destination, metric and table together identify a route here, so the same call fails, while
    // metric 5 on the next line makes a second route to the same network.
    CK(r, route_add("tvr0", 0, "10.6.0.0", "10.5.0.2", "255.255.0.0") == -1);  // exists
    CK(r, route_add("tvr0", 5, "10.6.0.0", "10.5.0.2", "255.255.0.0") == 0);    // other metric
    CK(r, routes("main").find("10.6.0.0/16 via 10.5.0.2 dev tvr0 metric 5") != std::string::npos);
    CK(r, route_add("tvr0", 0, "0.0.0.0", "10.5.0.254", "0.0.0.0") == 0);
    CK(r, routes("main").find("default via 10.5.0.254 dev tvr0") != std::string::npos);
    // An empty gateway makes the destination directly reachable on the link, and the full mask
    // makes it a single host, which ip prints without a prefix length.
    CK(r, route_add("tvr0", 0, "172.20.1.1", "", "255.255.255.255") == 0);  // on-link host
    CK(r, routes("main").find("172.20.1.1 dev tvr0 scope link") != std::string::npos);
    CK(r, route_add("tvr0", 0, "10.7.0.0", "10.5.0.2", "255.255.0.0", 100) == 0);
    CK(r, routes("100").find("10.7.0.0/16 via 10.5.0.2 dev tvr0") != std::string::npos);
    // A table number above 255 does not fit the 8-bit table field of a route message, so 1000
    // tests a different case from 100.
    CK(r, route_add("tvr0", 0, "10.8.0.0", "10.5.0.2", "255.255.0.0", 1000) == 0);
    CK(r, routes("1000").find("10.8.0.0/16") != std::string::npos);
    CK(r, route_add("tvr0", 0, "10.9.0.0", "10.5.0.2", "255.0.255.0") == -1);  // bad mask
    CK(r, route_add("tvnone", 0, "10.9.0.0", "10.5.0.2", "255.255.0.0") == -1);
    CK(r, route_add("tvr0", 0, "10.9.0.0", "bad", "255.255.0.0") == -1);

    CK(r, route_del("tvr0", 5, "10.6.0.0", "10.5.0.2", "255.255.0.0") == 0);
    CK(r, routes("main").find("metric 5") == std::string::npos);
    // The route with metric 0 must outlive the removal of its twin with metric 5.
    CK(r, routes("main").find("10.6.0.0/16") != std::string::npos);
    CK(r, route_del("tvr0", 0, "10.6.0.0", "10.5.0.2", "255.255.0.0") == 0);
    CK(r, routes("main").find("10.6.0.0/16") == std::string::npos);
    CK(r, route_del("tvr0", 0, "10.6.0.0", "10.5.0.2", "255.255.0.0") == -1);
    CK(r, route_del("tvr0", 0, "", "", "") == 0);  // the default route of the interface
    CK(r, routes("main").find("default") == std::string::npos);
    // The route was added with a gateway, but an empty one is enough to delete it.
    CK(r, route_del("tvr0", 0, "10.7.0.0", "", "255.255.0.0", 100) == 0);
    CK(r, routes("100") == "");
    CK(r, route_del("tvr0", 0, "172.20.1.1", "", "255.255.255.255") == 0);
  }));
}

}  // namespace
