// Every boot and orchestration service offers the operations the registry lists for it.
#include <gtest/gtest.h>

#include <string>

#include "service/registry.h"

// Each letter in ops demands a non-null pointer and each missing letter a null one, so a registry
// change in either direction fails here until the row is adapted. For example "SDT" for
// vpn_modules requires start, deps and stop, and forbids proc and main.
TEST(SysinitRegistry, OperationsPresent) {
  // S start, D deps, P proc, T stop, M main
  static const struct {
    const char* name;
    const char* ops;
  } rows[] = {
      {"arch_defaults", "S"}, {"check_bootfails", "S"}, {"conntrack", "ST"}, {"defaults", "S"},
      {"detectdrivers", "S"}, {"devinit", "S"}, {"devinit_arch", "S"}, {"drivers", "ST"},
      {"drivers_net", "S"}, {"hostname", "S"}, {"hwmon", "ST"}, {"init_restart", "S"},
      {"init_start", "S"}, {"init_stop", "S"}, {"iptqueue", "ST"}, {"loadfwmodules", "S"},
      {"mkfiles", "S"}, {"modules", "ST"}, {"modules_wait", "S"}, {"notifier", "SDPT"},
      {"nvram", "S"}, {"overclocking", "S"}, {"post_sysinit", "S"}, {"pppmodules", "ST"},
      {"process_monitor", "ST"}, {"radio_off", "ST"}, {"radio_off_0", "ST"},
      {"radio_off_1", "ST"}, {"radio_off_2", "ST"}, {"radio_on", "ST"}, {"radio_on_0", "ST"},
      {"radio_on_1", "ST"}, {"radio_on_2", "ST"}, {"reset_bootfails", "S"},
      {"resetbutton", "ST"}, {"restore_defaults", "S"}, {"run_rc_shutdown", "ST"},
      {"run_rc_startup", "ST"}, {"run_rc_usb", "ST"}, {"setpasswd", "M"},
      {"setuserpasswd", "M"}, {"sysctl_cleanup", "S"}, {"sysctl_config", "S"},
      {"sysinit", "S"}, {"ttraff", "SDPT"}, {"vpn_modules", "SDT"}, {"watchdog", "ST"},
      {"wifi_drivers", "S"},
  };
  for (const auto& r : rows) {
    const service_entry* e = find_service(r.name);
    // Has to be an ASSERT: the checks below dereference the entry, so a missing service must end
    // the test here.
    ASSERT_NE(e, nullptr) << r.name;
    std::string ops = r.ops;
    EXPECT_EQ(e->start != nullptr, ops.find('S') != std::string::npos) << r.name;
    EXPECT_EQ(e->deps != nullptr, ops.find('D') != std::string::npos) << r.name;
    EXPECT_EQ(e->proc != nullptr, ops.find('P') != std::string::npos) << r.name;
    EXPECT_EQ(e->stop != nullptr, ops.find('T') != std::string::npos) << r.name;
    EXPECT_EQ(e->main != nullptr, ops.find('M') != std::string::npos) << r.name;
  }
  // These lookups need no null check of their own, since the three names are also rows above. The
  // lists are compared as whole strings, so the order of the space-separated names counts as well
  // as their presence.
  EXPECT_STREQ(find_service("ttraff")->deps(), "ttraff_enable ttraff_iface wan_proto");
  EXPECT_STREQ(find_service("notifier")->proc(), "notifier");
  EXPECT_STREQ(find_service("vpn_modules")->deps(), "pptp_pass");
}
