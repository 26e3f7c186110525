// The service database: named services with their protocol and ports, used by the access
// restrictions (text form) and by the traffic classification (records).
#include <strings.h>

#include <cstring>

#include "lib/qos/qos.h"
#include "lib/shutils/shutils.h"

namespace {

// Answers lookups from three constant tables, of services, risks and peer-to-peer options, each by
// a scan from the top. The service table goes out in two shapes, as a vector of records built on
// first use and as length-prefixed text built anew on each call, and both keep the table's order.
// The risk and peer-to-peer rows repeat names from the service table, so a name changed in one
// table has to change in the other as well.
struct svc_row {
  const char* name;
  int proto, from, to;
};

// A row without ports carries 0, 0. get_filter_services tests only the first port for 0, and it
// prints a single number when both ends are equal.
constexpr svc_row kServices[] = {
    {"ftp", QOS_PROTO_TCP, 20, 21},          {"ssh", QOS_PROTO_TCP, 22, 22},
    {"telnet", QOS_PROTO_TCP, 23, 23},       {"smtp", QOS_PROTO_TCP, 25, 25},
    {"dns", QOS_PROTO_BOTH, 53, 53},         {"http", QOS_PROTO_TCP, 80, 80},
    {"pop3", QOS_PROTO_TCP, 110, 110},       {"nntp", QOS_PROTO_TCP, 119, 119},
    {"ntp", QOS_PROTO_UDP, 123, 123},        {"imap", QOS_PROTO_TCP, 143, 143},
    {"snmp", QOS_PROTO_UDP, 161, 162},       {"https", QOS_PROTO_TCP, 443, 443},
    {"smb", QOS_PROTO_TCP, 445, 445},        {"rtsp", QOS_PROTO_BOTH, 554, 554},
    {"submission", QOS_PROTO_TCP, 587, 587}, {"imaps", QOS_PROTO_TCP, 993, 993},
    {"pop3s", QOS_PROTO_TCP, 995, 995},      {"openvpn", QOS_PROTO_BOTH, 1194, 1194},
    {"pptp", QOS_PROTO_TCP, 1723, 1723},     {"mysql", QOS_PROTO_TCP, 3306, 3306},
    {"rdp", QOS_PROTO_TCP, 3389, 3389},      {"sip", QOS_PROTO_BOTH, 5060, 5061},
    {"xmpp", QOS_PROTO_TCP, 5222, 5223},     {"vnc", QOS_PROTO_TCP, 5900, 5900},
    {"irc", QOS_PROTO_TCP, 6667, 6669},      {"ping", QOS_PROTO_ICMP, 0, 0},
    {"bittorrent", QOS_PROTO_P2P, 0, 0},     {"edonkey", QOS_PROTO_P2P, 0, 0},
    {"gnutella", QOS_PROTO_P2P, 0, 0},       {"ares", QOS_PROTO_P2P, 0, 0},
    {"applejuice", QOS_PROTO_P2P, 0, 0},     {"bearshare", QOS_PROTO_P2P, 0, 0},
    {"directconnect", QOS_PROTO_P2P, 0, 0},  {"kazaa", QOS_PROTO_P2P, 0, 0},
    {"mute", QOS_PROTO_P2P, 0, 0},           {"soulseek", QOS_PROTO_P2P, 0, 0},
    {"waste", QOS_PROTO_P2P, 0, 0},          {"winmx", QOS_PROTO_P2P, 0, 0},
    {"xdcc", QOS_PROTO_P2P, 0, 0},           {"youtube", QOS_PROTO_DPI, 0, 0},
    {"netflix", QOS_PROTO_DPI, 0, 0},        {"facebook", QOS_PROTO_DPI, 0, 0},
    {"skype", QOS_PROTO_DPI, 0, 0},          {"whatsapp", QOS_PROTO_DPI, 0, 0},
    {"windows-telemetry", QOS_PROTO_DPI, 0, 0}, {"ad-telemetry", QOS_PROTO_DPI, 0, 0},
    {"ubnt-telemetry", QOS_PROTO_DPI, 0, 0}, {"binary-transfer", QOS_PROTO_RISK, 0, 0},
    {"tls-selfsigned", QOS_PROTO_RISK, 0, 0}, {"tls-obsolete", QOS_PROTO_RISK, 0, 0},
};

struct risk_row {
  const char* name;
  int risk;
  const char* proto;
};
constexpr risk_row kRisks[] = {
    {"binary-transfer", 4, "http"},
    {"tls-selfsigned", 6, "tls"},
    {"tls-obsolete", 7, "tls"},
};

struct p2p_row {
  const char* name;
  const char* option;
};
// Two names may share an option: gnutella and bearshare both map to "gnu".
constexpr p2p_row kP2p[] = {
    {"bittorrent", "bit"}, {"edonkey", "edk"},  {"gnutella", "gnu"},      {"ares", "ares"},
    {"applejuice", "apple"}, {"bearshare", "gnu"}, {"directconnect", "dc"}, {"kazaa", "kazaa"},
    {"mute", "mute"},      {"soulseek", "soul"}, {"waste", "waste"},      {"winmx", "winmx"},
    {"xdcc", "xdcc"},
};

}  // namespace

