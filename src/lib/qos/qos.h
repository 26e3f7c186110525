// QoS helper library: the shaper's class trees (HTB, HFSC), the marks that select a class,
// per-client classes and filters, and the service database shared with the access restrictions.
//
// Marks: the low 16 bits of the netfilter mark carry a class number (a level 100/10/20/30/40
// or a client number 210, 220, ... plus a sub-class 1..5); bit 0x80000 marks NAT-loopback
// traffic (get_NFServiceMark has the other services' fields). Class ids are the same numbers written after "1:", so 1:30 carries mark 30.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// ---- service database -------------------------------------------------------------------------
enum qos_proto : int {
  QOS_PROTO_TCP = 1, QOS_PROTO_UDP = 2, QOS_PROTO_BOTH = 3, QOS_PROTO_L7 = 4,
  QOS_PROTO_DPI = 5, QOS_PROTO_P2P = 6, QOS_PROTO_RISK = 7, QOS_PROTO_ICMP = 8,
};
struct qos_service {
  std::string name;
  int from = 0, to = 0;  // port range (0 when the protocol has none)
  int proto = 0;         // qos_proto
};
const char* qos_proto_name(int proto);  // "tcp", "udp", "both", "l7", "dpi", "p2p", "risk", "icmp"
// The database as records (get_filters_list) and as the length-prefixed text of the
// restrictions ("$NAME:003:ftp$PROT:003:tcp$PORT:005:20:21<&nbsp;>...").
const std::vector<qos_service>& get_filters_list();
std::string get_filter_services();
// Deep-inspection lookups: risk number (0 when none) and protocol name ("" when none).
int get_risk_by_name(std::string_view name);
std::string get_dep_by_name(std::string_view name);
// Peer-to-peer match option of ipp2p for a protocol name (case ignored); nullptr when none.
const char* p2p_option(std::string_view name);

// ---- marks ------------------------------------------------------------------------------------
std::string qos_nfmark(int n);                 // "--set-mark"/"--mark" text of class number n
std::string get_tcfmark(int level, int which);  // 1: value, 2: mask matched by a tc filter
std::string get_NFServiceMark(std::string_view chain, int n);
// Sub-class of a level inside client n (class 1:n+k): 100 1, 10 2, 30 3 (the default), 20 4, 40 5.
int qos_sub_class(int level);

// ---- class trees ------------------------------------------------------------------------------
// Builds root 1: with 1:1 and the classes 1:100, 1:10, 1:20, 1:30, 1:40 on wandev (uplink) and
// imq0 (downlink), and on imq1 (uplink) when given. Devices named "xx" or absent are skipped.
// "hfsc" falls back to "htb" where the kernel lacks it; the leaf discipline aqd falls back to
// pfifo; both with a log line.
void init_qos(std::string_view type, int uplink, int downlink, std::string_view wandev, int mtu,
              std::string_view imq0, std::string_view aqd, std::string_view imq1 = "");
void deinit_qos(std::string_view wandev, std::string_view imq0, std::string_view imq1);
int get_mtu_val();
void init_ackprio(std::string_view wandev);  // small TCP ACKs to the top class
// Where the kernel has no IMQ target but a queue device of that name exists (an ifb), incoming
// traffic of dev is redirected to it at ingress (unmarked: it meets the default class there).
// True when the redirect is in place.
bool qos_ingress_redirect(std::string_view dev, std::string_view to);
// Per-client classes 1:n (a child 1:n+k per level) with uplink/downlink limits (0: line rate).
void add_client_classes(int n, int uplimit, int downlimit, int lanlimit, int level);
// Per-service marks of one client (mangle rules, IPv6 mirror where the match allows).
void add_client_mac_srvfilter(std::string_view name, std::string_view proto, std::string_view ports,
                              int level, int n, std::string_view mac);
void add_client_ip_srvfilter(std::string_view name, std::string_view proto, std::string_view ports,
                             int level, int n, std::string_view ip);
void add_client_dev_srvfilter(std::string_view name, std::string_view proto, std::string_view ports,
                              int level, int n, std::string_view chain);

// ---- how commands run (tests replace it) --------------------------------------------------------
// Runs one command (argv[0] is "tc", "iptables" or "ip6tables"); returns its status. silent:
// output discarded (commands whose failure is expected, such as a delete before an add).
extern int (*qos_exec)(const std::vector<std::string>& argv, bool silent);
int qos_exec_default(const std::vector<std::string>& argv, bool silent);
// Module loads and unloads of the shaper, one command per name, through qos_exec.
void qos_insmod(std::string_view list);
void qos_rmmod(std::string_view list);

// Output of one command (for reading tc state back).
extern std::string (*qos_output)(const std::vector<std::string>& argv);

// ---- mark filters -------------------------------------------------------------------------------
// tc filter "u32 match mark" sending packets with mark value n to class flowid. The mark match
// needs a kernel option; a kernel without it drops the match silently and the filter would catch
// everything. The first filter of a process is read back: where the mark is missing, the filter
// is removed and the pair is kept for CLASSIFY rules instead (qos_classify_pairs).
void qos_mark_filter(const std::string& dev, const char* proto, const char* prio, int n, const std::string& flowid);
bool qos_u32_mark_missing();
struct qos_class_pair {
  int mark;
  std::string flowid;
};
const std::vector<qos_class_pair>& qos_classify_pairs();
void qos_reset_probe();  // tests

// The devices the current tree was built on (set by init_qos).
struct qos_devices {
  std::string wan, imq0, imq1;
  std::string type;  // discipline actually built
  int uplink = 0, downlink = 0, mtu = 1500;
  std::string leaf;  // leaf discipline text actually used
};
qos_devices& qos_current();
