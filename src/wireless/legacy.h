// Radios of the older driver family: interfaces created with wlanconfig on the parent
// device wifiN, tuned with iwpriv / iwconfig and /proc/sys/dev/wifiN/ parameters.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

void configure_single_legacy(int radio);
void deconfigure_single_legacy(int radio);

void set_legacy_netmode(std::string_view prefix, std::string_view ifname);
void set_legacy_scanlist(std::string_view ifname);
void set_legacy_rts(std::string_view ifname);
void set_legacy_rates(std::string_view prefix, std::string_view ifname);
void set_legacy_macfilter(std::string_view ifname);

// iwpriv channelshift argument of a channel shift in MHz ("15" -> "-3" ... "-15" -> "3", else "0").
const char* legacy_chanshift(std::string_view mhz);
// False when the channel width (with XR off/on) cannot carry the minimum rate (Mbit/s text).
bool legacy_minrate_fits(int width, bool xr, std::string_view rate);
// /proc/sys/dev/wifiN/maxvaps for a radio with that many virtual interfaces: the high-water
// mark of max(4, 1 + vifs) over the radios configured so far (reset by radio 0).
int legacy_maxvaps(int radio, int vifs);
// Driver parameters after the interfaces are up (distance .. txantenna), in writing order.
std::vector<std::pair<const char*, long>> legacy_driver_params(int radio);
