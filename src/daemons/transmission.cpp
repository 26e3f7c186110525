// Torrent client: merges the daemon's settings.json with the managed settings and the
// built-in defaults, writes it back and starts transmissiond.
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemons/fileshare.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"

// Builds the torrent daemon's settings.json and starts the daemon with it. Values are layered in a
// list that runs parallel to TR_TABLE: built-in defaults, then what tr_read finds in the existing
// file, then the managed settings, so the last layer wins. tr_write puts the list back in table
// order, and keys outside the table are dropped on the way. start_transmission stops the daemon
// before any of this, because Transmission saves its settings on exit and would overwrite the new
// file.
void stop_transmission();

namespace tvtransmission {

// Defaults are kept as plain text; whether a value is written as a number, a boolean or a string
// is decided in tr_write.
struct tr_entry {
  const char* key;
  const char* def;
};

// Every key the file keeps, in the order it is written.
const tr_entry TR_TABLE[] = {
    {"alt-speed-down", "50"},
    {"alt-speed-enabled", "false"},
    {"alt-speed-time-begin", "540"},
    {"alt-speed-time-day", "127"},
    {"alt-speed-time-enabled", "false"},
    {"alt-speed-time-end", "1020"},
    {"alt-speed-up", "50"},
    {"bind-address-ipv4", "0.0.0.0"},
    {"bind-address-ipv6", "::"},
    {"blocklist-enabled", "false"},
    {"blocklist-url", "http://www.example.com/blocklist"},
    {"cache-size-mb", "4"},
    {"dht-enabled", "true"},
    {"download-dir", ""},
    {"download-limit", "100"},
    {"download-limit-enabled", "0"},
    {"download-queue-enabled", "true"},
    {"download-queue-size", "5"},
    {"encryption", "1"},
    {"idle-seeding-limit", "30"},
    {"idle-seeding-limit-enabled", "false"},
    {"incomplete-dir", ""},
    {"incomplete-dir-enabled", "false"},
    {"lpd-enabled", "true"},
    {"max-peers-global", "200"},
    {"message-level", "4"},
    {"peer-congestion-algorithm", ""},
    {"peer-id-ttl-hours", "6"},
    {"peer-limit-global", "200"},
    {"peer-limit-per-torrent", "50"},
    {"peer-port", "62708"},
    {"peer-port-random-high", "65535"},
    {"peer-port-random-low", "49152"},
    {"peer-port-random-on-start", "true"},
    {"peer-socket-tos", "default"},
    {"pex-enabled", "true"},
    {"port-forwarding-enabled", "true"},
    {"preallocation", "1"},
    {"prefetch-enabled", "true"},
    {"queue-stalled-enabled", "true"},
    {"queue-stalled-minutes", "30"},
    {"ratio-limit", "2"},
    {"ratio-limit-enabled", "false"},
    {"rename-partial-files", "true"},
    {"rpc-authentication-required", "true"},
    {"rpc-bind-address", "0.0.0.0"},
    {"rpc-enabled", "true"},
    {"rpc-host-whitelist", ""},
    {"rpc-host-whitelist-enabled", "true"},
    {"rpc-password", ""},  // always replaced by transmission_password
    {"rpc-port", "9091"},
    {"rpc-socket-mode", "0750"},
    {"rpc-url", "/transmission/"},
    {"rpc-username", "transmission"},
    {"rpc-whitelist", "127.0.0.1"},
    {"rpc-whitelist-enabled", "true"},
    {"scrape-paused-torrents-enabled", "true"},
    {"script-torrent-done-enabled", "false"},
    {"script-torrent-done-filename", ""},
    {"seed-queue-enabled", "false"},
    {"seed-queue-size", "10"},
    {"speed-limit-down", "100"},
    {"speed-limit-down-enabled", "false"},
    {"speed-limit-up", "100"},
    {"speed-limit-up-enabled", "false"},
    {"start-added-torrents", "true"},
    {"tcp-enabled", "true"},
    {"torrent-added-verify-mode", "fast"},
    {"trash-original-torrent-files", "false"},
    {"umask", "022"},
    {"upload-limit", "100"},
    {"upload-limit-enabled", "0"},
    {"upload-slots-per-torrent", "14"},
    {"utp-enabled", "true"},
    {"watch-dir", ""},
    {"watch-dir-enabled", "false"},
};
constexpr size_t TR_COUNT = sizeof TR_TABLE / sizeof TR_TABLE[0];
// Makes adding or removing a key a deliberate step: the number has to be changed along with the
// table.
static_assert(TR_COUNT == 76);


// Entry i belongs to TR_TABLE[i]. tr_set and tr_write rely on that, so the list must keep this
// length and order.
tr_settings tr_defaults() {
  tr_settings s(TR_COUNT);
  for (size_t i = 0; i < TR_COUNT; i++) s[i].value = TR_TABLE[i].def;
  return s;
}

// Keys outside the table are ignored.
void tr_set(tr_settings& s, const std::string& key, const std::string& value, bool quoted) {
  for (size_t i = 0; i < TR_COUNT; i++)
    if (key == TR_TABLE[i].key) s[i] = {value, quoted};
}

namespace {

void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 11 bits, the upper five in the first: 0xe9 gives 0xc3 0xa9.
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    // Three bytes carry the 16 bits that four hex digits can hold: 0x20ac gives 0xe2 0x82 0xac.
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A JSON string body from pos up to its closing quote, escapes decoded.
std::string json_string_at(const std::string& line, size_t pos) {
  std::string out;
  for (size_t i = pos; i < line.size(); i++) {
    char ch = line[i];
    if (ch == '"') break;
    // A backslash that ends the line has nothing to escape and is kept as it is.
    if (ch != '\\' || i + 1 >= line.size()) {
      out += ch;
      continue;
    }
    char e = line[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
        if (i + 4 < line.size()) {
          unsigned cp = static_cast<unsigned>(strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16));
          put_utf8(out, cp);
          i += 4;
        }
        break;
      default: out += e;  // \" \\ \/
    }
  }
  return out;
}

// Tells whether a text can stand in JSON without quotes. JSON numbers have no leading zeros, so
// "0750" must be quoted; the same test also quotes a lone "0". Signs and decimal points are not
// accepted either.
bool is_bare(const std::string& v) {
  if (v == "true" || v == "false") return true;
  if (v.empty() || v[0] == '0') return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string json_quote(const std::string& v) {
  json_object* o = json_object_new_string_len(v.data(), static_cast<int>(v.size()));
  // The returned text belongs to the JSON object, so it is copied before the object is released.
  // The no-slash-escape flag keeps paths readable, "/mnt" and not "\/mnt".
  std::string out = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(o);
  return out;
}

// The daemon reads the umask as a number; an octal text ("022") becomes its value (18).
bool octal_umask(const std::string& v, std::string& out) {
  // The leading zero marks the text as octal. A file written earlier holds "18", which fails here
  // and is then written unchanged, so the value is not converted twice.
  if (v.size() < 2 || v.size() > 4 || v[0] != '0') return false;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '7') return false;
    // "022" runs through 0, 2 and 2 * 8 + 2 = 18.
    n = n * 8 + static_cast<unsigned>(c - '0');
  }
  out = std::to_string(n);
  return true;
}

}  // namespace

