// The registry: every service in its fixed order, with the operations it offers.
// Operations are weak references: an operation not linked in reads as absent.
#include "service/registry.h"

#include <array>
#include <cstdint>
#include <cstring>

// X(name, start, deps, proc, stop, main, restart)
#define TV_SERVICES \
  X(3g, 0, 0, 0, 1, 0, 0) \
  X(addpppoeconnected, 0, 0, 0, 0, 1, 0) \
  X(addpppoetime, 0, 0, 0, 0, 1, 0) \
  X(arch_defaults, 1, 0, 0, 0, 0, 0) \
  X(beep, 0, 0, 0, 0, 1, 0) \
  X(bonding, 1, 0, 0, 1, 0, 0) \
  X(bridgesif, 1, 0, 0, 1, 0, 0) \
  X(bridging, 1, 0, 0, 1, 0, 0) \
  X(check_bootfails, 1, 0, 0, 0, 0, 0) \
  X(check_qmi, 1, 0, 0, 0, 0, 0) \
  X(check_sierradirectip, 1, 0, 0, 0, 0, 0) \
  X(check_sierrappp, 1, 0, 0, 0, 0, 0) \
  X(checkhostapd, 1, 0, 0, 0, 0, 0) \
  X(checkwanip, 0, 0, 0, 0, 1, 0) \
  X(chilli, 1, 0, 0, 1, 0, 1) \
  X(config_vlan, 1, 0, 0, 0, 0, 0) \
  X(configurewifi, 1, 0, 0, 0, 0, 0) \
  X(conntrack, 1, 0, 0, 1, 0, 0) \
  X(crashtest, 1, 0, 0, 0, 0, 0) \
  X(cron, 1, 0, 0, 1, 0, 0) \
  X(ddns_success, 0, 0, 0, 0, 1, 0) \
  X(ddns, 1, 0, 0, 1, 0, 0) \
  X(deconfigurewifi, 1, 0, 0, 0, 0, 0) \
  X(defaults, 1, 0, 0, 0, 0, 0) \
  X(delpppoeconnected, 0, 0, 0, 0, 1, 0) \
  X(detectdrivers, 1, 0, 0, 0, 0, 0) \
  X(devinit, 1, 0, 0, 0, 0, 0) \
  X(devinit_arch, 1, 0, 0, 0, 0, 0) \
  X(dhcp6c_state, 0, 0, 0, 0, 1, 0) \
  X(dhcp6c, 1, 0, 0, 1, 0, 0) \
  X(dhcp6s, 1, 0, 0, 1, 0, 0) \
  X(dhcpc, 0, 0, 0, 1, 1, 0) \
  X(dhcpc_tv, 0, 0, 0, 0, 1, 0) \
  X(dhcpfwd, 1, 0, 0, 1, 0, 0) \
  X(disconnected_pppoe, 0, 0, 0, 0, 1, 0) \
  X(dlna, 1, 1, 1, 1, 0, 0) \
  X(dlna_rescan, 1, 0, 0, 0, 0, 0) \
  X(dns_clear_resolv, 1, 0, 0, 1, 0, 0) \
  X(restart_dns, 0, 0, 0, 0, 1, 0) \
  X(dnsmasq, 1, 0, 0, 1, 0, 1) \
  X(drivers, 1, 0, 0, 1, 0, 0) \
  X(drivers_net, 1, 0, 0, 0, 0, 0) \
  X(duallink, 1, 0, 0, 0, 0, 0) \
  X(filter, 0, 0, 0, 0, 1, 0) \
  X(filtersync, 0, 0, 0, 0, 1, 0) \
  X(firewall, 1, 0, 0, 1, 0, 0) \
  X(force_to_dial, 1, 0, 0, 1, 0, 0) \
  X(freeradius, 1, 0, 0, 1, 0, 1) \
  X(ftpsrv, 1, 1, 1, 1, 0, 1) \
  X(gen_radius_cert, 1, 0, 0, 1, 0, 0) \
  X(get_nfmark, 0, 0, 0, 0, 1, 0) \
  X(get_wanface, 0, 0, 0, 0, 1, 0) \
  X(get_wanip, 0, 0, 0, 0, 1, 0) \
  X(getbridge, 0, 0, 0, 0, 1, 0) \
  X(getipmask, 0, 0, 0, 0, 1, 0) \
  X(getmask, 0, 0, 0, 0, 1, 0) \
  X(gpio, 0, 0, 0, 0, 1, 0) \
  X(gps, 1, 0, 0, 1, 0, 0) \
  X(hb_connect, 0, 0, 0, 0, 1, 0) \
  X(hb_disconnect, 0, 0, 0, 0, 1, 0) \
  X(heartbeat_boot, 1, 0, 0, 1, 0, 0) \
  X(heartbeat_redial, 1, 0, 0, 1, 0, 0) \
  X(heartbeat, 0, 0, 0, 1, 0, 0) \
  X(hostapdwan, 1, 0, 0, 0, 0, 0) \
  X(hostname, 1, 0, 0, 0, 0, 0) \
  X(hotplug_block, 1, 0, 0, 0, 0, 0) \
  X(hotplug_net, 1, 0, 0, 1, 0, 0) \
  X(hotplug_usb, 1, 0, 0, 1, 0, 0) \
  X(httpd, 1, 0, 0, 1, 0, 0) \
  X(hwmon, 1, 0, 0, 1, 0, 0) \
  X(igmprt, 1, 0, 0, 1, 0, 0) \
  X(init_restart, 1, 0, 0, 0, 0, 0) \
  X(init_start, 1, 0, 0, 0, 0, 0) \
  X(init_stop, 1, 0, 0, 0, 0, 0) \
  X(ipdown, 0, 0, 0, 0, 1, 0) \
  X(ipfmt, 0, 0, 0, 0, 1, 0) \
  X(iptqueue, 1, 0, 0, 1, 0, 0) \
  X(ipup, 0, 0, 0, 0, 1, 0) \
  X(ipv6, 1, 0, 0, 1, 0, 0) \
  X(jffs2, 1, 0, 0, 1, 0, 0) \
  X(l2tp_boot, 1, 0, 0, 0, 0, 0) \
  X(l2tp_redial, 1, 0, 0, 0, 0, 0) \
  X(l2tp, 0, 0, 0, 1, 0, 0) \
  X(lan, 1, 0, 0, 1, 0, 0) \
  X(ledtracking, 0, 0, 0, 0, 1, 0) \
  X(lighttpd, 1, 0, 0, 1, 0, 0) \
  X(loadfwmodules, 1, 0, 0, 0, 0, 0) \
  X(mactelnetd, 1, 1, 1, 1, 0, 0) \
  X(mesh_params, 0, 0, 0, 0, 1, 0) \
  X(mkfiles, 1, 0, 0, 0, 0, 0) \
  X(modules, 1, 0, 0, 1, 0, 0) \
  X(modules_wait, 1, 0, 0, 0, 0, 0) \
  X(notifier, 1, 1, 1, 1, 0, 0) \
  X(nstxd, 1, 0, 0, 1, 0, 0) \
  X(ntpc, 0, 0, 0, 1, 0, 0) \
  X(nvram, 1, 0, 0, 0, 0, 0) \
  X(olsrd, 1, 0, 0, 1, 0, 0) \
  X(openvpn, 1, 0, 0, 1, 0, 0) \
  X(openvpnserver, 1, 0, 0, 1, 0, 0) \
  X(openvpnserversys, 1, 0, 0, 1, 0, 0) \
  X(openvpnserverwan, 1, 0, 0, 1, 0, 0) \
  X(openvpn_wandone, 0, 0, 0, 1, 0, 0) \
  X(overclocking, 1, 0, 0, 0, 0, 0) \
  X(post_sysinit, 1, 0, 0, 0, 0, 0) \
  X(pppmodules, 1, 0, 0, 1, 0, 0) \
  X(pppoerelay, 1, 0, 0, 1, 0, 0) \
  X(pppoeserver, 1, 0, 0, 1, 0, 0) \
  X(pppoe, 0, 0, 0, 1, 0, 0) \
  X(pppoe_dual, 0, 0, 0, 1, 0, 0) \
  X(pptpd, 1, 0, 0, 1, 1, 0) \
  X(pptp, 0, 0, 0, 1, 0, 0) \
  X(printer, 1, 0, 0, 1, 0, 0) \
  X(privoxy, 1, 0, 0, 1, 0, 0) \
  X(process_monitor, 1, 0, 0, 1, 0, 0) \
  X(qos, 1, 0, 0, 1, 0, 0) \
  X(quagga_writememory, 1, 0, 0, 0, 0, 0) \
  X(radio_off, 1, 0, 0, 1, 0, 0) \
  X(radio_off_0, 1, 0, 0, 1, 0, 0) \
  X(radio_off_1, 1, 0, 0, 1, 0, 0) \
  X(radio_off_2, 1, 0, 0, 1, 0, 0) \
  X(radio_on, 1, 0, 0, 1, 0, 0) \
  X(radio_on_0, 1, 0, 0, 1, 0, 0) \
  X(radio_on_1, 1, 0, 0, 1, 0, 0) \
  X(radio_on_2, 1, 0, 0, 1, 0, 0) \
  X(radio_timer, 1, 0, 0, 1, 0, 0) \
  X(radvd, 1, 0, 0, 1, 0, 1) \
  X(redial, 1, 0, 0, 1, 0, 0) \
  X(reset_bootfails, 1, 0, 0, 0, 0, 0) \
  X(resetbutton, 1, 0, 0, 1, 0, 0) \
  X(restarthostapd, 1, 0, 0, 0, 0, 0) \
  X(restarthostapd_ifneeded, 1, 0, 0, 0, 0, 0) \
  X(restore_defaults, 1, 0, 0, 0, 0, 0) \
  X(run_rc_shutdown, 1, 0, 0, 1, 0, 0) \
  X(run_rc_startup, 1, 0, 0, 1, 0, 0) \
  X(run_rc_usb, 1, 0, 0, 1, 0, 0) \
  X(samba3, 1, 0, 0, 1, 0, 1) \
  X(ses_led_control, 1, 0, 0, 0, 0, 0) \
  X(set_routes, 1, 0, 0, 0, 0, 0) \
  X(setpasswd, 0, 0, 0, 0, 1, 0) \
  X(setportprio, 0, 0, 0, 0, 1, 0) \
  X(setup_vlans, 1, 0, 0, 0, 0, 0) \
  X(setuserpasswd, 0, 0, 0, 0, 1, 0) \
  X(sfe, 1, 0, 0, 1, 0, 0) \
  X(site_survey, 0, 0, 0, 0, 1, 0) \
  X(snmp, 1, 1, 1, 1, 0, 1) \
  X(splashd, 1, 0, 0, 1, 0, 0) \
  X(sshd, 1, 1, 1, 1, 0, 0) \
  X(stabridge, 1, 0, 0, 1, 0, 0) \
  X(supplicant, 0, 0, 0, 0, 1, 0) \
  X(sysctl_cleanup, 1, 0, 0, 0, 0, 0) \
  X(sysctl_config, 1, 0, 0, 0, 0, 0) \
  X(sysinit, 1, 0, 0, 0, 0, 0) \
  X(syslog, 1, 1, 1, 1, 0, 0) \
  X(telnetd, 1, 1, 1, 1, 0, 0) \
  X(test_ndpi, 1, 0, 0, 0, 0, 0) \
  X(tor, 1, 1, 1, 1, 0, 1) \
  X(transmission, 1, 1, 1, 1, 0, 0) \
  X(ttraff, 1, 1, 1, 1, 0, 0) \
  X(ubus, 1, 0, 0, 1, 0, 0) \
  X(upnpd, 1, 0, 0, 1, 0, 0) \
  X(usteer, 1, 0, 0, 1, 0, 0) \
  X(vhtcaps, 0, 0, 0, 0, 1, 0) \
  X(vifs, 1, 0, 0, 1, 0, 0) \
  X(vlantagging, 1, 0, 0, 1, 0, 0) \
  X(vncrepeater, 1, 1, 1, 1, 0, 0) \
  X(vpn_modules, 1, 1, 0, 1, 0, 0) \
  X(wan_boot, 1, 0, 0, 0, 0, 0) \
  X(wan_redial, 1, 0, 0, 0, 0, 0) \
  X(wan_service, 1, 0, 0, 0, 0, 0) \
  X(wanup, 1, 0, 0, 0, 0, 0) \
  X(wan, 0, 0, 0, 1, 0, 0) \
  X(watchdog, 1, 0, 0, 1, 0, 0) \
  X(wifi_drivers, 1, 0, 0, 0, 0, 0) \
  X(wifidog, 1, 0, 0, 1, 0, 0) \
  X(wland, 1, 0, 0, 1, 0, 0) \
  X(wlconf, 1, 0, 0, 1, 0, 0) \
  X(wol, 1, 1, 1, 1, 0, 0) \
  X(zebra, 1, 0, 0, 1, 0, 0)


