// Access restrictions in the ruleset: the lan2wan jumps of the 20 slots, grp_N and advgrp_N,
// the rule-state file and the crontab lines that switch scheduled slots.
#include <algorithm>
#include <cstdio>
#include <cstdint>

#include "firewall/restrictions.h"
#include "lib/nvram/nvram.h"
#include "lib/qos/qos.h"
#include "lib/shutils/shutils.h"

using fw::cat;

// Empty by default, in which case rule_state_path() works out the location; a non-empty value is
// used exactly as given.
std::string fw_rule_path;
std::string fw_crontab_path;

// The rule-state and crontab files sit beside the lock file, so moving fw_lock_path moves them as
// well. "/tmp/.fw_lock" gives "/tmp", hence "/tmp/.rule" and "/tmp/crontab". A lock path without a
// slash falls back to "/tmp".
static std::string lock_dir() {
  auto slash = fw_lock_path.rfind('/');
  return slash == std::string::npos ? std::string("/tmp") : fw_lock_path.substr(0, slash);
}
std::string rule_state_path() { return fw_rule_path.empty() ? lock_dir() + "/.rule" : fw_rule_path; }
std::string crontab_path() { return fw_crontab_path.empty() ? lock_dir() + "/crontab" : fw_crontab_path; }

namespace {

// Separates entries in the service database, in the services selected for a slot and in the web
// host and URL lists.
constexpr std::string_view kSep = "<&nbsp;>";
constexpr size_t kStringMax = 128;  // longest pattern the string match takes

// Telemetry server blocks: four address bytes and a prefix length.
struct telemetry_net {
  // Address bytes in written order, a.b.c.d. The length is added to the rule only for lists that
  // carry one; see with_len in service_group_rules.
  uint8_t a, b, c, d, len;
};
// The published server lists are installed with the board's data; none are built in here.
const std::vector<telemetry_net>& telemetry_table(std::string_view name) {
  // Static because the caller receives a reference, which must outlive this call.
  static const std::vector<telemetry_net> none;
  return none;
}

// Splits at sep and drops empty pieces. With keep_last false, text after the final separator is
// dropped too: "a<&nbsp;>b" then yields only "a", while the default yields "a" and "b".
std::vector<std::string> split_sep(std::string_view text, std::string_view sep, bool keep_last = true) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t e = text.find(sep, pos);
    if (e == std::string_view::npos) {
      if (keep_last && pos < text.size()) v.emplace_back(text.substr(pos));
      break;
    }
    if (e > pos) v.emplace_back(text.substr(pos, e - pos));
    pos = e + sep.size();
  }
  return v;
}

// Accepts one port or "first:last", the form --dport takes. "20:21" passes and "21:20" is refused,
// since the ends must be in order.
bool valid_port_or_range(std::string_view p) {
  auto c = p.find(':');
  if (c == std::string_view::npos) return valid_uint_range(p, 0, 65535);
  long long a, b;
  return valid_uint_range(p.substr(0, c), 0, 65535) && valid_uint_range(p.substr(c + 1), 0, 65535) &&
         parse_int(p.substr(0, c), a) && parse_int(p.substr(c + 1), b) && a <= b;
}

// The name goes unquoted into an -m ndpi --proto argument, so blanks and quotes, which could break
// up the rule line, are refused. Commas pass because --proto takes a comma-separated list.
bool valid_proto_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ','))
      return false;
  return true;
}

// One entry of the service database.
struct db_entry {
  // prot decides how service_group_rules treats the entry: tcp, udp, both, icmp, dpi, risk or p2p.
  // Only the first three use port.
  std::string name, prot, port;
};

// "$NAME:003:ftp$PROT:003:tcp$PORT:005:20:21" entries separated by "<&nbsp;>".
std::vector<db_entry> parse_services(std::string_view text) {
  std::vector<db_entry> v;
  // Reads one field: the key, three digits of length, a colon, then that many characters. In
  // "$PORT:005:20:21" the length 5 yields "20:21", so a value may itself contain colons. Returns
  // false if the key is absent or the text ends before the stated length.
  auto field = [](std::string_view e, std::string_view key, std::string& out) {
    auto p = e.find(key);
    if (p == std::string_view::npos) return false;
    p += key.size();
    // The size test must come first, as it keeps the e[p + 3] read inside the entry.
    if (p + 4 > e.size() || e[p + 3] != ':') return false;
    long long n;
    if (!parse_int(e.substr(p, 3), n) || n < 0 || p + 4 + (size_t)n > e.size()) return false;
    out = std::string(e.substr(p + 4, (size_t)n));
    return true;
  };
  for (const auto& e : split_sep(text, kSep)) {
    db_entry d;
    // An entry lacking one of the three fields is dropped without a note.
    if (field(e, "$NAME:", d.name) && field(e, "$PROT:", d.prot) && field(e, "$PORT:", d.port)) v.push_back(d);
  }
  return v;
}

