/*
 * Applies stored kernel parameters to a fake sys tree: mode 0 writes them to the files, mode 1
 * erases their keys from the store.
 */
#include "fixture.h"
#include "sysinit/sysinit.h"

using namespace sysinit_test;
using namespace tvboot;

class SysinitSysctl : public StoreTest {};

TEST_F(SysinitSysctl, StoredParametersAreWrittenAndErased) {
  dir.write("sys/net/ipv4/tcp_syncookies", "1\n");
  dir.write("sys/net/core/somaxconn", "128\n");
  dir.write("sys/vm/swappiness", "60\n");
  nvram_set("net.ipv4.tcp_syncookies", "0");
  nvram_set("net.core.somaxconn", "");    // empty: nothing stored, file untouched
  nvram_set("net.ipv4.vegas_alpha", "3");  // no such parameter
  nvram_set("lan_ipaddr", "192.168.1.1");
  sysctl_apply(0, dir / "sys", write_sysctl_setting);
  EXPECT_EQ(dir.read("sys/net/ipv4/tcp_syncookies"), "0");
  EXPECT_EQ(dir.read("sys/net/core/somaxconn"), "128\n");
  EXPECT_EQ(dir.read("sys/vm/swappiness"), "60\n");

  sysctl_apply(1, dir / "sys", write_sysctl_setting);
  // Erasing follows the files in the tree: vegas_alpha has none and lan_ipaddr is no parameter, so
  // both keys stay.
  EXPECT_FALSE(nvram_exists("net.ipv4.tcp_syncookies"));
  EXPECT_TRUE(nvram_exists("net.ipv4.vegas_alpha"));
  EXPECT_TRUE(nvram_exists("lan_ipaddr"));
  // Put back to 1 so that a value still stored would show up as 0.
  dir.write("sys/net/ipv4/tcp_syncookies", "1\n");
  sysctl_apply(0, dir / "sys", write_sysctl_setting);
  EXPECT_EQ(dir.read("sys/net/ipv4/tcp_syncookies"), "1\n");
}


