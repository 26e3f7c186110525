"""The lab network, and the sandbox's own promises: isolation and clean-up."""
import errno
import os
import signal
import subprocess
import sys
import time

import pytest

from support import lab as L
from support.sandbox import HERE, SandboxError, sweep_stale
from support.wait import wait_for

DHCP_SCRIPT = """#!/bin/sh
env > /tmp/udhcpc.$1
case "$1" in
  deconfig) ip addr flush dev "$interface" ;;
  bound|renew) ip addr replace "$ip/$mask" dev "$interface" ;;
esac
"""


def udhcpc(host, ifname):
    host.write_file("/harness/dhcp.sh", DHCP_SCRIPT, 0o755)
    host.sh(f"ip link set dev {ifname} up")
    return host.run(["udhcpc", "-i", ifname, "-n", "-q", "-t", "5", "-T", "1",
                     "-s", "/harness/dhcp.sh"])


def env_file(host, path):
    return dict(l.split("=", 1) for l in host.read_file(path).splitlines() if "=" in l)


def test_wan_lease_from_the_isp(lab):
    router = lab["router"]
    res = udhcpc(router, "ixp1")
    assert res.rc == 0, res.err
    ev = env_file(router, "/tmp/udhcpc.bound")
    assert ev["interface"] == "ixp1" and ev["router"] == L.ISP_ADDR and ev["dns"] == L.ISP_ADDR
    assert ev["domain"] == L.ISP_DOMAIN
    assert f"inet {ev['ip']}/24" in router.sh("ip -4 addr show dev ixp1")
    leases = lab.isp_leases()
    assert [(mac, ip) for _, mac, ip, *_ in leases] == [(L.ROUTER_MACS["ixp1"], ev["ip"])]
    # the isp's services answer over that lease
    assert router.sh(f"curl -s --max-time 20 http://{L.ISP_ADDR}/") == "isp ok\n"
    assert router.sh(f"echo ping | nc -N -w5 {L.ISP_ADDR} 7") == "ping\n"
    assert L.ISP_ADDR in router.sh(f"busybox nslookup www.{L.ISP_DOMAIN} {L.ISP_ADDR}")


def test_cut_link_drops_carrier(lab):
    router = lab["router"]
    router.sh("ip link set dev ixp1 up")
    wait_for(lambda: "LOWER_UP" in router.sh("ip link show dev ixp1"), "carrier")
    lab.cut("router", "ixp1")
    wait_for(lambda: "NO-CARRIER" in router.sh("ip link show dev ixp1"), "carrier gone")
    lab.links[0].restore()
    wait_for(lambda: "LOWER_UP" in router.sh("ip link show dev ixp1"), "carrier back")


def test_added_host_and_link(lab):
    pc = lab.add_host("pc")
    lab.link("lan1", "pc", "eth1", "eth0")
    lab.sh("lan1", "ip addr add 192.0.2.1/24 dev eth1")
    pc.sh("ip addr add 192.0.2.2/24 dev eth0")
    assert lab.run("pc", "busybox ping -c1 -W2 192.0.2.1").rc == 0
    assert lab.run("pc", f"busybox ping -c1 -W1 {L.ISP_ADDR}").rc != 0   # no route: separate network


# ---- the sandbox itself ------------------------------------------------------------------

def _runner_ns():
    return {os.stat(f"/proc/self/ns/{n}").st_ino for n in ("mnt", "net", "pid", "uts", "ipc")}


def test_own_namespaces_and_capabilities(router):
    inside = router.sh("stat -Lc %i /proc/self/ns/mnt /proc/self/ns/net /proc/self/ns/pid "
                       "/proc/self/ns/uts /proc/self/ns/ipc")
    assert not {int(x) for x in inside.split()} & _runner_ns()
    capbnd = int(router.sh("sed -n 's/^CapBnd:\t//p' /proc/self/status"), 16)
    for cap in (16, 22, 25, 34):   # sys_module, sys_boot, sys_time, syslog
        assert not capbnd & (1 << cap), cap
    # The kernel log stays out of reach on any kernel, also where CAP_SYS_ADMIN still stands
    # in for CAP_SYSLOG: neither reading it nor its other calls (the unread count here).
    assert router.run("dmesg").rc != 0
    unread = router.run(["python3", "-c", "import ctypes; c = ctypes.CDLL(None, use_errno=True); "
                         "print(c.klogctl(9, None, 0), ctypes.get_errno())"])
    assert unread.out.split() == ["-1", str(errno.EPERM)], unread
    assert router.sh("echo $$") != ""           # and the pid namespace is its own:
    assert router.sh("ps -e -o comm= | head -1") == "python3\n"   # pid 1 is the init


def test_guard_refuses_outside_the_sandbox():
    ns = ":".join(str(i) for i in sorted(_runner_ns()))
    p = subprocess.run(["/bin/sh", os.path.join(HERE, "guard.sh"), ns, "echo", "ran"],
                       capture_output=True, text=True)
    assert p.returncode == 125 and p.stdout == ""
    assert "refusing" in p.stderr


