"""USB stack bring-up and tear-down, USB hotplug events and the printer server."""
from support.plugin import needs_root

UNLOAD = ("phy-qcom-hsusb phy-qcom-ssusb phy-qcom-ipq806x-sata phy-qcom-ipq806x-usb phy-qcom-ipq4019-usb "
          "dwc3-qcom dwc3 dwc3-of-simple phy-qcom-dwc3 usblp printer uas usb-storage sr_mod cdrom sd_mod "
          "t10-pi scsi_wait_scan ses scsi_mod scsi_common usbmisc_imx ci13xxx_imx ci_hdrc extcon phy-mxs-usb "
          "fsl-mph-dr-of ehci-fsl usb-libusual dwc_otg xhci-mtk xhci-pci xhci-plat-hcd xhci-hcd usb-ohci "
          "ohci-pci ohci-hcd uhci-hcd usb-uhci ehci-pci ehci-platform ehci-hcd fsl-mph-dr-of usbcore "
          "usb-common xfs msdos vfat fat ext2 mbcache fuse antfs ntfs3").split()


def modules(router, tool):
    return [c.argv[1] for c in router.calls(tool)]


def dispatched(router, method):
    return [l.msg.split()[-1] for l in router.log_lines("service") if l.msg.startswith(f"call {method} for ")]


def test_boot_bring_up_loads_the_enabled_stacks(router):
    router.standin("usbipd", mode="record")
    router.nvram_set(usb_enable="1", usb_storage="1", usb_ip="1")
    res = router.run("service drivers start")
    assert "[USB] checking..." in res.err
    loaded = modules(router, "insmod")
    assert loaded[:3] == ["nls_base", "usb-common", "usbcore"]
    assert {"usb-storage", "uas", "sd_mod", "mmc_block", "usbip-host"} <= set(loaded)
    assert "usblp" not in loaded
    assert loaded.index("ses") < loaded.index("libahci") < loaded.index("usbip_common_mod")
    assert [c.argv for c in router.calls("usbipd")] == [["usbipd", "-D"]]


def test_disabled_at_boot_loads_nothing(router):
    router.nvram_set(usb_enable="0")
    router.run("service drivers start")
    assert router.calls("insmod") == [] and router.calls("rmmod") == []


def test_disabled_later_unloads_everything_around_the_users(router):
    router.nvram_set(usb_enable="0")
    router.sh("mount -t tmpfs disk /mnt")
    router.load_modules(*UNLOAD)
    router.run("service drivers_net start")
    unloaded = modules(router, "rmmod")        # the share services' stops unload theirs too
    once = list(dict.fromkeys(UNLOAD))         # a module named twice is gone the second time
    first = unloaded.index(once[0])
    assert unloaded[first:first + len(once)] == once
    assert " /mnt " not in router.read_file("/proc/mounts")
    users = ["cron", "samba3", "nfs", "rsync", "dlna", "ftpsrv", "lighttpd", "transmission"]
    stops = [s for s in dispatched(router, "stop") if s in users]
    assert stops[:2] == ["cron", "samba3"] and stops.index("dlna") < stops.index("ftpsrv")


def test_usb_events(router):
    router.nvram_set(usb_automnt="1")
    router.sh("mount -t tmpfs disk /mnt; echo probe > /tmp/disktype.dump")
    # a mass-storage device of another subclass: nothing
    router.run("service hotplug_usb start", env={"ACTION": "remove", "TYPE": "8/5/80"})
    assert " /mnt " in router.read_file("/proc/mounts")
    # class 0 reads the interface; a SCSI mass-storage removal unmounts the default point
    router.run("service hotplug_usb start", env={"ACTION": "remove", "TYPE": "0/0/0", "INTERFACE": "8/6/80"})
    assert " /mnt " not in router.read_file("/proc/mounts")
    assert not router.exists("/tmp/disktype.dump")
    assert router.read_file("/proc/sys/vm/drop_caches").strip() == "3"
    assert router.run("service hotplug_usb stop").rc == 0


@needs_root
def test_printer_nodes_and_server(router):
    router.standin("p910nd", mode="record")
    router.run("service printer start")
    assert router.calls("p910nd") == []
    router.nvram_set(usb_enable="1", usb_printer="1")
    router.run("service printer start")
    assert router.sh("stat -c '%n %t %T %F' /dev/lp0 /dev/lp1 /dev/lp2").splitlines() == [
        f"/dev/lp{i} b4 {i} character special file" for i in range(3)]
    assert [c.argv for c in router.calls("p910nd")] == [["p910nd", "-f", "/dev/lp0", "0"]]
