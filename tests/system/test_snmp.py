"""The SNMP agent started for real from the settings and queried with snmpget."""
import time

import pytest

from support.wait import wait_for as _wait_for

SETTINGS = {"snmpd_enable": "1", "snmpd_syslocation": "Attic rack 2",
            "snmpd_syscontact": "admin@example.org", "snmpd_sysname": "tarvex-gw",
            "snmpd_rocommunity": "public", "snmpd_rwcommunity": "s3cret"}
WL_SCRIPT = """#!/bin/sh
# pass_persist stand-in: answers PING and one GET
while read -r cmd; do
  case "$cmd" in
    PING) echo PONG ;;
    get) read -r oid; echo "$oid"; echo string; echo wl-ok ;;
    *) echo NONE ;;
  esac
done
"""
SYS_LOCATION, SYS_NAME, SYS_SERVICES = ".1.3.6.1.2.1.1.6.0", ".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.7.0"
PRIVATE = ".1.3.6.1.4.1.2021.255.1.0"


def wait_for(cond):
    return _wait_for(cond, fail=False)


def snmpget(router, community, *oids):
    res = router.run(["env", "MIBS=", "snmpget", "-m", "", "-v2c", "-c", community, "-On",
                      "-Oqv", "-t", "1", "-r", "1", "127.0.0.1"] + list(oids))
    return res.out.splitlines() if res.rc == 0 else None


def agent_up(router):
    # the device has no distribution-wide agent file (Debian's limits "public" to a view)
    router.sh("ip link set lo up; rm -f /etc/snmp/snmpd.conf")
    router.write_file("/etc/wl_snmpd.sh", WL_SCRIPT, 0o755)


def test_agent_answers_from_settings_and_reloads(router):
    agent_up(router)
    router.nvram_set(SETTINGS)
    res = router.run("service snmp start")
    assert res.rc == 0, res.err
    assert router.read_file("/tmp/snmpd.conf") == (
        "syslocation Attic rack 2\nsyscontact admin@example.org\nsysname tarvex-gw\n"
        "rocommunity public\nrwcommunity s3cret\nsysservices 9\n"
        "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n")
    # the file holds the communities
    assert router.sh("stat -c %a /tmp/snmpd.conf").strip() == "600"
    assert wait_for(lambda: snmpget(router, "public", SYS_NAME) is not None), router.log_text()
    assert snmpget(router, "public", SYS_LOCATION, SYS_NAME, SYS_SERVICES, PRIVATE) == [
        '"Attic rack 2"', '"tarvex-gw"', "9", '"wl-ok"']
    assert snmpget(router, "s3cret", SYS_NAME) == ['"tarvex-gw"']
    assert snmpget(router, "wrong", SYS_NAME) is None
    assert "Unknown token" not in res.err + router.log_text(), res.err
    pid = router.pidof("snmpd")
    assert len(pid) == 1

    # a start with the agent running rewrites the file and has it reread (SIGHUP)
    router.nvram_set(snmpd_syslocation="Cellar")
    router.run("service snmp start", check=True)
    assert "snmpd: config reloaded" in router.log_text("snmpd")
    assert router.pidof("snmpd") == pid
    assert wait_for(lambda: snmpget(router, "public", SYS_LOCATION) == ['"Cellar"'])

    router.run("service snmp stop", check=True)
    assert wait_for(lambda: not router.pidof("snmpd"))


@pytest.mark.parametrize("values, want", [
    ({}, "sysservices 9\npass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n"),
    # a community is one word; a line break would add directives
    ({"snmpd_rocommunity": "public 10.0.0.0/8", "snmpd_rwcommunity": "x\nrwcommunity y",
      "snmpd_sysname": "gw"},
     "sysname gw\nsysservices 9\npass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n"),
])
def test_generated_file_variants(router, values, want):
    router.standin("snmpd")
    router.nvram_set(dict({"snmpd_enable": "1"}, **values))
    router.run("service snmp start", check=True)
    assert router.read_file("/tmp/snmpd.conf") == want
    assert ["snmpd", "-c", "/tmp/snmpd.conf"] in [c.argv for c in router.calls("snmpd")]


def test_disabled_agent_is_stopped(router):
    router.standin("snmpd", mode="daemon")
    router.sh("snmpd")
    router.nvram_set(snmpd_enable="0")
    router.run("service snmp start", check=True)
    assert wait_for(lambda: not router.pidof("snmpd"))
    assert not router.exists("/tmp/snmpd.conf")