const char* qos_proto_name(int proto) {
  switch (proto) {
    case QOS_PROTO_TCP: return "tcp";
    case QOS_PROTO_UDP: return "udp";
    case QOS_PROTO_BOTH: return "both";
    case QOS_PROTO_L7: return "l7";
    case QOS_PROTO_DPI: return "dpi";
    case QOS_PROTO_P2P: return "p2p";
    case QOS_PROTO_RISK: return "risk";
    case QOS_PROTO_ICMP: return "icmp";
  }
  // An unknown number gives an empty string rather than nullptr, so the result can go straight
  // into a std::string.
  return "";
}

const std::vector<qos_service>& get_filters_list() {
  // The lambda runs once, on the first call. The vector then lives as long as the process, so
  // callers may keep the reference.
  static const std::vector<qos_service> list = [] {
    std::vector<qos_service> v;
    for (const auto& s : kServices) v.push_back({s.name, s.from, s.to, s.proto});
    return v;
  }();
  return list;
}

std::string get_filter_services() {
  std::string out;
  // The length counts the bytes of the value, padded to at least three digits. With it a reader
  // can step over a value that holds a colon itself: ports "20:21" become $PORT:005:20:21.
  auto field = [&](const char* key, const std::string& v) { out += strfmt("$%s:%03zu:%s", key, v.size(), v.c_str()); };
  for (const auto& s : kServices) {
    field("NAME", s.name);
    field("PROT", qos_proto_name(s.proto));
    // ping (0, 0) gives "0", ssh (22, 22) gives "22" and snmp (161, 162) gives "161:162".
    std::string ports = s.from == 0 ? std::string("0") : s.from == s.to ? strfmt("%d", s.from) : strfmt("%d:%d", s.from, s.to);
    field("PORT", ports);
    out += "<&nbsp;>";
  }
  return out;
}

// Exact, case-sensitive match. 0 is the answer for no match, so a row cannot use 0 as its risk
// number.
int get_risk_by_name(std::string_view name) {
  for (const auto& r : kRisks)
    if (name == r.name) return r.risk;
  return 0;
}

std::string get_dep_by_name(std::string_view name) {
  for (const auto& r : kRisks)
    if (name == r.name) return r.proto;
  return "";
}

// The lengths are compared first because strncasecmp over name.size() characters alone would
// accept a prefix: "bit" would match "bittorrent". It also keeps the comparison inside the view,
// which need not end in NUL.
const char* p2p_option(std::string_view name) {
  for (const auto& p : kP2p)
    if (name.size() == strlen(p.name) && strncasecmp(name.data(), p.name, name.size()) == 0) return p.option;
  return nullptr;
}
