// USB stack bring-up and the USB, block-device and printer hotplug services.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "storage/storage.h"
#include "sysinit/sysinit.h"

namespace {

// Blank-separated list for one insmod call. The order counts: usbcore stands before the host
// controller drivers that build on it, and dwc3 before dwc3-qcom.
const char* const HOST_MODULES =
    "nls_base usb-common usbcore ehci-hcd ehci-platform ehci-fsl ehci-pci usb-uhci uhci-hcd "
    "usb-ohci ohci-hcd ohci-pci xhci-hcd xhci-pci xhci-plat-hcd xhci-mtk dwc_otg usb-libusual "
    "fsl-mph-dr-of phy-mxs-usb extcon-core extcon ci_hdrc ci13xxx_imx usbmisc_imx ci_hdrc_imx "
    "phy-qcom-dwc3 dwc3-of-simple dwc3 dwc3-qcom phy-qcom-hsusb phy-qcom-ssusb "
    "phy-qcom-ipq806x-usb phy-qcom-ipq806x-sata phy-qcom-ipq4019-usb phy-qcom-m31 "
    "phy-qcom-usb-ss-22ull";
const char* const STORAGE_MODULES =
    "bsg scsi_common scsi_mod scsi_wait_scan crct10dif_common crct10dif_generic "
    "crct10dif-arm-ce crc-t10dif crc64 crc64-rocksoft crc64-rocksoft_generic crct-t10dif t10-pi "
    "sd_mod cdrom sr_mod usb-storage uas libata sata_mv ehci-orion ses";
const char* const DISK_MODULES =
    "libahci libahci_platform ahci ahci_platform ahci_platforms ahci_imx ahci_mvebu mmc_core "
    "pwrseq_emmc pwrseq_simple mmc_block sdhci sdhci-pltfm sdhci-esdhc-imx sdhci-pxav3";
const char* const USBIP_MODULES = "usbip_common_mod usbip usbip-core usbip-host vhci-hcd";
// Removed one by one, users before what they use: usb-storage and sd_mod go before scsi_mod, the
// host drivers before usbcore. The kernel refuses to remove a module that another still needs.
const char* const UNLOAD_ORDER[] = {
    "phy-qcom-hsusb", "phy-qcom-ssusb", "phy-qcom-ipq806x-sata", "phy-qcom-ipq806x-usb",
    "phy-qcom-ipq4019-usb", "dwc3-qcom", "dwc3", "dwc3-of-simple", "phy-qcom-dwc3", "usblp",
    "printer", "uas", "usb-storage", "sr_mod", "cdrom", "sd_mod", "t10-pi", "scsi_wait_scan",
    "ses", "scsi_mod", "scsi_common", "usbmisc_imx", "ci13xxx_imx", "ci_hdrc", "extcon",
    "phy-mxs-usb", "fsl-mph-dr-of", "ehci-fsl", "usb-libusual", "dwc_otg", "xhci-mtk", "xhci-pci",
    "xhci-plat-hcd", "xhci-hcd", "usb-ohci", "ohci-pci", "ohci-hcd", "uhci-hcd", "usb-uhci",
    "ehci-pci", "ehci-platform", "ehci-hcd", "fsl-mph-dr-of", "usbcore", "usb-common", "xfs",
    "msdos", "vfat", "fat", "ext2", "mbcache", "fuse", "antfs", "ntfs3"};
// Stopped before the unmount and started again after it, since a service with files open on the
// disk would keep it busy.
const char* const USB_USERS[] = {"cron", "samba3", "nfs", "rsync", "dlna", "ftpsrv", "lighttpd",
                                 "transmission"};

void usb_leds(int state) {
  for (int n : {19, 20, 14, 15}) led_control(n, state);
}

// Opening, unlike a test for the path, also fails for a node with no driver behind it. O_NONBLOCK
// keeps the open from waiting for the device.
bool opens(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

// With usb_enable set, loads the modules the other settings ask for and returns. Otherwise it only
// sets the LEDs at boot, and at any other time also takes the running stack down.
void usb_bring_up(int boot) {
  console_printf("[USB] checking...\n");
  if (nvram_matchi("usb_enable", 1)) {
    usb_leds(0);
    insmod(HOST_MODULES);
    if (nvram_matchi("usb_storage", 1)) {
      insmod(STORAGE_MODULES);
      insmod(DISK_MODULES);
    }
    if (nvram_matchi("usb_printer", 1)) insmod("printer usblp");
    if (nvram_matchi("usb_ip", 1)) {
      insmod(USBIP_MODULES);
      eval_va("usbipd", "-D");
    }
    // The usbfs type comes from usbcore, so this follows the host modules. The result is not
    // checked.
    mount("usbfs", "/proc/bus/usb", "usbfs", MS_MGC_VAL, nullptr);
    return;
  }
  usb_leds(1);
  if (boot) return;
  // Order of the take-down: services, mount, modules. A mounted file system keeps its modules in
  // use, and rmmod would fail.
  for (const char* s : USB_USERS) stopservice(s);
  std::string m = nvram_safe_get("usb_mntpoint");
  eval_va("umount", "/" + (m.empty() ? std::string("mnt") : m));
  for (const char* mod : UNLOAD_ORDER) rmmod(mod);
  for (const char* s : USB_USERS) startservice_f(s);
}

// Works from the hotplug environment. TYPE is read first; class 0 there means the class is given
// per interface, so INTERFACE then replaces it. Example: TYPE 0/0/0 with INTERFACE 8/6/80 ends as
// 8 and 6 and goes on, while TYPE 9/0/0 returns. Without INTERFACE, 0/0 goes on as well.
void start_hotplug_usb() {
  if (!nvram_matchi("usb_automnt", 1)) return;
  const char* action = getenv("ACTION");
  const char* type = getenv("TYPE");
  if (!action || !type) return;
  int cls = 0, sub = 0, proto = 0;
  sscanf(type, "%d/%d/%d", &cls, &sub, &proto);
  const char* intf = getenv("INTERFACE");
  if (cls == 0 && intf) sscanf(intf, "%d/%d/%d", &cls, &sub, &proto);
  if (!((cls == 8 && sub == 6) || (cls == 0 && sub == 0))) return;
  if (!strcmp(action, "add"))
    usb_mount_all(nullptr);
  else if (!strcmp(action, "remove"))
    usb_unmount(nullptr);
}

void stop_hotplug_usb() {}

void start_hotplug_block() {
  if (!nvram_matchi("usb_automnt", 1)) return;
  const char* action = getenv("ACTION");
  const char* devpath = getenv("DEVPATH");
  if (!action || !devpath) return;
  // Example: a DEVPATH ending in /block/sda/sda1 gives the name sda1 and the node /dev/sda1; its
  // "partition" file in sysfs marks it as a partition.
  std::string path = devpath;
  size_t s = path.rfind('/');
  std::string name = s == std::string::npos ? path : path.substr(s + 1);
  if (name.empty() || !tvstorage::hotplug_block_name(name)) return;
  std::string node = "/dev/" + name;
  bool partition = f_exists("/sys" + path + "/partition");
  // Read-ahead belongs to the whole disk (the parent of a partition).
  std::string disk = tvstorage::disk_of_devpath(path, partition);
  // The name becomes part of a path, and ".." would lead the write out of /sys/block.
  if (!disk.empty() && disk.find("..") == std::string::npos)
    writeproc("/sys/block/" + disk + "/queue/read_ahead_kb", "1024");
  // Only whole disks go on: the mount step for a disk tries its partitions itself.
  if (partition) return;
  int maj = 0, min = 0;
  std::string dev = read_file_or("/sys" + path + "/dev");
  // The text "8:16" gives major 8, minor 16. Without such a pair no node is made, and a node that
  // exists already is no error.
  if (sscanf(dev.c_str(), "%d:%d", &maj, &min) == 2 &&
      mknod(node.c_str(), S_IFBLK | 0660, makedev(maj, min)) != 0 && errno != EEXIST)
    tv_logerr("usb", "cannot create %s: %s", node.c_str(), strerror(errno));
  if (!strcmp(action, "add"))
    usb_mount_all(node.c_str());
  else if (!strcmp(action, "remove"))
    usb_unmount(node.c_str());
}

void start_printer() {
  if (!nvram_matchi("usb_enable", 1) || !nvram_matchi("usb_printer", 1)) return;
  const char* dev = "/dev/usb/lp0";
  // If the usual node does not open, /dev/lp0 to /dev/lp2 are created as major 180, minors 0 to 2,
  // and the first is used.
  if (!opens(dev)) {
    for (int i = 0; i < 3; i++) {
      std::string n = strfmt("/dev/lp%d", i);
      if (mknod(n.c_str(), S_IFCHR | 0660, makedev(180, i)) != 0 && errno != EEXIST)
        tv_logerr("printer", "cannot create %s: %s", n.c_str(), strerror(errno));
    }
    dev = "/dev/lp0";
  }
  // The last argument is p910nd's printer number; 0 makes it listen on TCP port 9100.
  log_eval_va("p910nd", "-f", dev, "0");
}
