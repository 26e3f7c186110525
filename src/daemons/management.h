// Management access daemons: web server, SSH, telnet and MAC-telnet servers.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// Writes the value of `key` and a newline (unless it ends with one) to `path`, created 0600
// with its content. -1 when the value is empty or the file cannot be written.
int write_setting_file(std::string_view key, const std::string& path);

// True while http_username and http_passwd still hold the factory-default hashes.
bool credentials_never_changed();

// Command lines of the servers from the settings (invalid values are left out with a log line).
std::vector<std::string> httpd_argv();            // empty: no web server
std::vector<std::string> dropbear_argv();

void start_httpd();
void start_sshd();
void start_telnetd();
void start_mactelnetd();
