"""Module sets against the kernel's loaded modules: what is loaded is not loaded again, what
is not loaded is not unloaded, and unchanged hardware is not searched again.  The sandbox's
/sys/module is kept by the module stand-ins (a successful load adds NAME/initstate under the
kernel's spelling, '-' as '_'; an unload removes it)."""
import pytest

from test_boot import PCI_FIXTURE, pci_fingerprint, prepare, step, with_pci

PPP_LOAD = ("zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate ppp_async "
            "ppp_synctty ppp_mppe pppox pppoe").split()
PPP_UNLOAD = ("pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc "
              "crc-ccitt").split()


def table(sb):
    return sb.sh("ls /sys/module").split()


def set_table(sb, names, state="live"):
    for n in names:
        sb.sh(f"mkdir -p /sys/module/{n} && echo {state} > /sys/module/{n}/initstate")


def modules_dir(sb):
    return "/lib/modules/" + sb.sh("uname -r").strip()


def tools(sb):
    return [c.argv for c in sb.calls() if c.name in ("insmod", "rmmod", "modprobe")]


def test_a_loaded_set_is_not_loaded_again(router):
    assert router.run("service pppmodules start").rc == 0
    assert tools(router) == [["insmod", m] for m in PPP_LOAD]
    assert "crc_ccitt" in table(router) and "pppoe" in table(router)
    router.clear_records()
    assert router.run("service pppmodules start").rc == 0
    assert tools(router) == []


@pytest.mark.parametrize("loaded, expected", [
    ([], []),                                          # nothing loaded: nothing to unload
    (["crc_ccitt", "pppoe", "slhc"], ["pppoe", "slhc", "crc-ccitt"]),   # in the set's order
    (PPP_LOAD, PPP_UNLOAD),
], ids=["none-loaded", "some-loaded", "all-loaded"])
def test_only_loaded_modules_are_unloaded(router, loaded, expected):
    set_table(router, [m.replace("-", "_") for m in loaded])
    assert router.run("service pppmodules stop").rc == 0
    assert tools(router) == [["rmmod", m] for m in expected]


def test_builtin_and_unloading_modules(router):
    # built into the kernel: never loaded; on its way out: the tool runs (the kernel decides)
    router.write_file(modules_dir(router) + "/modules.builtin",
                      "kernel/lib/zlib_inflate/zlib_inflate.ko\nkernel/lib/crc-ccitt.ko\n")
    set_table(router, ["slhc"], "going")
    router.sh("mkdir /sys/module/zlib_deflate")     # built in with parameters: no initstate
    assert router.run("service pppmodules start").rc == 0
    loads = [a[1] for a in tools(router)]
    assert loads == [m for m in PPP_LOAD if m not in ("zlib_inflate", "zlib_deflate", "crc-ccitt")]
    assert "slhc" in loads


def without_module_tree(sb):
    """No modules.dep: nothing is known about the tree, so every candidate may load."""
    sb.sh(f"rm {modules_dir(sb)}/modules.dep")


def reboot_kernel(sb):
    sb.sh("rm -rf /sys/module/*")     # a new kernel has loaded nothing yet
    sb.clear_records()


def test_unchanged_bus_without_driver_is_not_searched_again(router):
    prepare(router)
    with_pci(router)
    without_module_tree(router)
    step(router, "sysinit")           # no candidate makes an interface
    first = [a for a in router.argvs("modprobe") if not a.startswith("modprobe -r ")]
    assert len(first) == 145
    assert router.nvram_get("pcidrivers") == ""
    assert router.nvram_get("pci_detected") == pci_fingerprint(PCI_FIXTURE)
    reboot_kernel(router)
    step(router, "sysinit")
    assert router.argvs("modprobe") == []
    # other hardware: the full search again
    with_pci(router, PCI_FIXTURE + "0018\t168c0029\t9\tfe000000\n")
    reboot_kernel(router)
    step(router, "sysinit")
    assert len([a for a in router.argvs("modprobe") if not a.startswith("modprobe -r ")]) == 145


def test_search_tries_only_what_the_tree_has(router):
    prepare(router)
    with_pci(router)
    deps = modules_dir(router) + "/modules.dep"
    router.sh(f"echo 'kernel/drivers/net/ethernet/realtek/8139too.ko: kernel/drivers/net/mii.ko' >> {deps}")
    router.sh(f"echo 'kernel/drivers/net/ethernet/8390/ne2k-pci.ko.xz:' >> {deps}")
    step(router, "sysinit")
    # tried in table order; a candidate that loads and adds no interface is unloaded
    assert router.argvs("modprobe") == ["modprobe 8139too", "modprobe -r 8139too",
                                        "modprobe ne2k-pci", "modprobe -r ne2k-pci"]
