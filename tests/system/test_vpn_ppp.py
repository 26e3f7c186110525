"""PPTP and PPPoE servers: files, the real daemons where they run here, the session scripts."""
import os
import subprocess
import tempfile

import pytest

from support import kernel

# Keywords of the firmware's pppd that Debian's pppd lacks (validators: pppd row).
FIRMWARE_ONLY = ("mppe ", "mppe\n", "mppc", "nomppc", "lzs", "nolzs", "ms-ignore-domain",
                 "chap-secrets ", "require-mppe-128", "nomppe", "plugin radius", "plugin radattr",
                 "radius-config-file", "ktune", "noktune", "login")


def pppd_parses(text, secrets):
    """Debian's pppd checks the options in a private net+mount namespace, with the generated
    secrets as its own (the firmware names them with `chap-secrets FILE`). Without PPP in the
    kernel it stops at the missing /dev/ppp: True when it exits 4; with PPP, `dryrun` checks
    every option and exits 0 before the link starts."""
    keep = [l for l in text.splitlines() if not l.startswith(FIRMWARE_ONLY)]
    ppp = kernel.has_ppp()
    with tempfile.NamedTemporaryFile("w", suffix=".opts", delete=False) as f:
        f.write("\n".join(keep) + "\n")
    try:
        p = subprocess.run(
            ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs tmpfs /etc/ppp && : > /etc/ppp/options && '
             'printf %s "$2" > /etc/ppp/chap-secrets && chmod 600 /etc/ppp/chap-secrets && '
             'exec pppd file "$1" pty /bin/true nodetach' + (" dryrun" if ppp else ""), "sh", f.name,
             secrets],
            capture_output=True, text=True, timeout=20)
    finally:
        os.unlink(f.name)
    return p.returncode == (0 if ppp else 4), p.stdout + p.stderr


PPTPD = dict(pptpd_enable="1", pptpd_mtu="1450", pptpd_mru="1450", pptpd_forcemppe="1",
             pptpd_conn="5", pptpd_lip="192.168.1.1", pptpd_rip="192.168.1.100-150",
             lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0", lan_ifname="br0",
             dnsmasq_enable="1", pptpd_auth='alice * "pw one" *', pptpd_ipdown_script="true")


def test_pptpd_start_files_and_daemon(router):
    # Debian merges /sbin into /usr/sbin, where the firmware's /sbin/pptpd command link
    # then hides the daemon: a named stand-in takes the daemon's place here.
    router.standin("pptpd", mode="daemon", path="/usr/sbin/pptpd")
    router.nvram_set(PPTPD)
    assert router.run("service pptpd start").rc == 0
    assert router.argvs("pptpd") == [
        "pptpd -c /tmp/pptpd/pptpd.conf -o /tmp/pptpd/options.pptpd"]
    assert router.pidof("pptpd"), router.log_text()
    assert router.read_file("/tmp/pptpd/chap-secrets") == 'alice * "pw one" *\n'
    modes = router.sh("stat -c '%n %a' /tmp/pptpd/chap-secrets /tmp/pptpd/ip-up /tmp/pptpd/ip-down")
    assert modes.split("\n")[:3] == ["/tmp/pptpd/chap-secrets 600", "/tmp/pptpd/ip-up 744",
                                     "/tmp/pptpd/ip-down 744"]
    assert router.read_file("/tmp/pptpd/pptpd.conf") == \
        "connections 5\nlocalip 192.168.1.1\nremoteip 192.168.1.100-150\n"
    ok, out = pppd_parses(router.read_file("/tmp/pptpd/options.pptpd"),
                          router.read_file("/tmp/pptpd/chap-secrets"))
    assert ok, out
    # a restart through the main routine stops the running server first
    old = router.pidof("pptpd")
    assert router.run("service pptpd main restart").rc == 0
    new = router.pidof("pptpd")
    assert new and not set(old) & set(new)
    assert router.run("service pptpd stop").rc == 0
    assert not router.pidof("pptpd")
    assert not router.exists("/tmp/pptp_connected")


def test_pptpd_main_usage(router):
    res = router.run("service pptpd main bogus")
    assert res.rc == 22 and "usage: poptop [start|stop|restart]" in res.err


def session(router, script, env, *args):
    envs = " ".join(f"{k}={v!r}" for k, v in env.items())
    return router.sh(f"{envs} {script} {' '.join(args)}", check=False)


