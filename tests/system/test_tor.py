"""The onion router started for real from the settings; its file checked by tor itself."""
import time

import pytest

from support.wait import wait_for as _wait_for

REAL = "/usr/lib/tarvex-sandbox/real/tor"   # the real program behind a stand-in
BASE = {"tor_enable": "1", "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1",
        "lan_netmask": "255.255.255.0", "wan_proto": "static", "wan_ifname": "ixp1",
        "wan_ipaddr": "198.51.100.7", "wan_netmask": "255.255.255.0"}
RELAY = dict(BASE, tor_id="tarvexrelay", tor_bwrate="100", tor_bwburst="200", tor_relay="1",
             tor_dir="1", tor_bridge="1", tor_strict="1", tor_entry="Germany",
             tor_exit="Netherlands", tor_transparent="1")


def lan_up(router, values):
    router.sh("ip link set lo up; ip link add br0 type bridge 2>/dev/null;"
              " ip addr replace 192.168.1.1/24 dev br0; ip link set br0 up;"
              " ip -6 addr replace 2001:db8:1::1/64 dev br0 nodad;"
              " ip link set ixp1 up; ip addr replace 198.51.100.7/24 dev ixp1")
    router.nvram_set(values)


def wait_for(cond):
    return _wait_for(cond, fail=False)


def verify(router):
    """tor's own parser on /tmp/torrc (as the start hands it over: defaults file)."""
    router.write_file("/tmp/empty.torrc", "")
    tor = REAL if router.exists(REAL) else "tor"
    res = router.run(f"{tor} --verify-config --defaults-torrc /tmp/torrc -f /tmp/empty.torrc")
    assert res.rc == 0 and "Configuration was valid" in res.out, res.out + res.err


def conf_lines(router):
    return router.read_file("/tmp/torrc").splitlines()


def listening(router, opt):
    return router.sh(f"ss -Hln{opt}")


def test_relay_from_settings_runs_and_reloads(router):
    lan_up(router, RELAY)
    res = router.run("service tor start")
    assert res.rc == 0, res.err
    assert conf_lines(router) == [
        "Log notice syslog", "SocksPort 9050", "SocksPort 192.168.1.1:9050", "RunAsDaemon 1",
        "Address 198.51.100.7", "Nickname tarvexrelay", "RelayBandwidthRate 102400",
        "RelayBandwidthBurst 204800", "ORPort 9001", "ExitRelay 1", "DirPort 9030",
        "BridgeRelay 1", "VirtualAddrNetworkIPv4 10.192.0.0/10", "AutomapHostsOnResolve 1",
        "TransPort 192.168.1.1:9040", "DNSPort 192.168.1.1:5353",
        "EntryNodes {de} StrictNodes 1", "ExitNodes {nl} StrictNodes 1",
        "DataDirectory /tmp/tor"]
    verify(router)
    assert wait_for(lambda: router.pidof("tor")), router.log_text()
    pid = router.pidof("tor")
    assert wait_for(lambda: "192.168.1.1:9040" in listening(router, "t")), listening(router, "t")
    assert "192.168.1.1:9050" in listening(router, "t")
    assert "192.168.1.1:5353" in listening(router, "u")
    assert router.sh("stat -c %a /tmp/tor").strip() == "700"
    assert wait_for(lambda: router.exists("/tmp/tor/keys/secret_id_key"))
    key = router.read_file("/tmp/tor/keys/secret_id_key")

    # a second start (changed settings) rewrites the file and reloads the running daemon
    router.nvram_set(tor_id="other")
    router.run("service tor start", check=True)
    assert "Nickname other" in conf_lines(router)
    assert router.pidof("tor") == pid
    assert "tor: config reloaded" in router.log_text("tor")
    # the firewall holes and the redirection are in place once
    rules = router.sh("iptables-save")
    for rule in ("-A INPUT -i ixp1 -p tcp -m tcp --dport 9001 -j ACCEPT",
                 "-A INPUT -i ixp1 -p tcp -m tcp --dport 9030 -j ACCEPT",
                 "-A PREROUTING -i br0 -p udp -m udp --dport 53 -j DNAT --to-destination 192.168.1.1:5353",
                 "-A PREROUTING -i br0 -p udp -m udp --dport 5353 -j DNAT --to-destination 192.168.1.1:5353",
                 "-A PREROUTING -i br0 -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -j DNAT --to-destination 192.168.1.1:9040"):
        assert rules.count(rule) == 1, (rule, rules)

    router.run("service tor stop", check=True)
    assert wait_for(lambda: not router.pidof("tor"))
    # the relay keeps its identity across a stop and a start
    router.run("service tor start", check=True)
    assert wait_for(lambda: router.pidof("tor"))
    assert router.read_file("/tmp/tor/keys/secret_id_key") == key
    router.run("service tor stop", check=True)


@pytest.mark.parametrize("values, present, absent", [
    ({"tor_relayonly": "1"}, ["SocksPort 0"], ["SocksPort 9050", "SocksPort 192.168.1.1:9050"]),
    ({"tor_strict": "1", "tor_entry": "Atlantis", "tor_exit": "Sweden"},
     ["ExitNodes {se} StrictNodes 1"], ["EntryNodes"]),
    ({"tor_address": "relay.example.org", "tor_id": "bad name!", "tor_bwrate": "lots"},
     ["Address relay.example.org"], ["Nickname", "RelayBandwidthRate"]),
    ({"tor_relay": "1", "ipv6_typ": "ipv6pd"},
     ["ORPort 9001", "ExitRelay 1", "ORPort [2001:db8:1::1]:9001", "IPv6Exit 1"], []),
    ({"tor_relay": "1"}, ["ORPort 9001"], ["IPv6Exit"]),
    ({"tor_address": "1.2.3.4\nExitPolicy accept *:*"}, [], ["ExitPolicy", "Address"]),
])
def test_generated_file_variants(router, values, present, absent):
    router.standin("tor")            # only the file is of interest here
    lan_up(router, dict(BASE, **values))
    router.run("service tor start", check=True)
    text = router.read_file("/tmp/torrc")
    lines = text.splitlines()
    for p in present:
        assert p in lines, text
    for a in absent:
        assert not any(l.startswith(a) for l in lines), text
    verify(router)
    assert ["tor", "--defaults-torrc", "/tmp/torrc"] in [c.argv for c in router.calls("tor")]


def test_disabled_stops_the_daemon(router):
    router.standin("tor", mode="daemon")
    router.sh("tor")
    assert router.pidof("tor")
    router.nvram_set(tor_enable="0")
    router.run("service tor start", check=True)
    assert wait_for(lambda: not router.pidof("tor"))
    assert not router.exists("/tmp/torrc")


def test_flash_data_directory_is_kept(router):
    router.standin("tor")
    router.sh("mkdir -p /jffs && mount -t tmpfs none /jffs && mkdir -p /jffs/tor/keys"
              " && echo KEY > /jffs/tor/keys/ed25519_master_id_secret_key")
    lan_up(router, BASE)
    router.run("service tor start", check=True)
    assert "DataDirectory /jffs/tor" in conf_lines(router)
    assert router.read_file("/jffs/tor/keys/ed25519_master_id_secret_key") == "KEY\n"
    assert router.sh("stat -c %a /jffs/tor").strip() == "700"
