// The local hosts file: the router's own names for the DNS forwarder.
#include "lan/lan.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

// A hosts file line is an address and blank-separated names up to a "#": a name may hold any
// character but blanks, "#" and control characters (underscores are common in router names).
static bool host_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  return true;
}

void append_host_entry_at(const std::string& path, std::string_view name, std::string_view addr,
                          bool with_domain) {
  if (name.empty() || addr.empty()) return;
  std::string entry(name);
  std::string domain = nvram_safe_get("lan_domain");
  // With lan_domain "lan" the name "router" becomes "router.lan"; "localhost" stays bare.
  if (with_domain && !domain.empty() && name != "localhost") entry += "." + domain;
  // Checked after joining, so an unusable domain rejects the entry too.
  if (!host_name_ok(entry) || !(valid_ipv4(addr) || valid_ipv6(addr))) {
    tv_loginfo("hosts", "skipped invalid hosts entry");
    return;
  }
  std::string text;
  if (read_file(path, text)) {
    // Compares with each word of the file, so a name already listed keeps its first address and a
    // second one is not added.
    for (const std::string& w : split_words(text, " \t\r\n"))
      if (w == entry) return;
  }
  std::string line(addr);
  line += '\t';
  line += entry;
  line += '\n';
  append_file(path, line);
}

void write_hosts_file_at(const std::string& path) {
  // Starting from no file keeps old names from blocking new ones in the duplicate check.
  unlink_quiet(path);
  append_host_entry_at(path, "localhost", "127.0.0.1", false);
  std::string name = nvram_safe_get("wan_hostname");
  if (name.empty()) name = nvram_safe_get("router_name");
  if (name.empty()) return;
  std::string ip = nvram_safe_get("lan_ipaddr");
  append_host_entry_at(path, name, ip, false);
  // Without lan_domain this builds the same name as the call above and is dropped as a duplicate.
  append_host_entry_at(path, name, ip, true);
}

void append_host_entry(std::string_view name, std::string_view addr, bool with_domain) {
  append_host_entry_at(HOSTS_FILE, name, addr, with_domain);
}

void write_hosts_file() { write_hosts_file_at(HOSTS_FILE); }
