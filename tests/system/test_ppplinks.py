"""PPP link types (L2TP, PPTP, dual access, heartbeat login) and the mobile broadband link.

pppd, xl2tpd, bpalogin, comgt and uqmi are stand-ins inside the sandbox; the generated pppd
options are read by Debian's pppd and xl2tpd.conf by the real xl2tpd, each in a private
namespace.
"""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from support import kernel
from support.wait import wait_for as _wait_for

# Keywords of the firmware's pppd that Debian's pppd lacks (validators: pppd row).
FIRMWARE_ONLY = ("mppe ", "mppc", "nomppc", "nomppe", "ktune", "chap-secrets ", "pap-secrets ")


def pppd_parses(text, ifname=None):
    """Without PPP in the kernel, exit 4 (or the PPPoE plugin's complaint) means pppd read
    everything and stopped at the missing /dev/ppp; with PPP, `dryrun` makes it check every
    option and exit 0 before it starts the link."""
    plugin = [os.path.join(r, "rp-pppoe.so") for r, _, f in os.walk("/usr/lib/pppd")
              if "rp-pppoe.so" in f]
    keep = [l for l in text.splitlines() if not l.startswith(FIRMWARE_ONLY)]
    if plugin:
        keep = [l.replace("/usr/lib/rp-pppoe.so", plugin[0]) for l in keep]
    dev = "" if any(l.startswith(("pty", "plugin", "nic-", "/dev/")) for l in keep) else "pty /bin/true"
    if not any(l.startswith(("+ipv6", "ipv6 ")) for l in keep):
        keep.append("noipv6")  # the firmware's pppd runs IPv6CP only when asked; Debian's by default
    with tempfile.NamedTemporaryFile("w", suffix=".opts", delete=False) as f:
        f.write("\n".join(keep) + "\n")
    link = f"ip link add {ifname} type veth peer name p1 && ip link set {ifname} up && " if ifname else ""
    ppp = kernel.has_ppp()
    try:
        p = subprocess.run(
            ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs tmpfs /etc/ppp && : > /etc/ppp/options && ' + link +
             f'exec pppd file "$1" {dev} nodetach{" dryrun" if ppp else ""}', "sh", f.name],
            capture_output=True, text=True, timeout=20)
    finally:
        os.unlink(f.name)
    out = p.stdout + p.stderr
    if ppp:
        return p.returncode == 0, out
    return p.returncode == 4 or (p.returncode == 1 and "does not support PPPoE" in out), out


def xl2tpd_parses(text):
    """xl2tpd -D reads the file and keeps running (killed by the timeout) or exits 1."""
    d = tempfile.mkdtemp()
    try:
        conf = os.path.join(d, "xl2tpd.conf")
        with open(conf, "w") as f:
            f.write(text)
        p = subprocess.run(["unshare", "--net", "sh", "-c", "ip link set lo up; exec timeout 1 "
                            f"xl2tpd -D -c {conf} -p {d}/pid -C {d}/ctl"],
                           capture_output=True, text=True, timeout=20)
        return p.returncode == 124, p.stdout + p.stderr
    finally:
        shutil.rmtree(d)


def mode(router, path):
    return router.sh(f"stat -c %a {path}").strip()


L2TP = {"wan_proto": "l2tp", "wan_ifname": "ixp1", "lan_ifname": "br0", "l2tp_use_dhcp": "0",
        "wan_ipaddr": "198.18.5.2", "wan_netmask": "255.255.255.0", "l2tp_wan_gateway": "198.18.5.1",
        "l2tp_server_name": "198.18.5.1", "ppp_username": "carol", "ppp_passwd": 'pa"ss\\w',
        "l2tp_req_chap": "0", "l2tp_ref_pap": "1", "l2tp_req_auth": "0", "ppp_redialperiod": "30",
        "mtu_enable": "1", "wan_mtu": "1400"}


@pytest.fixture
def links(router):
    # the control pipe of the xl2tpd stand-in is read into /tmp/l2tp-ctl.txt
    router.standin("xl2tpd", mode="daemon", path="/usr/sbin/xl2tpd",
                   script="mkfifo /var/run/xl2tpd/l2tp-control; "
                          "(cat /var/run/xl2tpd/l2tp-control > /tmp/l2tp-ctl.txt &)\n")
    router.standin("redial", path="/sbin/redial")
    router.standin("listen", path="/usr/sbin/listen")
    router.standin("bpalogin", path="/usr/sbin/bpalogin")
    return router


