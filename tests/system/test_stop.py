"""The stop helper and stop operations with real processes."""
import re

import pytest

LAST_SIX = ["wan", "vlantagging", "bridgesif", "bridging", "syslog", "lan"]


def stopped(router):
    """(tag, message) of every stop line, in log order."""
    return [(l.tag, l.msg) for l in router.log_lines()
            if l.msg.endswith((" successfully stopped", ", send SIGKILL"))]


def test_syslog_stop_order_and_state(router):
    router.nvram_set(syslogd_enable="1", klogd_enable="1")
    router.run("service syslog start")
    assert router.run("service syslog stop").rc == 0
    assert stopped(router) == [("klogd", "kernel log daemon successfully stopped"),
                               ("syslogd", "syslog daemon successfully stopped")]
    assert router.pidof("klogd") == [] and router.pidof("syslogd") == []
    # the stop erased the recorded state: the next start runs with nothing changed
    router.run("service syslog start")
    assert len(router.calls("syslogd")) == 2
    assert router.pidof("syslogd")


@pytest.mark.parametrize("ignore_term", [False, True])
def test_daemon_stop(router, ignore_term):
    pid = router.start_daemon("cron", ignore_term=ignore_term)
    assert router.pidof("cron") == [pid]
    assert router.run("service cron stop").rc == 0
    expect = [("cron", "daemon successfully stopped")]
    if ignore_term:   # still there after the bounded wait
        expect.insert(0, ("cron", "daemon hanging, send SIGKILL"))
    assert stopped(router) == expect
    assert router.pidof("cron") == []


@pytest.mark.parametrize("console_debug, lines", [("0", []), ("1", ["daemon trying to stop"])])
def test_stop_of_a_daemon_not_running_logs_nothing(router, console_debug, lines):
    router.nvram_set(console_debug=console_debug)
    assert router.run("service cron stop").rc == 0
    assert [l.msg for l in router.log_lines() if l.tag == "cron"] == lines


def test_all_processes_of_the_name_are_stopped(router):
    pids = {router.start_daemon("httpd"), router.start_daemon("httpd")}
    assert set(router.pidof("httpd")) == pids
    router.run("service httpd stop")
    assert router.pidof("httpd") == []
    assert stopped(router) == [("httpd", "daemon successfully stopped")]


@pytest.mark.parametrize("argv", ["service shutdown", "service shutdown x"])
def test_shutdown_stops_the_last_six_after_all_others(router, argv):
    # daemons of first-pass services, and the log daemons of "syslog" (one of the last six)
    first = ["cron", "httpd", "upnpd", "zebra"]
    for name in first + ["klogd", "syslogd"]:
        router.start_daemon(name)
    res = router.run(argv)
    assert res.rc == 0, res.err
    ours = set(first) | {"klogd", "syslogd"}
    order = [tag for tag, _ in stopped(router) if tag in ours]
    assert sorted(order[:len(first)]) == sorted(first), order
    assert order[len(first):] == ["klogd", "syslogd"], order
    for name in first + ["klogd", "syslogd"]:
        assert router.pidof(name) == [], name


def shutdown_marks(trace, pids):
    """The shutdown's own traced steps, in order: a process it signals (by name), the WAN
    device taken down, the VLAN naming call, bridge ports and bridges removed."""
    marks = []
    for line in trace.splitlines():
        if m := re.search(r"\bkill\((\d+), SIG", line):
            if int(m.group(1)) in pids:
                marks.append(pids[int(m.group(1))])
        elif re.search(r'SIOCSIFFLAGS, \{ifr_name="ixp1"', line):
            marks.append("wan")
        elif re.search(r'execve\("/sbin/vconfig", \["vconfig", "set_name_type"', line):
            marks.append("vlantagging")
        elif m := re.search(r'RTM_SETLINK, .*ifi_index=if_nametoindex\("(\w+)"\).*'
                            r'nla_type=IFLA_MASTER\}, 0\]', line):
            marks.append("port " + m.group(1))   # released from its bridge (rtnetlink)
        elif m := re.search(r'RTM_DELLINK, .*ifi_index=if_nametoindex\("(\w+)"\)', line):
            marks.append("bridge " + m.group(1))
    return marks


