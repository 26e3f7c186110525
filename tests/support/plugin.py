"""pytest plumbing shared by tests/system and tests/lab (their conftests import this).

Fixtures:
  sandbox_session  (session) the base layers, built once
  router           (function) a fresh router sandbox with ixp0/ixp1, see sandbox.Sandbox
  lab              (function) isp + router + lan1 wired together, see lab.Lab
Marker: needs_root (from support.plugin import needs_root) for device nodes.
"""
import os
import signal
import sys

import pytest

from .sandbox import REPO, ROOTLESS, SandboxError, Session, preflight

# For tests that need device nodes or the lab: skipped when not run as root.
needs_root = pytest.mark.skipif(ROOTLESS, reason="needs real root (device nodes); CI runs as root")


def pytest_addoption(parser):
    try:
        parser.addoption(
            "--service-bin", default=None,
            help="built service binary (default: $TARVEX_SERVICE_BIN or build/service)")
    except ValueError:  # both conftests of one run add it
        pass


def service_bin(config):
    return (config.getoption("--service-bin") or os.environ.get("TARVEX_SERVICE_BIN")
            or os.path.join(REPO, "build", "service"))


def _on_signal(signum, frame):
    # SIGTERM/SIGHUP end the run like Ctrl-C: finalizers and atexit remove the sandboxes.
    raise KeyboardInterrupt(f"signal {signum}")


@pytest.fixture(scope="session")
def sandbox_session(request):
    yield from make_session(request)


def make_session(request, **kw):
    """The body of the sandbox_session fixture; kw go to Session (tests/kernel passes
    kernel_lab=True)."""
    why = preflight()
    if why:
        pytest.skip(why)
    path = service_bin(request.config)
    if not os.path.exists(path):
        pytest.fail(f"service binary not found at {path} (build first or pass --service-bin)")
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _on_signal)
    session = Session(service_bin=path, **kw)
    yield session
    session.close()


@pytest.fixture
def router(sandbox_session, request):
    sb = sandbox_session.sandbox("router")
    yield sb
    if request.node.rep_call_failed if hasattr(request.node, "rep_call_failed") else False:
        _dump(sb)
    sb.close()


@pytest.fixture
def lab(sandbox_session):
    from .lab import Lab
    if ROOTLESS:
        pytest.skip("the lab needs root (veth pairs between sandboxes cross their user "
                    "namespaces); CI runs as root")
    lb = Lab(sandbox_session)
    try:
        lb.standard()
        yield lb
    finally:
        lb.close()


def _dump(sb):
    """On failure show what the sandbox saw (log and stand-in calls)."""
    try:
        sys.stderr.write(f"--- {sb.name} log:\n{sb.log_text()}\n--- {sb.name} calls:\n")
        for c in sb.calls():
            sys.stderr.write(" ".join(c.argv) + "\n")
    except (SandboxError, OSError):
        pass


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.when == "call":
        item.rep_call_failed = rep.failed
