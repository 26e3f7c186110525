// RADIUS server: radiusd with its configuration tree on the flash file system, the client
// and user lists regenerated from the router's databases, and the server certificate.
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "daemons/portal.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "wan/ipv6.h"

// Builds the RADIUS server's files in a writable copy of the packaged tree and then reloads or
// starts radiusd. Client and user lists go from JSON settings through record objects into text,
// while the site and EAP files are made afresh from the packaged originals. The certificate step
// edits the request files in place, runs the bootstrap script and rewrites the EAP file with the
// same passphrase. The tree has to be copied before anything is written into it, and the
// certificate is made before the daemon starts.
void stop_freeradius();

// ---- the databases ----------------------------------------------------------------------------
// Both are JSON arrays kept in the settings store:
//   radius_clients  [{"client": "192.168.1.0/24", "shared": "secret"}, ...]
//   radius_users    [{"user": "bob", "passwd": "pw", "downstream": 0, "upstream": 0,
//                     "expiration": 0, "enabled": 1}, ...]
// downstream/upstream in kbit/s (0 = no limit), expiration in days since 1970-01-01
// (0 = never). An unset or unparsable value loads as nothing.

namespace {

// On success the caller owns the returned root and must release it with json_object_put. An empty
// setting returns null silently, while bad JSON or another JSON type also leaves a log line.
json_object* load_array(const char* key) {
  std::string text = nvram_safe_get(key);
  if (text.empty()) return nullptr;
  json_object* root = json_tokener_parse(text.c_str());
  if (!root || !json_object_is_type(root, json_type_array)) {
    if (root) json_object_put(root);
    tv_loginfo("radiusd", "%s is not a list of records: ignored", key);
    return nullptr;
  }
  return root;
}

// A missing field or one of another type gives "", so a number stored as a password is not
// converted. The returned string is a copy and outlives the JSON tree, whose own buffer goes away
// with json_object_put.
std::string str_field(json_object* o, const char* name) {
  json_object* v;
  if (!json_object_object_get_ex(o, name, &v) || !json_object_is_type(v, json_type_string)) return "";
  return json_object_get_string(v);
}

// Takes numbers and numeric strings, so 512 and "512" load alike. A missing field or an unparsable
// string gives 0, which for limits and expiration means none.
long long int_field(json_object* o, const char* name) {
  json_object* v;
  if (!json_object_object_get_ex(o, name, &v)) return 0;
  if (json_object_is_type(v, json_type_string)) {
    long long n = 0;
    return parse_int(json_object_get_string(v), n) ? n : 0;
  }
  return json_object_get_int64(v);
}

}  // namespace

// Null and an empty list have different effects in start_freeradius: null leaves clients.conf as
// it is, whereas "[]" rewrites it with no generated clients.
radiusdb_clients* loadradiusclientdb() {
  json_object* root = load_array("radius_clients");
  if (!root) return nullptr;
  auto* db = new radiusdb_clients;
  for (size_t i = 0; i < json_object_array_length(root); i++) {
    json_object* o = json_object_array_get_idx(root, i);
    // An element that is no object is skipped, and the rest of the array still loads.
    if (!json_object_is_type(o, json_type_object)) continue;
    db->clients.push_back({str_field(o, "client"), str_field(o, "shared")});
  }
  json_object_put(root);
  return db;
}

radiusdb_users* loadradiusdb() {
  json_object* root = load_array("radius_users");
  if (!root) return nullptr;
  auto* db = new radiusdb_users;
  for (size_t i = 0; i < json_object_array_length(root); i++) {
    json_object* o = json_object_array_get_idx(root, i);
    if (!json_object_is_type(o, json_type_object)) continue;
    radiusdb_user u;
    u.name = str_field(o, "user");
    u.passwd = str_field(o, "passwd");
    u.downstream = int_field(o, "downstream");
    u.upstream = int_field(o, "upstream");
    u.expiration = int_field(o, "expiration");
    // Any non-zero number becomes 1. A record without the field loads as 0, and authorize then
    // leaves that user out.
    u.enabled = int_field(o, "enabled") != 0;
    db->users.push_back(std::move(u));
  }
  json_object_put(root);
  return db;
}