def test_pptpd_session_scripts_keep_the_totals(router):
    router.standin("pptpd", mode="daemon", path="/usr/sbin/pptpd")
    router.nvram_set(PPTPD)
    router.run("service pptpd start")
    router.run("service pptpd stop")  # files stay; the scripts are what pppd would run
    args = ("ppp0", "/dev/pts/1", "115200", "192.168.1.1", "192.168.1.100", "tag")
    session(router, "/tmp/pptpd/ip-up", {"PPPD_PID": "101", "PEERNAME": "bob"}, *args)
    session(router, "/tmp/pptpd/ip-up", {"PPPD_PID": "1010", "PEERNAME": "bob.x"}, *args)
    assert router.read_file("/tmp/pptp_connected") == \
        "101 ppp0 192.168.1.100 tag bob\n1010 ppp0 192.168.1.100 tag bob.x\n"
    assert "-A INPUT -i ppp0 -j ACCEPT" in router.sh("iptables-save -t filter")
    nat = router.sh("iptables-save -t nat")
    assert "--sport 9 -j DNAT --to-destination 192.168.1.255" in nat
    # twenty session ends of two peers at once: nothing lost, names matched exactly
    env = {"CONNECT_TIME": "10", "BYTES_SENT": "2048", "BYTES_RCVD": "4096"}
    router.sh("for i in $(seq 1 10); do "
              "PPPD_PID=101 PEERNAME=bob CONNECT_TIME=10 BYTES_SENT=2048 BYTES_RCVD=4096 "
              "/tmp/pptpd/ip-down ppp0 & "
              "PPPD_PID=7 PEERNAME=bob.x CONNECT_TIME=1 BYTES_SENT=1024 BYTES_RCVD=0 "
              "/tmp/pptpd/ip-down ppp1 & done; wait", check=False)
    db = sorted(router.read_file("/tmp/pptp_peer.db").splitlines())
    assert db == ["bob 100 20 40", "bob.x 10 10 0"]
    assert router.read_file("/tmp/pptp_connected") == "1010 ppp0 192.168.1.100 tag bob.x\n"
    # a name the totals cannot hold is refused, the rest of the session end still runs
    session(router, "/tmp/pptpd/ip-down", dict(env, PPPD_PID="1010", PEERNAME="a b"), "ppp0")
    assert sorted(router.read_file("/tmp/pptp_peer.db").splitlines()) == db
    assert router.read_file("/tmp/pptp_connected") == ""


PPPOE = dict(pppoeserver_enabled="1", pppoeserver_interface="br0", lan_ipaddr="192.168.1.1",
             pppoeserver_sessionlimit="1", pppoeserver_clcount="10", pppoeserver_pool="192.168.1.100",
             pppoeserver_mtu="1492", pppoeserver_mru="1492", pppoeserver_lcpechoint="10",
             pppoeserver_lcpechofail="5", pppoeserver_idle="0", wan_proto="dhcp", filter="on",
             pppoeserver_chaps="alice>pw1>0.0.0.0>on bob>pw2>192.168.1.120>on carol>x>1.2.3.4>off",
             wan_dns="198.18.0.1")


def test_pppoe_server_start_and_files(router):
    router.sh("ip link add br0 type bridge && ip link set ixp0 master br0 && ip link set ixp0 up"
              " && ip link set br0 up && ip addr add 192.168.1.1/24 dev br0")
    router.standin("pppoe-server", mode="record")
    router.nvram_set(PPPOE)
    assert router.run("service pppoeserver start").rc == 0
    assert router.argvs("pppoe-server") == [
        "pppoe-server -k -I br0 -L 192.168.1.1 -i -x 1 -N 10 -R 192.168.1.100"
        " -X /var/run/pppoeserver.pid -O /tmp/pppoeserver/pppoe-server-options"]
    # Debian's pppoe-server with that command line (its build lacks the kernel mode -k)
    # answers a discovery from the LAN port's far end
    argv = router.calls("pppoe-server")[0].argv
    router.run(["/usr/lib/tarvex-sandbox/real/pppoe-server"] + [a for a in argv[1:] if a != "-k"],
               check=True)
    router.wire("ip link set ixp0 up")
    assert "AC-Ethernet-Address: 02:54:56:00:00:00" in router.wire("pppoe -I ixp0 -A -t 2 2>&1")
    assert router.read_file("/tmp/pppoeserver/chap-secrets") == \
        "alice * pw1 *\nbob * pw2 192.168.1.120\n"
    assert router.sh("stat -c %a /tmp/pppoeserver/chap-secrets /tmp/pppoeserver/ip-up.sh").split() == \
        ["600", "700"]
    fwd = router.sh("iptables-save -t filter")
    assert "-A FORWARD -i ppp+ -j ACCEPT" in fwd and "-A FORWARD -o ppp+ -j ACCEPT" in fwd
    opts = router.read_file("/tmp/pppoeserver/pppoe-server-options")
    assert "ms-dns 198.18.0.1\n" in opts and "proxyarp\nktune\n" in opts
    ok, out = pppd_parses(opts, router.read_file("/tmp/pppoeserver/chap-secrets"))
    assert ok, out
    # a second start does not duplicate the global forward rules
    router.run("service pppoeserver stop")
    router.run("service pppoeserver start")
    assert router.sh("iptables-save -t filter").count("-A FORWARD -i ppp+ -j ACCEPT") == 1


