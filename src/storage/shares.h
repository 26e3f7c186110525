// Share lists of the settings store: file-sharing users, shares and media folders.
//   samba3_users   JSON array of {"user": text, "pass": text, "type": int}
//                  (type bit 0: file sharing, bit 1: FTP)
//   samba3_shares  JSON array of {"mp": text, "sd": text, "label": text, "perms": "ro"|"rw",
//                  "public": 0|1, "users": [text, ...]}
//   dlna_shares    JSON array of {"mp": text, "sd": text, "types": int}
//                  (types bit 0 audio, bit 1 video, bit 2 pictures)
// A value that is no JSON array reads as an empty list (logged). Text fields are bounded
// (user, pass, sd, label, user names: 64 bytes; mp: 32; perms: 2); an entry with a longer one
// is left out with a log line, never cut, and so is an over-long name in a share's user list.
#pragma once
#include <string>
#include <vector>

namespace tvstorage {

struct share_user {
  std::string name, password;
  int type = 0;
};
struct share {
  std::string mountpoint, subdir, label, access;
  int is_public = 0;
  std::vector<std::string> users;
};
struct media_dir {
  std::string mountpoint, subdir;
  int types = 0;
};

std::vector<share_user> share_users(const std::string& json);
std::vector<share> shares(const std::string& json);
std::vector<media_dir> media_dirs(const std::string& json);

// Settings-store forms of the above.
std::vector<share_user> getsamba3users();
std::vector<share> getsamba3shares();
std::vector<media_dir> getdlnashares();

}  // namespace tvstorage
