// Drivers, MAC addresses and board variants of the IXP4xx boards.
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "sysinit/sysinit.h"
#include "tools/tools.h"

using namespace tvboot;

namespace {
// Brings up an IXP4xx board in one long pass: device nodes, Ethernet drivers, MAC addresses, then
// the extras of particular models. Generic adapters are probed before the built-in ports ixp0 and
// ixp1 get their drivers, because those ports must exist before addresses can be set. Addresses
// come from the EEPROM first and may be replaced by those in the boot-loader partition. The board
// id and model select the later driver blocks, and progress goes to the console.
constexpr int IF_UP_FLAGS = 0x1043;  // up, broadcast, running, multicast

void say(const char* text) { console_printf("%s\n", text); }

// mknod applies the umask to the mode, so chmod sets it again. If the node already exists, mknod
// fails and its mode is left alone.
void make_node(const char* path, int major, int minor) {
  if (mknod(path, S_IFCHR | 0644, makedev(major, minor)) == 0) chmod(path, 0644);
}

void ports(bool up) {
  ifconfig("ixp0", up ? IF_UP_FLAGS : 0, "0.0.0.0");
  ifconfig("ixp1", up ? IF_UP_FLAGS : 0, "0.0.0.0");
}

// Keeps both settings and the address of ixp0 in step.
void first_mac(const std::string& mac) {
  nvram_set("et0macaddr_safe", mac);
  nvram_set("et0macaddr", mac);
  set_hwaddr("ixp0", mac);
}

// The stored configuration of an older file format is converted once.
void convert_old_store() {
  const char* old = "/tmp/nvram/nvram.db";
  if (!f_exists(old)) return;
  if (eval_va("/usr/sbin/convertnvram") != 0) {
    tv_loginfo("sysinit", "convertnvram failed, %s left as it is", old);
    return;
  }
  // Reached only after a successful conversion, so a failure leaves the old file and the flash
  // partition untouched. The partition is erased before the commit writes the converted settings.
  eval_va("/sbin/mtd", "erase", "nvram");
  nvram_commit();
  // The old name must disappear or the conversion would run again; if renaming fails, deleting
  // serves the same end.
  if (rename(old, "/tmp/nvram/nvram.db.converted") != 0) unlink(old);
}
}  // namespace

