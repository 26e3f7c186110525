// Fast-path forwarding engines (sfe 0-5) and the deep-inspection match test.
#include <cstdio>

#include "firewall/firewall.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace {

// Listed from the top of the stack down: unload_shortcut walks it front to back, the exact reverse
// of the insmod order in start_sfe, so a module goes before the one it builds on.
constexpr const char* kShortcut[] = {"fast-classifier", "shortcut-fe-ipv6", "shortcut-fe"};
// Also in removal order, the reverse of how modes 3 to 5 insert them.
constexpr const char* kEcm[] = {"ecm", "hyfi-bridging", "qca-nss-sfe"};

void unload_shortcut() {
  for (const char* m : kShortcut) rmmod(m);
}
void unload_ecm() {
  for (const char* m : kEcm) rmmod(m);
}
// Both front ends stop before the connection database is emptied, so no new entry is accelerated
// meanwhile. Call it before unload_ecm, because these files exist only while the ecm module is
// loaded.
void ecm_stop() {
  writeproc("/sys/kernel/debug/ecm/front_end_ipv4_stop", "1");
  writeproc("/sys/kernel/debug/ecm/front_end_ipv6_stop", "1");
  writeproc("/sys/kernel/debug/ecm/ecm_db/defunct_all", "1");
}
void nss_redirect(bool on) { writeproc("/proc/sys/dev/nss/general/redirect", on ? "1" : "0"); }

// Protocols of the deep-inspection module that can be matched with "-m ndpi --proto"
// (type 2 in the top three bits of the flags byte).
struct raw_filter { const char* name; unsigned char flags; };
// Only entries whose flags shifted right by 5 give 2 are tested: 0x40 gives 2, while 0x20 gives 1
// and 0x60 gives 3, so layer7 and ipp2p are passed over. The null name ends the loop.
constexpr raw_filter kRawFilters[] = {
    {"http", 0x40},       {"dns", 0x40},        {"ssl", 0x40},       {"bittorrent", 0x40},
    {"edonkey", 0x40},    {"skype", 0x40},      {"youtube", 0x40},   {"netflix", 0x40},
    {"whatsapp", 0x40},   {"facebook", 0x40},   {"ftp_control", 0x40}, {"ssh", 0x40},
    {"layer7", 0x20},     {"ipp2p", 0x60},      {nullptr, 0},
};

}  // namespace

// Does not read the sfe setting, so it works whichever engine was started.
void stop_sfe() {
  unload_shortcut();
  ecm_stop();
  nss_redirect(false);
  unload_ecm();
  writeproc("/proc/ctf", "0");
  tv_loginfo("sfe", "shortcut forwarding engine successfully stopped");
}

// The engines exclude each other, so each branch also switches off those it does not use. Any
// value outside 1 to 5, an empty one included, leaves them all off.
void start_sfe() {
  std::string sfe = nvram_safe_get("sfe");
  if (sfe == "1") {
    modprobe("ipv6");
    for (const char* m : {"shortcut-fe", "shortcut-fe-ipv6", "fast-classifier"}) insmod(m);
    writeproc("/proc/ctf", "0");
    ecm_stop();
    unload_ecm();
    writeproc("/sys/fast_classifier/skip_to_bridge_ingress", "1");
    nss_redirect(false);
    tv_loginfo("sfe", "shortcut (SFE) forwarding engine successfully started");
  } else if (sfe == "2") {
    unload_shortcut();
    ecm_stop();
    unload_ecm();
    writeproc("/proc/ctf", "1");
    nss_redirect(false);
    tv_loginfo("ctf", "fast path (CTF) forwarding successfully started");
  } else if (sfe == "3" || sfe == "4" || sfe == "5") {
    unload_shortcut();
    writeproc("/proc/ctf", "0");
    insmod("qca-nss-sfe");
    insmod("hyfi-bridging");
    // The mode becomes a module parameter: "5" runs insmod ecm front_end_selection=4.
    const char* sel = sfe == "3" ? "front_end_selection=1" : sfe == "4" ? "front_end_selection=2" : "front_end_selection=4";
    eval_va("insmod", "ecm", sel);
    nss_redirect(sfe != "4");
    tv_loginfo("ecm-nss", "%s",
               sfe == "3"   ? "Enhanced Connection Manager (ECM) forwarding engine successfully started"
               : sfe == "4" ? "shortcut (NSS-SFE) forwarding engine successfully started"
                            : "Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully started");
  } else {
    unload_shortcut();
    ecm_stop();
    nss_redirect(false);
    unload_ecm();
    writeproc("/proc/ctf", "0");
  }
}

void start_test_ndpi() {
  firewall_lock lock;  // the test chain must not meet a restore of the whole table
  eval_va("iptables", "-N", "testchain");
  for (const raw_filter* f = kRawFilters; f->name; f++) {
    if ((f->flags >> 5) != 2) continue;
    run_opts quiet;
    quiet.silence = true;
    // Nothing jumps to testchain, so the DROP touches no traffic; only whether iptables takes the
    // rule counts.
    if (_evalpid({"iptables", "-A", "testchain", "-m", "ndpi", "--proto", f->name, "-j", "DROP"}, quiet) != 0) {
      std::fprintf(stderr, "error in %s\n", f->name);
      continue;
    }
    _evalpid({"iptables", "-D", "testchain", "-m", "ndpi", "--proto", f->name, "-j", "DROP"}, quiet);
  }
  // iptables deletes only an empty chain, hence the -D after each successful add.
  eval_va("iptables", "-X", "testchain");
}