// Adds the web filter lines of slot n to advgrp_N: one webstr rule for the whole list, then one
// plain string rule per piece. key is a format with %d for the slot number, and kind is the webstr
// option, "host" or "url".
void web_rules(fw_run& r, int n, const char* key, const char* kind) {
  const fw_ctx& c = r.c;
  std::string value = nvram_nget(key, n);
  if (value.empty()) return;
  // The value is placed between double quotes in the rule, so a quote or backslash inside it would
  // change how the line is read. The whole list is refused, not just the offending piece.
  if (!valid_plain_text(value)) {
    r.note(cat("skipped ", strfmt(key, n), " (quote, backslash or control character)"));
    return;
  }
  r.load("ipt_webstr");
  if (r.need(FW_EXT_WEBSTR, cat("advgrp_", n, " -m webstr --", kind)))
    r.add("-A", cat("advgrp_", n, " -p tcp -m webstr --", kind, " \"", value, "\" -j ", c.t_reject));
  // one string rule per piece ended by the separator; a last piece without one is only in
  // the webstr rule above
  for (auto piece : split_sep(value, kSep, false)) {
    if (piece.find("https://") != std::string::npos) piece = piece.size() > 8 ? piece.substr(8) : std::string();
    if (piece.empty()) continue;
    if (piece.size() > kStringMax) {
      r.note(cat("skipped ", strfmt(key, n), " piece longer than ", (unsigned)kStringMax, " characters"));
      continue;
    }
    r.add("-A", cat("advgrp_", n, " -p tcp -m string --string \"", piece, "\" --algo bm --from 1 --to 600 -j ",
                    c.t_reject));
  }
}

// Run-time flags for the DNS server: written only when they change.
void set_flag(const char* key, const char* v) {
  if (!nvram_match(key, v)) nvram_set(key, v);
}

}  // namespace

// Returns the names after "$IF:" up to the next '$', reading at most 40 characters. "$IF:br0 br1$"
// gives br0 and br1. An empty result means no -i match, so the rule covers every interface; a
// missing field and a lone "Any" both give that.
std::vector<std::string> rule_interfaces(std::string_view rule) {
  auto p = rule.find("$IF:");
  if (p == std::string_view::npos) return {};
  p += 4;
  auto e = rule.find('$', p);
  std::string_view v = rule.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
  if (v.size() > 40) v = v.substr(0, 40);
  auto words = split_words(v, " \t");
  if (words.empty() || (words.size() == 1 && words[0] == "Any")) return {};
  return words;
}

// Writes the grp_N lines for the slot's address list. Each block is matched once as source and
// once as destination, so both directions of a host's traffic are caught. lan_prefix must end in a
// dot, because host numbers are appended directly: "192.168.1." and 5 give 192.168.1.5.
void ip_group_rules(fw_run& r, const std::string& lan_prefix, int n, const std::vector<std::string>& ifs,
                    const std::string& target) {
  const bool prefix_ok = r.c.lan_prefix_ok;
  auto emit = [&](const std::string& block) {
    if (ifs.empty()) {
      r.add("-A", cat("grp_", n, " -s ", block, " -j ", target));
      r.add("-A", cat("grp_", n, " -d ", block, " -j ", target));
    } else {
      for (const auto& i : ifs) {
        r.add("-A", cat("grp_", n, " -i ", i, " -s ", block, " -j ", target));
        r.add("-A", cat("grp_", n, " -i ", i, " -d ", block, " -j ", target));
      }
    }
  };
  auto bad = [&](const std::string& w) { r.note(cat("skipped filter_ip_grp", n, " entry \"", w, "\"")); };
  for (const auto& w : split_words(nvram_nget("filter_ip_grp%d", n), " ")) {
    auto dash = w.find('-');
    if (dash == std::string::npos) {
      if (valid_ipv4(w)) { emit(w); continue; }
      long long v;
      if (!parse_int(w, v)) { bad(w); continue; }
      if (v == 0) continue;
      if (!prefix_ok || v < 0 || v > 255) { bad(w); continue; }
      emit(cat(lan_prefix, (int)v));
      continue;
    }
    std::string a = w.substr(0, dash), b = w.substr(dash + 1);
    if (a.find('.') == std::string::npos || b.find('.') == std::string::npos) {
      if (a == "0" && b == "0") continue;
      if (!prefix_ok || !valid_uint_range(a, 0, 255) || !valid_uint_range(b, 0, 255)) { bad(w); continue; }
      a = lan_prefix + a;
      b = lan_prefix + b;
    }
    if (a == "0.0.0.0" && b == "0.0.0.0") continue;
    // -s and -d take an address block, not a first-last range, so a range becomes several blocks
    // with a pair of lines for each. An empty list means the range could not be used, and it is
    // noted.
    auto blocks = split_words(valid_ipv4(a) && valid_ipv4(b) ? range_to_cidr_list(a, b) : std::string(), " ");
    if (blocks.empty()) { bad(w); continue; }
    for (const auto& blk : blocks) emit(blk);
  }
}