void freeradiusclientdb(radiusdb_clients* db) { delete db; }
void freeradiusdb(radiusdb_users* db) { delete db; }

// ---- configuration texts ------------------------------------------------------------------------
namespace radiussrv {

const char* const ROOT = "/jffs/etc/freeradius";
const char* const STOCK = "/etc/freeradius";

namespace {

// The text goes through "%s" because it can contain user and client names, whose percent signs
// must not be read as a format.
void note(const std::string& s) { tv_loginfo("radiusd", "%s", s.c_str()); }

// Refuses control characters and bytes above 0x7e. A newline in a name or secret would otherwise
// end its line and let the rest be read as further configuration. The unsigned char matters: with
// a signed char, high bytes would compare as negative. Empty text passes, so callers test for that
// themselves.
bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// A word the server's parsers take bare.
bool bare_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          std::string_view("._-+@:/").find(c) != std::string_view::npos))
      return false;
  return true;
}

// Literal string of the server's formats: single quotes take nothing as an expansion.
std::string literal(std::string_view s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') o.push_back('\\');
    o.push_back(c);
  }
  return o + "'";
}

std::string word_or_literal(std::string_view s) { return bare_word(s) ? std::string(s) : literal(s); }

// Client address: IPv4 or IPv6, optionally with a prefix length.
bool client_addr_ok(const std::string& a) {
  size_t s = a.find('/');
  std::string host = a.substr(0, s);
  bool v4 = valid_ipv4(host), v6 = !v4 && valid_ipv6(host);
  if (!v4 && !v6) return false;
  return s == std::string::npos || valid_uint_range(a.substr(s + 1), 0, v4 ? 32 : 128);
}

// Replaces every occurrence of what by with.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // An empty search text would match at each position and the loop would not end.
  if (what.empty()) return text;
  size_t p = 0;
  while ((p = text.find(what, p)) != std::string::npos) {
    text.replace(p, what.size(), with);
    // Continues after the inserted text, so a replacement that contains the search text is not
    // replaced again.
    p += with.size();
  }
  return text;
}

}  // namespace

// Starts with the include of the hand-kept list and adds one block per usable record. A bad record
// is dropped with a log line and the others are still written. The address serves both as block
// name and as ipaddr, so it has to pass client_addr_ok before it is put in.
std::string clients_conf(const radiusdb_clients& db) {
  std::string o = "$INCLUDE clients.manual\n";
  for (const radiusdb_client& c : db.clients) {
    if (c.client.empty()) continue;
    if (!client_addr_ok(c.client)) {
      note("client refused: not an address or network");
      continue;
    }
    if (c.shared.empty() || !printable(c.shared)) {
      note("client " + c.client + " refused: unusable shared secret");
      continue;
    }
    o += "client " + c.client + " {\n\tipaddr = " + c.client + "\n\tsecret = " +
         word_or_literal(c.shared) + "\n\tshortname = Tarvex-RADIUS\n}\n";
  }
  return o;
}