void start_sysinit() {
  make_node("/dev/gpio", 127, 0);
  make_node("/dev/rtc", 254, 0);
  make_node("/dev/crypto", 10, 70);
  // Remounting without the read-only flag makes the root writable, which the unpacking into /
  // further down relies on.
  mount("", "/", nullptr, MS_REMOUNT, nullptr);

  say("set console loglevel");
  // Command 8 sets the console log level, passed as the third argument.
  klogctl(8, nullptr, nvram_geti("console_loglevel"));

  say("try modules for ethernet adapters");
  nvram_set("intel_eth", "0");
  // Each result goes into its own variable, so a PCI hit does not short-circuit the USB probe.
  bool pci = detect_pci_drivers();
  bool usb = detect_usb_drivers();
  if (pci || usb) nvram_set("intel_eth", "1");

  say("load IXP helper");
  insmod("ixp400th");
  say("load IXP Core Driver");
  insmod("ixp400");
  say("load IXP Ethernet Driver");
  insmod("ixp400_eth");
  say("initialize Ethernet");
  ports(true);

  say("Load OCF Drivers");
  insmod("ocf");
  insmod("cryptodev");
  say("Load Sensor Driver");
  insmod("ad7418");

  say("Read MAC Addresses from EEPROM");
  std::string m1, m2;
  // Two sysfs spellings of the same EEPROM; the second is tried only if the first cannot be read.
  if (read_eeprom_macs("/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0051/eeprom", m1, m2) ||
      read_eeprom_macs("/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0051/eeprom", m1, m2)) {
    first_mac(m1);
    set_hwaddr("ixp1", m2);
  }

  int brand = board_id();
  std::string board = board_model();
  // A stored model name wins, and an empty one is never stored.
  if (nvram_empty("TV_BOARD") && !board.empty()) nvram_set("TV_BOARD", board);
  ports(true);

  if (brand == 11023) {
    say("Load SPI Kendin Switch Driver");
    insmod("spi-algo-bit");
    insmod(board == "Gateworks Avila GW2355" ? "spi-ixp4xx-gw2355" : "spi-ixp4xx");
    insmod("ks8995m");
    sleep(1);
    writeproc("/proc/driver/KS8995M", "R01=01");
  }

  say("Detect additional Device capabilities");
  int redboot = getMTD("RedBoot");
  // getMTD gives -1 for an absent partition. Index 0 is valid and leads to /dev/mtdblock/0.
  if (redboot >= 0 &&
      read_wp188_macs("/dev/mtdblock/" + std::to_string(redboot), m1, m2)) {
    say("Compex WP188 detected");
    // The ports go down before their addresses change, as many network drivers refuse a new
    // address while running.
    ports(false);
    console_printf("configure IXP0 to %s\n", m1.c_str());
    first_mac(m1);
    console_printf("configure IXP1 to %s\n", m2.c_str());
    set_hwaddr("ixp1", m2);
    ports(true);
  }

  if (board == "ADI Engineering Pronghorn Metro") {
    say("Pronghorn Metro detected");
    eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "0", "-r", "npe_eth0_esa");
    eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "1", "-r", "npe_eth1_esa");
    // The address is read back from the interface, so the settings hold what the port really uses.
    std::string hw = get_hwaddr("ixp0");
    if (!hw.empty()) {
      nvram_set("et0macaddr", hw);
      nvram_set("et0macaddr_safe", hw);
    }
  }
  if (board == "Gateworks Cambria GW2358-4") {
    insmod("8250_gw2358");
    for (int i = 0; i < 4; i++) {
      writeprocsys(strfmt("dev/wifi%d/ledpin", i), std::to_string(i));
      writeprocsys(strfmt("dev/wifi%d/softled", i), "1");
    }
  }
  if (board == "Gateworks Cambria GW2350") insmod("8250_gw2350");

  tvtools::set_gpio(26, 0);
  tvtools::set_gpio(27, 0);
  nvram_set("gpio26", "0");
  nvram_set("gpio27", "0");

  // Only these four models load the CF stack. The SCSI core and CRC modules precede sd_mod, and
  // libata precedes the pata driver built on it.
  if (board == "Gateworks Avila GW2348-4" || board == "Gateworks Cambria GW2358-4" ||
      board == "Gateworks Avila GW2355" || board == "Gateworks Avila GW2345") {
    say("Load CF Card Driver");
    insmod("scsi_common");
    insmod("bsg");
    insmod("scsi_mod");
    insmod("scsi_wait_scan");
    insmod(cf_crc_modules);
    insmod("sd_mod");
    insmod("libata");
    insmod("pata_ixp4xx_cf");
  }

  say("Load Hardware Watchdog");
  insmod("ixp4xx_wdt");
  say("blink led");
  eval_va("ledtool", "4", "1");
  say("Enable Watchdog");
  // Sets the system clock to the start of 1970; the hwclock call below then sets it from the
  // hardware clock, read as UTC.
  struct timeval epoch = {0, 0};
  settimeofday(&epoch, nullptr);

  nvram_set("wl0_ifname", "wlan0");
  eval_va("hwclock", "-s", "-u");
  nvram_set("use_crypto", "0");

  if (f_exists("/dev/mtdblock/4")) eval_va("/bin/tar", "-xzf", "/dev/mtdblock/4", "-C", "/");
  convert_old_store();

  // Links radios 0 to 3 to LEDs 4 to 7: i = 2 writes "phy2tpt", the mac80211 throughput trigger,
  // to generic_6.
  for (int i = 0; i < 4; i++)
    writeproc(strfmt("/sys/devices/platform/leds-gpio/leds/generic_%d/trigger", i + 4),
              strfmt("phy%dtpt", i));
}