// Fills advgrp_N with the service, peer-to-peer and web filters of slot n. In restriction_rules,
// grp_N leads here only when the slot's mode is "2" and the slot is not 14.
void service_group_rules(fw_run& r, int n) {
  const std::string& D = r.c.t_drop;
  auto line = [&](const std::string& text) { r.add("-A", cat("advgrp_", n, ' ', text)); };
  std::string selected = nvram_nget("filter_port_grp%d", n);
  if (selected.size() > 1023) selected.resize(1023);
  std::string dpi;
  if (!selected.empty()) {
    const auto db = parse_services(get_filter_services());
    for (const auto& name : split_sep(selected, kSep)) {
      // The search goes on after a match, so several database entries sharing one name all add
      // their lines.
      for (const auto& e : db) {
        if (e.name != name) continue;
        const bool both = e.prot == "both";
        // "both" yields a tcp line and a udp line for the same ports, as --dport needs a single
        // protocol in the rule.
        if (e.prot == "tcp" || both || e.prot == "udp") {
          if (!valid_port_or_range(e.port)) {
            r.note(cat("skipped service \"", e.name, "\": ports \"", e.port, "\""));
          } else {
            if (e.prot == "tcp" || both) line(cat("-p tcp --dport ", e.port, " -j ", D));
            if (e.prot == "udp" || both) line(cat("-p udp --dport ", e.port, " -j ", D));
          }
        }
        if (e.prot == "icmp") line(cat("-p icmp -j ", D));
        set_flag("dnsmasq_telemetry", "0");
        if (e.name == "windows-telemetry" || e.name == "ad-telemetry" || e.name == "ubnt-telemetry") {
          if (e.name == "windows-telemetry") set_flag("dnsmasq_ms_telemetry", "1");
          if (e.name == "ubnt-telemetry") set_flag("dnsmasq_ubnt_telemetry", "1");
          const bool with_len = e.name != "ubnt-telemetry";
          const auto& table = telemetry_table(e.name);
          if (table.empty()) {
            // no packaged list to fill it from: say so once, the setting blocks names only
            const std::string n = "telemetry address table empty: telemetry services block by DNS name only";
            if (std::find(r.notes.begin(), r.notes.end(), n) == r.notes.end()) r.note(n);
          }
          for (const auto& t : table) {
            std::string addr = cat((int)t.a, '.', (int)t.b, '.', (int)t.c, '.', (int)t.d);
            if (with_len) addr += cat('/', (int)t.len);
            line(cat("-d ", addr, " -j ", D));
          }
        } else if (e.prot == "dpi") {
          // Names are only collected here, joined with commas, and written after the loop as a
          // single ndpi rule instead of one rule per service.
          if (!valid_proto_name(e.name)) continue;
          if (!dpi.empty()) dpi += ',';
          dpi += e.name;
        } else if (e.prot == "risk") {
          r.load("xt_ndpi");
          int risk = get_risk_by_name(e.name);
          std::string dep = get_dep_by_name(e.name);
          // The entry's own checks come before need(), so a missing extension is noted only for an
          // entry that would otherwise have produced a line.
          if (risk != 0 && !dep.empty() && valid_proto_name(dep) &&
              r.need(FW_EXT_NDPI, cat("advgrp_", n, " -m ndpi --risk (", e.name, ")")))
            line(cat("-m ndpi --proto ", dep, " --risk ", risk, " -j ", D));
        } else if (e.prot == "p2p") {
          if (const char* opt = p2p_option(e.name)) {
            r.load("ipt_ipp2p xt_ipp2p");
            if (r.need(FW_EXT_IPP2P, cat("advgrp_", n, " -m ipp2p --", opt))) line(cat("-m ipp2p --", opt, " -j ", D));
            // BitTorrent gets a second rule through nDPI. Each rule depends on its own extension,
            // so either can be written without the other.
            if (std::string_view(opt) == "bit") {
              r.load("xt_ndpi");
              if (r.need(FW_EXT_NDPI, cat("advgrp_", n, " -m ndpi --proto bittorrent")))
                line(cat("-m ndpi --proto bittorrent -j ", D));
            }
          }
        }
      }
    }
  }
  if (!dpi.empty()) {
    r.load("xt_ndpi");
    if (r.need(FW_EXT_NDPI, cat("advgrp_", n, " -m ndpi --proto ", dpi))) line(cat("-m ndpi --proto ", dpi, " -j ", D));
  }
  // This switch blocks peer-to-peer traffic as a whole and works independently of the services
  // selected above.
  if (nvram_nmatch("1", "filter_p2p_grp%d", n)) {
    r.load("ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
    // need() is asked once for the whole group, so a missing extension leaves one note rather than
    // one per protocol.
    if (r.need(FW_EXT_IPP2P, cat("advgrp_", n, " -m ipp2p (all peer-to-peer protocols)")))
      for (const char* o : {"edk", "dc", "gnu", "kazaa", "bit", "apple", "soul", "winmx", "ares", "mute", "waste", "xdcc"})
        line(cat("-m ipp2p --", o, " -j ", D));
    r.load("xt_ndpi");
    if (r.need(FW_EXT_NDPI, cat("advgrp_", n, " -m ndpi (bittorrent, edonkey, gnutella)")))
      for (const char* p : {"bittorrent", "edonkey", "gnutella"}) line(cat("-m ndpi --proto ", p, " -j ", D));
  }
  web_rules(r, n, "filter_web_host%d", "host");
  web_rules(r, n, "filter_web_url%d", "url");
}

// Works in two passes. The first reads each slot's schedule, writes the crontab and state files
// and adds the lan2wan jumps; the second fills grp_N and advgrp_N. The chains are filled even for
// a slot whose jump is absent now, for example one outside its time window.
void restriction_rules(fw_run& r, const std::string& lan_prefix) {
  const fw_ctx& c = r.c;
  const tod_clock& now = restriction_clock();
  // Indexed by slot number from 1, so element 0 stays unused. jump means the slot applies now, and
  // flag is the digit saved in the state file.
  struct slot_state {
    bool rule = false, jump = false, scheduled = false;
    int flag = 0;
  } st[kRestrictionSlots + 1];
  std::string crontab;
  for (int n = 1; n <= kRestrictionSlots; n++) {
    if (nvram_nget("filter_rule%d", n).empty()) continue;
    st[n].rule = true;
    std::string tod = nvram_nget("filter_tod%d", n);
    tod_schedule s = parse_schedule(tod);
    switch (s.kind) {
      case tod_schedule::NONE: st[n].jump = true; break;
      case tod_schedule::ALWAYS: st[n].jump = true; st[n].flag = 1; break;
      case tod_schedule::WINDOW:
        // A window becomes two crontab lines, one adding and one deleting the slot. For slot 3
        // starting at 08:30 the first begins "30  8 * *", then the days, and ends in "filter add
        // 3".
        st[n].scheduled = true;
        crontab += strfmt("%02d %2d * * %s root /sbin/filter add %d\n", s.m1, s.h1, s.days.c_str(), n);
        crontab += strfmt("%02d %2d * * %s root /sbin/filter del %d\n", s.m2, s.h2, s.days.c_str(), n);
        // The crontab lines act only at the edges of the window, so a ruleset built in the middle
        // of one must include the jump itself.
        if (day_in_list(s.days, now.wday) && time_in_window(s.h1, s.m1, s.h2, s.m2, now.hhmm)) {
          st[n].jump = true;
          st[n].flag = 1;
        }
        break;
      // An unreadable schedule leaves jump false, so the slot gets no lan2wan jump.
      case tod_schedule::INVALID: r.note(cat("skipped filter_tod", n, " \"", tod, "\"")); break;
    }
  }
  // Scheduled slots need both files (the switches and their state); the others apply anyway.
  bool files_ok = write_file_atomic(crontab_path(), crontab, 0644) == 0;
  std::string state;
  for (int n = 1; n <= kRestrictionSlots; n++) {
    // Without the crontab nothing would switch the slot off again, so it is recorded as off,
    // matching the jump left out below.
    if (!files_ok && st[n].scheduled) st[n].flag = 0;
    // One digit and a comma per slot, in slot order: with only slots 1 and 3 flagged the text
    // starts "1,0,1,0,".
    state += strfmt("%d,", st[n].flag);
  }
  if (write_file_atomic(rule_state_path(), state, 0644) != 0) files_ok = false;
  if (!files_ok) r.note(cat("cannot write ", crontab_path(), " or ", rule_state_path(),
                            ": scheduled restrictions are left off, the others apply"));
  for (int n = 1; n <= kRestrictionSlots; n++)
    if (st[n].jump && (files_ok || !st[n].scheduled)) r.add("-A", cat("lan2wan -j grp_", n));
  // Both flags must be cleared before the next loop, where service_group_rules sets them to "1"
  // for slots that select those services. Clearing them later would undo that.
  set_flag("dnsmasq_ms_telemetry", "0");
  set_flag("dnsmasq_ubnt_telemetry", "0");

  for (int n = 1; n <= kRestrictionSlots; n++) {
    if (!st[n].rule) continue;
    std::string rule = nvram_nget("filter_rule%d", n);
    std::string mode = find_match_pattern(rule, "$STAT:", "");
    if (mode.empty()) continue;
    std::string target;
    // Mode "1" drops whatever matches the group. Mode "2" passes it to advgrp_N for the service
    // and web filters, except in slot 14, which drops in both modes. A slot with another mode gets
    // no chain lines.
    if (mode == "1") target = c.t_drop;
    else if (mode == "2") target = n == 14 ? c.t_drop : cat("advgrp_", n);
    else continue;
    std::vector<std::string> ifs;
    for (auto& i : rule_interfaces(rule)) {
      if (valid_ifname(i)) ifs.push_back(i);
      else r.note(cat("skipped interface \"", i, "\" of filter_rule", n));
    }
    // The matches of one entry, for every input interface in turn (or once without a list).
    auto per_if = [&](const std::vector<std::string>& matches) {
      if (ifs.empty())
        for (const auto& m : matches) r.add("-A", cat("grp_", n, ' ', m, " -j ", target));
      else
        for (const auto& i : ifs)
          for (const auto& m : matches) r.add("-A", cat("grp_", n, " -i ", i, ' ', m, " -j ", target));
    };
    auto macs = split_words(nvram_nget("filter_mac_grp%d", n), " ");
    if (!macs.empty()) {
      r.load("ipt_mac xt_mac");
      // Asked once per slot, so the note gives the number of entries affected. The source match
      // does not depend on this extension and is written either way.
      const bool dst = r.need(FW_EXT_MACDST, cat("grp_", n, " -m mac --mac-destination (", (unsigned)macs.size(), " lines)"));
      for (const auto& m : macs) {
        if (!valid_mac(m)) {
          r.note(cat("skipped filter_mac_grp", n, " entry \"", m, "\""));
          continue;
        }
        std::vector<std::string> ms = {cat("-m mac --mac-source ", m)};
        if (dst) ms.push_back(cat("-m mac --mac-destination ", m));
        per_if(ms);
      }
    }
    ip_group_rules(r, lan_prefix, n, ifs, target);
    // Each entry holds a protocol, a first port and a last port. Entries with a missing field or
    // marked "disable" are passed over silently, while bad values are noted.
    for (const auto& e : split_words(nvram_nget("filter_dport_grp%d", n), " ")) {
      std::string p, a, b;
      if (!getentrybyidx(p, e, 0) || !getentrybyidx(a, e, 1) || !getentrybyidx(b, e, 2) || p == "disable") continue;
      long long x, y;
      if (!(p == "tcp" || p == "udp" || p == "both") || !valid_uint_range(a, 0, 65535) ||
          !valid_uint_range(b, 0, 65535) || !parse_int(a, x) || !parse_int(b, y) || x > y) {
        r.note(cat("skipped filter_dport_grp", n, " entry \"", e, "\""));
        continue;
      }
      // "both" with ports 80 to 90 gives two matches, "-p tcp --dport 80:90" and the udp one. With
      // two interfaces listed, per_if turns them into four lines.
      std::vector<std::string> ms;
      if (p == "tcp" || p == "both") ms.push_back(cat("-p tcp --dport ", a, ':', b));
      if (p == "udp" || p == "both") ms.push_back(cat("-p udp --dport ", a, ':', b));
      per_if(ms);
    }
    service_group_rules(r, n);
  }
}