// The DEFAULT entry stands first and ends with Fall-Through, so the server goes on to the user
// entries below it. For bob with a downstream of 2048 the entry is a check line with the password,
// then tabbed reply lines with 2097152 (2048 * 1024) bit/s and the plain 2048.
std::string authorize(const radiusdb_users& db) {
  std::string o =
      "$INCLUDE users.manual\n"
      "DEFAULT FreeRADIUS-Proxied-To == 127.0.0.1\n"
      "\tSession-Timeout := 3600,\n"
      "\tUser-Name := \"%{User-Name}\",\n"
      "\tAcct-Interim-Interval := 300,\n"
      "\tFall-Through = Yes\n"
      "\n";
  for (const radiusdb_user& u : db.users) {
    if (u.name.empty() || !u.enabled) continue;
    if (!printable(u.name) || !printable(u.passwd)) {
      note("user refused: unprintable name or password");
      continue;
    }
    if (u.downstream < 0 || u.upstream < 0 || u.expiration < 0) {
      note("user " + u.name + " refused: negative limit or expiration");
      continue;
    }
    // The name may stand bare, but the password is quoted in each case. Check items belong on this
    // first line; the indented lines after it are reply items.
    o += word_or_literal(u.name) + "        Cleartext-Password := " + literal(u.passwd);
    if (u.expiration == 0) {
      o += "\n";
    } else {
      // Days become seconds and then a local calendar date: 1 gives 86400, written as "02 Jan
      // 1970" when the zone is UTC.
      time_t t = static_cast<time_t>(u.expiration) * 86400;
      struct tm lt;
      char date[32] = "";
      localtime_r(&t, &lt);
      strftime(date, sizeof date, "%d %b %Y", &lt);
      o += strfmt(", Expiration == \"%s\"\n", date);
    }
    if (u.downstream != 0)
      o += strfmt("\tWISPr-Bandwidth-Max-Down := %lld,\n\tRP-Downstream-Speed-Limit := %lld",
                  u.downstream * 1024, u.downstream);
    if (u.upstream != 0) {
      // Reply items are joined by commas and the last one must have none, so the comma is added
      // only when an upstream part follows a downstream part.
      if (u.downstream != 0) o += ",\n";
      o += strfmt("\tWISPr-Bandwidth-Max-Up := %lld,\n\tRP-Upstream-Speed-Limit := %lld",
                  u.upstream * 1024, u.upstream);
    }
    o += "\n";
  }
  return o;
}

// The stock virtual server with its authentication port: "port = 0" takes the port except in
// listen sections of another type (the accounting listener would collide with it).
std::string site_default(const std::string& stock, const std::string& port) {
  if (!valid_port(port)) {
    note("radius_port refused: not a port");
    return stock;
  }
  const std::string with = "port = " + port;
  std::string out, block;
  int depth = 0, listen_depth = 0;
  bool in_listen = false;
  auto flush = [&](bool auth) {
    out += auth ? replace_all(block, "port = 0", with) : block;
    block.clear();
  };
  bool auth = false;
  size_t b = 0;
  while (b < stock.size()) {
    size_t e = stock.find('\n', b);
    // The end includes the newline, so lines are copied byte for byte and a last line without one
    // stays that way.
    e = e == std::string::npos ? stock.size() : e + 1;
    std::string line = stock.substr(b, e - b);
    b = e;
    // Keywords and braces are looked for only before a '#', so a commented brace cannot upset the
    // depth count. The line itself is still written out with its comment.
    std::string code = line.substr(0, line.find('#'));
    size_t f = code.find_first_not_of(" \t");
    std::string word = f == std::string::npos ? "" : code.substr(f);
    if (!in_listen && starts_with(word, "listen") && word.find('{') != std::string::npos) {
      in_listen = true;
      // Remembers the depth outside the section. For a listen inside a server block this is 1; its
      // brace raises depth to 2, and the section ends when depth is back at 1.
      listen_depth = depth;
      auth = false;
    }
    if (in_listen && (starts_with(word, "type = auth") || starts_with(word, "type=auth"))) auth = true;
    for (char c : code) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    if (in_listen) {
      block += line;
      if (depth <= listen_depth) {
        in_listen = false;
        flush(auth);
      }
    } else {
      out += replace_all(line, "port = 0", with);
    }
  }
  // A section still open at the end of the text is written out here instead of being lost.
  if (!block.empty()) flush(auth);
  return out;
}

// Passphrases reach the certificate bootstrap's command lines unquoted and the EAP module's
// file bare: only characters safe in both.
bool passphrase_ok(const std::string& p) {
  if (p.size() < 4 || p.size() > 128) return false;
  for (char c : p)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          std::string_view("._-+@:,%").find(c) != std::string_view::npos))
      return false;
  return true;
}

