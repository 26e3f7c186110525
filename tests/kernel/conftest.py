"""The kernel lab: tests that need kernel features this machine lacks (PPP, 802.1Q, bonding,
mac80211_hwsim, sfq/hfsc), run inside a qemu guest with Debian's kernel by scripts/vm.sh
(scripts/kernel.sh runs the suite). Outside the guest nothing here is collected (host_*.py,
which boot guests of their own, run on the host when named, as scripts/kernel.sh does). Inside, the
router sandboxes use the real pppd, vconfig, iw, ... (support.standins.KERNEL_REAL), and a
test marked `kmod("pppoe", ...)` or `real("pppd", ...)` fails when the kernel lacks the module
or the program is still a stand-in: it never falls back."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from support.plugin import *  # noqa: E402,F401,F403  (options, fixtures, hooks)
from support.plugin import make_session  # noqa: E402


def in_guest():
    try:
        with open("/proc/cmdline") as f:
            return "tarvex.vm=1" in f.read().split()
    except OSError:
        return False


IN_GUEST = in_guest()
if not IN_GUEST:
    collect_ignore_glob = ["test_*.py", "*_test.py"]
else:   # host_*.py start guests of their own: they run on the host (scripts/kernel.sh)
    collect_ignore_glob = ["host_*.py"]


def pytest_configure(config):
    config.addinivalue_line("markers", "kmod(*modules): kernel modules the test needs loaded")
    config.addinivalue_line("markers", "real(*programs): programs that must be the real ones")


@pytest.fixture(scope="session")
def sandbox_session(request):
    yield from make_session(request, kernel_lab=True)


def pytest_report_header(config):
    if not IN_GUEST:
        return "kernel lab: not in a scripts/vm.sh guest, nothing collected"
    from support.standins import KERNEL_REAL, kernel_real
    real = kernel_real()
    return ("kernel lab: real " + ", ".join(sorted(real)) +
            "; still stand-ins " + (", ".join(sorted(set(KERNEL_REAL) - set(real))) or "none"))


def module_loaded(name):
    return os.path.isdir("/sys/module/" + name.replace("-", "_"))


@pytest.fixture(autouse=True)
def _kernel_needs(request):
    mods = [m for mk in request.node.iter_markers("kmod") for m in mk.args]
    missing = [m for m in mods if not module_loaded(m)]
    if missing:
        pytest.fail(f"kernel modules not loaded: {' '.join(missing)} (scripts/vm.sh loads them)")
    progs = [p for mk in request.node.iter_markers("real") for p in mk.args]
    if progs:
        session = request.getfixturevalue("sandbox_session")
        fake = [p for p in progs if p not in session.real]
        if fake:
            pytest.fail(f"still stand-ins here: {' '.join(fake)}")


@pytest.fixture
def lab(sandbox_session, request):
    """The standard lab (support.lab); on failure every host's log and the router's
    stand-in calls go to stderr."""
    from support.lab import Lab
    lb = Lab(sandbox_session)
    try:
        lb.standard()
        yield lb
        if getattr(request.node, "rep_call_failed", False):
            for name, h in lb.hosts.items():
                try:
                    sys.stderr.write(f"--- {name} log:\n{h.log_text()}\n")
                except Exception as e:  # a dead sandbox must not hide the failure
                    sys.stderr.write(f"--- {name}: {e}\n")
            try:
                sys.stderr.write("--- router state:\n" + lb["router"].sh(
                    "ip -br addr; ip route; iptables-save -t nat; iptables -S FORWARD", check=False) + "\n")
            except Exception as e:
                sys.stderr.write(f"--- router state: {e}\n")
            calls = [a for a in lb["router"].argvs() if not a.startswith(("insmod ", "rmmod "))]
            sys.stderr.write("--- router calls (no insmod/rmmod):\n" + "\n".join(calls) + "\n")
    finally:
        lb.close()