// Reads the daemon's file line by line: "key": value / "key": "text".
void tr_read(tr_settings& s, const std::string& text) {
  for (std::string line : split_words(text, "\n")) {
    // The carriage return of a file edited elsewhere, or blanks at the end, would otherwise become
    // part of an unquoted value.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t q = line.find('"');
    if (q == std::string::npos) continue;
    size_t kend = line.find('"', q + 1);
    if (kend == std::string::npos) continue;
    std::string key = line.substr(q + 1, kend - q - 1);
    // Steps from the key's closing quote over the colon and one blank, the layout that tr_write
    // produces. In "peer-port": 62708 this lands on the 6.
    size_t vpos = kend + 3;
    if (vpos > line.size()) continue;
    std::string value;
    // Another quote after the key means a text value, so vpos is at its opening quote and the body
    // starts one further on. A comma inside such a text is kept; in a bare value it ends the
    // value.
    if (line.find('"', kend + 1) != std::string::npos) {
      value = json_string_at(line, vpos + 1);
    } else {
      value = line.substr(vpos);
      size_t comma = value.find(',');
      if (comma != std::string::npos) value.resize(comma);
    }
    // A user name or password such as "12345" or "true" must stay a string, so these two are
    // marked as quoted; without the mark tr_write would turn them into a number or boolean.
    tr_set(s, key, value, key == "rpc-password" || key == "rpc-username");
  }
}