// The stock EAP module with the key passphrase and the server identity.
std::string eap_module(const std::string& stock, const std::string& passphrase,
                       const std::string& hostname) {
  std::string o = stock;
  // The search looks for the packaged value, so it only works on the packaged text; make_eap is
  // therefore always fed from the stock tree. A refused passphrase leaves that value in place.
  if (passphrase_ok(passphrase))
    o = replace_all(o, "private_key_password = whatever", "private_key_password = " + passphrase);
  else
    note("radius_passphrase refused: use 4 to 128 letters, digits or ._-+@:,%");
  if (!hostname.empty()) {
    if (valid_dns_name(hostname)) o = replace_all(o, "\"FreeRADIUS\"", "\"" + hostname + "\"");
    else note("wan_hostname refused as server identity: not a host name");
  }
  return o;
}

// A certificate subject value: plain text the request configuration takes as it is.
bool subject_ok(const std::string& v) {
  return !v.empty() && v.size() <= 64 && valid_plain_text(v) &&
         v.find_first_of("#$") == std::string::npos;
}

// Request configuration from the stock one: kind 1 the server's, kind 2 the CA's.
std::string cert_cnf(const std::string& stock, int kind, const std::string& common,
                     const std::string& passphrase) {
  struct value { const char* section; const char* key; std::string v; bool quote; const char* setting; };
  const char* dn = kind == 1 ? "server" : "certificate_authority";
  std::string days = nvram_safe_get("radius_expiration");
  std::vector<value> values = {
      {"CA_default", "default_days", days, false, "radius_expiration"},
      {"req", "input_password", passphrase, false, "radius_passphrase"},
      {"req", "output_password", passphrase, false, "radius_passphrase"},
      {dn, "countryName", nvram_safe_get("radius_country"), false, "radius_country"},
      {dn, "stateOrProvinceName", nvram_safe_get("radius_state"), false, "radius_state"},
      {dn, "localityName", nvram_safe_get("radius_locality"), false, "radius_locality"},
      {dn, "organizationName", nvram_safe_get("radius_organisation"), false, "radius_organisation"},
      {dn, "emailAddress", nvram_safe_get("radius_email"), false, "radius_email"},
      {dn, "commonName", common, true, "radius_common"},
  };
  for (value& v : values) {
    bool ok = std::string_view(v.key) == "default_days" ? valid_uint_range(v.v, 1, 36500)
              : std::string_view(v.section) == "req"    ? passphrase_ok(v.v)
              : std::string_view(v.key) == "countryName"
                  ? v.v.size() == 2 && isalpha((unsigned char)v.v[0]) && isalpha((unsigned char)v.v[1])
                  : subject_ok(v.v);
    if (!ok) {
      // Both password keys hold the same passphrase, so a refusal is logged for the input one
      // only.
      if (std::string_view(v.section) != "req" || std::string_view(v.key) == "input_password")
        note(strfmt("%s refused: stock value kept", v.setting));
      // An empty value marks the entry as refused: the line loop passes over it and the file's own
      // line stays.
      v.v.clear();
    }
  }
  std::string out, section;
  size_t b = 0;
  while (b < stock.size()) {
    size_t e = stock.find('\n', b);
    std::string line = stock.substr(b, e == std::string::npos ? std::string::npos : e - b);
    b = e == std::string::npos ? stock.size() : e + 1;
    size_t f = line.find_first_not_of(" \t");
    if (f != std::string::npos && line[f] == '[') {
      size_t c = line.find(']', f);
      // Takes the name between the brackets and trims spaces, so "[ req ]" is matched as "req".
      section = line.substr(f + 1, c == std::string::npos ? std::string::npos : c - f - 1);
      while (!section.empty() && section.back() == ' ') section.pop_back();
      while (!section.empty() && section.front() == ' ') section.erase(0, 1);
    } else if (f != std::string::npos) {
      // The key ends at the first blank, tab or '='. A commented line yields a key starting with
      // '#', which matches no table entry.
      size_t k = line.find_first_of(" \t=", f);
      std::string key = line.substr(f, k == std::string::npos ? std::string::npos : k - f);
      for (const value& v : values) {
        if (v.v.empty() || section != v.section || key != v.key) continue;
        line = key + "\t\t= " + (v.quote ? "\"" + v.v + "\"" : v.v);
        break;
      }
    }
    out += line;
    if (e != std::string::npos) out += "\n";
  }
  return out;
}

}  // namespace radiussrv