// The DECL_ macros with a 1 declare an operation, and the weak attribute lets the program link
// without it. The address of an undefined weak function is null, which the callers test for.
// Dropping the attribute would turn each absent operation into a link error.
#define DECL_S_1(n) void start_##n() __attribute__((weak));
#define DECL_D_1(n) const char* n##_deps() __attribute__((weak));
#define DECL_P_1(n) const char* n##_proc() __attribute__((weak));
#define DECL_T_1(n) void stop_##n() __attribute__((weak));
#define DECL_M_1(n) int n##_main(int, char**) __attribute__((weak));
#define DECL_R_1(n) void restart_##n() __attribute__((weak));
// A 0 in a row declares nothing, so the operation can't be picked up even if a function with that
// name is linked in.
#define DECL_S_0(n)
#define DECL_D_0(n)
#define DECL_P_0(n)
#define DECL_T_0(n)
#define DECL_M_0(n)
#define DECL_R_0(n)
// The REF_ macros are the counterpart for the table: a 1 takes the function's address, which may
// still be null if the function is not linked in.
#define REF_S_1(n) &start_##n
#define REF_D_1(n) &n##_deps
#define REF_P_1(n) &n##_proc
#define REF_T_1(n) &stop_##n
#define REF_M_1(n) &n##_main
#define REF_R_1(n) &restart_##n
// A 0 gives a plain null, so callers need a single test for "not offered" and "not linked in".
#define REF_S_0(n) nullptr
#define REF_D_0(n) nullptr
#define REF_P_0(n) nullptr
#define REF_T_0(n) nullptr
#define REF_M_0(n) nullptr
#define REF_R_0(n) nullptr

