#!/usr/bin/python3
"""Processes a lab boot starts, counted: from devinit to WAN up (`wanup` 1), a factory boot
and then a second boot with the same hardware and settings, and the child processes of a
repeated `service firewall start`.

Usage: bench/boot_processes.py [SERVICE_BIN]   (root; default build/service)

Twice: with the board's module tree (tests/support/board_modules.dep: no PCI or USB Ethernet
candidate), whose figures the goals are about, and with no modules.dep (every candidate may
load: the factory boot runs the full PCI search; so does the second, as the factory boot's
reset of the settings, after the search, drops the fingerprint; the third must not).

The lab of tests/support (isp - router - LAN client, private namespaces); the router's boot
runs under strace -f inside its sandbox. A process counts when the boot steps or what they
started (daemons, their event scripts) created it; the insides of the harness's stand-ins
(the recording script's own helpers) do not, the stand-in itself does (it is the program the
firmware ran). Between the boots the router is stopped (init_stop) and its RAM state
dropped as at a power cycle: /tmp, /var/run and the loaded modules; settings stay in flash.
"""
import collections
import os
import re
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [TOP + "/tests", TOP + "/tests/lab"]
from support.lab import Lab                    # noqa: E402
from support.sandbox import Session            # noqa: E402
from support.standins import STANDINS          # noqa: E402
import test_boot_lab as tb                     # noqa: E402

TRACE = "/harness/trace"
HEAD = re.compile(r'^(\d+) +(\d+\.\d+) (.*)$')
EXEC = re.compile(r'^execve\("([^"]*)"')
CALL = re.compile(r'^(?:<\.\.\. )?(\w+)')          # "execve(..." or "<... execve resumed>"
RESULT = re.compile(r'\) += (-?\d+)(?: \w+)?(?: \(.*\))?$')
OURS = {os.path.basename(l.strip()) for l in open(TOP + "/src/firmware/links.txt") if l.startswith("/")}


def traced(router, argv_sh, background):
    # the harness starts commands with SIGTERM ignored, and strace would block it: let it end strace
    cmd = (f"env --default-signal=TERM strace -I1 -f -qq -ttt -e trace=execve,clone,clone3,fork,vfork -e signal=none "
           f"-o {TRACE} {argv_sh} </dev/null >/dev/null 2>/harness/trace.err")
    if background:
        return int(router.sh(f"{cmd} & echo $!").strip())
    router.sh(cmd + "; true")
    return None


def count(router, roots, until=None):
    """(processes, per program) created in the trace by the processes running `roots`
    (programs matched on their first exec) and their descendants, up to time `until`."""
    text = router.read_file(TRACE)
    text = text.decode(errors="replace") if isinstance(text, bytes) else text

    parent, prog, start = {}, {}, {}
    pending_exec, thread_clone = {}, set()
    for line in text.splitlines():
        m = HEAD.match(line)
        if not m:
            continue
        pid, t, rest = int(m[1]), float(m[2]), m[3]
        e = EXEC.match(rest)
        if e:
            pending_exec[pid] = (os.path.basename(e[1]), t)
        if rest.startswith(("clone", "clone3", "fork", "vfork")) and "CLONE_THREAD" in rest:
            thread_clone.add(pid)
        r = RESULT.search(rest)
        if not r:
            continue
        call = (CALL.match(rest) or [None, ""])[1]
        ret = int(r[1])
        if call == "execve" and pid in pending_exec:
            name, t0 = pending_exec.pop(pid)
            if ret == 0 and pid not in prog:
                prog[pid] = name
                start.setdefault(pid, t0)
        elif call in ("clone", "clone3", "fork", "vfork") and ret > 0:
            if pid in thread_clone:
                thread_clone.discard(pid)
                continue
            parent[ret] = pid
            start[ret] = t
    counted = collections.Counter()
    total = 0
    for pid, t in start.items():
        if until is not None and t > until:
            continue
        chain, p = [], pid
        while p is not None:
            chain.append(prog.get(p, ""))
            p = parent.get(p)
        # started under a root (or a root itself), and not a helper inside a stand-in
        if not any(n in roots for n in chain) or any(n in STANDINS for n in chain[1:]):
            continue
        total += 1
        counted[chain[0] or "(fork of %s)" % next((n for n in chain if n), "?")] += 1
    return total, counted