// ---- operations ---------------------------------------------------------------------------------
namespace {

using namespace radiussrv;

std::string path(const char* rel) { return std::string(ROOT) + "/" + rel; }

void store_defaults() {
  static const char* const DEFAULTS[][2] = {
      {"radius_enabled", "0"},
      {"radius_port", "1812"},
      {"radius_passphrase", "whatever"},
      {"radius_country", "DE"},
      {"radius_state", "Saxony"},
      {"radius_locality", "none"},
      {"radius_expiration", "365"},
      {"radius_organisation", "Tarvex"},
      {"radius_email", "info@tarvex.invalid"},
      {"radius_common", "Tarvex FreeRadius Certificate"},
  };
  for (const auto& d : DEFAULTS) nvram_default_get(d[0], d[1]);
}

// Counts the blocks open to unprivileged processes. Both factors are widened before multiplying,
// so the product does not overflow a 32-bit type. A failed query counts as no space.
long long free_disk_space(const char* p) {
  struct statvfs st;
  if (statvfs(p, &st) != 0) return 0;
  return (long long)st.f_bavail * (long long)st.f_frsize;
}

// Gives the generated $INCLUDE lines a file to open and never touches an existing one, so entries
// added by hand survive each start.
void create_if_missing(const std::string& p) {
  if (!f_exists(p)) write_file(p, "", 0600);
}

// Rewrites a stock file of the tree; the stock copy comes from the package's tree.
void rewrite_from_stock(const char* rel, std::string (*make)(const std::string&), int mode) {
  std::string stock;
  if (!read_file(std::string(STOCK) + "/" + rel, stock)) {
    note(strfmt("stock %s missing: not rewritten", rel));
    return;
  }
  if (write_file_atomic(path(rel), make(stock), mode) != 0) perror(path(rel).c_str());
}

std::string make_default(const std::string& s) { return site_default(s, nvram_safe_get("radius_port")); }
std::string make_eap(const std::string& s) {
  return eap_module(s, nvram_safe_get("radius_passphrase"), nvram_safe_get("wan_hostname"));
}

void write_eap() { rewrite_from_stock("mods-available/eap", make_eap, 0600); }

// What the bootstrap makes; removed first so that a generation really makes new ones.
const char* const GENERATED[] = {"server.key", "server.csr", "server.crt", "server.p12", "server.pem",
                                 "ca.key", "ca.pem", "ca.der", "index.txt", "index.txt.attr",
                                 "index.txt.old", "index.txt.attr.old", "serial", "serial.old",
                                 "01.pem", "02.pem", "client.key", "client.csr", "client.crt",
                                 "client.p12", "client.pem", "passwords.mk"};

// Unlike rewrite_from_stock this reads and replaces the same file, which cert_cnf allows because
// it goes by section and key.
void gen_cert(const std::string& file, int kind, const std::string& common, const std::string& pass) {
  std::string stock;
  if (!read_file(file, stock)) {
    note("certificate request configuration " + file + " missing");
    return;
  }
  if (write_file_atomic(file, cert_cnf(stock, kind, common, pass), 0600) != 0) perror(file.c_str());
}

}  // namespace

