// Generators of the FTP and media servers (files in, settings out), for the starts and tests.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace tvstorage {

struct ftp_setup {
  std::string passwd;                                        // account file
  std::string conf;                                          // proftpd.conf
  std::vector<std::string> homes;                            // /tmp/proftpd/users/<user>
  std::vector<std::pair<std::string, std::string>> binds;    // share path -> home/<label>
};
// hash(password) gives the account file's password field.
ftp_setup ftp_generate(std::string (*hash)(const std::string&));
// Releases the share bind mounts under /tmp/proftpd/users/<user>/<label>.
void ftp_release_binds();

struct dlna_setup {
  std::string conf;
  bool flash_db = false;  // db_dir on /jffs
};
// free_jffs: free bytes of /jffs, or -1 when it is not mounted.
dlna_setup dlna_generate(long long free_jffs);

// A user or share name usable as one path component and config word.
bool valid_share_name(const std::string& s);

}  // namespace tvstorage
