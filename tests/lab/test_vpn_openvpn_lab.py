"""OpenVPN server and client of two firmware sandboxes: the real openvpn over tun."""
import os
import subprocess
import tempfile
import time

import pytest

from support.lab import Lab
from support.sandbox import ROOTLESS
from support.wait import wait_for


def _pki():
    """CA, server and client certificates (EC, quick) and a tls-crypt key."""
    d = tempfile.mkdtemp(prefix="vpn_pki_")

    def ossl(*a):
        subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)

    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=test-ca")
    for name, usage in (("server", "serverAuth"), ("client1", "clientAuth")):
        ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(f"extendedKeyUsage={usage}\nkeyUsage=digitalSignature,keyAgreement\n")
        ossl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")
    subprocess.run(["openvpn", "--genkey", "secret", os.path.join(d, "ta.key")], check=True,
                   capture_output=True)
    out = {}
    for f in os.listdir(d):
        with open(os.path.join(d, f)) as fh:
            out[f] = fh.read()
    subprocess.run(["rm", "-rf", d], check=True)
    return out


@pytest.fixture(scope="module")
def pki():
    return _pki()


@pytest.fixture
def pair(sandbox_session):
    if ROOTLESS:
        pytest.skip("the lab needs root")
    lb = Lab(sandbox_session)
    try:
        srv = lb.add_host("srv", firmware=True)
        cli = lb.add_host("cli", firmware=True)
        lb.link("srv", "cli", "wan0", "wan0")
        srv.sh("ip link set lo up; ip link set wan0 up; ip addr add 198.18.2.1/24 dev wan0")
        cli.sh("ip link set lo up; ip link set wan0 up; ip addr add 198.18.2.2/24 dev wan0")
        yield srv, cli
    finally:
        lb.close()


def server_settings(pki, **extra):
    s = dict(openvpn_enable="1", openvpn_onwan="0", openvpn_switch="1", openvpn_tuntap="tun",
             openvpn_proto="udp", openvpn_port="1194", openvpn_net="10.8.0.0",
             openvpn_tunmask="255.255.255.0", openvpn_ca=pki["ca.crt"], openvpn_crt=pki["server.crt"],
             openvpn_key=pki["server.key"], openvpn_tlsauth=pki["ta.key"], openvpn_tls_btn="1",
             openvpn_dh_btn="1", openvpn_auth="sha256", openvpn_cipher="AES-256-GCM",
             openvpn_dc1="AES-256-GCM", openvpn_dc2="AES-128-GCM", openvpn_scramble="off",
             openvpn_lzo="off", openvpn_dupcn="0", openvpn_proxy="0", openvpn_tlscip="0",
             openvpn_enuserpass="1", openvpn_userpassnum="2",
             openvpn_userpass="bob=other alice=s3cr3t'x",
             openvpn_config='push "dhcp-option DNS 198.18.2.53"')
    s.update(extra)
    return s


def client_settings(pki, **extra):
    s = dict(openvpncl_enable="1", openvpncl_remoteip="198.18.2.1", openvpncl_remoteport="1194",
             openvpncl_proto="udp", openvpncl_tuntap="tun", openvpncl_ca=pki["ca.crt"],
             openvpncl_client=pki["client1.crt"], openvpncl_key=pki["client1.key"],
             openvpncl_tlsauth=pki["ta.key"], openvpncl_tls_btn="1", openvpncl_auth="sha256",
             openvpncl_cipher="AES-256-GCM", openvpncl_dc1="AES-256-GCM", openvpncl_certtype="1",
             openvpncl_scramble="off", openvpncl_lzo="off", openvpncl_tlscip="0",
             openvpncl_upauth="1", openvpncl_user="alice", openvpncl_pass="s3cr3t'x",
             openvpncl_fw="0", openvpncl_nat="1")
    s.update(extra)
    return s


def up(host, dev):
    try:
        return "inet " in host.sh(f"ip -4 addr show dev {dev} 2>/dev/null", check=False)
    except Exception:
        return False


def test_tunnel_between_server_and_client(pair, pki):
    srv, cli = pair
    srv.nvram_set(server_settings(pki))
    cli.nvram_set(client_settings(pki))
    cli.write_file("/tmp/resolv.dnsmasq", "nameserver 198.18.0.1\n", 0o644)
    assert srv.run("service openvpnserver start").rc == 0
    assert srv.pidof("openvpnserver"), srv.log_text()
    assert cli.run("service openvpn start").rc == 0
    wait_for(lambda: up(cli, "tun1") and cli.exists("/tmp/openvpncl_fw.sh"), "client tunnel")
    assert "10.8.0.1/24" in srv.sh("ip -4 addr show dev tun2")
    assert "10.8.0." in cli.sh("ip -4 addr show dev tun1")
    cli.sh("busybox ping -c 2 -W 10 10.8.0.1 >/dev/null")
    # the user/password check accepted alice (password with a quote) over the certificate
    assert "alice" in srv.sh("echo status | timeout 10 nc -q 1 127.0.0.1 14")
    # key files are the owner's only; route-up ran on both ends
    for host, path in ((srv, "/tmp/openvpn/key.pem"), (srv, "/tmp/openvpn/openvpn-auth"),
                       (cli, "/tmp/openvpncl/client.key"), (cli, "/tmp/openvpncl/credentials")):
        assert host.sh(f"stat -c %a {path}").strip() == "600", path
    wait_for(lambda: srv.exists("/tmp/openvpnsrv_fw.sh"), "server route-up")
    assert srv.nvram_get("dnsmasq_addifvpn") == "tun2"
    # pushed name server: replaces the ISP's, which are saved
    wait_for(lambda: cli.nvram_get("openvpn_get_dns").strip() == "198.18.2.53", "pushed DNS")
    assert cli.read_file("/tmp/resolv.dnsmasq") == "nameserver 198.18.2.53\n"
    assert cli.read_file("/tmp/resolv.dnsmasq_isp") == "nameserver 198.18.0.1\n"
    # firewall script of the client ran: NAT and accept rules on tun1
    nat = cli.sh("iptables-save -t nat")
    assert "-A POSTROUTING -o tun1 -j MASQUERADE" in nat
    assert "-A INPUT -i tun1 -m state --state NEW -j ACCEPT" in cli.sh("iptables-save -t filter")

    # stop: the clean-up of the lead's stop runs when linked; daemons end in any case
    assert cli.run("service openvpn stop").rc == 0
    wait_for(lambda: not cli.pidof("openvpn"), "client stop")
    assert cli.read_file("/tmp/resolv.dnsmasq") == "nameserver 198.18.0.1\n"
    assert srv.run("service openvpnserver stop").rc == 0
    assert not srv.pidof("openvpnserver")


def test_wrong_password_is_refused(pair, pki):
    srv, cli = pair
    srv.nvram_set(server_settings(pki))
    cli.nvram_set(client_settings(pki, openvpncl_pass="s3cr3t"))
    srv.run("service openvpnserver start")
    cli.run("service openvpn start")
    wait_for(lambda: "AUTH_FAILED" in cli.log_text() or up(cli, "tun1"), "client verdict")
    assert not up(cli, "tun1")