def test_writes_stay_private(router):
    router.write_file("/etc/tarvex-probe", "x")
    router.sh("echo 11 > /proc/sys/kernel/printk_ratelimit_burst; mkdir -p /tmp/t; "
              "rm /etc/debian_version")
    assert not os.path.exists("/etc/tarvex-probe")
    assert os.path.exists("/etc/debian_version")
    assert router.read_file("/proc/sys/kernel/printk_ratelimit_burst") == "11\n"
    with open("/proc/sys/kernel/printk_ratelimit_burst") as f:
        assert f.read() != "11\n", "a /proc/sys/kernel write reached the host"
    files = router.upper_files()
    assert files["/etc/tarvex-probe"] == "f" and files["/tmp/t"] == "d"
    assert files["/etc/debian_version"] == "deleted"


def test_new_standin_prints_what_it_was_given(router):
    router.standin("tvprobe", out="probe output\n", rc=3, path="/usr/sbin/tvprobe")
    res = router.run(["tvprobe", "a b"])
    assert (res.out, res.rc) == ("probe output\n", 3)
    assert router.argvs("tvprobe") == ["tvprobe a b"]


def test_interfaces_are_private(router):
    router.sh("ip link add br9 type bridge")
    assert "br9" in router.sh("ip -br link")
    assert not os.path.exists("/sys/class/net/br9")
    assert not os.path.exists("/sys/class/net/ixp0")


def test_close_leaves_nothing(sandbox_session):
    sb = sandbox_session.sandbox("probe", firmware=False)
    pid, folder = sb.pid, sb.dir
    sb.run(["sh", "-c", "sleep 1000 & sleep 1000 &"])
    sb.close()
    assert not os.path.exists(f"/proc/{pid}")
    assert not os.path.exists(folder)
    with open("/proc/mounts") as f:
        assert folder not in f.read()
    with pytest.raises(SandboxError):
        sb.run("true")


def _dead(pid):
    """Gone, or a zombie waiting for the host's init to reap it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def test_killed_runner_leaves_nothing(tmp_path):
    """A test run killed with SIGKILL: its sandboxes die with it; the next run removes
    the files."""
    code = ("import sys, time; sys.path.insert(0, %r)\n"
            "from support.sandbox import Session\n"
            "s = Session(root=%r); b = s.sandbox('victim', firmware=False)\n"
            "b.run(['sh', '-c', 'sleep 1000 &'])\n"
            "print(b.pid, s.dir, flush=True); time.sleep(1000)\n"
            % (os.path.dirname(HERE), str(tmp_path)))
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        pid, folder = p.stdout.readline().split()
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()
    wait_for(lambda: _dead(pid), "the sandbox init to die")
    assert os.path.isdir(folder)
    sweep_stale(str(tmp_path))
    assert not os.path.exists(folder)


@pytest.mark.parametrize("setup, cmd, expect", [
    ({}, "insmod ipt_foo x=1", (0, "")),
    ({"out": "wl0 up\n", "rc": 3}, "wl -i wl0 status", (3, "wl0 up\n")),
    ({"script": 'echo "$1" > /tmp/side'}, "mtd write img linux", (0, "")),
    ({"mode": "pass"}, "ip -br link show dev lo", (0, "lo ")),
])
def test_standin_behaviour(router, setup, cmd, expect):
    name = cmd.split()[0]
    router.standin(name, **setup)
    res = router.run(cmd)
    assert (res.rc, res.out[:len(expect[1])]) == expect
    call, = router.calls(name)
    assert call.argv == cmd.split() and call.env["PATH"] == "/sbin:/bin:/usr/sbin:/usr/bin"
    if "script" in setup:
        assert router.read_file("/tmp/side") == "write\n"


def test_standin_installed_on_demand(router):
    router.standin("dnsmasq", mode="pass")
    assert router.run("dnsmasq --version").out.startswith("Dnsmasq version")
    router.standin("udhcpc", rc=1)
    assert router.run("/sbin/udhcpc -i ixp1").rc == 1
    assert router.argvs() == ["dnsmasq --version", "udhcpc -i ixp1"]
    assert router.upper_files() == {}


def test_no_log_line_is_lost(router):
    router.run(["sh", "-c", "seq 3000 | logger -t burst"])
    assert [l.msg for l in router.log_lines("burst")] == [str(i) for i in range(1, 3001)]


def test_sandbox_without_mounts(sandbox_session):
    """drop=("sys_admin", "mknod"): for steps whose mounts and device nodes must not act."""
    sb = sandbox_session.sandbox("nomount", drop=("sys_admin", "mknod"))
    try:
        assert sb.run("mount -t tmpfs none /mnt").rc != 0
        assert sb.run("mknod /tmp/c c 5 1").rc != 0
        assert sb.run("ip link add br7 type bridge").rc == 0   # network work still runs
    finally:
        sb.close()
