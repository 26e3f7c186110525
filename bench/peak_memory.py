#!/usr/bin/python3
"""Resident peak of the program's calls, each measured alone (children not counted), inside
a router sandbox: nvram get, a skipped start, the boot steps and the firewall start.
Usage: bench/peak_memory.py SERVICE_BINARY [BASELINE_PROGRAM]   (root, the system python3)
With a cross-built binary (run by qemu-user through binfmt) the figure is the emulator's
peak; BASELINE_PROGRAM (an empty static program of the same architecture) is measured too,
and the guest's own resident size at exit is shown (32-bit guests, see peak_rss.py)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(TOP, "tests"), os.path.join(TOP, "tests", "system")]
from support.sandbox import Session  # noqa: E402
import test_boot as tb  # noqa: E402

binary = os.path.abspath(sys.argv[1])
baseline = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
session = Session(service_bin=binary)
rows = []
try:
    sb = session.sandbox("router")
    with open(os.path.join(HERE, "peak_rss.py")) as f:
        sb.write_file("/etc/peak_rss.py", f.read(), mode=0o755)

    env = {"QEMU_GUEST_BASE": "0x200000000"} if baseline else {}

    def peak(what, argv):
        r = sb.run(["/usr/bin/python3", "/etc/peak_rss.py"] + argv, env=env)
        kib = [int(l.split()[1]) for l in r.err.splitlines() if l.startswith("peak_kib ")]
        gkib = [int(l.split()[1]) for l in r.err.splitlines() if l.startswith("guest_kib ")]
        rows.append((what, kib[-1] if kib else -1, gkib[-1] if gkib else -1, r.rc))

    if baseline:
        sb.write_file("/etc/empty_static", open(baseline, "rb").read(), mode=0o755)
        peak("empty static program", ["/etc/empty_static"])
    tb.prepare(sb)
    tb.with_eeprom(sb)
    for step in sb.BOOT_STEPS:
        peak(f"service {step} start", ["service", step, "start"])
    sb.run(["nvram", "set"] + [f"setting_{i}_name=value of setting {i}" for i in range(1500)])
    sb.run(["nvram", "set", "somekey=somevalue"])
    peak("nvram get somekey (1500 keys)", ["nvram", "get", "somekey"])
    sb.run(["nvram", "set", "syslogd_enable=0", "klogd_enable=0"])
    sb.run(["service", "syslog", "start"])
    peak("service syslog start (again)", ["service", "syslog", "start"])
    peak("service firewall start", ["service", "firewall", "start"])
    peak("service firewall restart", ["service", "firewall", "restart"])
    peak("service lan restart", ["service", "lan", "restart"])
    peak("service shutdown", ["service", "shutdown"])
finally:
    session.close()
for what, kib, gkib, rc in rows:
    extra = f"  guest at exit {gkib / 1024:5.2f} MiB" if gkib >= 0 else ""
    print(f"{what:34s} peak {kib / 1024:6.2f} MiB{extra}  rc {rc}")
