// Time zone and flash file system state, in a child with its own /tmp.
#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(LibBoard, TimeZone) {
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

    nvram_unset("time_zone");
    update_timezone();
    CK(r, read_file_or("/tmp/TZ") == "UTC0\n");
  }));
}

}  // namespace
