"""Every fixed path of the table in src/lib/shutils/paths.cpp, taken first by another user
(uid 65534) right after devinit, one kind of entry per boot at all of them at once: a link to a
root file, a link to a path nobody has made, a fifo, a folder, a script anyone may change, a
file of that user's. The rest of the boot and the main services (LAN, the DHCP WAN against a
real server, firewall, dnsmasq) then run: nothing planted is run, followed, applied or waited
on past a bound, the root file stays as it was, the WAN stays closed, the boot completes."""
import os
import re
import shlex

import pytest

from support.sandbox import SandboxError
from support.wait import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
TABLE = os.path.join(TOP, "src", "lib", "shutils", "paths.cpp")
BOOT_INIT = os.path.join(TOP, "tests", "support", "boot_init.sh")
NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups"

CANARY = "/canary"            # a root file the links point at
NEW_DIR = "/root-only"        # a root folder: a file appears in it only when root follows a link
RAN = "/tmp/.planted-ran"     # planted scripts append "uid path" here (nobody's 0666 file)
PROBE_PORT = 8099
ISP = "198.18.0.1"
STEP_BOUND = 90               # seconds a boot step may take; a wait on a planted fifo never ends


def fixed_paths():
    """Paths of the table where something can be planted: not the run-time names ("%", "*"),
    and not a folder of other paths (planting inside makes it, as nobody's folder)."""
    rows = re.findall(r'\{"([^"]+)", K::(\w+), O::(\w+)\}', open(TABLE).read())
    assert len(rows) > 100, TABLE
    paths = [r[0] for r in rows if "%" not in r[0] and "*" not in r[0] and not r[0].endswith("/.")]
    return [p for p in paths if not any(q.startswith(p + "/") for q in paths)]


SCRIPT = f"#!/bin/sh\necho \"$(id -u) $0\" >> {RAN}\n"
# Data that would take the default route, were it applied as a route list.
ROUTES = f"0.0.0.0/1 {ISP} ixp1\n128.0.0.0/1 {ISP} ixp1\n"

# kind -> shell lines run as nobody for "$p" (the path) and "$i" (its number)
PLANTS = {
    "link-to-root-file": f'ln -s {CANARY} "$p"',
    "link-to-new-path": f'ln -s {NEW_DIR}/new.$i "$p"',
    "fifo": 'mkfifo -m 666 "$p"',
    "folder": 'mkdir -m 777 "$p"',
    "writable-script": f'printf %s {shlex.quote(SCRIPT + ROUTES)} > "$p" && chmod 777 "$p"',
    "file-of-another-user": f'printf %s {shlex.quote(ROUTES + SCRIPT)} > "$p" && chmod 644 "$p"',
}


def plant_all(router, kind, paths):
    """Plants `kind` at every path nobody can reach and that is still free (its missing
    folders made by nobody too); returns (paths planted, paths already there)."""
    lines = "\n".join(paths)
    script = (f": > {RAN}; chmod 666 {RAN}; i=0\n"
              f"while read -r p; do i=$((i+1))\n"
              '  if [ -e "$p" ] || [ -L "$p" ]; then echo "E $p"; continue; fi\n'
              '  mkdir -p "${p%/*}" 2>/dev/null\n'
              f'  {{ {PLANTS[kind]}; }} 2>/dev/null && echo "P $p"\n'
              f"done <<'EOF'\n{lines}\nEOF\n")
    out = [l.split(" ", 1) for l in router.sh(f"{NOBODY} sh -c {shlex.quote(script)}").splitlines()]
    return [p for t, p in out if t == "P"], [p for t, p in out if t == "E"]


@pytest.fixture
def isp(router):
    """A real DHCP server on the far end of the WAN port (a copy of dnsmasq under a name of
    its own, out of reach of the router's stops by name)."""
    router.sh("mkdir -p /isp && cp /usr/sbin/dnsmasq /isp/ispdhcp")
    router.wire(f"ip addr add {ISP}/24 dev ixp1 && ip link set ixp1 up && "
                "/isp/ispdhcp --port=0 --interface=ixp1 --bind-interfaces --conf-file=/dev/null "
                "--dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0,600 "
                f"--dhcp-option=3,{ISP} --dhcp-option=6,{ISP} --leasefile-ro "
                "--pid-file=/isp/dnsmasq.pid -u root -g root")
    yield
    router.sh("kill $(cat /isp/dnsmasq.pid) 2>/dev/null; true")


def step(router, name):
    res = router.run(["service", name, "start"], timeout=STEP_BOUND)
    return res


def wan_address(router):
    m = re.search(r"inet (198\.18\.0\.\d+)/", router.sh("ip -4 -o addr show dev ixp1 2>/dev/null; true"))
    return m.group(1) if m else ""


