"""The log daemons' command lines and the scheduler's job files."""
import re

import pytest

CRON_D = "/tmp/cron.d/"


def cron_start(router, **settings):
    router.standin("cron", mode="daemon")
    router.nvram_set(cron_enable="1", **settings)
    res = router.run("service cron start")
    assert res.rc == 0, res.err
    return res


def jobs(router):
    names = router.sh("ls -A %s" % CRON_D).split()
    return {n: router.read_file(CRON_D + n) for n in names}


def test_cron_jobs_from_settings(router):
    cron_start(router, reconnect_enable="1", reconnect_minutes="30", reconnect_hours="4",
               schedule_enable="1", schedule_hour_time="2", schedule_minutes="15",
               schedule_hours="3", schedule_weekdays="1,3", cron_jobs="5 * * * * root /bin/true")
    assert jobs(router) == {
        "check_ps": "*/2 * * * * root /sbin/check_ps\n",
        "pppoe_reconnect": "30 4 * * * root /sbin/service wan_redial start\n",
        "check_schedules": "15 3 * * 1,3 root /sbin/service run_rc_shutdown start; /sbin/reboot\n",
        "cron_jobs": "5 * * * * root /bin/true\n",
    }
    assert router.sh("stat -c %a /tmp/cron.d").strip() == "700"
    assert [c.argv for c in router.calls("cron")] == [["cron"]]


def test_cron_restart_drops_switched_off_jobs_and_adds_the_account_once(router):
    cron_start(router, reconnect_enable="1", reconnect_minutes="0", reconnect_hours="1",
               schedule_enable="1", schedule_hour_time="2", schedule_minutes="0",
               schedule_hours="2", schedule_weekdays="*")
    cron_start(router, reconnect_enable="0", schedule_hour_time="1")
    assert sorted(jobs(router)) == ["check_ps"]
    passwd = router.read_file("/etc/passwd")
    assert passwd.count("crontabs:*:0:0:Contab User,,,:/var:/bin/false\n") == 1, passwd
    assert len(router.calls("cron")) == 2


def test_cron_disabled_writes_nothing(router):
    router.nvram_set(cron_enable="0", reconnect_enable="1")
    assert router.run("service cron start").rc == 0
    assert not router.exists("/tmp/cron.d")
    assert router.calls("cron") == []


def test_cron_user_job_folders_and_peer_backup(router):
    router.sh("mkdir -p /jffs && mount -t tmpfs none /jffs && mkdir -p /tmp/mycron.d /jffs/mycron.d"
              " && echo tmp > /tmp/mycron.d/a && echo tmp > /tmp/mycron.d/b"
              " && echo jffs > /jffs/mycron.d/a")
    cron_start(router, pppoeserver_enabled="1", pptpd_enable="1")
    j = jobs(router)
    assert (j["a"], j["b"]) == ("jffs\n", "tmp\n")
    assert j["ppp_peer_backup"] == (
        "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/freeradius/\n"
        "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/freeradius/\n")


def test_cron_hotspot_checkin(router):
    cron_start(router, hotss_enable="1", hotss_operatorid="op1", hotss_locationid="loc2",
               hotss_checkin_host="checkin.example")
    line = jobs(router)["hotss_checkalive"]
    m = re.fullmatch(r"(\d+) \* \* \* \* root (.*)\n", line)
    assert m and 0 <= int(m.group(1)) < 60, line
    assert m.group(2) == (
        "/usr/bin/wget http://checkin.example/up.php?mac=`nvram get wl0_hwaddr|sed s/:/-/g`"
        r"\&nasid=op1_loc2\&os_date=`nvram get os_date|sed s/\ /-/g`\&install=2"
        r"\&uptime=`uptime|sed s/\ /\%20/g|sed s/:/\%3A/g|sed s/,/\%2C/g` -O /tmp/lastup.html")


def syslogd_argv(router):
    return [c.argv for c in router.calls("syslogd")]


@pytest.mark.parametrize("jffs, flash_active, flash_log", [
    ("rw", "0", True),
    ("rw", "1", False),    # flash busy: no flash log
    ("ro", "0", False),    # the log file cannot be created: plain command line
])
def test_syslog_flash_log(router, jffs, flash_active, flash_log):
    router.sh("mkdir -p /jffs/log && echo old > /jffs/log/messages.old"
              " && echo cur > /jffs/log/messages")
    if jffs == "ro":
        router.sh("mount -t tmpfs -o ro none /jffs")
    router.nvram_set(syslogd_enable="1", klogd_enable="0", syslogd_jffs2="1",
                     flash_active=flash_active, syslogd_rem_ip="192.0.2.9")
    assert router.run("service syslog start").rc == 0
    if flash_log:
        assert syslogd_argv(router) == [["syslogd", "-t", "-Z", "-b", "5", "-L", "-R", "192.0.2.9",
                                         "-O", "/jffs/log/messages"]]
        assert router.read_file("/jffs/log/messages.old.old") == "old\n"
        assert router.read_file("/jffs/log/messages.old") == "cur\n"
        assert router.read_file("/jffs/log/messages") == ""
    else:
        assert syslogd_argv(router) == [["syslogd", "-t", "-Z", "-L", "-R", "192.0.2.9"]]
    assert router.calls("klogd") == []


def test_syslog_disabled_runs_no_daemon(router):
    router.start_daemon("syslogd")
    router.nvram_set(syslogd_enable="0", klogd_enable="1")
    assert router.run("service syslog start").rc == 0
    assert router.calls("syslogd") == [] and router.calls("klogd") == []
    assert router.pidof("syslogd") == []
