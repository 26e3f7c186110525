// Wireless helper library: radios, driver families, capabilities and channel placement.
// The answers come from the phys under /sys/class/ieee80211 (driver, MAC address), from the
// radio's settings (band from the configured channel or network mode) and, for the HT
// capabilities, from the kernel's nl80211 wiphy dump. $TV_IEEE80211_ROOT (absolute) replaces
// the class folder where a test lays out stand-in phys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::string ieee80211_root();

// Radios: the mac80211 phys first (wlan0 .. wlanP-1), then the legacy wifiN devices.
int getdevicecount();
int get_phy_count();
// Radio index of a prefix ("wlan1", "wlan1.2" -> 1); -1 for other names.
int wl_radio_index(std::string_view ifname);
bool is_mac80211(std::string_view ifname);
int get_ath9k_phy_idx(int radio);  // phy number of radio i, -1 when it has none
std::string wl_driver(std::string_view ifname);  // kernel driver name of the radio's phy, "" unknown
bool is_ath5k(std::string_view ifname);
bool is_ath9k(std::string_view ifname);
bool has_airtime_fairness(std::string_view ifname);
bool has_ac(std::string_view ifname);
bool has_2ghz(std::string_view ifname);
bool has_5ghz(std::string_view ifname);
bool has_6ghz(std::string_view ifname);
bool has_qam256(std::string_view ifname);
bool has_uapsd(std::string_view ifname);
bool has_beacon_limit(std::string_view ifname);
bool has_static_smps(std::string_view ifname);
bool has_dynamic_smps(std::string_view ifname);
bool issuperchannel();
bool iscpe();
bool isEMP(std::string_view ifname);

// Antenna chain masks: `wlanN_hw_txchain` / `wlanN_hw_rxchain` when the board sets them, else 1.
int mac80211_get_avail_tx_antenna(std::string_view ifname);
int mac80211_get_avail_rx_antenna(std::string_view ifname);
void mac80211_set_antennas(std::string_view ifname, int tx, int rx);

// HT40 keyword of the configured control channel ("HT40+", "HT40-") or "" when the
// channel has no 40 MHz partner; dir = +1/-1, offset = distance of the centre of the whole
// channel (`<if>_channelbw`) from the control channel in 5 MHz steps.
std::string get_channeloffset(std::string_view ifname, int* dir, int* offset);
int ieee80211_mhz2ieee(int freq);
int ieee80211_ieee2mhz(int chan, bool band5);

struct mac80211_ac {
  int freq;
  uint8_t flags;
};
// Automatic channel choice. No survey data is available here: always none.
std::optional<mac80211_ac> mac80211autochannel(std::string_view ifname, int width_flag);

// Capability texts for the requested features the driver can do. The HT features are the
// ones the kernel reports for the phy (nl80211) where it can be asked; hostapd refuses to
// start a radio whose ht_capab asks for more.
std::string mac80211_get_caps(std::string_view ifname, bool shortgi, bool greenfield, bool wide,
                              bool ldpc, int smps);
std::string mac80211_get_vhtcaps(std::string_view ifname, bool shortgi, bool w80, bool w160,
                                 bool w8080, bool su_bf, bool mu_bf);
// EAP server lines for an external RADIUS server: none are needed.
std::string hostapd_eap_get_types();

// Regulatory domain name -> two-letter code, "" when the name is unknown.
std::string getIsoName(std::string_view name);
void adjust_regulatory(int radio);
void invalidate_channelcache();
// MAC address of an interface, else of the radio's phy; -1 on failure.
int wl_hwaddr(std::string_view ifname, uint8_t mac[6]);

// Private request of the legacy driver (an iwreq ioctl; data of IFNAMSIZ bytes or more is
// passed by pointer). Returns the result length, at most len; -1 on failure.
int do80211priv(std::string_view ifname, int request, void* data, size_t len);

// The radio interface running as station / client bridge, "" when none.
std::string getSTA();
std::string getWET();
std::string get_wdev();
