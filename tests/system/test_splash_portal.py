"""The splash-page portal from the settings (a stand-in daemon: nodogsplash is not packaged here)."""


def test_splash_start(router):
    router.standin("nodogsplash", mode="daemon", path="/usr/bin/nodogsplash")
    router.nvram_set(ND_enable="0")
    assert router.run("service splashd start").rc == 0
    assert router.calls("nodogsplash") == [] and not router.exists("/tmp/nodogsplash.conf")
    router.nvram_set(ND_enable="1", lan_ifname="br0", ND_GatewayName="Guest", ND_DocumentRoot="/www",
                     ND_ExcludePorts="8080")
    assert router.run("service splashd start").rc == 0
    assert [c.argv for c in router.calls("nodogsplash")] == [["nodogsplash", "-c", "/tmp/nodogsplash.conf"]]
    assert [c.argv[1] for c in router.calls("insmod")] == ["ifb", "ipt_mark", "ipt_mac", "xt_mark", "xt_mac"]
    conf = router.read_file("/tmp/nodogsplash.conf")
    assert conf.startswith("#\nGatewayInterface\tbr0\n") and "\tFirewallRule allow udp port 8080\n" in conf
    assert "nocatsplash daemon successfully started" in router.log_text("nodogsplash")
    assert router.run("service splashd stop").rc == 0 and router.pidof("nodogsplash") == []
