// Generators behind the SMB, torrent and small-daemon starts.
#pragma once
#include <string>
#include <vector>

#include "storage/shares.h"

namespace tvsmb {
// Declares the functions that turn settings and share lists into text for the SMB, torrent and
// small-daemon starts, one namespace for each group. Most take their input as parameters and
// return a string, which leaves writing the file to the caller. The torrent functions instead work
// on one tr_settings list that is passed from step to step.
bool valid_account_name(const std::string& s);
std::string share_path(const tvstorage::share& s);
std::string smb_conf_text(const std::vector<tvstorage::share_user>& users,
                          const std::vector<tvstorage::share>& shares);
std::string passwd_line(const std::string& name, int uid);
std::string wsdd2_board_text(const std::string& board, const std::string& version);
std::string guest_password();
int append_account_to(const std::string& path, const std::string& line);
}  // namespace tvsmb

namespace tvtransmission {
// Holds a value and its quoting flag but no key, so an entry on its own does not tell which
// setting it belongs to.
struct tr_value {
  std::string value;
  bool quoted = false;
};
using tr_settings = std::vector<tr_value>;
tr_settings tr_defaults();
// This, tr_read and tr_apply_settings take the list by reference and can change it in place,
// whereas tr_write gets it const.
void tr_set(tr_settings& s, const std::string& key, const std::string& value, bool quoted);
void tr_read(tr_settings& s, const std::string& text);
std::string tr_write(const tr_settings& s);
std::string lan_pattern(const std::string& lan_ip);
void tr_apply_settings(tr_settings& s);
bool valid_config_dir(const std::string& d);
}  // namespace tvtransmission

namespace tvsmall {
std::vector<std::string> forwarded_pools();
std::string dhcpfwd_server_if(const std::string& wet, const std::string& sta);
std::string dhcpfwd_conf_text(const std::vector<std::string>& pools, const std::string& wet,
                              const std::string& sta);
}  // namespace tvsmall