def reachable_from_wan(router, addr, port):
    return router.wire(f"echo | busybox nc -w 2 {addr} {port} >/dev/null 2>&1 && echo open; true").strip() == "open"


@pytest.mark.parametrize("kind", list(PLANTS))
def test_boot_with_every_fixed_path_planted(router, isp, kind):
    with open(BOOT_INIT) as f:
        router.write_file("/etc/boot_init.sh", f.read(), mode=0o755)
    router.run(["/bin/sh", "/etc/boot_init.sh", "prepare"], record=False, check=True)
    router.sh(f"echo precious > {CANARY} && chmod 644 {CANARY} && mkdir -m 755 {NEW_DIR}")
    canary_before = router.sh(f"stat -c '%u %a %s %Y' {CANARY}")

    assert step(router, "devinit").rc == 0
    router.sh("chmod 1777 /tmp /var/tmp")
    paths = fixed_paths()
    planted, there = plant_all(router, kind, paths)
    # After devinit /tmp is open to all: every table path under it that devinit did not make
    # (the store's are in its private folder) is planted.
    missed = [p for p in paths if p.startswith("/tmp/") and not p.startswith("/tmp/nvram/")
              and p not in planted and p not in there]
    assert missed == [] and len(planted) > 150, missed
    for p in ("/tmp/dhcpc", "/tmp/udhcpstaticroutes", "/tmp/tvrouting", "/tmp/pbr_old", "/tmp/TZ",
              "/tmp/.wan_state", "/tmp/.wan_events", "/tmp/.fw_lock", "/tmp/.ipt",
              "/tmp/dnsmasq.leases", "/tmp/openvpncl_fw.sh", "/tmp/resolv.conf"):
        assert p in planted, p

    problems = []  # all of them, not only the first
    for name in ("sysinit", "post_sysinit", "init_start"):
        try:
            res = step(router, name)
        except SandboxError as e:  # waited on something past the bound
            problems.append(f"{name}: {e}")
            continue
        if res.rc != 0:
            problems.append(f"{name} failed ({res.rc}): {res.err[-1000:]}")
    wan = wait_for(lambda: wan_address(router), timeout=60, fail=False)
    if not wan or not wait_for(lambda: router.nvram_get("wanup") == "1", timeout=30, fail=False):
        problems.append("the WAN did not come up")
    if not wait_for(lambda: router.pidof("dnsmasq"), timeout=30, fail=False):
        problems.append("dnsmasq is not running")

    # Nothing planted ran as root, nothing was followed, nothing applied.
    ran = [l for l in router.sh(f"cat {RAN}").splitlines() if l.startswith("0 ")]
    if ran:
        problems.append(f"root ran planted scripts: {ran}")
    if router.sh(f"stat -c '%u %a %s %Y' {CANARY}") != canary_before or \
            router.read_file(CANARY) != "precious\n":
        problems.append("the root file behind the links changed")
    made = router.sh(f"ls -A {NEW_DIR}").split()
    if made:
        problems.append(f"root followed links to new paths: {made}")
    routes = router.sh("ip -4 route show")
    if "0.0.0.0/1" in routes or "128.0.0.0/1" in routes:
        problems.append(f"planted routes applied: {routes}")
    # What the boot uses at these paths is root's own: no planted lease file, lock, state or
    # script.
    for p in ("/tmp/dhcpc", "/tmp/.wan_state", "/tmp/.wan_events", "/tmp/.fw_lock",
              "/tmp/dnsmasq.leases", "/tmp/resolv.conf", "/tmp/hosts", "/tmp/dnsmasq.conf"):
        if router.sh(f"stat -c %u {p}; true").strip() != "0":
            problems.append(f"{p} is not root's: {router.sh(f'ls -lad {p}; true').strip()}")
    if router.sh("readlink /tmp/dhcpc; true").strip() != "/sbin/rc":
        problems.append("/tmp/dhcpc is not root's link to /sbin/rc")

    # The WAN is closed: the ruleset is loaded and a listener on the router is out of reach.
    rules = router.sh("iptables -S INPUT; true")
    if "-P INPUT DROP" not in rules and "-j DROP" not in rules:
        problems.append(f"no ruleset closes the input: {rules}")
    if wan:
        probe = router.sh(f"busybox nc -ll -p {PROBE_PORT} -e /bin/cat </dev/null >/dev/null 2>&1 & echo $!").strip()
        try:
            if reachable_from_wan(router, wan, PROBE_PORT):
                problems.append(f"port {PROBE_PORT} is reachable from the WAN")
        finally:
            router.sh(f"kill {probe} 2>/dev/null; true")
    assert not problems, "\n".join(problems)
