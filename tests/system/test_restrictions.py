"""Access restrictions in a router sandbox: the slots at a firewall start, `filter add|del N`
from cron, `filtersync`, and the schedule files."""
import re

import pytest

WAN_UP = {
    "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": "198.18.0.50",
    "wan_netmask": "255.255.255.0", "wanup": "1", "filter": "on", "log_enable": "0",
    "sshd_port": "22", "http_lanport": "80", "http_wanport": "8080", "ipv6_enable": "0",
    "block_loopback": "0", "dnsmasq_enable": "1", "sfe": "0",
}


def weekday(router):
    return int(router.sh("date +%w").strip())


def slots(router):
    """Slot 1 unscheduled, 3 scheduled and off now, 5 always, 7 scheduled and on now."""
    today = weekday(router)
    return {
        "filter_rule1": "$STAT:1$NAME:a$$", "filter_ip_grp1": "10-20",
        "filter_rule3": "$STAT:1$NAME:b$$", "filter_tod3": f"3:3 3:4 {(today + 1) % 7}",
        "filter_ip_grp3": "33",
        "filter_rule5": "$STAT:1$NAME:c$$", "filter_tod5": "0:0 23:59 0-6", "filter_ip_grp5": "55",
        # start equal to end: inside all day, on the listed day
        "filter_rule7": "$STAT:2$NAME:d$$", "filter_tod7": f"4:4 4:4 {today}",
        "filter_port_grp7": "ftp<&nbsp;>", "filter_mac_grp7": "00:11:22:33:44:77",
    }


def chain(router, name, table="filter"):
    return [l for l in router.sh(f"iptables -t {table} -S {name}").splitlines() if l.startswith("-A ")]


def jumps(router):
    return [l.split()[-1] for l in chain(router, "lan2wan")]


def state(router):
    return router.read_file("/tmp/.rule")


def start(router):
    res = router.run(["service", "firewall", "start"])
    assert res.rc == 0, res.err


def filter_cmd(router, *args):
    return router.run(["/sbin/filter", *args])


def others(router):
    """Every chain but lan2wan, to show a switch touches nothing else."""
    return [l for l in router.sh("iptables -S").splitlines() if "lan2wan" not in l.split()[1:2]]


def test_start_writes_slots_state_and_crontab(router):
    router.nvram_set(dict(WAN_UP, **slots(router)))
    start(router)
    assert jumps(router) == ["grp_1", "grp_5", "grp_7"]
    assert state(router) == "0,0,0,0,1,0,1," + "0," * 13
    today = weekday(router)
    cron = router.read_file("/tmp/crontab").splitlines()
    assert cron == [f"03  3 * * {(today + 1) % 7} root /sbin/filter add 3",
                    f"04  3 * * {(today + 1) % 7} root /sbin/filter del 3",
                    f"04  4 * * {today} root /sbin/filter add 7",
                    f"04  4 * * {today} root /sbin/filter del 7"]
    assert "-A grp_1 -s 192.168.1.10/31 -j DROP" in chain(router, "grp_1")
    assert "-A grp_7 -m mac --mac-source 00:11:22:33:44:77 -j advgrp_7" in chain(router, "grp_7")
    assert "-A advgrp_7 -p tcp -m tcp --dport 20:21 -j DROP" in chain(router, "advgrp_7")
    # the destination-MAC line needs a board extension: left out and logged, the rest applies
    assert not any("mac-destination" in l for l in chain(router, "grp_7"))
    assert "left out (no mac-destination): grp_7" in router.log_text("firewall")


def test_filter_add_and_del_switch_one_jump_in_slot_order(router):
    router.nvram_set(dict(WAN_UP, **slots(router)))
    start(router)
    before = others(router)
    assert filter_cmd(router, "add", "3").rc == 0
    # after grp_1 (no schedule, no mark in the state file) and before grp_5
    assert jumps(router) == ["grp_1", "grp_3", "grp_5", "grp_7"]
    assert state(router) == "0,0,1,0,1,0,1," + "0," * 13
    assert filter_cmd(router, "add", "3").rc == 0  # twice: still one jump
    assert jumps(router) == ["grp_1", "grp_3", "grp_5", "grp_7"]
    assert filter_cmd(router, "del", "5").rc == 0
    assert jumps(router) == ["grp_1", "grp_3", "grp_7"]
    assert state(router) == "0,0,1,0,0,0,1," + "0," * 13
    assert filter_cmd(router, "add", "5").rc == 0
    assert jumps(router) == ["grp_1", "grp_3", "grp_5", "grp_7"]
    assert others(router) == before
    # out-of-range and malformed calls change nothing
    for args in (["add", "25"], ["add", "0"], ["add", "-3"], ["frob", "3"]):
        assert filter_cmd(router, *args).rc == 0
    res = filter_cmd(router)
    assert res.rc == 255 and "usage: filter [add|del] number" in res.err
    assert jumps(router) == ["grp_1", "grp_3", "grp_5", "grp_7"]
    assert state(router) == "0,0,1,0,1,0,1," + "0," * 13
    # the lock is free again
    start(router)
    assert jumps(router) == ["grp_1", "grp_5", "grp_7"]


def test_filter_without_state_file_changes_nothing(router):
    router.nvram_set(dict(WAN_UP, **slots(router)))
    start(router)
    router.sh("rm -f /tmp/.rule")
    assert filter_cmd(router, "add", "3").rc == 0
    assert filter_cmd(router, "del", "7").rc == 0
    assert jumps(router) == ["grp_1", "grp_5", "grp_7"]


def test_filtersync_follows_the_clock(router):
    router.nvram_set(dict(WAN_UP, **slots(router)))
    start(router)
    today = weekday(router)
    # slot 3's schedule becomes "all day today", slot 7's moves to tomorrow
    router.nvram_set({"filter_tod3": f"5:5 5:5 {today}", "filter_tod7": f"3:3 3:4 {(today + 1) % 7}",
                      "tod7_enabled": "1"})
    assert router.run(["/sbin/filtersync"]).rc == 0
    assert jumps(router) == ["grp_1", "grp_3", "grp_5"]
    assert router.nvram_get("tod3_enabled") == "1"
    assert router.nvram_get("tod7_enabled") == ""
    assert state(router) == "0,0,1,0,1,0,0," + "0," * 13
    assert router.run(["/sbin/filtersync"]).rc == 0  # nothing due: nothing changes
    assert jumps(router) == ["grp_1", "grp_3", "grp_5"]


def test_restrictions_apply_when_state_file_cannot_be_written(router):
    router.nvram_set(dict(WAN_UP, **slots(router)))
    router.sh("rm -f /tmp/.rule; mkdir /tmp/.rule")
    start(router)
    # unscheduled and always slots still block; the scheduled one stays off
    assert jumps(router) == ["grp_1", "grp_5"]
    assert "-A grp_1 -d 192.168.1.20/32 -j DROP" in chain(router, "grp_1")
    assert "scheduled restrictions are left off" in router.log_text("firewall")
