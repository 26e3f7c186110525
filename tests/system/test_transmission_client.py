"""The torrent client's start with Debian's daemon (installed under the firmware's name): the
merged settings.json is loaded, the RPC answers with the configured credentials only, values the
daemon keeps survive a restart, and what the daemon writes back matches what was written."""
import json
import re
import shutil
import time

import pytest

from support.wait import wait_for as _wait_for

pytestmark = pytest.mark.skipif(not shutil.which("transmission-daemon"), reason="needs transmission-daemon")

CONF = "/tmp/transmission/settings.json"


def rpc_status(router, user, pw, port=9091):
    res = router.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                      "-u", f"{user}:{pw}", f"http://127.0.0.1:{port}/transmission/rpc"], record=False)
    return res.out


def argvs(router):
    return [c.argv for c in router.calls("transmissiond")]


def wait_rpc(router, port=9091):
    if not _wait_for(lambda: rpc_status(router, "x", "y", port) not in ("", "000"), fail=False):
        raise AssertionError("RPC not up: " + router.log_text())


@pytest.fixture
def tr(router):
    router.sh("ip link set lo up; cp /usr/bin/transmission-daemon /usr/sbin/transmissiond; mkdir -p /tmp/dl")
    # the daemon rewrites its file as soon as it has read it: keep what the start wrote
    router.standin("transmissiond", path="/usr/sbin/transmissiond", mode="pass",
                   script=f"cp {CONF} /tmp/as_written.json")
    router.nvram_set(transmission_enable="1", transmission_dir="/tmp/transmission", transmission_download="/tmp/dl",
                     lan_ipaddr="192.168.1.1", transmission_rpc="9091", transmission_username="admin",
                     transmission_password='pa"ss word', transmission_whitelist="10.0.0.*")
    res = router.run("service transmission start")
    assert res.rc == 0, res.err
    wait_rpc(router)
    yield router
    router.run("service transmission stop")


def test_daemon_loads_file_and_checks_credentials(tr):
    assert rpc_status(tr, "admin", 'pa"ss word') == "409"     # authenticated, wants a session id
    assert rpc_status(tr, "admin", "wrong") == "401"
    assert tr.sh(f"stat -c %a {CONF}").strip() == "600"
    assert "daemon successfully started" in tr.log_text("transmission")
    assert tr.pidof("transmissiond")


def test_written_back_file_matches_and_port_survives_restart(tr):
    written = json.loads(tr.read_file("/tmp/as_written.json"))
    assert argvs(tr) == [["transmissiond", "--config-dir", "/tmp/transmission"]]
    assert tr.calls("transmissiond")[0].env.get("TRANSMISSION_WEB_HOME") == "/usr/share/transmission/default"
    assert len(written) == 76
    assert written["rpc-whitelist"] == "127.0.0.1,192.168.1.*,10.0.0.*"
    assert written["umask"] == 18 and written["incomplete-dir"] == "/tmp/dl/incomplete"
    assert tr.run("service transmission stop").rc == 0
    assert tr.pidof("transmissiond") == []
    back = json.loads(tr.read_file(CONF))
    changed = {k for k in written if k != "rpc-password" and back.get(k, written[k]) != written[k]}
    # only the port the daemon picks itself (peer-port-random-on-start); the umask stays 18
    assert changed == {"peer-port"}, changed
    assert back["umask"] == 18
    assert back["rpc-password"].startswith("{")          # the daemon keeps only a hash
    # a value changed in the daemon's own interface survives; unknown keys go
    text = re.sub(r'"peer-port": \d+', '"peer-port": 51413', tr.read_file(CONF))
    tr.write_file(CONF, text.replace("{", '{\n    "no-such-key": 5,', 1), 0o600)
    assert tr.run("service transmission start").rc == 0
    again = json.loads(tr.read_file("/tmp/as_written.json"))
    assert again["peer-port"] == 51413 and "no-such-key" not in again
    assert again["rpc-password"] == 'pa"ss word'         # replaced from the settings every start
    wait_rpc(tr)
    assert rpc_status(tr, "admin", 'pa"ss word') == "409"


def test_disable_stops_daemon_only(tr):
    tr.nvram_set(transmission_enable="0")
    before = tr.read_file(CONF)
    tr.clear_records()
    assert tr.run("service transmission start").rc == 0
    assert tr.pidof("transmissiond") == []
    assert "daemon successfully started" not in tr.log_text("transmission")
    assert json.loads(tr.read_file(CONF))["rpc-port"] == json.loads(before)["rpc-port"]
