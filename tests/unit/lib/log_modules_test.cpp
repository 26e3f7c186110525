// Log lines as sent to the log daemon, and the kernel's module state as the module tools'
// callers read it.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sys/stat.h>

#include "lib/shutils/shutils.h"
#include "lib_test_util.h"

namespace {

TEST(LibLog, LinesMatchPrintf) {
  // the conversions formatted without printf give what printf gives
  EXPECT_EQ(tv_log_line(LOG_DEBUG, "service", "call service for %s\n", "syslog"),
            "<31>service: call service for syslog\n");
  EXPECT_EQ(tv_log_line(LOG_INFO, "wan", "WAN is up. IP: %s", "198.18.0.100"),
            "<30>wan: WAN is up. IP: 198.18.0.100");
  EXPECT_EQ(tv_log_line(LOG_ERR, "", "%s failed to start (%d)", "dnsmasq", -1),
            "<27>service: dnsmasq failed to start (-1)");
  char want[256];
  snprintf(want, sizeof want, "%d %u %ld %lld %zu %c %% %i", INT_MIN, UINT_MAX, LONG_MIN,
           LLONG_MAX, static_cast<size_t>(SIZE_MAX), 'x', 0);
  EXPECT_EQ(tv_log_line(LOG_INFO, "t", "%d %u %ld %lld %zu %c %% %i", INT_MIN, UINT_MAX,
                        LONG_MIN, LLONG_MAX, static_cast<size_t>(SIZE_MAX), 'x', 0),
            std::string("<30>t: ") + want);
  // what the short path leaves to printf: width, precision, %m, other conversions
  EXPECT_EQ(tv_log_line(LOG_INFO, "t", "%.*s|%5d|%o|%x", 3, "abcdef", 42, 8, 255),
            "<30>t: abc|   42|10|ff");
  errno = ENOENT;
  EXPECT_EQ(tv_log_line(LOG_INFO, "t", "x: %m"), std::string("<30>t: x: ") + strerror(ENOENT));
  EXPECT_EQ(tv_log_line(LOG_INFO, "t", "%s", static_cast<const char*>(nullptr)), "<30>t: (null)");
  std::string longer(3000, 'a');
  EXPECT_EQ(tv_log_line(LOG_INFO, "t", "%s|%s", longer.c_str(), "end"), "<30>t: " + longer + "|end");
  EXPECT_EQ(tv_log_line(LOG_INFO, "t", "%5s|%s", "ab", longer.c_str()), "<30>t:    ab|" + longer);
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(LibModules, KeyIsTheKernelsSpelling) {
  EXPECT_EQ(module_key("crc-ccitt"), "crc_ccitt");
  EXPECT_EQ(module_key("xt_state"), "xt_state");
  EXPECT_EQ(module_key("/jffs/modules_debug/ksmbd.ko"), "");  // a file: loaded as given
  EXPECT_EQ(module_key("ksmbd.ko"), "");
  EXPECT_EQ(module_key("connlimit=16"), "");
}

TEST(LibModules, StateFromSysModule) {
  libtest::temp_dir d;
  std::string sys = d / "module", rel = d / "lib";
  mkdir(sys.c_str(), 0755);
  for (const char* m : {"xt_state", "crc_ccitt", "slhc", "zlib_deflate"})
    mkdir((sys + "/" + m).c_str(), 0755);
  put(sys + "/xt_state/initstate", "live\n");
  put(sys + "/crc_ccitt/initstate", "coming\n");
  put(sys + "/slhc/initstate", "going\n");  // on its way out: the tool decides
  // zlib_deflate: built in with parameters (no initstate)
  struct utsname_guard {
    const char* s = sys_module_root;
    const char* m = modules_root;
    ~utsname_guard() { sys_module_root = s; modules_root = m; }
  } guard;
  sys_module_root = sys.c_str();
  modules_root = rel.c_str();
  std::string release = read_file_or("/proc/sys/kernel/osrelease");
  while (!release.empty() && release.back() == '\n') release.pop_back();
  ASSERT_EQ(system(("mkdir -p '" + rel + "/" + release + "'").c_str()), 0);
  put(rel + "/" + release + "/modules.builtin", "kernel/lib/zlib_inflate/zlib_inflate.ko\nkernel/net/ipv6/ipv6.ko\n");

  struct { const char* name; module_state want; } cases[] = {
      {"xt_state", module_state::LOADED},   {"crc-ccitt", module_state::LOADED},
      {"slhc", module_state::UNSURE},       {"zlib_deflate", module_state::BUILTIN},
      {"zlib_inflate", module_state::BUILTIN}, {"ipv6", module_state::BUILTIN},
      {"pppoe", module_state::ABSENT},      {"/lib/x.ko", module_state::UNSURE},
  };
  kernel_modules k;
  for (const auto& c : cases) EXPECT_EQ(k.of(c.name), c.want) << c.name;

  std::string none = d / "none";
  sys_module_root = none.c_str();  // no sysfs: nothing is known
  EXPECT_EQ(kernel_modules().of("xt_state"), module_state::UNSURE);
}

TEST(LibModules, TreeFromModulesDep) {
  module_tree t;
  EXPECT_TRUE(t.has("anything"));  // no modules.dep: every name may load
  t.parse_dep("kernel/drivers/net/ethernet/realtek/8139too.ko: kernel/drivers/net/mii.ko\n"
              "kernel/drivers/net/ethernet/8390/ne2k-pci.ko.xz:\n");
  t.parse_alias("alias pci:v000010ECd00008139sv*sd*bc*sc*i* 8139too\nalias sk98lin skge\n");
  EXPECT_TRUE(t.has("8139too"));
  EXPECT_TRUE(t.has("ne2k-pci"));
  EXPECT_TRUE(t.has("ne2k_pci"));
  EXPECT_TRUE(t.has("sk98lin"));  // a name modprobe resolves through an alias
  EXPECT_FALSE(t.has("mii"));  // a dependency is listed on the right only
  EXPECT_FALSE(t.has("e1000"));
}

}  // namespace
