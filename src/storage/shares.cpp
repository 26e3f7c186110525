/*
 * Turns the JSON lists of file-sharing users, shares and media folders into vectors of plain
 * structs. Each parser wraps its text in a doc, which holds the parsed array until the parser
 * returns, then walks the entries by index, skips what is no object and drops an entry whose field
 * is too long. The functions at the end feed the same parsers from nvram, so parsing itself works
 * on any string, and nothing is kept between calls.
 */
#include "storage/shares.h"

#include <json-c/json.h>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace tvstorage {
namespace {

// Owns the parsed array and releases it once in the destructor. A copy would release it a second
// time, so keep it a local that is not copied.
struct doc {
  json_object* root = nullptr;
  explicit doc(const std::string& text, const char* key) {
    if (text.empty()) return;
    root = json_tokener_parse(text.c_str());
    if (!root || !json_object_is_type(root, json_type_array)) {
      tv_logerr("shares", "%s is no list; ignored", key);
      if (root) json_object_put(root);
      root = nullptr;
    }
  }
  ~doc() { if (root) json_object_put(root); }
  size_t size() const { return root ? json_object_array_length(root) : 0; }
  // Borrowed pointer, valid while the doc lives. With a null root size() is 0, so the loops never
  // get here.
  json_object* at(size_t i) const {
    json_object* o = json_object_array_get_idx(root, i);
    return o && json_object_is_type(o, json_type_object) ? o : nullptr;
  }
};

// A text field of at most max bytes. A longer one is never cut (a cut path is another path, a
// cut password another password): ok is cleared and the field named in the log.
std::string text(json_object* o, const char* key, size_t max, bool& ok, const char* list, size_t index) {
  json_object* v;
  // A missing field or one of another type reads as "" and leaves ok alone: the entry is kept.
  if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
    return "";
  std::string s = json_object_get_string(v);
  if (s.size() > max) {
    tv_logerr("shares", "%s entry %zu: %s longer than %zu bytes; entry ignored", list, index + 1, key, max);
    ok = false;
  }
  return s;
}

// A missing key gives 0; json-c also converts a numeric string, so "1" reads as 1.
int number(json_object* o, const char* key) {
  json_object* v;
  if (!json_object_object_get_ex(o, key, &v)) return 0;
  return json_object_get_int(v);
}

}  // namespace

std::vector<share_user> share_users(const std::string& json) {
  std::vector<share_user> out;
  doc d(json, "samba3_users");
  for (size_t i = 0; i < d.size(); i++) {
    json_object* o = d.at(i);
    if (!o) continue;
    bool ok = true;
    // Braced initialisers run left to right, and ok is only ever cleared, so one flag covers both
    // text fields.
    share_user u{text(o, "user", 64, ok, "samba3_users", i), text(o, "pass", 64, ok, "samba3_users", i),
                 number(o, "type")};
    if (ok) out.push_back(std::move(u));
  }
  return out;
}

std::vector<share> shares(const std::string& json) {
  std::vector<share> out;
  doc d(json, "samba3_shares");
  for (size_t i = 0; i < d.size(); i++) {
    json_object* o = d.at(i);
    if (!o) continue;
    bool ok = true;
    const char* L = "samba3_shares";
    share s{text(o, "mp", 32, ok, L, i), text(o, "sd", 64, ok, L, i), text(o, "label", 64, ok, L, i),
            text(o, "perms", 2, ok, L, i), number(o, "public"), {}};
    json_object* u;
    if (json_object_object_get_ex(o, "users", &u) && json_object_is_type(u, json_type_array))
      for (size_t k = 0; k < json_object_array_length(u); k++) {
        json_object* n = json_object_array_get_idx(u, k);
        if (n && json_object_is_type(n, json_type_string)) {
          std::string name = json_object_get_string(n);
          if (name.size() > 64) {
            tv_logerr("shares", "%s entry %zu: user name longer than 64 bytes; name ignored", L, i + 1);
            // Drops this name only; ok stays set and the share keeps its other users.
            continue;
          }
          s.users.push_back(name);
        }
      }
    if (ok) out.push_back(std::move(s));
  }
  return out;
}

std::vector<media_dir> media_dirs(const std::string& json) {
  std::vector<media_dir> out;
  doc d(json, "dlna_shares");
  for (size_t i = 0; i < d.size(); i++) {
    json_object* o = d.at(i);
    if (!o) continue;
    bool ok = true;
    media_dir m{text(o, "mp", 32, ok, "dlna_shares", i), text(o, "sd", 64, ok, "dlna_shares", i),
                number(o, "types")};
    if (ok) out.push_back(std::move(m));
  }
  return out;
}

std::vector<share_user> getsamba3users() { return share_users(nvram_safe_get("samba3_users")); }
std::vector<share> getsamba3shares() { return shares(nvram_safe_get("samba3_shares")); }
std::vector<media_dir> getdlnashares() { return media_dirs(nvram_safe_get("dlna_shares")); }

}  // namespace tvstorage
