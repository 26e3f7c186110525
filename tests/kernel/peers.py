"""Real peers on the lab's isp host: a PPPoE access concentrator, a PPTP server (pptpd), an
L2TP LNS (xl2tpd), each with Debian's pppd behind it, and a web page that answers with the
address it was reached from (so a test sees the source NAT chose)."""
from support.wait import wait_for

USER, PASSWORD = "alice@isp", "s3cret pass"
PPP_LOCAL = "198.18.2.1"         # the isp's end of every PPP session
PPP_POOL = "198.18.2.10"         # the router's address on it (pppoe-server -R, first of pool)
ISP = "198.18.0.1"
WEB = "203.0.113.80"             # beyond the isp: reached through the PPP session only

SERVER_PPP_OPTIONS = f"""\
require-chap
refuse-pap
ms-dns {ISP}
nodefaultroute
noipdefault
lcp-echo-interval 1
lcp-echo-failure 3
"""

WHOAMI = """\
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (self.client_address[0] + "\\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("0.0.0.0", 8080), H).serve_forever()
"""


def secrets(isp, user=USER, password=PASSWORD):
    line = f'"{user}" * "{password}" *\n'
    isp.write_file("/etc/ppp/chap-secrets", line, 0o600)
    isp.write_file("/etc/ppp/pap-secrets", line, 0o600)


def whoami(isp):
    """http://WEB:8080/ (also www.isp.test:8080) answers with the client's address as the
    isp sees it. WEB is an address of the isp's own, beyond its PPP sessions."""
    isp.sh(f"ip addr add {WEB}/32 dev lo")
    isp.write_file("/srv/whoami.py", WHOAMI)
    isp.sh("python3 /srv/whoami.py </dev/null >/dev/null 2>&1 &")
    wait_for(lambda: isp.run(["nc", "-z", "-w", "1", WEB, "8080"], record=False).rc == 0,
             "the isp's whoami page")


def pppoe_server(isp, iface="eth0", extra=""):
    """pppoe-server on iface; each session is Debian's pppd (on a pty, ppp_async)."""
    secrets(isp)
    isp.write_file("/etc/ppp/pppoe-server-options", SERVER_PPP_OPTIONS + extra)
    isp.sh(f"pppoe-server -I {iface} -L {PPP_LOCAL} -R {PPP_POOL} -N 4 "
           "-O /etc/ppp/pppoe-server-options -C tvisp -S tvisp")
    wait_for(lambda: isp.pidof("pppoe-server"), "pppoe-server running")


PPTPD_OPTIONS = f"""\
name pptpd
refuse-pap
refuse-chap
refuse-mschap
require-mschap-v2
require-mppe-128
ms-dns {ISP}
nodefaultroute
lock
nobsdcomp
novj
novjccomp
nologfd
"""


def pptpd(isp):
    """pptpd on the isp's address: MS-CHAPv2 with MPPE, as the usual PPTP provider."""
    secrets(isp)
    isp.write_file("/etc/ppp/pptpd-options", PPTPD_OPTIONS)
    isp.write_file("/etc/pptpd.conf", "option /etc/ppp/pptpd-options\n"
                   f"localip {PPP_LOCAL}\nremoteip {PPP_POOL}-19\nlisten {ISP}\n")
    isp.sh("pptpd -c /etc/pptpd.conf")
    wait_for(lambda: isp.run(["nc", "-z", "-w", "1", ISP, "1723"], record=False).rc == 0,
             "pptpd listening")


XL2TPD_LNS = f"""\
[global]
port = 1701
listen-addr = {ISP}
[lns default]
ip range = {PPP_POOL}-198.18.2.19
local ip = {PPP_LOCAL}
require chap = yes
refuse pap = yes
require authentication = yes
name = tvisp
pppoptfile = /etc/ppp/options.xl2tpd
length bit = yes
"""


def xl2tpd_lns(isp):
    """xl2tpd as the LNS with Debian's pppd behind it (CHAP, kernel L2TP when present)."""
    secrets(isp)
    isp.write_file("/etc/ppp/options.xl2tpd", f"ms-dns {ISP}\nnodefaultroute\n"
                   "noccp\nnomppe\nlcp-echo-interval 1\nlcp-echo-failure 3\n")
    isp.write_file("/etc/xl2tpd/xl2tpd.conf", XL2TPD_LNS)
    isp.sh("mkdir -p /var/run/xl2tpd && xl2tpd -c /etc/xl2tpd/xl2tpd.conf -p /run/xl2tpd-isp.pid")
    wait_for(lambda: isp.pidof("xl2tpd"), "xl2tpd running")