def test_l2tp_static_start(links):
    r = links
    r.nvram_set(L2TP)
    r.run("service l2tp_boot start", check=True)
    conf = r.read_file("/tmp/xl2tpd/xl2tpd.conf")
    for l in ("[lac 198.18.5.1]", "lns = 198.18.5.1", "require chap = no", "refuse pap = yes",
              "require authentication = no", "name = carol", "length bit = yes"):
        assert l + "\n" in conf
    ok, out = xl2tpd_parses(conf)
    assert ok, out
    opts = r.read_file("/tmp/ppp/options.l2tp")
    assert opts.startswith("mtu 1400\nmru 1400\ndefaultroute\nusepeerdns\nuser 'carol'\n")
    ok, out = pppd_parses(opts)
    assert ok, out
    for f in ("/tmp/ppp/options.l2tp", "/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"):
        assert mode(r, f) == "600", f
    assert r.read_file("/tmp/ppp/chap-secrets") == '"carol" * "pa\\"ss\\\\w" *\n'
    assert r.nvram_get("l2tp_server_ip") == "198.18.5.1"
    assert ["xl2tpd"] in [c.argv for c in r.calls("xl2tpd")]
    assert ["redial", "30"] in [["redial"] + c.argv[1:] for c in r.calls("redial")]
    assert r.read_file("/tmp/l2tp-ctl.txt") == "c 198.18.5.1\n"
    # host route to the server via the L2TP gateway
    assert "198.18.5.1 via 198.18.5.1 dev ixp1" in r.sh("ip -4 route show")


def test_l2tp_unresolved_server_keeps_address(links):
    r = links
    r.nvram_set(dict(L2TP, l2tp_server_name="lns.invalid", l2tp_server_ip="198.18.5.7"))
    r.run("service l2tp_boot start", check=True)
    assert r.nvram_get("l2tp_server_ip") == "198.18.5.7"
    assert "cannot resolve lns.invalid" in r.log_text("l2tp")
    assert "lns = 198.18.5.7\n" in r.read_file("/tmp/xl2tpd/xl2tpd.conf")


def test_l2tp_refused_name_starts_nothing(links):
    r = links
    r.nvram_set(dict(L2TP, l2tp_server_name="x]\n[global"))
    r.run("service l2tp_boot start", check=True)
    assert not r.exists("/tmp/xl2tpd/xl2tpd.conf")
    assert r.calls("xl2tpd") == []


def test_pptp_options_parsed(links):
    r = links
    r.nvram_set({"wan_proto": "pptp", "wan_ifname": "ixp1", "lan_ifname": "br0", "pptp_use_dhcp": "0",
                 "wan_ipaddr": "198.18.0.5", "wan_netmask": "255.255.255.0",
                 "pptp_wan_gateway": "198.18.0.1", "pptp_server_name": "198.18.0.9",
                 "ppp_username": "o'neil", "ppp_passwd": "pw", "pptp_reorder": "0",
                 "pptp_synchronous": "1", "pptp_encrypt": "0", "ppp_redialperiod": "30"})
    r.run("service wan_boot start", check=True)
    opts = r.read_file("/tmp/ppp/options.pptp")
    assert ("pty 'pptp 198.18.0.9 --localbind 198.18.0.5 --nolaunchpppd --nobuffer --sync'\nsync\n"
            "user 'o\\'neil'\n") in opts
    assert mode(r, "/tmp/ppp/options.pptp") == "600"
    ok, out = pppd_parses(opts)
    assert ok, out
    assert r.calls("redial")


def test_dual_access_static(links):
    r = links
    r.nvram_set({"wan_proto": "pppoe_dual", "wan_ifname": "ixp1", "lan_ifname": "br0",
                 "pptp_use_dhcp": "0", "wan_ipaddr_static": "198.18.1.20",
                 "wan_netmask_static": "255.255.255.0", "ppp_username": "dual",
                 "ppp_passwd": "se cret", "ppp_redialperiod": "30"})
    r.run("service wan_boot start", check=True)
    opts = r.read_file("/tmp/ppp/options.pppoe")
    assert mode(r, "/tmp/ppp/options.pppoe") == "600"
    assert "nic-ixp1\n" in opts and "persist\n" in opts and "connect true" not in opts
    assert "password 'se cret'\n" in opts
    ok, out = pppd_parses(opts, "ixp1")
    assert ok, out
    assert ["pppd", "file", "/tmp/ppp/options.pppoe"] in [c.argv for c in r.calls("pppd")]
    assert "198.18.1.20/24" in r.sh("ip -4 addr show dev ixp1")


