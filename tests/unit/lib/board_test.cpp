// Board data, time zone, host names and WAN link state, in a child with its own /tmp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

namespace {

using libtest::child_result;
using libtest::ns;

void fresh_store() {
  mkdir_p("/tmp/nvtest");
  nvram_configure({"/tmp/nvtest/live", "/tmp/nvtest/flash.bin", 1 << 20});
  nvram_clear();
}

TEST(LibBoard, MtdIndex) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::mount_tmp, [](child_result& r) {
    // A private /proc holding only the partition table.
    if (mount("tmpfs", "/proc", "tmpfs", 0, nullptr) < 0) return;
    write_file("/proc/mtd",
               "dev:    size   erasesize  name\n"
               "mtd0: 00040000 00020000 \"RedBoot\"\n"
               "mtd1: 00100000 00020000 \"linux\"\n"
               "mtd12: 00020000 00020000 \"nvram\"\n"
               "mtd3: 00020000 00020000 \"nvram2\"\n");
    CK(r, getMTD("RedBoot") == 0);
    CK(r, getMTD("linux") == 1);
    CK(r, getMTD("nvram") == 12);
    CK(r, getMTD("nvram2") == 3);
    CK(r, getMTD("nvr") == -1);
    CK(r, getMTD("") == -1);
  }));
}

TEST(LibBoard, TimeZoneAndNames) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::mount_tmp, [](child_result& r) {
    fresh_store();
    nvram_set("time_zone", "UTC-3");
    update_timezone();
    CK(r, getenv("TZ") && std::string(getenv("TZ")) == "UTC-3");
    CK(r, read_file_or("/tmp/TZ") == "UTC-3\n");
    time_t t = 0;
    struct tm tmv;
    localtime_r(&t, &tmv);
    CK(r, tmv.tm_hour == 3);  // in effect for this process
    nvram_set("time_zone", "../../etc/shadow");
    update_timezone();
    CK(r, std::string(getenv("TZ")) == "UTC-3");  // refused, old zone kept

    if (unshare(CLONE_NEWUTS) < 0) return;
    nvram_set("router_name", "tarvex-router");
    nvram_set("wan_domain", "home.example");
    CK(r, set_host_domain_name() == 0);
    struct utsname u;
    uname(&u);
    CK(r, std::string(u.nodename) == "tarvex-router");
    CK(r, std::string(u.domainname) == "home.example");
    nvram_set("wan_hostname", "wanhost");
    nvram_unset("wan_domain");
    nvram_set("wan_get_domain", "isp.example");
    CK(r, set_host_domain_name() == 0);
    uname(&u);
    CK(r, std::string(u.nodename) == "wanhost");
    CK(r, std::string(u.domainname) == "isp.example");
    nvram_set("wan_hostname", "bad name;x");
    CK(r, set_host_domain_name() == -1);
    uname(&u);
    CK(r, std::string(u.nodename) == "wanhost");
  }));
}

TEST(LibBoard, WanLink) {
  LIB_EXPECT_CHILD_OK(libtest::run_in_child(ns::mount_tmp, [](child_result& r) {
    fresh_store();
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_ipaddr", "198.51.100.7");
    CK(r, check_wan_link(0));
    nvram_set("wan_ipaddr", "0.0.0.0");
    CK(r, !check_wan_link(0));
    nvram_set("wan_proto", "pppoe");
    CK(r, !check_wan_link(0));
    mkdir_p("/tmp/ppp");
    write_file("/tmp/ppp/link", "ppp0\n");
    CK(r, check_wan_link(0));
    CK(r, !check_wan_link(1));
    write_file("/tmp/ppp/link_1", "ppp1\n");
    CK(r, check_wan_link(1));
    nvram_set("wan_proto", "disabled");
    CK(r, !check_wan_link(0));
    CK(r, !check_wan_link(7));
  }));
}

}  // namespace
