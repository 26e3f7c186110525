// WAN completion: routes, resolver, IPv6, dependent services, uptime and wanup.
#include <arpa/inet.h>

#include <unistd.h>

#include <cstdio>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "sysinit/sysinit.h"
#include "wan/wan.h"

// Completes a WAN connection: wan_done replaces the default route, adjusts the host routes of
// tunnel protocols, rewrites the resolver, passes IPv6 to wan_done_ipv6, then restarts the
// dependent services and sets wanup last. Settings and results travel through nvram, and routes
// and resolver are handled before the services restart. wan_link_current is asked again at several
// points; a refusal ends the run with the earlier steps left done, except at the default route,
// where it skips just that step.
static void accept_ra(const std::string& ifname) {
  if (!valid_ifname(ifname)) return;
  // Value 2 makes Linux accept router advertisements even while forwarding is on; with 1 a
  // forwarding router would ignore them.
  writeprocsysnet("ipv6/conf/" + ifname + "/accept_ra", "2");
}

// ipv6_addr, else ipv6_prefix with its last group set to 1; normalised; "" when none.
static std::string lan_ipv6_address() {
  std::string a = nvram_safe_get("ipv6_addr");
  struct in6_addr in{};
  if (!a.empty()) {
    // A malformed ipv6_addr yields an empty string; it does not fall back to the prefix.
    if (inet_pton(AF_INET6, a.c_str(), &in) != 1) return "";
  } else {
    std::string p = nvram_safe_get("ipv6_prefix");
    if (p.empty() || inet_pton(AF_INET6, p.c_str(), &in) != 1) return "";
    // Only the last two bytes change: prefix 2001:db8:1:: gives 2001:db8:1::1.
    in.s6_addr[14] = 0;
    in.s6_addr[15] = 1;
  }
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &in, buf, sizeof buf) ? buf : "";
}

static void wan_done_ipv6(const std::string& ifname, const std::string& proto) {
  // No device is named, so the flush is not limited to the WAN interface. It has to come before
  // the new address is added, or it would remove that too.
  eval_va("ip", "-6", "addr", "flush", "scope", "global");
  std::string typ = nvram_safe_get("ipv6_typ");
  std::string lan = nvram_safe_get("lan_ifname");
  // With the WAN disabled there is no uplink device, so the native case puts its route on the LAN
  // interface.
  std::string dev = proto == "disabled" ? lan : ifname;
  if (typ == "ipv6native") {
    accept_ra(dev);
    std::string addr = lan_ipv6_address();
    if (!addr.empty()) {
      int len = nvram_geti("ipv6_pf_len");
      // An unusable length becomes 64: both 0 and 129 end as /64.
      if (len <= 0 || len > 128) len = 64;
      eval_va("ip", "-6", "addr", "add", strfmt("%s/%d", addr.c_str(), len), "dev", lan);
    }
    // Linux prefers the lower metric, so a default route with a metric below 2048 wins over this
    // one.
    eval_va("ip", "route", "add", "::/0", "dev", dev, "metric", "2048");
  } else if (typ == "ipv6pd") {
    accept_ra(ifname);
    eval_va("stopservice", "dhcp6c", "-f");
    eval_va("startservice", "dhcp6c", "-f");
    eval_va("ip", "route", "add", "::/0", "dev", ifname, "metric", "2048");
  } else if (typ == "ipv6in4") {
    // Both functions are tested by address because a build may leave them out, and calling a null
    // one would crash.
    if (stop_ipv6_tunnel && start_ipv6_tunnel) {
      stop_ipv6_tunnel(ifname);
      start_ipv6_tunnel(ifname);
    } else {
      tv_loginfo("wan", "IPv6 tunnel not available in this build");
    }
  }
  eval_va("stopservice", "dhcp6s", "-f");
  eval_va("startservice", "dhcp6s", "-f");
}

// The WAN address lies in the LAN subnet (under either mask). Links that keep no WAN mask
// (tunnel underlays, cleared leases) are still compared under the LAN mask.
static bool address_conflict() {
  uint32_t w, wm, l, lm;
  if (!parse_ipv4(get_wan_ipaddr(), w) || !parse_ipv4(nvram_safe_get("lan_ipaddr"), l) ||
      !parse_ipv4(nvram_safe_get("lan_netmask"), lm))
    return false;
  if (w == 0 || nvram_match("wan_proto", "disabled")) return false;
  if ((w & lm) == (l & lm)) return true;
  return parse_ipv4(nvram_safe_get("wan_netmask"), wm) && (w & wm) == (l & wm);
}

