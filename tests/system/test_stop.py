"""The stop helper and stop operations with real processes."""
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


def test_stop_of_a_daemon_not_running_logs_nothing(router):
    assert router.run("service cron stop").rc == 0
    assert [l for l in router.log_lines() if l.tag == "cron"] == []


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