def test_pppoe_session_lists_and_totals(router):
    router.nvram_set(dict(PPPOE, **PPTPD, pptpd_radius="1"))  # pptpd's scripts with the rate limit
    router.standin("pptpd", mode="record", path="/usr/sbin/pptpd")
    router.run("service pptpd start")
    router.standin("pppoe-server", mode="record")
    router.run("service pppoeserver start")
    up, down = "/tmp/pppoeserver/ip-up.sh", "/tmp/pppoeserver/ip-down.sh"
    for f in (up, down, "/tmp/pptpd/ip-up", "/tmp/pptpd/ip-down"):
        if router.exists(f):
            assert router.run(["busybox", "sh", "-n", f]).rc == 0, f
    args = ("ppp0", "eth0", "0", "192.168.1.1", "192.168.1.100")
    session(router, up, {"PPPD_PID": "55", "PEERNAME": "bob"}, *args)
    session(router, up, {"PPPD_PID": "555", "PEERNAME": "bob x"}, *args)
    assert router.read_file("/tmp/pppoe_connected") == \
        "55\tppp0\t192.168.1.100\tbob\n555\tppp0\t192.168.1.100\tbob x\n"
    assert "-A INPUT -i ppp0 -j ACCEPT" in router.sh("iptables-save -t filter")
    router.write_file("/tmp/pppoe_uptime", "bob 100\nbobby 5\n", 0o644)
    router.sh("for i in $(seq 1 10); do "
              "PPPD_PID=55 PEERNAME=bob CONNECT_TIME=3 BYTES_SENT=100 BYTES_RCVD=7 "
              "/tmp/pppoeserver/ip-down.sh ppp0 & done; wait", check=False)
    db = router.read_file("/tmp/pppoe_peer.db")
    assert db == "30\t\t1000\t\t70\t\tbob\n"
    session(router, down, {"PPPD_PID": "555", "PEERNAME": "bob x", "CONNECT_TIME": "1",
                           "BYTES_SENT": "2", "BYTES_RCVD": "3"}, "ppp0")
    assert router.read_file("/tmp/pppoe_peer.db") == db + "1\t\t2\t\t3\t\tbob x\n"
    assert router.read_file("/tmp/pppoe_connected") == ""
    assert router.read_file("/tmp/pppoe_uptime") == "bobby 5\n"
    # the routines take their arguments as data
    assert router.run(["addpppoetime", "eve\tx", "1", "2", "3"]).rc == 1
    assert router.run(["addpppoetime", "eve", "1;reboot", "2", "3"]).rc == 1
    assert "eve" not in router.read_file("/tmp/pppoe_peer.db")


@pytest.mark.parametrize("server, down", [("pptpd", "/tmp/pptpd/ip-down"),
                                          ("pppoeserver", "/tmp/pppoeserver/ip-down.sh")])
def test_session_end_removes_the_rate_limit_qdiscs(router, server, down):
    router.nvram_set(dict(PPPOE, **PPTPD, pptpd_radius="1", pppoeradius_enabled="1"))
    router.standin("pptpd", mode="record", path="/usr/sbin/pptpd")
    router.standin("pppoe-server", mode="record")
    router.run(f"service {server} start")
    router.sh("ip link add ppp0 type veth peer name ppp0p && ip link set ppp0 up && "
              "tc qdisc add dev ppp0 root tbf rate 1mbit burst 10k latency 50ms && "
              "tc qdisc add dev ppp0 ingress")
    session(router, down, {"PPPD_PID": "55", "PEERNAME": "bob"}, "ppp0")
    qd = router.sh("tc qdisc show dev ppp0")
    assert "ingress" not in qd and "tbf" not in qd, qd