def boot_count(lab, label):
    router = lab["router"]
    tb.install_init(router)
    tracer = traced(router, "/bin/sh /etc/boot_init.sh start", background=True)
    up = None
    deadline = time.time() + 300
    while time.time() < deadline:
        if router.nvram_get("wanup") == "1":
            up = time.time()
            break
        time.sleep(0.05)
    # strace ends on SIGTERM (its output is written line by line); the kernel detaches the daemons
    router.sh(f"kill -TERM {tracer}; while kill -0 {tracer} 2>/dev/null; do sleep 0.05; done; true")
    if up is None:
        sys.exit(f"{label}: the WAN did not come up\n" + router.log_text()[-3000:])
    total, per = count(router, {"service"}, until=up)
    if os.environ.get("TV_TRACE_DUMP"):
        text = router.read_file(TRACE)
        text = text.decode(errors="replace") if isinstance(text, bytes) else text
        for l in text.splitlines():
            if "execve(" in l and "tarvex-sandbox" not in l and "/sys/module" not in l and '"tr"' not in l:
                print(l[:160])
    ours = sum(n for p, n in per.items() if p in OURS)
    mods = {p: per[p] for p in ("insmod", "modprobe", "rmmod") if per[p]}
    print(f"{label}: {total} processes from devinit to WAN up ({ours} of this program; "
          f"module tools {sum(mods.values())}: " + ", ".join(f"{k} {v}" for k, v in mods.items()) + ")")
    print("  most started: " + ", ".join(f"{p} {n}" for p, n in per.most_common(12)))
    return total


def firewall_count(lab):
    router = lab["router"]
    traced(router, "service firewall start", background=False)
    total, per = count(router, {"service"})
    total -= 1   # the call itself
    if os.environ.get("TV_TRACE_DUMP"):
        text = router.read_file(TRACE)
        print("\n".join(l for l in (text.decode() if isinstance(text, bytes) else text).splitlines()
                        if "execve(" in l and "tarvex-sandbox" not in l))
        print(router.sh("ls -a /sys/module | tr '\\n' ' '; grep module /proc/self/mountinfo"))
    print(f"repeated firewall start: {total} child processes (" +
          ", ".join(f"{p} {n}" for p, n in per.most_common() if not (p == "service" and n == 1)) + ")")
    return total


def power_cycle(router):
    tb.shutdown(router)
    tb.wait_for(lambda: not tb.leftover_processes(router))
    router.sh("rm -rf /harness/modules/* /tmp/* /tmp/.[!.]* /var/run/*; true")


def scenario(session, title, unknown_tree):
    print(title)
    lab = Lab(session)
    try:
        lab.standard()
        if unknown_tree:
            lab["router"].sh('rm "/lib/modules/$(uname -r)/modules.dep"')
        first = boot_count(lab, "factory boot")
        fw = firewall_count(lab)
        power_cycle(lab["router"])
        second = boot_count(lab, "second boot, same hardware")
        if unknown_tree:   # the factory boot's reset of the settings dropped the fingerprint
            power_cycle(lab["router"])
            boot_count(lab, "third boot, same hardware")
        return first, second, fw
    finally:
        lab.close()


def main():
    service_bin = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else TOP + "/build/service")
    session = Session(service_bin=service_bin)
    try:
        first, second, fw = scenario(session, "The board's module tree (no PCI or USB Ethernet driver):", False)
        print(f"goals: factory boot <= 150 ({'met' if first <= 150 else 'NOT met'}), second boot "
              f"fewer ({'met' if second < first else 'NOT met'}), repeated firewall start <= 6 "
              f"({'met' if fw <= 6 else 'NOT met'})")
        scenario(session, "A module tree that may hold every candidate (no modules.dep: the full "
                 "PCI search at the factory boot):", True)
    finally:
        session.close()


if __name__ == "__main__":
    main()