void copy_radius_tree() {
  // radiusd.conf marks a finished copy. Once it is there the tree is not copied again, and local
  // changes in it are kept.
  if (f_exists(path("radiusd.conf"))) return;
  mkdir("/jffs/etc", 0700);
  mkdir(ROOT, 0700);
  eval_va("cp", "-a", std::string(STOCK) + "/.", std::string(ROOT) + "/");
  chmod(ROOT, 0700);  // the copy takes the stock folder's mode
}

void start_gen_radius_cert() {
  // The flag alone does not block a run: an openssl process must exist too, so a flag left behind
  // by an interrupted generation does no lasting harm.
  if (nvram_matchi("cert_running", 1) && pidof("openssl") > 0) return;
  copy_radius_tree();
  std::string common = nvram_safe_get("radius_common"), pass = nvram_safe_get("radius_passphrase");
  if (!passphrase_ok(pass)) {
    note("certificate not generated: radius_passphrase unusable");
    return;
  }
  std::string certs = path("certs");
  gen_cert(certs + "/server.cnf", 1, common, pass);
  gen_cert(certs + "/ca.cnf", 2, common, pass);
  nvram_set("cert_running", "1");
  for (const char* f : GENERATED) unlink_quiet(certs + "/" + f);
  char cwd[4096];
  // The bootstrap is called by a relative path and so needs certs as working directory. The old
  // directory is noted first and restored afterwards, as the change affects the whole process.
  bool back = getcwd(cwd, sizeof cwd) != nullptr;
  if (chdir(certs.c_str()) == 0) {
    run_opts o;
    o.silence = true;
    int rc = _evalpid({"sh", "./bootstrap"}, o);
    // the bootstrap also makes sample client certificates; only the server's counts
    if (!f_exists("server.pem")) note(strfmt("server certificate not generated (bootstrap status %d)", rc));
    if (back && chdir(cwd) != 0) perror(cwd);
  } else {
    perror(certs.c_str());
  }
  // The new key is encrypted with the current passphrase, so the EAP file must be rewritten to
  // carry the same one.
  write_eap();
  nvram_set("cert_running", "0");
}

void stop_gen_radius_cert() {}

void start_freeradius() {
  store_defaults();
  if (!nvram_matchi("radius_enabled", 1)) {
    stop_freeradius();
    return;
  }
  if (!jffs_mounted() && free_disk_space("/jffs") < 8388608LL) return;
  copy_radius_tree();
  rewrite_from_stock("sites-available/default", make_default, 0640);
  write_eap();
  // Generation runs to its end here, before radiusd is reloaded or started. An existing
  // certificate is kept, even when its settings have changed since.
  if (!f_exists(path("certs/server.pem"))) start_gen_radius_cert();

  // The text is built before the records are freed. With no usable list the block is skipped and
  // the present clients.conf stays in use; a failed write ends the start.
  if (radiusdb_clients* db = loadradiusclientdb()) {
    std::string text = clients_conf(*db);
    freeradiusclientdb(db);
    if (write_file_atomic(path("clients.conf"), text, 0600) != 0) {
      perror(path("clients.conf").c_str());
      return;
    }
    create_if_missing(path("clients.manual"));
  }
  if (radiusdb_users* db = loadradiusdb()) {
    std::string text = authorize(*db);
    freeradiusdb(db);
    if (write_file_atomic(path("mods-config/files/authorize"), text, 0600) != 0) {
      perror(path("mods-config/files/authorize").c_str());
      return;
    }
    create_if_missing(path("users.manual"));
    create_if_missing(path("mods-config/files/users.manual"));
  }
  // A running daemon is asked to reload; on a non-zero result a new one is started on the working
  // tree.
  if (reload_daemon("radiusd") != 0) {
    int rc = _log_evalpid({"radiusd", "-d", ROOT});
    tv_logstart("radiusd", rc);
  }
}

// The start alone is enough, because it stops the server when disabled and otherwise tries a
// reload first.
void restart_freeradius() { start_freeradius(); }
