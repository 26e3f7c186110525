"""The filtering web proxy started for real from the settings: its configuration test, a page
fetched through it, and the transparent redirection rules in the nat table."""
import time

import pytest

from support.wait import wait_for as _wait_for

BASE = {"privoxy_enable": "1", "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1",
        "lan_netmask": "255.255.255.0", "http_lanport": "80", "wan_proto": "static",
        "wan_ifname": "ixp1", "wan_ipaddr": "198.51.100.7", "privoxy_maxclient": "64"}
TRANSP = dict(BASE, privoxy_transp_enable="1", privoxy_transp_exclude="192.168.1.50",
              br1_isolation="1", br1_ipaddr="10.0.0.1", privoxy_whitel=".example.org\n")
CONF = """confdir /etc/privoxy
logdir /var/log/privoxy
actionsfile match-all.action
actionsfile default.action
actionsfile %s
filterfile default.filter
filterfile user.filter
logfile logfile
listen-address  192.168.1.1:8118
toggle  1
enable-remote-toggle  0
enable-remote-http-toggle  0
enable-edit-actions 0
tolerate-pipelining 1
buffer-limit 4096
accept-intercepted-requests %d
split-large-forms 0
socket-timeout 60
max-client-connections %d
handle-as-empty-doc-returns-ok 1
"""
RULES = [  # nat PREROUTING as iptables-save lists it, head first
    "-A PREROUTING -d 10.0.0.1/32 -i br1 -j RETURN",
    "-A PREROUTING -d 192.168.1.0/24 -i br1 -j RETURN",
    "-A PREROUTING -s 192.168.1.50/32 -p tcp -m tcp --dport 80 -j ACCEPT",
    "-A PREROUTING -s 192.168.1.1/32 -d 192.168.1.1/32 -p tcp -m tcp --dport 80 -j RETURN",
    "-A PREROUTING -s 192.168.1.0/24 -d 192.168.1.1/32 -p tcp -m tcp --dport 80 -j ACCEPT",
    "-A PREROUTING ! -d 198.51.100.7/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 192.168.1.1:8118",
]
REAL = "/usr/lib/tarvex-sandbox/real/privoxy"


def wait_for(cond):
    return _wait_for(cond, fail=False)


def net_up(router, values):
    router.sh("ip link set lo up; for b in br0 br1; do ip link add $b type bridge 2>/dev/null;"
              " ip link set $b up; done; ip addr replace 192.168.1.1/24 dev br0;"
              " ip addr replace 10.0.0.1/24 dev br1;"
              " ip link set ixp1 up; ip addr replace 198.51.100.7/24 dev ixp1")
    router.nvram_set(values)


def prerouting(router):
    return [l for l in router.sh("iptables-save -t nat").splitlines()
            if l.startswith("-A PREROUTING")]


def config_test(router):
    prog = REAL if router.exists(REAL) else "privoxy"
    res = router.run([prog, "--config-test", "/tmp/privoxy.conf"])
    assert res.rc == 0 and "Error:" not in res.out + res.err, res.out + res.err


def test_transparent_proxy_serves_and_redirects(router):
    net_up(router, TRANSP)
    router.sh("mkdir -p /tmp/web && echo proxied-ok > /tmp/web/index.html && cd /tmp/web &&"
              " (/usr/bin/python3 -m http.server 8080 --bind 127.0.0.1 >/dev/null 2>&1 &)")
    res = router.run("service privoxy start")
    assert res.rc == 0, res.err
    assert router.read_file("/tmp/privoxy.conf") == CONF % ("/tmp/user.action", 1, 64)
    ua = router.read_file("/tmp/user.action")
    assert ua.startswith(router.read_file("/etc/privoxy/user.action"))
    assert ua.endswith("\n{ -block }\n.example.org\n")
    config_test(router)
    assert router.sh("stat -c %a /var/log/privoxy").strip() == "1777"  # shared by the proxy's user, but sticky
    assert wait_for(lambda: router.pidof("privoxy")), router.log_text()
    page = lambda: router.sh("curl -s -m 2 -x http://192.168.1.1:8118 http://127.0.0.1:8080/",
                             check=False)
    assert wait_for(lambda: page() == "proxied-ok\n")
    assert prerouting(router) == RULES

    # a second start keeps one copy of each rule
    router.run("service privoxy start", check=True)
    assert prerouting(router) == RULES

    # the stop ends the proxy and removes its redirection rules
    router.run("service privoxy stop", check=True)
    assert wait_for(lambda: not router.pidof("privoxy"))
    assert prerouting(router) == []


@pytest.mark.parametrize("values, conf", [
    ({}, CONF % ("user.action", 0, 64)),
    ({"privoxy_advanced": "1", "privoxy_conf": ""}, CONF % ("user.action", 0, 64)),
    # unset or unusable: privoxy's own default (it refuses to run below 2)
    ({"privoxy_maxclient": ""}, CONF % ("user.action", 0, 128)),
    ({"privoxy_maxclient": "1"}, CONF % ("user.action", 0, 128)),
    ({"privoxy_advanced": "1",
      "privoxy_conf": "confdir /etc/privoxy\nactionsfile default.action\nlisten-address 192.168.1.1:8118\n"},
     "confdir /etc/privoxy\nactionsfile default.action\nlisten-address 192.168.1.1:8118\n"),
])
def test_generated_file_without_transparent_mode(router, values, conf):
    router.standin("privoxy")
    net_up(router, dict(BASE, **values))
    router.run("service privoxy start", check=True)
    assert router.read_file("/tmp/privoxy.conf") == conf
    config_test(router)
    assert ["privoxy", "/tmp/privoxy.conf"] in [c.argv for c in router.calls("privoxy")]
    assert router.calls("iptables") == []
    assert prerouting(router) == []
    assert not router.exists("/tmp/user.action")


def test_refused_values_leave_their_rules_out(router):
    router.standin("privoxy")
    net_up(router, dict(TRANSP, privoxy_transp_exclude="1.2.3.4; reboot", http_lanport="80 -j",
                        br1_isolation="0"))
    router.run("service privoxy start", check=True)
    assert prerouting(router) == [RULES[-1]]


def test_nobody_account_added_once(router):
    router.standin("privoxy")
    router.sh("sed -i '/^nobody:/d' /etc/passwd")
    router.nvram_set(BASE)
    router.run("service privoxy start", check=True)
    router.run("service privoxy start", check=True)
    lines = [l for l in router.read_file("/etc/passwd").splitlines() if l.startswith("nobody:")]
    assert lines == ["nobody:*:65534:65534:nobody:/var:/bin/false"]


def test_disabled_does_nothing(router):
    router.standin("privoxy")
    router.nvram_set(dict(TRANSP, privoxy_enable="0"))
    router.run("service privoxy start", check=True)
    assert router.calls("privoxy") == [] and router.calls("iptables") == []
    assert not router.exists("/tmp/privoxy.conf")
