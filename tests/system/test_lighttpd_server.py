"""The web server's start with the real lighttpd: its own check of the file, pages over HTTP and
HTTPS on the LAN address, the denied folder, the bind address and the stop."""
import shutil

import pytest

pytestmark = pytest.mark.skipif(not shutil.which("lighttpd") or not shutil.which("php-cgi"),
                                reason="needs lighttpd and php-cgi")


def curl(router, *args):
    return router.run(["curl", "-s", "-k", "--max-time", "5", *args], record=False)


@pytest.fixture
def web(router):
    router.sh("ip link set lo up; ip link add br0 type bridge; ip link set br0 up; "
              "ip addr add 192.168.1.1/24 dev br0; cd /tmp && "
              "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 -subj /CN=router "
              "2>/dev/null && cat k.pem c.pem > /etc/host.pem && rm k.pem c.pem")
    router.nvram_set(lighttpd_enable="1", lighttpd_port="8000", lighttpd_sslport="8443",
                     lighttpd_root="/tmp/www", lighttpd_wan="0", lan_ipaddr="192.168.1.1")
    return router


def start(router):
    res = router.run("service lighttpd start")
    assert res.rc == 0, res.err
    return res


def test_file_passes_check_and_pages_are_served(web):
    start(web)
    res = web.run(["lighttpd", "-tt", "-f", "/tmp/lighttpd.conf"], record=False)
    assert res.rc == 0, res.out + res.err
    web.write_file("/tmp/www/index.html", "hello from the router\n")
    web.write_file("/tmp/www/info.php", "<?php echo 6*7, \"\\n\";\n")
    assert web.pidof("lighttpd")
    assert curl(web, "http://192.168.1.1:8000/").out == "hello from the router\n"
    assert curl(web, "https://192.168.1.1:8443/").out == "hello from the router\n"
    assert curl(web, "http://192.168.1.1:8000/info.php").out == "42\n"
    assert curl(web, "-o", "/dev/null", "-w", "%{http_code}", "http://192.168.1.1:8000/data/x").out == "403"
    assert web.exists("/tmp/lighttpd/logs/lighttpd.access.log")
    # the plain port listens on the LAN address only
    listen = web.sh("ss -ltnH")
    assert "192.168.1.1:8000" in listen and "0.0.0.0:8000" not in listen
    assert web.run("service lighttpd stop").rc == 0
    assert web.pidof("lighttpd") == []


def test_wan_access_binds_every_address(web):
    web.nvram_set(lighttpd_wan="1")
    start(web)
    assert 'server.bind                       = "0.0.0.0"' in web.read_file("/tmp/lighttpd.conf")
    assert "0.0.0.0:8000" in web.sh("ss -ltnH")


@pytest.mark.parametrize("key,value", [("lighttpd_port", "8000x"), ("lighttpd_root", 'www" {'),
                                       ("lan_ipaddr", "")])
def test_refused_value_starts_nothing(web, key, value):
    web.nvram_set({key: value})
    start(web)
    assert web.pidof("lighttpd") == [] and not web.exists("/tmp/lighttpd.conf")
    assert f"{key} refused" in web.log_text("lighttpd")


def test_disabled_does_nothing(web):
    web.nvram_set(lighttpd_enable="0")
    start(web)
    assert web.pidof("lighttpd") == [] and not web.exists("/tmp/lighttpd.conf")