def test_heartbeat_uses_gateway(links):
    r = links
    r.nvram_set({"wan_proto": "heartbeat", "hb_server_ip": "0.0.0.0", "wan_get_domain": "nowhere.example",
                 "wan_gateway": "198.18.0.1", "ppp_username": "hb", "ppp_passwd": "pw",
                 "ppp_redialperiod": "30"})
    r.run("service heartbeat_boot start", check=True)
    conf = r.read_file("/tmp/bpalogin.conf")
    assert conf.startswith("username hb\npassword pw\nauthserver 198.18.0.1\nlocalport 5050\n")
    assert mode(r, "/tmp/bpalogin.conf") == "600"
    assert r.nvram_get("hb_server_name") == "198.18.0.1"
    assert "Can't find HB server from domain! Use gateway." in r.log_text("heartbeat")
    assert [c.argv for c in r.calls("bpalogin")] == [["bpalogin", "-c", "/tmp/bpalogin.conf"]]
    assert r.calls("redial")


MODEM = {"wan_proto": "3g", "wan_ifname": "ixp1", "lan_ifname": "br0", "usb_enable": "1",
         "wan_select": "2", "wan_apn_2": "inter.net", "wan_pin_2": "1234", "wan_dial_2": "7",
         "ppp_username_2": "mob", "ppp_passwd_2": "pw'2", "ppp_redialperiod": "30"}


def test_3g_serial_modem(links):
    r = links
    r.sh("touch /dev/ttyUSB0 /dev/ttyUSB2")
    r.nvram_set(MODEM)
    r.run("service wan_boot start", check=True)
    assert r.nvram_get("3gcontrol") == "/dev/ttyUSB2"
    opts = r.read_file("/tmp/ppp/options.pppoe")
    assert mode(r, "/tmp/ppp/options.pppoe") == "600"
    assert ("connect \"COMGTDIAL='ATD*99***1#' /usr/sbin/comgt -s -d /dev/ttyUSB0 "
            "/etc/comgt/dial.comgt >/tmp/comgt.out 2>&1\"\n") in opts
    assert "user 'mob'\npassword 'pw\\'2'\n/dev/ttyUSB0\n" in opts
    ok, out = pppd_parses(opts.replace("/dev/ttyUSB0\n", "pty /bin/true\n"))
    assert ok, out
    comgt = r.calls("comgt")
    apn = [c for c in comgt if c.argv[-1] == "APN"]
    pin = [c for c in comgt if c.argv[-1] == "PIN"]
    assert apn and apn[0].argv == ["comgt", "-s", "-d", "/dev/ttyUSB2", "APN"]
    assert apn[0].env.get("COMGTAPN") == "inter.net"
    assert pin and pin[0].env.get("COMGTPIN") == "1234"
    assert ["pppd", "file", "/tmp/ppp/options.pppoe"] in [c.argv for c in r.calls("pppd")]
    assert mode(r, "/tmp/ppp/chap-secrets") == "600"


UQMI = """case "$*" in
*--get-client-id*) echo 7;;
*--get-serving-system*) echo '"registered"';;
*--get-data-status*) echo '"connected"';;
*--get-signal-info*) echo '{"type":"lte","rssi":-67,"rsrq":-9}';;
esac
"""


def test_3g_qmi_modem_and_probe(links):
    r = links
    r.sh("touch /dev/cdc-wdm0 && ip link add wwan0 type veth peer name wwan0p")
    r.standin("uqmi", script=UQMI)
    r.standin("udhcpc", mode="daemon")
    r.nvram_set(dict(MODEM, wan_conmode_2="6", wan_roaming_2="1"))
    r.run("service wan_boot start", check=True)
    assert r.nvram_get("3gcontrol") == "qmi"
    assert r.read_file("/tmp/qmi-clientid") == "7"
    assert mode(r, "/tmp/qmi-connect.sh") == "700"
    argv = r.argvs("uqmi")
    assert "uqmi -d /dev/cdc-wdm0 --set-network-roaming any" in argv
    assert "uqmi -d /dev/cdc-wdm0 --set-network-modes lte" in argv
    assert "uqmi -d /dev/cdc-wdm0 --verify-pin1 1234" in argv
    assert any("--start-network --apn inter.net --auth-type both --username mob --password pw'2" in a
               for a in argv)
    assert r.read_file("/tmp/qmistatus") == "1\n"
    r.run("service check_qmi start", check=True)
    assert r.read_file("/tmp/qmistatus") == "1\n"
    assert r.nvram_get("wan_3g_signal") == "RSSI: -67 / RSRQ: -9"
    assert r.nvram_get("wan_3g_mode") == "lte"