std::string tr_write(const tr_settings& s) {
  std::string out = "{\n";
  for (size_t i = 0; i < TR_COUNT; i++) {
    const std::string& v = s[i].value;
    std::string text, num;
    if (v.empty())
      text = "\"\"";
    else if (!s[i].quoted && std::string(TR_TABLE[i].key) == "umask" && octal_umask(v, num))
      text = num;
    else if (!s[i].quoted && is_bare(v))
      text = v;
    else
      text = json_quote(v);
    out += "\t\"" + std::string(TR_TABLE[i].key) + "\": " + text;
    // JSON allows no comma after the last entry.
    out += i + 1 < TR_COUNT ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

// "192.168.1.1" -> "192.168.1.*"; "" for a value that is no IPv4 address.
std::string lan_pattern(const std::string& lan_ip) {
  if (!valid_ipv4(lan_ip)) return "";
  // Keeps the text up to and including the last dot, so the pattern covers 256 addresses. The
  // netmask is not consulted.
  return lan_ip.substr(0, lan_ip.rfind('.') + 1) + "*";
}

namespace {

// A stored value that starts with a line break counts as unset, like an empty one.
bool limit_set(const std::string& v) { return !v.empty() && v[0] != '\n' && v[0] != '\r'; }

}  // namespace

// The settings store's values over what the file held.
void tr_apply_settings(tr_settings& s) {
  std::string dl = nvram_safe_get("transmission_download");
  tr_set(s, "download-dir", dl, true);
  tr_set(s, "incomplete-dir", dl + "/incomplete", true);
  std::string wl = "127.0.0.1";
  std::string lan = nvram_safe_get("lan_ipaddr");
  std::string pat = lan_pattern(lan);
  if (pat.empty())
    tv_logerr("transmission", "lan_ipaddr \"%s\" refused", lan.c_str());
  else
    wl += "," + pat;
  std::string extra = nvram_safe_get("transmission_whitelist");
  if (!extra.empty()) wl += "," + extra;
  tr_set(s, "rpc-whitelist", wl, false);
  tr_set(s, "rpc-whitelist-enabled", "true", false);
  std::string port = nvram_safe_get("transmission_rpc");
  // A refused port leaves the one from the file, or the default 9091.
  if (valid_port(port))
    tr_set(s, "rpc-port", port, false);
  else
    tv_logerr("transmission", "transmission_rpc \"%s\" refused", port.c_str());
  tr_set(s, "rpc-username", nvram_safe_get("transmission_username"), true);
  tr_set(s, "rpc-password", nvram_safe_get("transmission_password"), true);
  std::string script = nvram_safe_get("transmission_script");
  // An empty setting changes nothing here, so a script entered in the file itself stays in force.
  if (!script.empty()) {
    tr_set(s, "script-torrent-done-enabled", "true", false);
    tr_set(s, "script-torrent-done-filename", script, true);
  }
  for (auto [setting, key] : {std::pair{"transmission_down", "speed-limit-down"},
                              std::pair{"transmission_up", "speed-limit-up"}}) {
    std::string v = nvram_safe_get(setting);
    // An unset limit keeps what the file held. A set one also switches the limit on, and "0"
    // counts as set.
    if (!limit_set(v)) continue;
    if (!valid_uint_range(v, 0, 1000000000)) {
      tv_logerr("transmission", "%s \"%s\" refused", setting, v.c_str());
      continue;
    }
    tr_set(s, std::string(key) + "-enabled", "true", false);
    tr_set(s, key, v, false);
  }
  // Set from here on every start, so a change in the file cannot switch the login off.
  tr_set(s, "rpc-authentication-required", "true", false);
}

// The configuration folder: an absolute path with no ".." component.
bool valid_config_dir(const std::string& d) {
  // The minimum of two characters refuses the bare root folder as well as an empty setting.
  if (d.size() < 2 || d[0] != '/') return false;
  for (unsigned char c : d)
    if (c < 0x20 || c == 0x7f) return false;
  for (const std::string& c : split_words(d, "/"))
    if (c == "..") return false;
  return true;
}

// The style becomes one folder name under /usr/share/transmission/. With no slash allowed and "."
// and ".." refused, the path cannot leave that folder; dots inside a name such as "a.b" are fine.
bool valid_style(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s)
    if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace tvtransmission

using namespace tvtransmission;

const char* transmission_deps() {
  return "transmission_enable transmission_dir lan_ipaddr transmission_download "
         "transmission_whitelist transmission_rpc transmission_username transmission_password";
}
const char* transmission_proc() { return "transmissiond"; }

void start_transmission() {
  stop_transmission();
  if (!nvram_matchi("transmission_enable", 1)) return;
  std::string dir = nvram_safe_get("transmission_dir");
  if (!valid_config_dir(dir)) {
    tv_logerr("transmission", "transmission_dir \"%s\" refused; daemon not started", dir.c_str());
    return;
  }
  const std::string file = dir + "/settings.json";
  tr_settings s = tr_defaults();
  std::string old;
  // On a first start there is no file and the defaults stand.
  if (read_file(file, old)) tr_read(s, old);
  mkdir_p(dir);
  tr_apply_settings(s);
  // The RPC password is in the file: owner only.
  if (write_file_atomic(file, tr_write(s), 0600) != 0)
    tv_logerr("transmission", "cannot write %s", file.c_str());

  // The kernel's upper limits for socket buffers, in bytes: 16 MiB for receiving and 4 MiB for
  // sending. They are raised before the daemon starts and asks for its buffers.
  writeprocsysnet("core/rmem_max", "16777216");
  writeprocsysnet("core/wmem_max", "4194304");
  writeprocsysnet("ipv4/tcp_adv_win_scale", "4");

  std::string style = nvram_default_get("transmission_style", "default");
  if (!valid_style(style)) {
    tv_logerr("transmission", "transmission_style \"%s\" refused", style.c_str());
    // A bad style falls back to the default, as the web interface's look is no reason to keep the
    // daemon down.
    style = "default";
  }
  // The daemon inherits this from the environment, so it has to be set before the launch below.
  setenv("TRANSMISSION_WEB_HOME", ("/usr/share/transmission/" + style).c_str(), 1);
  eval_va("transmissiond", "--config-dir", dir);
  tv_loginfo("transmission", "daemon successfully started");
}
