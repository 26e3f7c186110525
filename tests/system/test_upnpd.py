"""The UPnP daemon's start: launched on the WAN interface, or a running one signalled.
The firmware's upnpd has no Debian counterpart with its command line: a stand-in plays it."""
import time

WAN = {"wan_proto": "dhcp", "wan_ifname": "ixp1", "upnp_enable": "1"}


def wait_for(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def starts(router):
    return [c.argv for c in router.calls("upnpd") if c.argv[1:2] == ["-D"]]


def test_start_launches_on_wan_then_signals(router):
    router.standin("upnpd", mode="daemon")
    router.nvram_set(WAN)
    router.run("service upnpd start", check=True)
    assert starts(router) == [["upnpd", "-D", "-W", "ixp1"]]
    assert wait_for(lambda: router.pidof("upnpd"))
    assert "upnpd: start upnpd -D -W ixp1" in router.log_text("upnpd"), router.log_text()

    # a running daemon is only signalled (SIGUSR1 ends the sleeping stand-in), not restarted,
    # even when the WAN interface changed
    router.nvram_set(wan_ifname="ixp0")
    router.run("service upnpd start", check=True)
    assert starts(router) == [["upnpd", "-D", "-W", "ixp1"]]
    assert wait_for(lambda: not router.pidof("upnpd"))


def test_disabled_or_no_wan(router):
    router.standin("upnpd", mode="daemon")
    router.sh("upnpd")
    router.nvram_set(dict(WAN, wan_proto="disabled", upnp_enable="0"))
    router.run("service upnpd start", check=True)
    assert router.pidof("upnpd")            # no WAN: nothing at all is done
    router.nvram_set(wan_proto="dhcp")
    router.write_file("/var/run/upnpd.pid", "1234\n")
    router.run("service upnpd start", check=True)
    assert wait_for(lambda: not router.pidof("upnpd"))
    assert not router.exists("/var/run/upnpd.pid")
    assert starts(router) == []


def test_unusable_wan_interface_is_refused(router):
    router.standin("upnpd")
    router.nvram_set(dict(WAN, wan_ifname="eth0 -x;"))
    router.run("service upnpd start", check=True)
    assert starts(router) == []
