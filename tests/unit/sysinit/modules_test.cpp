/*
 * Checks how the boot code finds network drivers: it fingerprints a bus listing, loads candidate
 * modules and keeps in the settings store the ones that added an interface. FakeBus plays the
 * kernel, with callbacks that record loads and unloads. The detection tests run detect_drivers one
 * or more times on the same pair of settings, so a later run sees what an earlier one stored. A
 * fresh FakeBus per run keeps its lists apart from those of the run before.
 */
#include <map>
#include <set>

#include "fixture.h"
#include "sysinit/sysinit.h"

using namespace sysinit_test;
using namespace tvboot;

namespace {
// /proc/bus/pci/devices: slot, vendor+device word, irq, ...
const char* kPciListing =
    "0008\t80861237\t0\t00000000\n"
    "0010\t10ec8139\tb\t0000c001\n"
    "0018\t168c0029\t9\tfe000000\n";

// Loads succeed for every module; the listed ones make an "eth" interface.
struct FakeBus {
  std::set<std::string> makes_eth;
  std::vector<std::string> loads, unloads;
  // Unloading does not lower this, so the count only fits searches that unload modules which added
  // nothing.
  int eth = 0;
  module_ops ops() {
    module_ops o;
    // The callbacks capture this, so the FakeBus must outlive the module_ops it hands out. The
    // name is recorded before the result is given, so "broken" appears in loads although its load
    // fails.
    o.load = [this](const std::string& m) {
      loads.push_back(m);
      if (makes_eth.count(m)) eth++;
      return m != "broken";
    };
    o.unload = [this](const std::string& m) { unloads.push_back(m); };
    o.eth_count = [this] { return eth; };
    return o;
  }
};

// Stored and loaded lists are expected in this order, whatever the order of makes_eth.
const char* const kTable[] = {"alpha", "8139too", "broken", "beta", "e1000"};
const module_table table{kTable, 5};
}  // namespace

TEST(SysinitModules, PciFingerprintText) {
  // Each word has a blank on both sides, hence two blanks between neighbours.
  EXPECT_EQ(pci_fingerprint_text(kPciListing), " 80861237  10ec8139  168c0029 ");
  EXPECT_EQ(pci_fingerprint_text("garbage\n"), "");
  EXPECT_EQ(hash_text("").size(), 40u);
  EXPECT_NE(hash_text(" 1 "), hash_text(" 2 "));
}

TEST(SysinitModules, TablesHaveTheirSizes) {
  EXPECT_EQ(pci_net_candidates.count, 145u);
  EXPECT_EQ(usb_net_candidates.count, 27u);
  EXPECT_STREQ(pci_net_candidates.names[0], "hv_netvsc");
  EXPECT_STREQ(usb_net_candidates.names[26], "zaurus");
  EXPECT_TRUE(is_ath9k_id("0x0029"));
  EXPECT_TRUE(is_ath5k_id("0x001b"));
  EXPECT_FALSE(is_ath9k_id("0x001b"));
}

class SysinitDetect : public StoreTest {};

TEST_F(SysinitDetect, FullSearchKeepsDriversThatAddInterfaces) {
  dir.write("pci/devices", kPciListing);
  FakeBus bus;
  bus.makes_eth = {"8139too", "e1000"};
  EXPECT_TRUE(detect_drivers(dir / "pci/devices", "pci_detected", "pcidrivers", table, bus.ops()));
  EXPECT_EQ(nvram_safe_get("pcidrivers"), "8139too e1000");
  EXPECT_EQ(bus.loads, (std::vector<std::string>{"alpha", "8139too", "broken", "beta", "e1000"}));
  // A failed load is followed by an unload too.
  EXPECT_EQ(bus.unloads, (std::vector<std::string>{"alpha", "broken", "beta"}));
  EXPECT_EQ(nvram_safe_get("pci_detected"), hash_text(pci_fingerprint_text(kPciListing)));
}

TEST_F(SysinitDetect, SameFingerprintLoadsRememberedList) {
  dir.write("pci/devices", kPciListing);
  FakeBus first;
  first.makes_eth = {"beta", "8139too"};
  detect_drivers(dir / "pci/devices", "pci_detected", "pcidrivers", table, first.ops());

  FakeBus second;
  EXPECT_TRUE(detect_drivers(dir / "pci/devices", "pci_detected", "pcidrivers", table, second.ops()));
  // This bus adds no interface, so the true result rests on the remembered list alone.
  EXPECT_EQ(second.loads, (std::vector<std::string>{"8139too", "beta"}));
  EXPECT_TRUE(second.unloads.empty());

  // other hardware: a full search again, nothing found
  dir.write("pci/devices", "0008\t80861238\t0\n");
  FakeBus third;
  EXPECT_FALSE(detect_drivers(dir / "pci/devices", "pci_detected", "pcidrivers", table, third.ops()));
  EXPECT_EQ(third.loads.size(), 5u);
  // The old list must go, or the next boot would load drivers for the former hardware.
  EXPECT_FALSE(nvram_exists("pcidrivers"));
}

TEST_F(SysinitDetect, SameFingerprintWithoutDriverSearchesNothing) {
  dir.write("pci/devices", kPciListing);
  FakeBus first;  // no candidate makes an interface
  EXPECT_FALSE(detect_drivers(dir / "pci/devices", "pci_detected", "pcidrivers", table, first.ops()));
  EXPECT_EQ(first.loads.size(), 5u);
  FakeBus second;
  // The stored fingerprint is enough to skip the search, even with no driver list beside it.
  EXPECT_FALSE(detect_drivers(dir / "pci/devices", "pci_detected", "pcidrivers", table, second.ops()));
  EXPECT_TRUE(second.loads.empty());
  EXPECT_TRUE(second.unloads.empty());
}

TEST_F(SysinitDetect, MissingListingLoadsNothing) {
  FakeBus bus;
  EXPECT_FALSE(detect_drivers(dir / "nope", "usb_detected", "usbdrivers", table, bus.ops()));
  EXPECT_TRUE(bus.loads.empty());
  EXPECT_FALSE(nvram_exists("usb_detected"));
}

TEST_F(SysinitDetect, OtherListingsAreHashedWhole) {
  dir.write("usb/devices", "T:  Bus=01 Lev=00\n");
  EXPECT_EQ(bus_fingerprint(dir / "usb/devices"), hash_text("T:  Bus=01 Lev=00\n"));
}

TEST(SysinitModules, InterfaceAndRadioCounts) {
  TempDir d;
  // Writing a file inside makes each name a folder, which is what gets counted.
  for (const char* n : {"eth0", "eth1", "ixp0", "lo"}) d.write(std::string("net/") + n + "/x", "");
  d.write("net/eth_masters", "eth0\n");  // a control file, not an interface
  EXPECT_EQ(count_ifaces(d / "net", "eth"), 2);
  EXPECT_EQ(count_ifaces(d / "net", ""), 4);
  d.write("ieee80211/phy0/index", "0\n");
  d.write("ieee80211/phy1/index", "1\n");
  d.write("ieee80211/phy3/index", "3\n");  // a gap ends the count
  EXPECT_EQ(count_wireless(d / "ieee80211"), 2);
  EXPECT_EQ(count_wireless(d / "none"), 0);
}
