#!/bin/sh
# The main job: set up the machine, build, boot a virtual router from factory defaults in
# the lab (isp - router - LAN client, all private namespaces) and show it working:
# the boot console, then the WAN address, the LAN client's lease, name service, NAT and the
# firewall's refusals from the isp side, and the shutdown. Everything is removed afterwards.
# Run as root on Debian 12.
#
#   scripts/lab.sh                                # builds build/service and boots it
#   scripts/lab.sh --service-bin build-armel/service   # a given binary (a static cross build
#                                                 # runs under qemu-user, an ARMv5TE one on
#                                                 # an ARMv5TE core), nothing is built
#   scripts/lab.sh --no-setup ...                 # skips scripts/setup.sh (a lean machine, e.g.
#                                                 # the board lab's guest: scripts/vm.sh --arch)
# TARVEX_SERVICE_BIN=PATH does the same as --service-bin PATH.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${TARVEX_SERVICE_BIN:-}
setup=1
while [ $# -gt 0 ]; do
	case $1 in
	--service-bin) [ $# -ge 2 ] || { echo "lab.sh: --service-bin needs a path" >&2; exit 2; }
		bin=$2; shift 2 ;;
	--service-bin=*) bin=${1#*=}; shift ;;
	--no-setup) setup=""; shift ;;
	-h|--help) sed -n '2,15p' "$0"; exit 0 ;;
	*) echo "lab.sh: unknown argument $1 (--service-bin PATH, --no-setup)" >&2; exit 2 ;;
	esac
done
if [ "$(id -u)" != 0 ]; then
	echo "lab.sh: run as root (namespaces, mounts and device nodes of the lab)" >&2
	exit 1
fi
if [ -n "$bin" ] && [ ! -f "$bin" ]; then
	echo "lab.sh: no service binary at $bin" >&2
	exit 1
fi
[ -z "$setup" ] || "$top/scripts/setup.sh"
if [ -z "$bin" ]; then
	"$top/scripts/build.sh"
	bin=$top/build/service
fi
bin=$(realpath "$bin")
exec /usr/bin/python3 - "$top" "$bin" <<'PY'
import signal
import sys

top = sys.argv[1]
sys.path[:0] = [top + "/tests", top + "/tests/lab"]
from support.lab import ISP_ADDR, Lab          # noqa: E402
from support import binfmt                         # noqa: E402
from support.sandbox import SandboxError, Session  # noqa: E402
import test_boot_lab as tb                         # noqa: E402


def stop(signum, frame):
    raise KeyboardInterrupt


for s in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, stop)


def say(text=""):
    print(text, flush=True)


results = []


def check(what, ok, detail=""):
    results.append(ok)
    say(f"  [{'ok' if ok else 'FAIL'}] {what}{(': ' + detail) if detail else ''}")


service_bin = sys.argv[2]
try:
    session = Session(service_bin=service_bin)
except SandboxError as e:
    sys.exit(f"lab.sh: {e}")
say(f"Router firmware: {service_bin} ({binfmt.describe(binfmt.elf_header(service_bin))}"
    + (f", run by the {session.cpu_handler or session.emulator} handler" if session.emulator else "")
    + (f" on a {session.cpu_model} core)" if session.cpu_model else ")"))
lab = Lab(session)
try:
    say("Building the lab: isp (DHCP, DNS, web and echo service) -- ixp1 router ixp0 -- lan1")
    lab.standard()
    router, isp, client = lab["router"], lab["isp"], lab["lan1"]
    missing = tb.missing_parts(router)
    if missing:
        say("note: this build lacks " + ", ".join(missing) + "; the router cannot work yet")
    say("Booting the router from factory defaults (empty settings store):")
    say("  devinit, sysinit, post_sysinit, init_start")
    say()
    say("---- boot console " + "-" * 60)
    console = tb.boot(router)
    for line in console.splitlines():
        say("  " + line)
    say("-" * 78)
    say()
    say("Report")
    wan = tb.wait_for(lambda: tb.wan_address(router))
    check("WAN address from the isp's DHCP server", wan.startswith("198.18.0."), wan or "none")
    lease = tb.client_lease(client)
    check("LAN client's lease from the router", bool(lease.get("ip")),
          f"{lease.get('ip', 'none')} (gateway {lease.get('router', '-')}, "
          f"DNS {lease.get('dns', '-')})")
    names = tb.wait_for(lambda: tb.lookup(client, tb.ISP_NAME, tb.LAN_IP))
    check(f"name service: {tb.ISP_NAME} through the router", names == [ISP_ADDR],
          ", ".join(names) or "no answer")
    echo = tb.nat_echo(client)
    check("NAT: the LAN client reaches the isp's echo service", echo == "through-nat",
          repr(echo) if echo != "through-nat" else "")
    page = tb.http_from_lan(client)
    check("NAT: the LAN client loads the isp's web page", page == "isp ok", repr(page))
    probe = tb.start_probe(router)
    try:
        for what, ok in tb.firewall_checks(lab, wan):
            check("firewall: " + what, ok)
    finally:
        router.sh(f"kill {probe} 2>/dev/null; true")
    say()
    say("Shutting the router down (init_stop)")
    tb.shutdown(router)
    left = tb.wait_for(lambda: not tb.leftover_processes(router))
    rest = tb.leftover_processes(router)
    check("no daemon left running after init_stop", not rest, ", ".join(rest))
    say()
    if all(results):
        say("The router works: every check passed.")
    else:
        say(f"{results.count(False)} check(s) failed.")
        say("Router log (last lines):")
        for line in router.log_text().splitlines()[-30:]:
            say("  " + line)
except (SandboxError, AssertionError) as e:
    results.append(False)
    say(f"lab.sh: {e}")
finally:
    say("Cleaning up the lab ...")
    lab.close()
    session.close()
say("To look around in a lab of your own: tools/lab up, tools/lab shell router, tools/lab down.")
sys.exit(0 if results and all(results) else 1)
PY