// The flags are pasted onto the macro names, so a row may hold only a literal 0 or 1. For qos the
// row 1, 0, 0, 1, 0, 0 declares start_qos and stop_qos and nothing else. A name that begins with a
// digit, like 3g, can't have deps, proc or main, because there the name comes first and would not
// form a valid identifier.
#define X(n, s, d, p, t, m, r) \
  DECL_S_##s(n) DECL_D_##d(n) DECL_P_##p(n) DECL_T_##t(n) DECL_M_##m(n) DECL_R_##r(n)
// Declares the functions outside the unnamed namespace; inside it they would be separate functions
// with internal linkage, not the ones defined by the services.
TV_SERVICES
#undef X

namespace {

// The names in one block, so a lookup reads a few contiguous pages and not one string
// wherever each name's literal was placed.
#define X(n, s, d, p, t, m, r) #n "\0"
// Neighbouring literals join into one array, "3g", a zero byte, "addpppoeconnected", a zero byte
// and so on, in table order. Escapes are resolved before the joining, so the "\0" can't merge with
// a name that starts with a digit.
constexpr char kNames[] = TV_SERVICES;
#undef X

// Finds where each name starts in kNames by stepping over the zero bytes. "3g" is at 0,
// "addpppoeconnected" at 3 (two letters and a zero), and "addpppoetime" at 21 (17 letters and a
// zero further on).
constexpr std::array<uint16_t, SERVICE_COUNT> name_offsets() {
  std::array<uint16_t, SERVICE_COUNT> off{};
  size_t at = 0;
  for (size_t i = 0; i < SERVICE_COUNT; i++) {
    // 16 bits keep the table small and hold offsets up to 65535, so the joined names must stay
    // below that size.
    off[i] = static_cast<uint16_t>(at);
    while (kNames[at]) at++;
    at++;
  }
  return off;
}
// Worked out by the compiler, so no code runs at startup and the table below can use the offsets
// as constants.
constexpr auto kNameAt = name_offsets();
// Makes the row index start at 0. If __COUNTER__ gives 0 here, kFirst is 1, the first row reads 1
// and gets index 0, and the second reads 2 and gets index 1. Another use of __COUNTER__ between
// this line and the end of the table would shift the names against their operations.
constexpr int kFirst = __COUNTER__ + 1;

}  // namespace

