"""The dispatcher with real processes: dependency check, process check, force flag,
usage and not-found answers."""
import pytest

USAGE_HEAD = "service servicename start|stop|restart|shutdown|main args... [-f]\n"
CHECK_PROCESS = "syslog_proc exists, check process"
DIED = "process died or is not existing, trigger restart"


def debug_lines(router):
    return [l.msg for l in router.log_lines("service") if l.level == 7]


def syslogd_starts(router):
    return [c.argv for c in router.calls("syslogd")]


@pytest.fixture
def syslog_up(router):
    """syslog started once with syslogd_enable=1 (stand-in daemons syslogd, klogd)."""
    router.nvram_set(syslogd_enable="1", klogd_enable="1", syslogd_rem_ip="")
    assert router.run("service syslog start").rc == 0
    assert syslogd_starts(router) == [["syslogd", "-t", "-Z", "-L"]]
    assert router.pidof("syslogd") and router.pidof("klogd")
    return router


def test_start_skipped_when_unchanged_and_running(syslog_up):
    r = syslog_up
    before = len(r.log_lines())
    res = r.run("service syslog start")
    assert (res.rc, res.out, res.err) == (0, "", "")
    assert len(syslogd_starts(r)) == 1, "the second start ran syslogd again"
    new = r.log_lines()[before:]
    assert new[-1].msg == CHECK_PROCESS, r.log_text()
    assert DIED not in [l.msg for l in new]


@pytest.mark.parametrize("rem, opts", [
    ("192.0.2.7", ["-R", "192.0.2.7"]),
    ("192.0.2.7:1514", ["-R", "192.0.2.7:1514"]),
    ("loghost.example", ["-R", "loghost.example"]),
    ("-O/etc/passwd", []),
    ("192.0.2.7:99999", []),
])
def test_start_runs_when_a_dependency_changed(syslog_up, rem, opts):
    r = syslog_up
    r.nvram_set(syslogd_rem_ip=rem)
    assert r.run("service syslog start").rc == 0
    assert syslogd_starts(r)[-1] == ["syslogd", "-t", "-Z", "-L"] + opts


def test_start_again_after_the_process_died(syslog_up):
    r = syslog_up
    r.sh("kill -9 %s" % " ".join(map(str, r.pidof("syslogd"))))
    assert r.pidof("syslogd") == []
    assert r.run("service syslog start").rc == 0
    assert DIED in debug_lines(r)
    assert len(syslogd_starts(r)) == 2
    assert r.pidof("syslogd")


@pytest.mark.parametrize("words, forced", [
    ("start -f", True),
    ("start -x", False),
    ("start foo -f", False),
    ("start -f foo", True),
])
def test_force_only_as_word_three(syslog_up, words, forced):
    r = syslog_up
    assert r.run(f"service syslog {words}").rc == 0
    assert len(syslogd_starts(r)) == (2 if forced else 1)


def test_plain_start_after_a_forced_one_is_skipped(syslog_up):
    r = syslog_up
    r.run("service syslog start -f")
    before = len(syslogd_starts(r))
    r.run("service syslog start")   # unchanged and running: skipped again
    assert len(syslogd_starts(r)) == before


@pytest.mark.parametrize("argv", [["service"], ["service", "lan"], ["service", "syslog"]])
def test_usage_text(router, argv):
    res = router.run(argv)
    assert res.rc == 255
    assert res.out.startswith(USAGE_HEAD)
    assert "\nList of services:\n" in res.out and "\nList of main routines:\n" in res.out
    assert "\tsyslog\t\t\t[start] [stop] [restart] (emulated) \n" in res.out
    assert "\tcrashtest\t\t[start] \n" in res.out


def test_unknown_service(router):
    res = router.run("service nosuchthing start")
    assert (res.rc, res.out, res.err) == (255, "", "method nosuchthing not found\n")
    assert "function start_nosuchthing not found" in debug_lines(router)


@pytest.mark.parametrize("argv, method", [
    ("startservice resetleds -f", "start"), ("startservice_f resetleds", "start"),
    ("stopservice resetleds", "stop")])
def test_firmware_command_for_a_service_of_another_part_is_quiet(router, argv, method):
    """The wireless bring-up runs 'startservice resetleds -f'; that service is not in this
    registry, which is normal: a debug line, nothing on the console."""
    res = router.run(argv)
    assert (res.rc, res.out, res.err) == (255, "", "")
    assert f"service resetleds not registered, {method} skipped" in debug_lines(router)
    res = router.run("service resetleds start")
    assert (res.rc, res.err) == (255, "method resetleds not found\n")


@pytest.mark.parametrize("method", ["start", "restart", "bogus"])
def test_method_absent_is_quiet(router, method):
    """'wan' has only a stop: other methods are not found, nothing on stderr."""
    res = router.run(f"service wan {method}")
    assert (res.rc, res.err) == (255, "")
    assert f"function {method}_wan not found" in debug_lines(router)


def test_deps_without_proc_runs_only_when_changed_forced_or_after_stop(router):
    """vpn_modules has a deps list but no process: unchanged means skipped."""
    def unloads():
        return sum(l.msg.endswith("vpn modules successfully unloaded") for l in router.log_lines())
    router.nvram_set(pptp_pass="1")
    for argv, total in [("start", 1), ("start", 1), ("start -f", 2), ("stop", 3), ("start", 4),
                        ("start", 4)]:
        assert router.run("service vpn_modules " + argv).rc == 0
        assert unloads() == total, argv


def test_closed_standard_error_stays_off_the_log(router):
    """A call started with standard error closed: its error message must not reach the log
    socket (the socket may not take descriptor 2)."""
    res = router.run(["/bin/sh", "-c", "exec service nosuchthing start 2>&-"])
    assert res.rc == 255
    msgs = [l.msg for l in router.log_lines()]
    assert "function start_nosuchthing not found" in debug_lines(router)
    assert not [m for m in msgs if "method nosuchthing not found" in m], msgs
