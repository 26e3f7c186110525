"""Real peers on the lab's isp host: a PPPoE access concentrator, a PPTP server (pptpd), an
L2TP LNS (xl2tpd), each with Debian's pppd behind it, and a web page that answers with the
address it was reached from (so a test sees the source NAT chose)."""
from support.wait import wait_for

USER, PASSWORD = "alice@isp", "s3cret pass"
PPP_LOCAL = "198.18.2.1"         # the isp's end of every PPP session
PPP_POOL = "198.18.2.10"         # the router's address on it (pppoe-server -R, first of pool)
ISP = "198.18.0.1"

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
    """http://ISP:8080/ answers with the client's address as the isp sees it."""
    isp.write_file("/srv/whoami.py", WHOAMI)
    isp.sh("python3 /srv/whoami.py </dev/null >/dev/null 2>&1 &")
    wait_for(lambda: isp.run(["nc", "-z", "-w", "1", ISP, "8080"], record=False).rc == 0,
             "the isp's whoami page")


def pppoe_server(isp, iface="eth0", extra=""):
    """pppoe-server on iface; each session is Debian's pppd (on a pty, ppp_async)."""
    secrets(isp)
    isp.write_file("/etc/ppp/pppoe-server-options", SERVER_PPP_OPTIONS + extra)
    isp.sh(f"pppoe-server -I {iface} -L {PPP_LOCAL} -R {PPP_POOL} -N 4 "
           "-O /etc/ppp/pppoe-server-options -C tvisp -S tvisp")
    wait_for(lambda: isp.pidof("pppoe-server"), "pppoe-server running")