def test_check_qmi_without_client_id(links):
    r = links
    r.run("service check_qmi start", check=True)
    assert r.read_file("/tmp/qmistatus") == "0\n"


@pytest.mark.parametrize("svc,want", [
    ("check_sierradirectip", ["sierrastatus.sh", "/dev/ttyUSB2", "dip"]),
    ("check_sierrappp", ["sierrastatus.sh", "/dev/ttyUSB2"]),
])
def test_sierra_probes(links, svc, want):
    r = links
    r.sh("mkdir -p /etc/comgt")
    r.standin("sierrastatus.sh", path="/etc/comgt/sierrastatus.sh")
    r.nvram_set({"3gcontrol": "/dev/ttyUSB2"})
    r.run(f"service {svc} start", check=True)
    assert [["sierrastatus.sh"] + c.argv[1:] for c in r.calls("sierrastatus.sh")] == [want]
    r.clear_records()
    r.nvram_set({"3gcontrol": "/dev/ttyUSB2;reboot"})
    r.run(f"service {svc} start", check=True)
    assert r.calls("sierrastatus.sh") == []


def test_force_to_dial(links):
    r = links
    r.standin("ping", path="/bin/ping")
    r.nvram_set({"wan_proto": "pppoe", "wan_gateway": "10.112.112.113"})
    r.run("service force_to_dial start", check=True)
    assert [c.argv[1:] for c in r.calls("ping")] == [["-c", "1", "10.112.112.113"]]
    r.sh("mkdir -p /var/run/xl2tpd && mkfifo /var/run/xl2tpd/l2tp-control && "
         "(cat /var/run/xl2tpd/l2tp-control > /tmp/ctl.txt &)")
    r.nvram_set({"wan_proto": "l2tp", "l2tp_server_name": "lns.example.net"})
    r.run("service force_to_dial start", check=True)
    assert r.read_file("/tmp/ctl.txt") == "c lns.example.net\n"


def test_pppoecd_demand_connection(links):
    r = links
    r.standin("pppoecd", path="/usr/sbin/pppoecd", script="nvram set pppoe_ifname1=ppp1\n")
    r.sh("ip link add ppp1 type veth peer name ppp1p && ip link set ppp1p up && "
         "ip addr add 10.0.1.5 peer 10.0.1.1 dev ppp1")
    r.nvram_set({"wan_proto": "pppoe", "wan_ifname": "ixp1", "lan_ifname": "br0",
                 "ppp_username_1": "u1", "ppp_passwd_1": "p1", "ppp_demand_1": "1",
                 "ppp_idletime": "5", "wan_mtu": "1492", "ppp_redialperiod": "4",
                 "ppp_service_1": "svc"})
    r.run("service disconnected_pppoe main 1", check=True)
    calls = r.calls("pppoecd")
    assert [c.argv for c in calls] == [[
        "pppoecd", "ixp1", "-u", "u1", "-p", "p1", "-r", "1492", "-t", "1492", "-i", "300",
        "-I", "10", "-T", "20", "-P", "1", "-N", "-1", "-C", "disconnected_pppoe",
        "-s", "svc", "-k"]]
    assert r.sh("readlink /tmp/ppp/set-pppoepid").strip() == "/sbin/rc"
    assert (r.nvram_get("wan_ipaddr_1"), r.nvram_get("wan_netmask_1"), r.nvram_get("wan_gateway_1")) == \
        ("10.0.1.5", "255.255.255.255", "10.0.1.1")
    assert "ppp1" in r.sh("ip link show up")


@pytest.mark.parametrize("extra", [
    {"ppp_demand": "1", "ppp_idletime": "10", "ipv6_enable": "1"},
    {"l2tp_encrypt": "0", "mtu_enable": "0"},
])
def test_l2tp_option_forms_parsed(links, extra):
    r = links
    r.nvram_set(dict(L2TP, **extra))
    r.run("service l2tp_boot start", check=True)
    opts = r.read_file("/tmp/ppp/options.l2tp")
    ok, out = pppd_parses(opts)
    assert ok, out
    if extra.get("ppp_demand") == "1":
        assert "idle 600\n" in opts and opts.endswith("+ipv6\n")
        assert [c.argv for c in r.calls("listen")] == [["listen", "br0"]]
        assert not r.exists("/tmp/l2tp-ctl.txt") or r.read_file("/tmp/l2tp-ctl.txt") == ""