def test_shutdown_runs_the_last_six_in_their_order(router):
    """wan, vlantagging, bridgesif, bridging, syslog, lan: each leaves a mark in the trace of
    the shutdown (the WAN device down, the VLAN naming call, br1's port and br1 removed, the
    log daemons signalled, br0 removed), after the first pass's stops."""
    router.sh("ip link add br0 type bridge && ip link add br1 type bridge && "
              "ip link add d1 type veth peer name d1p && ip link set d1 master br1 && "
              "ip link set ixp1 up")
    router.nvram_set(wan_proto="dhcp", wan_ifname="ixp1", lan_ifname="br0", lan_ifnames="",
                     bridges="br1>On>32768>1500", bridgesif="br1>d1>100>0>0>0>0")
    pids = {router.start_daemon(n): n for n in ("cron", "zebra", "klogd", "syslogd")}
    res = router.run(["strace", "-f", "-qq", "-e", "trace=kill,ioctl,execve,sendto,sendmsg", "-o", "/tmp/trace",
                      "service", "shutdown"])
    assert res.rc == 0, res.err
    marks = shutdown_marks(router.read_file("/tmp/trace"), pids)
    assert sorted(marks[:2]) == ["cron", "zebra"], marks
    assert marks[2:] == ["wan", "vlantagging", "port d1", "bridge br1", "klogd", "syslogd",
                         "bridge br0"], marks


def test_ftp_stop_releases_the_share_binds(router):
    # share bind mounts of a start: /tmp/proftpd/users/<user>/<label>, labels may hold blanks
    points = ["/tmp/proftpd/users/bob/music", "/tmp/proftpd/users/bob/My Music",
              "/tmp/proftpd/users/ann/a\tb"]
    router.sh("mkdir -p /tmp/share /tmp/proftpd/etc")
    for p in points:
        router.sh("mkdir -p '%s' && mount --bind /tmp/share '%s'" % (p, p))
    router.write_file("/tmp/proftpd/etc/proftpd.conf", "x\n", 0o600)
    assert router.run("service ftpsrv stop").rc == 0
    mounts = router.sh("cat /proc/mounts")
    assert "/tmp/proftpd/users" not in mounts, mounts
    assert not router.exists("/tmp/proftpd/etc/proftpd.conf")


D = "daemon"
# service: ([(process, description)] in stop order, files the stop removes, settings)
STOP_TABLE = {
    "3g": ([("pppd", "3g/umts/lte process")], ["/tmp/ppp/link"], {}),
    "chilli": ([("chilli", D)], ["/tmp/chilli/chilli.conf", "/tmp/chilli/hotss.conf",
                                 "/tmp/chilli/ip-up.sh", "/tmp/chilli/ip-down.sh"], {}),
    "cron": ([("cron", D)], [], {}),
    "ddns": ([("inadyn", "dynamic dns daemon")], ["/tmp/ddns/ddns.log", "/tmp/ddns/inadyn.conf"],
             {"ddns_enable": "0"}),
    "dhcp6c": ([("dhcp6c", D)], [], {}),
    "dhcp6s": ([("dhcp6s", D)], [], {}),
    "dhcpfwd": ([("dhcpfwd", "dhcp forwarder")], [], {}),
    "dlna": ([("minidlna", "DLNA Media Server")], [], {}),
    "dnsmasq": ([("dnsmasq", D)], ["/tmp/resolv.dnsmasq"], {}),
    "freeradius": ([("radiusd", D)], [], {}),
    "ftpsrv": ([("proftpd", "FTP Server")], ["/tmp/proftpd/etc/passwd", "/tmp/proftpd/etc/proftpd.conf",
                                            "/tmp/proftpd/etc/proftpd.scoreboard"], {}),
    "gps": ([("gpsi", "polling service"), ("gpsd", "gpsd service")], [], {}),
    "heartbeat": ([("bpalogin", "bpalogin")], ["/tmp/ppp/link"], {}),
    "heartbeat_boot": ([("bpalogin", "bpalogin")], ["/tmp/ppp/link"], {}),
    "heartbeat_redial": ([("bpalogin", "bpalogin")], ["/tmp/ppp/link"], {}),
    "httpd": ([("httpd", D)], ["/var/run/httpd.pid"], {}),
    "igmprt": ([("igmprt", "multicast daemon")], [], {}),
    "iptqueue": ([("iptqueue", D)], [], {}),
    "l2tp": ([("pppd", D), ("xl2tpd", D), ("listen", "connectivity listener")], ["/tmp/ppp/link"], {}),
    "lighttpd": ([("lighttpd", D)], [], {}),
    "mactelnetd": ([("mactelnetd", D)], [], {}),
    "notifier": ([("notifier", "conntrack notifier")], [], {}),
    "nstxd": ([("nstxd", D)], [], {}),
    "ntpc": ([("ntpclient", "Network Time Protocol client")], [], {}),
    "olsrd": ([("olsrd", D)], [], {}),
    "openvpn": ([("openvpn", "OpenVPN daemon (Client)")], [], {}),
    "openvpnserver": ([("openvpnserver", "OpenVPN daemon (Server)")], [], {}),
    "openvpnserversys": ([("openvpnserver", "OpenVPN daemon (Server)")], [], {"openvpn_onwan": "0"}),
    "openvpnserverwan": ([("openvpnserver", "OpenVPN daemon (Server)")], [], {"openvpn_onwan": "1"}),
    "openvpn_wandone": ([("openvpn", "OpenVPN daemon (Client)")], [], {"openvpncl_enable": "1"}),
    "pppoerelay": ([("pppoe-relay", D)], [], {}),
    "pppoeserver": ([("pppoe-server", D)], [], {}),
    "pppoe": ([("pppd", "pppoe process")], ["/tmp/ppp/link"], {"wan_vdsl": "0"}),
    "pppoe_dual": ([("pppd", "pppoe daemon")], ["/tmp/ppp/link"], {}),
    "pptpd": ([("pptpd", "pptp server"), ("bcrelay", "pptp broadcast relay")],
              ["/tmp/pptp_connected"], {}),
    "pptp": ([("pppd", D), ("pptp", D), ("listen", "activity daemon")], ["/tmp/ppp/link"], {}),
    "printer": ([("p910nd", "printer daemon")], [], {}),
    "privoxy": ([("privoxy", D)], [], {}),
    "process_monitor": ([("process_monitor", D)], [], {}),
    "radio_timer": ([("radio_timer", D)], [], {}),
    "radvd": ([("radvd", D)], ["/var/run/radvd.pid"], {}),
    "redial": ([("redial", "ppp redial daemon")], [], {}),
    "resetbutton": ([("resetbutton", D)], [], {}),
    "samba3": ([("wsdd2", "windows service discovery daemon"), ("ksmbd.mountd", "samba daemon")],
               ["/tmp/ksmbd.lock"], {}),
    "snmp": ([("snmpd", D)], [], {}),
    "splashd": ([("nodogsplash", "nodogsplash daemon")], [], {}),
    "sshd": ([("dropbear", "ssh daemon")], [], {}),
    "stabridge": ([("relayd", "Client Bridge Relay Daemon")], [], {}),
    "syslog": ([("klogd", "kernel log daemon"), ("syslogd", "syslog daemon")], [], {}),
    "telnetd": ([("telnetd", D)], [], {}),
    "tor": ([("tor", D)], [], {}),
    "transmission": ([("transmissiond", D)], [], {}),
    "ttraff": ([("ttraff", "traffic counter daemon")], [], {}),
    "ubus": ([("ubusd", D)], [], {}),
    "upnpd": ([("upnpd", D)], ["/var/run/upnpd.pid"], {}),
    "usteer": ([("usteerd", D)], [], {}),
    "vncrepeater": ([("repeater", D)], [], {}),
    "watchdog": ([("watchdog", "watchdog timer")], [], {}),
    "wifidog": ([("wifidog", D)], [], {}),
    "wland": ([("wland", D)], [], {}),
    "wol": ([("wol", "Wake On LAN Daemon")], [], {}),
    "zebra": ([(p, D) for p in ("watchquagga", "zebra", "ripd", "ospfd", "ospf6d", "bgpd")], [], {}),
}


