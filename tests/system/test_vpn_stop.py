"""What the stops of the VPN services leave behind once their daemon was running."""


def cleaned(router, leftover):
    """The stop ran the VPN clean-up: a file of the start is gone."""
    assert not router.exists(leftover), leftover


def test_openvpn_server_stop_removes_files(router):
    router.standin("openvpnserver", mode="daemon", path="/tmp/openvpnserver")
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.nvram_set(openvpn_enable="1", openvpn_switch="1", openvpn_key="K", openvpn_ca="C",
                     openvpn_enuserpass="1", openvpn_userpassnum="1", openvpn_userpass="a=b")
    router.run("service openvpnserver start")
    router.start_daemon("openvpnserver")
    router.run("service openvpnserver stop")
    cleaned(router, "/tmp/openvpn/openvpn.conf")
    for f in ("/tmp/openvpn/key.pem", "/tmp/openvpn/ca.crt", "/tmp/openvpn/openvpn-auth",
              "/tmp/openvpn/quickAuth.sh", "/tmp/openvpn/route-up.sh", "/tmp/openvpn/ccd/DEFAULT"):
        assert not router.exists(f), f
    assert ["ebtables", "-t", "nat", "-D", "PREROUTING", "-i", "tap2", "-p", "ipv4", "--ip-proto",
            "udp", "--ip-sport", "67:68", "--ip-dport", "67:68", "-j", "DROP"] in \
        [c.argv for c in router.calls("ebtables")]


def test_openvpn_client_stop_removes_files_and_kill_switch(router):
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.nvram_set(openvpncl_enable="1", openvpncl_key="K", openvpncl_killswitch="1",
                     openvpncl_spbr="0", wan_proto="dhcp", wan_ifname="ixp1")
    router.run("service openvpn start")
    assert "-A FORWARD -o ixp1 -j DROP" in router.sh("iptables-save -t filter")
    router.start_daemon("openvpn")
    router.run("service openvpn stop")
    cleaned(router, "/tmp/openvpncl/openvpn.conf")
    assert not router.exists("/tmp/openvpncl/client.key")
    assert "-A FORWARD -o ixp1 -j DROP" not in router.sh("iptables-save -t filter")


def test_pppoe_server_stop(router):
    router.standin("pppoe-server", mode="record")
    router.nvram_set(pppoeserver_enabled="1", pppoeserver_interface="br0", lan_ipaddr="192.168.1.1",
                     pppoeserver_sessionlimit="1", pppoeserver_clcount="5",
                     pppoeserver_pool="192.168.1.100", wan_proto="dhcp")
    router.run("service pppoeserver start")
    router.start_daemon("pppoe-server")
    router.write_file("/tmp/pppoe_connected", "1\tppp0\t1.2.3.4\tu\n", 0o644)
    router.run("service pppoeserver stop")
    cleaned(router, "/tmp/pppoeserver/ip-up.sh")
    for f in ("/tmp/pppoe_connected", "/tmp/pppoeserver/pppoe-server-options"):
        assert not router.exists(f), f
    assert "ppp+" not in router.sh("iptables-save -t filter")


PERSIST = dict(usb_enable="1", usb_storage="1", usb_automnt="1", usb_mntpoint="jffs")


def test_pptpd_totals_survive_stop_and_start(router):
    router.standin("pptpd", mode="daemon", path="/usr/sbin/pptpd")
    router.nvram_set(dict(PERSIST, pptpd_enable="1"))
    router.run("service pptpd start")
    router.write_file("/tmp/pptp_peer.db", "bob 100 20 40\n", 0o644)
    router.run("service pptpd stop")
    assert router.read_file("/jffs/etc/pptpd/pptp_peer.db") == "bob 100 20 40\n"
    router.sh("rm /tmp/pptp_peer.db")
    router.run("service pptpd start")
    assert router.read_file("/tmp/pptp_peer.db") == "bob 100 20 40\n"


def test_pppoe_totals_survive_stop_and_start(router):
    router.standin("pppoe-server", mode="record")
    router.nvram_set(dict(PERSIST, pppoeserver_enabled="1", pppoeserver_interface="br0",
                          lan_ipaddr="192.168.1.1", pppoeserver_sessionlimit="1",
                          pppoeserver_clcount="5", pppoeserver_pool="192.168.1.100"))
    router.run("service pppoeserver start")
    router.start_daemon("pppoe-server")
    router.write_file("/tmp/pppoe_peer.db", "1\t\t2\t\t3\t\tbob\n", 0o644)
    router.run("service pppoeserver stop")
    cleaned(router, "/tmp/pppoeserver/ip-up.sh")
    router.sh("rm /tmp/pppoe_peer.db")
    router.run("service pppoeserver start")
    assert router.read_file("/tmp/pppoe_peer.db") == "1\t\t2\t\t3\t\tbob\n"