// Builds one row. The values are given by position, so their order must match the members of
// service_entry: name, start, deps, proc, stop, main, restart. __COUNTER__ may appear only once
// here, as each use moves the index on.
#define X(n, s, d, p, t, m, r)                                                                  \
  {kNames + kNameAt[__COUNTER__ - kFirst], REF_S_##s(n), REF_D_##d(n), REF_P_##p(n), REF_T_##t(n), \
   REF_M_##m(n), REF_R_##r(n)},
// Comes from the same list as kNames, so row i and the i-th name belong together, which
// find_service relies on. More rows than SERVICE_COUNT fail to compile, so the count has to grow
// with the list.
const service_entry services[SERVICE_COUNT] = {TV_SERVICES};
#undef X

// Walks the joined names and counts along, touching the table only through the index of the match.
// The comparison is exact and case-sensitive, and name must not be null. The result points into
// the constant table, so it stays valid and is not to be freed. A found entry may still have null
// operations, for callers to test.
const service_entry* find_service(const char* name) {
  const char* p = kNames;
  for (size_t i = 0; i < SERVICE_COUNT; i++) {
    size_t n = strlen(p);
    if (strcmp(p, name) == 0) return &services[i];
    // Steps over the name and its zero byte to the next one, which keeps p in step with i.
    p += n + 1;
  }
  return nullptr;
}