def test_stop_table(router):
    """Every daemon stop: its processes in order with their descriptions, and its clean-up."""
    wrong = []
    for service, (procs, files, settings) in STOP_TABLE.items():
        router.nvram_set(settings)
        for p, _ in procs:
            router.start_daemon(p)
        for f in files:
            router.sh("mkdir -p \"$(dirname %s)\" && echo x > %s" % (f, f))
        router.clear_records()
        res = router.run(["service", service, "stop"])
        got = [(l.tag, l.msg) for l in router.log_lines() if l.msg.endswith(" successfully stopped")]
        want = [(p, d + " successfully stopped") for p, d in procs]
        if service == "pptpd":
            want.append(("pptpd", "daemon successfully stopped"))
        left = [p for p, _ in procs if router.pidof(p)]
        kept = [f for f in files if router.exists(f)]
        if res.rc != 0 or got != want or left or kept:
            wrong.append((service, res.rc, got, left, kept))
    assert wrong == []


@pytest.mark.parametrize("service, setting", [
    ("openvpnserverwan", {"openvpn_onwan": "0"}),
    ("openvpnserversys", {"openvpn_onwan": "1"}),
    ("openvpn_wandone", {"openvpncl_enable": "0"}),
])
def test_conditional_stops_leave_the_daemon(router, service, setting):
    router.nvram_set(setting)
    name = "openvpn" if service == "openvpn_wandone" else "openvpnserver"
    pid = router.start_daemon(name)
    assert router.run(["service", service, "stop"]).rc == 0
    assert router.pidof(name) == [pid]


def test_stop_of_a_daemon_not_running_keeps_its_files(router):
    for f in ("/tmp/resolv.dnsmasq", "/tmp/chilli/chilli.conf"):
        router.sh("mkdir -p \"$(dirname %s)\" && echo x > %s" % (f, f))
    router.run("service dnsmasq stop")
    router.run("service chilli stop")
    assert router.exists("/tmp/resolv.dnsmasq") and router.exists("/tmp/chilli/chilli.conf")