void wan_done(const std::string& ifname) {
  if (nvram_matchi("wan_testmode", 1)) {
    fprintf(stderr, "[WAN IF] testmode: skipping wan_done\n");
    return;
  }
  if (!wan_link_current("wan", "wan_done")) return;
  std::string proto = nvram_safe_get("wan_proto");
  std::string wan_ifname = nvram_safe_get("wan_ifname");

  if (proto == "l2tp") del_default_routes(wan_ifname);
  del_default_routes(ifname);
  if ((proto == "pppoe" || proto == "pppoe_dual") && wanlib::check_wan_link(1))
    del_default_routes(nvram_safe_get("wan_ifname_1"));

  if (proto != "disabled" && wan_link_current("wan", "the default route")) {
    std::string gw = nvram_safe_get(proto == "pptp" ? "pptp_get_ip" : "wan_gateway");
    if (gw != "0.0.0.0" && valid_ipv4(gw)) {
      bool retry = (proto == "pppoe" || proto == "pppoa" || proto == "pppoe_dual") &&
                   nvram_matchi("ppp_demand", 1);
      for (int i = 0; i < 6; i++) {
        if (route_add(ifname, 0, "0.0.0.0", gw, "0.0.0.0") == 0 || !retry) break;
        sleep(1);
      }
    }
  }

  std::string wan_iface = nvram_safe_get("wan_iface");
  if (proto == "pptp") {
    std::string gw = nvram_safe_get("wan_gateway"), srv = nvram_safe_get("pptp_server_ip"),
                tip = nvram_safe_get("pptp_get_ip");
    if (valid_ipv4(gw)) route_del(wan_iface, 0, gw, "", "255.255.255.255");
    if (valid_ipv4(srv)) route_del(wan_iface, 0, srv, "", "255.255.255.255");
    if (valid_ipv4(tip)) route_add(wan_iface, 0, tip, "", "255.255.255.255");
  } else if (proto == "l2tp") {
    std::string gw = nvram_safe_get("wan_gateway"), tip = nvram_safe_get("l2tp_get_ip");
    if (valid_ipv4(gw)) route_del(wan_iface, 0, gw, "", "255.255.255.255");
    if (valid_ipv4(tip)) route_add(wan_iface, 0, tip, "", "255.255.255.255");
    if (nvram_matchi("l2tp_use_dhcp", 1)) {
      std::string srv = nvram_safe_get("l2tp_server_ip"), buf = nvram_safe_get("wan_gateway_buf");
      if (valid_ipv4(srv) && valid_ipv4(buf))
        route_add(wan_ifname, 0, srv, buf, "255.255.255.255");
    }
  }

  dns_to_resolv();
  // an unset ipv6_enable is the factory value 0
  if (!nvram_default_matchi("ipv6_enable", 0, 0)) wan_done_ipv6(ifname, proto);
  start_set_routes();

  run_stop("upnpd");
  run_stop("zebra");
  run_start("zebra");
  run_start("upnpd");
  run_stop("wland");
  run_start("wland");

  if (proto == "pptp" && !nvram_empty("pptp_customipup")) {
    ensure_private_dir("/tmp/ppp", 0755);
    std::string script = nvram_safe_get("pptp_customipup");
    // a script without its own interpreter line is a shell script
    if (write_file_atomic("/tmp/ppp/sh_pptp_customipup", script, 0744) == 0) {
      if (starts_with(script, "#!")) eval_va("/tmp/ppp/sh_pptp_customipup");
      else eval_va("/bin/sh", "/tmp/ppp/sh_pptp_customipup");
    }
  }

  std::string lan = nvram_safe_get("lan_ifname");
  if (!lan.empty()) br_set_stp_state(lan, wanlib::bridge_stp(lan));
  if (address_conflict()) eval_va("ledtool", "5");
  tvboot::run_scripts(".ipup");

  if (!wan_link_current("wan", "the WAN-up state and the dependent services")) return;
  wanlib::led(4, 1);
  if (proto != "disabled") {
    wanlib::led(4, 0);
    tv_loginfo("wan", "WAN is up. IP: %s", get_wan_ipaddr().c_str());
    if (proto == "3g") {
      run_stop("redial");
      run_start("redial");
    }
  }
  write_file("/tmp/.wanuptime", strfmt("%u", static_cast<unsigned>(wanlib::uptime())));
  nvram_set("wan_iface", wan_ifname);

  run_restart("dnsmasq");
  run_stop("openvpn_wandone");
  run_start("openvpn");
  run_stop("openvpnserverwan");
  run_start("openvpnserverwan");
  run_stop("dhcpfwd");
  run_start("dhcpfwd");
  run_stop("tor");
  run_start("tor");
  run_stop("radvd");
  run_start("radvd");
  if ((!nvram_matchi("dtag_vlan8", 1) && !nvram_matchi("dtag_bng", 1)) || nvram_matchi("wan_vdsl", 0))
    run_stop("igmprt");
  run_start("igmprt");
  run_start("duallink");
  if (!wan_link_current("wan", "the firewall start")) return;
  run_start("firewall");

  if (nvram_matchi("ipv6_enable", 1) && nvram_match("ipv6_typ", "ipv6in4")) {
    std::string url = nvram_safe_get("ipv6_tun_upd_url");
    if (!url.empty() && starts_with(url, "http")) {
      // The answer through our redirect (a fresh file renamed into place), not curl's -o,
      // which would write through whatever another user put at the name.
      run_opts o;
      o.redirect = ">/tmp/tunnelstat";
      std::string got;
      if (_evalpid({"/usr/bin/curl", "-s", url}, o) != 0 || !read_file("/tmp/tunnelstat", got) ||
          got.empty())
        _evalpid({"/usr/bin/curl", "-s", url}, o);
    }
    if (nvram_matchi("wshaper_enable", 1) && stop_ipv6_tunnel && start_ipv6_tunnel) {
      stop_ipv6_tunnel(ifname);
      start_ipv6_tunnel(ifname);
    }
  }
  start_wan_service();
  if (!wan_link_current("wan", "wanup")) return;
  nvram_seti("wanup", 1);
}