def test_pptp_demand_options_parsed(links):
    r = links
    r.nvram_set({"wan_proto": "pptp", "wan_ifname": "ixp1", "lan_ifname": "br0", "pptp_use_dhcp": "0",
                 "wan_ipaddr": "198.18.0.5", "wan_netmask": "255.255.255.0",
                 "pptp_wan_gateway": "198.18.0.1", "pptp_server_name": "198.18.0.9",
                 "ppp_username": "u", "ppp_passwd": "pw", "ppp_demand": "1", "ppp_idletime": "10",
                 "mtu_enable": "1", "wan_mtu": "1400", "pptp_extraoptions": "lcp-max-configure 10\n"})
    r.run("service wan_boot start", check=True)
    opts = r.read_file("/tmp/ppp/options.pptp")
    assert "idle 600\ndemand\npersist\n10.64.64.64:10.112.112.112\n" in opts
    assert "mtu 1400\n" in opts and opts.endswith("lcp-max-configure 10\n")
    ok, out = pppd_parses(opts)
    assert ok, out
    assert r.calls("redial") == []


LNS_CONF = """[global]
port = 1701
[lns default]
ip range = 10.9.0.10-10.9.0.20
local ip = 10.9.0.1
require authentication = no
pppoptfile = /tmp/lns/options
"""


def test_l2tp_tunnel_with_a_real_lns(router):
    """The real xl2tpd reads the generated file (at the firmware's path) and, after the
    connect request in its control pipe, sets up tunnel and call with an LNS on the far end
    of the WAN port; the session's pppd (stand-in) gets the generated options file."""
    if not shutil.which("xl2tpd"):
        pytest.skip("xl2tpd is not installed")
    r = router
    r.standin("redial", path="/sbin/redial")
    # Both sessions' pppd stay in the foreground until xl2tpd ends them, as pppd with
    # nodetach does: a pppd that returns at once closes the LNS's call, and the LAC may then
    # end its own pppd before that one has been recorded.
    r.standin("pppd", mode="daemon", script='exec /harness/daemons/pppd infinity')
    r.sh("mkdir -p /etc/xl2tpd /tmp/lns && ln -sfn /tmp/xl2tpd/xl2tpd.conf /etc/xl2tpd/xl2tpd.conf")
    r.write_file("/tmp/lns/xl2tpd.conf", LNS_CONF)
    r.write_file("/tmp/lns/options", "noauth\n")
    far = r.wire("ip -o link show | awk -F': ' '$2 !~ /^lo/ {print $2}' | cut -d@ -f1").split()
    assert far
    lns_if = far[-1] if len(far) == 1 else [n for n in far if "1" in n][-1]
    r.wire(f"ip link set {lns_if} up && ip addr add 198.18.5.1/24 dev {lns_if} && "
           "cp $(command -v xl2tpd) /tmp/lns/lnsd && (setsid /tmp/lns/lnsd -D -c /tmp/lns/xl2tpd.conf -p /tmp/lns/pid -C /tmp/lns/ctl "
           "> /tmp/lns/log 2>&1 < /dev/null &)")
    _wait_for(lambda: "Listening on" in r.read_file("/tmp/lns/log"), "the LNS")
    r.nvram_set(dict(L2TP, l2tp_wan_gateway="0.0.0.0"))
    r.run("service l2tp_boot start", check=True)
    _wait_for(lambda: "Call established with 198.18.5.1" in r.log_text("xl2tpd"), fail=False)
    log = r.log_text("xl2tpd")
    assert "Connection established to 198.18.5.1" in log, log
    assert "Call established with 198.18.5.1" in log, log
    lac = _wait_for(lambda: [c.argv for c in r.calls("pppd") if "/tmp/ppp/options.l2tp" in c.argv],
                    fail=False)
    assert lac, r.argvs("pppd")


def test_heartbeat_login_flag_only_when_ours(links):
    """/tmp/hb_connect_success (written by our login hook) makes bpalogin start logged in; one
    another user made does not."""
    r = links
    r.nvram_set({"wan_proto": "heartbeat", "hb_server_ip": "198.18.0.1", "ppp_username": "hb",
                 "ppp_passwd": "pw"})
    r.sh("chmod 1777 /tmp && setpriv --reuid=65534 --regid=65534 --clear-groups "
         "touch /tmp/hb_connect_success")
    r.run("service heartbeat_boot start", check=True)
    r.sh("rm /tmp/hb_connect_success && touch /tmp/hb_connect_success")
    r.run("service heartbeat_boot start", check=True)
    assert [c.argv[-1] for c in r.calls("bpalogin")] == ["/tmp/bpalogin.conf", "-t"]
