// General web server for the user's pages: /tmp/lighttpd.conf and the server.
#include <string>

#include "daemons/routing.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace tvrouting {
namespace {

// Builds the lighttpd configuration from fixed text and a few settings, then starts the server
// with it. lighttpd_text checks the port, document root and bind address before it writes to its
// output, then joins the fixed head, an optional HTTPS block, the URL rules and the lines made
// from settings. start_lighttpd relies on that check: it creates directories and the file only
// after the text was accepted.
constexpr const char* TAG = "lighttpd";

// Everything of the file up to the SSL socket block.
constexpr const char* HEAD = R"CONF(debug.log-request-handling        = "disable"
debug.log-request-header          = "disable"
debug.log-response-header         = "disable"
debug.log-condition-handling      = "disable"
server.max-request-size           = 65000
accesslog.filename                = "/tmp/lighttpd/logs/lighttpd.access.log"
server.errorlog                   = "/tmp/lighttpd/logs/lighttpd.error.log"
server.breakagelog                = "/tmp/lighttpd/logs/lighttpd.breakage.log"
server.dir-listing                = "enable"
server.modules                    = (
                                "mod_rewrite",
                                "mod_setenv",
                                "mod_access",
                                "mod_alias",
                                "mod_expire",
                                "mod_webdav",
                                "mod_auth",
                                "mod_simple_vhost",
                                "mod_redirect",
                                "mod_fastcgi",
                                "mod_cgi",
                                "mod_compress",
                                "mod_accesslog",
                                "mod_openssl"
)
server.indexfiles                 = ( "index.php", "index.html", "index.htm" )
mimetype.assign                   = (
  ".png"  => "image/png",
  ".jpg"  => "image/jpeg",
  ".jpeg" => "image/jpeg",
  ".gif"  => "image/gif",
  ".html" => "text/html",
  ".htm"  => "text/html",
  ".pdf"  => "application/pdf",
  ".swf"  => "application/x-shockwave-flash",
  ".txt"  => "text/plain",
  ".tar.gz" => "application/x-tgz",
  ".tgz"  => "application/x-tgz",
  ".gz"   => "application/x-gzip",
  ".css"  => "text/css"
)
compress.cache-dir                = "/tmp/lighttpd/cache/compress/"
compress.filetype                 = ("text/plain", "text/html")
fastcgi.debug                     = 0
fastcgi.server                    = ( ".php" =>
                                    ( "localhost" =>
                                      ( "socket" => "/tmp/php-fcgi.sock",
                                        "bin-path" => "/usr/bin/php-cgi",
                                        "max-procs" => 1,
                                        "bin-environment" =>
                                          ( "PHP_FCGI_CHILDREN" => "2",
                                            "PHP_FCGI_MAX_REQUESTS" => "500"
                                          )
                                      )
                                    )
                                  )
url.access-deny                   = ( "~", ".inc")
)CONF";

// A format string, unlike the blocks before and after it, which are appended as they stand: a
// literal percent sign added here must be doubled. With port 443 the first line reads
// $SERVER["socket"] == ":443" {.
constexpr const char* SSL_BLOCK = R"CONF($SERVER["socket"] == ":%s" {
    ssl.engine                    = "enable"
    ssl.pemfile                   = "/etc/host.pem"
}

)CONF";

// An access-deny entry is matched against the end of the path, so the empty string matches every
// file and closes the data folders completely. The pattern "($|/)" covers /owncloud and
// /owncloud/x but not /owncloud2.
constexpr const char* URL_BLOCKS = R"CONF($HTTP["url"] =~ "^/owncloud/data/" {
    url.access-deny               = ("")
}

$HTTP["url"] =~ "^/owncloud($|/)" {
    dir-listing.activate          = "disable"
}

$HTTP["url"] =~ "^/data/" {
    url.access-deny               = ("")
}

auth.backend                      = "plain"
auth.backend.plain.userfile       = "/tmp/lighttpd/lighttpd.user"
auth.backend.htpasswd.userfile    = "/tmp/lighttpd/lighttpd.htpasswd"
)CONF";

}  // namespace

// The document root the server may use: an absolute path lighttpd can quote.
bool lighttpd_root_ok(const std::string& root) { return !root.empty() && root[0] == '/' && valid_plain_text(root); }

// False (and logged) when a value the file needs is refused: the server is not started.
bool lighttpd_text(std::string& o) {
  std::string port = nvram_safe_get("lighttpd_port");
  std::string sslport = nvram_safe_get("lighttpd_sslport");
  std::string root = nvram_safe_get("lighttpd_root");
  bool wan = nvram_match("lighttpd_wan", "1");
  // With lighttpd_wan at 1 the server listens on all IPv4 addresses, otherwise on the LAN address
  // alone.
  std::string bind = wan ? "0.0.0.0" : nvram_safe_get("lan_ipaddr");
  if (!valid_port(port)) {
    tv_logerr(TAG, "lighttpd_port refused; server not started");
    return false;
  }
  // The root is later placed between quotes in the file and also created as a directory, so a bad
  // value must stop the start here.
  if (!lighttpd_root_ok(root)) {
    tv_logerr(TAG, "lighttpd_root refused; server not started");
    return false;
  }
  if (!valid_ipv4(bind)) {
    tv_logerr(TAG, "lan_ipaddr refused; server not started");
    return false;
  }
  // First write to the output: when one of the checks above fails, the caller's string is left
  // unchanged.
  o = HEAD;
  // HTTPS is optional, unlike the settings above: an unusable port leaves out this block and the
  // plain port is still served.
  if (valid_port(sslport))
    o += strfmt(SSL_BLOCK, sslport.c_str());
  else
    tv_logerr(TAG, "lighttpd_sslport refused; no HTTPS");
  o += URL_BLOCKS;
  o += "server.bind                       = \"" + bind + "\"\n";
  o += "server.port                       = " + port + "\n";
  o += "server.document-root              = \"" + root + "\"\n";
  return true;
}

}  // namespace tvrouting

void start_lighttpd() {
  if (!nvram_matchi("lighttpd_enable", 1)) return;
  std::string conf;
  // The reason for a refusal has been logged by lighttpd_text, so nothing is added here.
  if (!tvrouting::lighttpd_text(conf)) return;
  // The access and error logs named in the fixed head lie in this folder, which must exist before
  // the server opens them.
  mkdir_p("/tmp/lighttpd/logs");
  // Creates the root only now, after lighttpd_text has accepted the same setting as an absolute
  // path.
  mkdir_p(nvram_safe_get("lighttpd_root"));
  if (write_file_atomic("/tmp/lighttpd.conf", conf, 0644) != 0) {
    tv_logerr("lighttpd", "cannot write /tmp/lighttpd.conf; server not started");
    return;
  }
  log_eval_va("lighttpd", "-f", "/tmp/lighttpd.conf");
}
