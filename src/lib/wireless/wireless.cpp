// Wireless helper library (see wireless.h).
#include "lib/wireless/wireless.h"

#include <dirent.h>
#include <linux/nl80211.h>
#include <linux/wireless.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

std::string ieee80211_root() {
  const char* r = getenv("TV_IEEE80211_ROOT");
  // A relative path is ignored, and the system folder is used instead.
  if (r && r[0] == '/') return r;
  return "/sys/class/ieee80211";
}

// Phy numbers present, ascending.
static std::vector<int> phy_numbers() {
  std::vector<int> out;
  DIR* d = opendir(ieee80211_root().c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    long long n;
    std::string_view name = e->d_name;
    // parse_int accepts a minus sign, so the lower bound is needed to drop a name like "phy-1". A
    // bare "phy" fails because no digits follow.
    if (starts_with(name, "phy") && parse_int(name.substr(3), n) && n >= 0 && n < 64)
      out.push_back((int)n);
  }
  closedir(d);
  // readdir gives no fixed order. get_ath9k_phy_idx uses the position in this list as the radio
  // index, so the order must be stable.
  std::sort(out.begin(), out.end());
  return out;
}

int get_phy_count() { return (int)phy_numbers().size(); }

// Radios: phys plus legacy parents; a radio interface that exists (wlanN without either,
// as the legacy driver leaves it) counts up to its number.
int getdevicecount() {
  int n = get_phy_count();
  for (int i = 0; i < 8; i++)
    if (d_exists(strfmt("/sys/class/net/wifi%d", i))) n++;
  // The highest existing interface decides, gaps included: with one phy and a wlan3 present the
  // result is 4.
  for (int i = n; i < 8; i++)
    if (d_exists(strfmt("/sys/class/net/wlan%d", i))) n = i + 1;
  return n;
}

int wl_radio_index(std::string_view ifname) {
  if (!starts_with(ifname, "wlan")) return -1;
  size_t i = 4;
  int n = -1;
  // Stops once n reaches 64, so a long digit run cannot overflow; "wlan999" gives 99. Callers
  // compare the result with the radios present. Without a digit n stays -1.
  while (i < ifname.size() && ifname[i] >= '0' && ifname[i] <= '9' && n < 64)
    n = (n < 0 ? 0 : n * 10) + (ifname[i++] - '0');
  return n;
}

bool is_mac80211(std::string_view ifname) {
  int r = wl_radio_index(ifname);
  return r >= 0 && r < get_phy_count();
}

// Radio index and phy number differ when phys are not numbered from 0 without gaps: with phy0 and
// phy2 present, radio 1 is phy 2.
int get_ath9k_phy_idx(int radio) {
  std::vector<int> phys = phy_numbers();
  if (radio < 0 || radio >= (int)phys.size()) return -1;
  return phys[radio];
}

std::string wl_driver(std::string_view ifname) {
  int phy = get_ath9k_phy_idx(wl_radio_index(ifname));
  if (phy < 0) return "";
  char buf[256];
  std::string link = strfmt("%s/phy%d/device/driver", ieee80211_root().c_str(), phy);
  // readlink writes no terminating NUL, so one byte is kept free for it.
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  std::string_view s(buf);
  // The link points to the driver's folder in sysfs, and its last path component is the driver
  // name.
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

static bool driver_in(std::string_view ifname, std::initializer_list<const char*> prefixes) {
  std::string d = wl_driver(ifname);
  // An unknown driver has none of the capabilities tested through this function.
  if (d.empty()) return false;
  for (const char* p : prefixes)
    if (starts_with(d, p)) return true;
  return false;
}

bool is_ath5k(std::string_view ifname) { return driver_in(ifname, {"ath5k"}); }
bool is_ath9k(std::string_view ifname) { return driver_in(ifname, {"ath9k"}); }

bool has_airtime_fairness(std::string_view ifname) {
  int phy = get_ath9k_phy_idx(wl_radio_index(ifname));
  return phy >= 0 && f_exists(strfmt("/sys/kernel/debug/ieee80211/phy%d/airtime_flags", phy));
}

static const std::initializer_list<const char*> AC_DRIVERS = {
    "ath10k", "ath11k", "mt76x2", "mt7615", "mt7915", "mt7921", "mt7996", "brcmfmac", "iwlwifi"};

bool has_ac(std::string_view ifname) { return driver_in(ifname, AC_DRIVERS); }
bool has_qam256(std::string_view ifname) { return driver_in(ifname, AC_DRIVERS); }
bool has_uapsd(std::string_view ifname) {
  // The short prefixes take in whole families: "mt76" covers mt7615 and mt76x2, "mt79" covers
  // mt7915, mt7921 and mt7996.
  return driver_in(ifname, {"ath9k", "ath10k", "ath11k", "mt76", "mt79"});
}
bool has_beacon_limit(std::string_view ifname) {
  return driver_in(ifname, {"ath5k", "ath9k", "ath10k"});
}
bool has_static_smps(std::string_view ifname) {
  return driver_in(ifname, {"ath9k", "ath10k", "ath11k", "iwlwifi"});
}
bool has_dynamic_smps(std::string_view ifname) {
  return driver_in(ifname, {"ath10k", "ath11k", "iwlwifi"});
}

// Band of a radio: from its control frequency, or from its network mode when the
// channel is automatic. 2 / 5 / 6.
static int radio_band(std::string_view ifname) {
  // A name without a radio index is treated as wlan0; virtual interfaces such as wlan1.2 use the
  // settings of wlan1.
  std::string radio = strfmt("wlan%d", std::max(0, wl_radio_index(ifname)));
  long long f = 0;
  parse_int(nvram_nget("%s_channel", radio.c_str()), f);
  // The setting is a frequency in MHz, so 5180 gives 5 and 2437 gives 2. An unset or unreadable
  // value leaves f at 0 and the network mode decides.
  if (f >= 5925) return 6;
  if (f >= 4000) return 5;
  if (f > 0) return 2;
  std::string m = nvram_nget("%s_net_mode", radio.c_str());
  if (m == "ax6-only") return 6;
  for (const char* five : {"a-only", "na-only", "n5-only", "ac-only", "acn-mixed", "xacn-mixed",
                           "ax5-only", "ax-only"})
    if (m == five) return 5;
  // Modes not listed above, an unset one included, count as 2.4 GHz.
  return 2;
}

bool has_2ghz(std::string_view ifname) { return radio_band(ifname) == 2; }
bool has_5ghz(std::string_view ifname) { return radio_band(ifname) == 5; }
bool has_6ghz(std::string_view ifname) { return radio_band(ifname) == 6; }
bool issuperchannel() { return false; }
bool iscpe() { return false; }
bool isEMP(std::string_view) { return false; }

static int chain_mask(std::string_view ifname, const char* key) {
  long long n = 0;
  std::string radio = strfmt("wlan%d", std::max(0, wl_radio_index(ifname)));
  // Values outside 1 to 255 fall back to the single-chain mask 1.
  if (parse_int(nvram_nget("%s_%s", radio.c_str(), key), n) && n > 0 && n < 256) return (int)n;
  return 1;
}
int mac80211_get_avail_tx_antenna(std::string_view ifname) { return chain_mask(ifname, "hw_txchain"); }
int mac80211_get_avail_rx_antenna(std::string_view ifname) { return chain_mask(ifname, "hw_rxchain"); }

void mac80211_set_antennas(std::string_view ifname, int tx, int rx) {
  int phy = get_ath9k_phy_idx(wl_radio_index(ifname));
  if (phy < 0) return;
  // iw takes antenna bitmaps, not counts: 3 selects the first two chains.
  eval_va("iw", "phy", strfmt("phy%d", phy), "set", "antenna", std::to_string(tx), std::to_string(rx));
}

int ieee80211_mhz2ieee(int freq) {
  // Channel 14 lies off the 5 MHz grid of the others, so it is matched first; 2437 gives (2437 -
  // 2407) / 5 = 6.
  if (freq == 2484) return 14;
  if (freq >= 2407 && freq < 2484) return (freq - 2407) / 5;
  if (freq >= 4910 && freq <= 4980) return (freq - 4000) / 5;
  if (freq > 5950 && freq <= 7115) return (freq - 5950) / 5;
  // 5935 is channel 2 of the 6 GHz band and must be caught before the 5 GHz range below, which
  // would make it 187.
  if (freq == 5935) return 2;
  if (freq >= 5000 && freq < 5950) return (freq - 5000) / 5;
  if (freq >= 58320 && freq <= 70200) return (freq - 56160) / 2160;
  return 0;
}

// Takes channel numbers of the 2.4 and 5 GHz bands: 6 gives 2437, and 36 with band5 gives 5180.
int ieee80211_ieee2mhz(int chan, bool band5) {
  if (!band5) return chan == 14 ? 2484 : 2407 + chan * 5;
  return 5000 + chan * 5;
}

// Width code of `<if>_channelbw` (20, 40, 80, 160, 8080; 5 and 10 as themselves).
static int width_code(std::string_view ifname) {
  // A string_view need not end in a NUL, so its length is passed along with the pointer.
  std::string bw = nvram_nget("%.*s_channelbw", (int)ifname.size(), ifname.data());
  if (bw == "2040") return 40;
  if (bw == "80+80") return 8080;
  long long n = 0;
  parse_int(bw, n);
  if (n == 40 || n == 80 || n == 160 || n == 5 || n == 10) return (int)n;
  // Unset, unreadable and unlisted widths all count as 20.
  return 20;
}

std::string get_channeloffset(std::string_view ifname, int* dir, int* offset) {
  std::string radio = strfmt("wlan%d", std::max(0, wl_radio_index(ifname)));
  long long f = 0;
  parse_int(nvram_nget("%.*s_channel", (int)ifname.size(), ifname.data()), f);
  // An interface without a channel of its own takes the one of its radio.
  if (f <= 0) parse_int(nvram_nget("%s_channel", radio.c_str()), f);
  int width = width_code(ifname);
  int ch = ieee80211_mhz2ieee((int)f);
  // The centre of a 40 MHz channel is 10 MHz from the control channel, hence two 5 MHz steps; the
  // 2.4 GHz branch keeps this offset.
  int s = 1, o = 2;
  std::string kw;
  if (f > 0 && f < 4000) {
    // 2.4 GHz: the sideband setting chooses; no partner above 9 / below 5.
    std::string sb = nvram_nget("%.*s_nctrlsb", (int)ifname.size(), ifname.data());
    bool upper = sb == "upper" || sb == "ull";
    // Channel 11 set to "upper" therefore becomes "HT40-" with dir -1.
    if (upper && ch > 9) upper = false;
    if (!upper && ch < 5) upper = true;
    s = upper ? 1 : -1;
    kw = upper ? "HT40+" : "HT40-";
  } else if (f >= 5000 && ch >= 36) {
    int block, base;
    // Blocks are measured in channel numbers, which are 5 MHz apart: 160 MHz spans 32, 80 MHz 16
    // and 40 MHz 8. base is the first channel of a run of adjoining blocks.
    if (width == 160) block = 32, base = ch < 100 ? 36 : (ch < 149 ? 100 : 149);
    else if (width == 80 || width == 8080) block = 16, base = ch < 149 ? 36 : 149;
    else block = 8, base = ch < 149 ? 36 : 149;
    int pos = ((ch - base) / 4) % (block / 4);    // index of the 20 MHz channel in its block
    // The 20 MHz channels pair up from the start of the block: the even one has its partner above,
    // the odd one below.
    kw = (pos % 2 == 0) ? "HT40+" : "HT40-";
    // Channel 44 at 80 MHz: the block starts at 36, so the centre is 36 + 0 + 6 = 42, giving dir
    // -1 and offset 2. The keyword is still "HT40+", because it describes the 40 MHz pair 44 and
    // 48, not the whole channel.
    int centre = base + ((ch - base) / block) * block + (block - 4) / 2;
    s = centre >= ch ? 1 : -1;
    o = std::abs(centre - ch);
  } else {
    // dir and offset are not written on this path, so callers must look at the returned keyword
    // first.
    return "";
  }
  if (dir) *dir = s;
  if (offset) *offset = o;
  return kw;
}

std::optional<mac80211_ac> mac80211autochannel(std::string_view, int) { return std::nullopt; }

namespace {
// HT capability field (802.11n) of each band of one phy, from the kernel's split wiphy dump.
struct ht_query {
  std::string phy;  // wiphy name ("phy0")
  int capa[NUM_NL80211_BANDS];
};

int ht_capa_cb(nl_msg* msg, void* arg) {
  ht_query* q = static_cast<ht_query*>(arg);
  nlattr* tb[NL80211_ATTR_MAX + 1];
  genlmsghdr* gh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr);
  if (!tb[NL80211_ATTR_WIPHY_NAME] || q->phy != nla_get_string(tb[NL80211_ATTR_WIPHY_NAME])) return NL_SKIP;
  if (!tb[NL80211_ATTR_WIPHY_BANDS]) return NL_SKIP;
  nlattr* band;
  int rem;
  nla_for_each_nested(band, tb[NL80211_ATTR_WIPHY_BANDS], rem) {
    int b = nla_type(band);
    if (b < 0 || b >= NUM_NL80211_BANDS) continue;
    nlattr* bt[NL80211_BAND_ATTR_MAX + 1];
    if (nla_parse_nested(bt, NL80211_BAND_ATTR_MAX, band, nullptr)) continue;
    if (bt[NL80211_BAND_ATTR_HT_CAPA]) q->capa[b] = nla_get_u16(bt[NL80211_BAND_ATTR_HT_CAPA]);
  }
  return NL_SKIP;
}

// The radio's HT capability field for the band it is set to; -1 when the kernel cannot
// tell (no nl80211, no such phy in this network namespace, or stand-in phys under
// $TV_IEEE80211_ROOT).
int phy_ht_capa(std::string_view ifname) {
  if (ieee80211_root() != "/sys/class/ieee80211") return -1;
  int phy = get_ath9k_phy_idx(wl_radio_index(ifname));
  if (phy < 0) return -1;
  std::unique_ptr<nl_sock, void (*)(nl_sock*)> sock(nl_socket_alloc(), nl_socket_free);
  if (!sock || genl_connect(sock.get())) return -1;
  int family = genl_ctrl_resolve(sock.get(), "nl80211");
  if (family < 0) return -1;
  nl_msg* msg = nlmsg_alloc();
  if (!msg) return -1;
  ht_query q{strfmt("phy%d", phy), {}};
  for (int& c : q.capa) c = -1;
  genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_WIPHY, 0);
  nla_put_flag(msg, NL80211_ATTR_SPLIT_WIPHY_DUMP);
  nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, ht_capa_cb, &q);
  if (nl_send_auto(sock.get(), msg) >= 0) nl_recvmsgs_default(sock.get());
  nlmsg_free(msg);
  int band = has_5ghz(ifname) ? NL80211_BAND_5GHZ : has_6ghz(ifname) ? NL80211_BAND_6GHZ : NL80211_BAND_2GHZ;
  if (q.capa[band] >= 0) return q.capa[band];
  for (int c : q.capa)
    if (c >= 0) return c;
  return -1;
}

constexpr int HT_LDPC = 0x0001, HT_GF = 0x0010, HT_SGI20 = 0x0020, HT_SGI40 = 0x0040,
              HT_DSSSCCK40 = 0x1000;
}  // namespace

std::string mac80211_get_caps(std::string_view ifname, bool shortgi, bool greenfield, bool wide,
                              bool ldpc, int) {
  // What the kernel reports for the phy; without that, ath9k and ath5k have no LDPC and
  // other drivers are taken to have every feature asked for.
  int capa = phy_ht_capa(ifname);
  auto can = [&](int bit) { return capa < 0 || (capa & bit); };
  std::string c;
  if (ldpc && (capa >= 0 ? (capa & HT_LDPC) != 0 : !is_ath9k(ifname) && !is_ath5k(ifname))) c += "[LDPC]";
  if (greenfield && can(HT_GF)) c += "[GF]";
  if (shortgi && can(HT_SGI20)) c += "[SHORT-GI-20]";
  if (shortgi && wide && can(HT_SGI40)) c += "[SHORT-GI-40]";
  if (wide && can(HT_DSSSCCK40)) c += "[DSSS_CCK-40]";
  return c;
}

std::string mac80211_get_vhtcaps(std::string_view ifname, bool shortgi, bool w80, bool w160,
                                 bool w8080, bool su_bf, bool mu_bf) {
  if (!has_ac(ifname)) return "";
  std::string c;
  // 80+80 wins when both widths are requested, as its keyword includes 160 MHz.
  if (w160 || w8080) c += w8080 ? "[VHT160-80PLUS80]" : "[VHT160]";
  if (shortgi && w80) c += "[SHORT-GI-80]";
  if (shortgi && (w160 || w8080)) c += "[SHORT-GI-160]";
  if (su_bf) c += "[SU-BEAMFORMER]";
  if (mu_bf) c += "[MU-BEAMFORMER]";
  return c;
}

std::string hostapd_eap_get_types() { return ""; }

namespace {
struct iso_entry {
  const char* name;
  const char* code;
};
constexpr iso_entry ISO[] = {
    {"UNITED_STATES", "US"}, {"GERMANY", "DE"}, {"AUSTRIA", "AT"}, {"SWITZERLAND", "CH"},
    {"UNITED_KINGDOM", "GB"}, {"FRANCE", "FR"}, {"ITALY", "IT"}, {"SPAIN", "ES"},
    {"NETHERLANDS", "NL"}, {"BELGIUM", "BE"}, {"DENMARK", "DK"}, {"SWEDEN", "SE"},
    {"NORWAY", "NO"}, {"FINLAND", "FI"}, {"POLAND", "PL"}, {"CZECH_REPUBLIC", "CZ"},
    {"HUNGARY", "HU"}, {"PORTUGAL", "PT"}, {"GREECE", "GR"}, {"IRELAND", "IE"},
    {"RUSSIA", "RU"}, {"UKRAINE", "UA"}, {"TURKEY", "TR"}, {"CANADA", "CA"},
    {"MEXICO", "MX"}, {"BRAZIL", "BR"}, {"ARGENTINA", "AR"}, {"AUSTRALIA", "AU"},
    {"NEW_ZEALAND", "NZ"}, {"JAPAN", "JP"}, {"CHINA", "CN"}, {"TAIWAN", "TW"},
    {"KOREA_REPUBLIC", "KR"}, {"INDIA", "IN"}, {"SINGAPORE", "SG"}, {"SOUTH_AFRICA", "ZA"},
    {"ISRAEL", "IL"}, {"EGYPT", "EG"}, {"SAUDI_ARABIA", "SA"}, {"UNITED_ARAB_EMIRATES", "AE"},
};
}  // namespace

std::string getIsoName(std::string_view name) {
  // The comparison is exact, so case and underscores matter: "GERMANY" gives "DE", "Germany" gives
  // an empty text.
  for (const iso_entry& e : ISO)
    if (name == e.name) return e.code;
  return "";
}

// Regulatory limits are the kernel's (set with "iw reg set"); nothing to adjust per radio.
void adjust_regulatory(int) {}
// Channel lists are not cached in this library.
void invalidate_channelcache() {}

int wl_hwaddr(std::string_view ifname, uint8_t mac[6]) {
  std::string text = get_hwaddr(ifname);
  if (text.empty()) {
    int phy = get_ath9k_phy_idx(wl_radio_index(ifname));
    // The sysfs text ends in a newline, which chomp removes before the address is parsed.
    if (phy >= 0) text = chomp(read_file_or(strfmt("%s/phy%d/macaddress", ieee80211_root().c_str(), phy)));
  }
  return !text.empty() && ether_atoe(text, mac) ? 0 : -1;
}

// The lowest numbered radio in one of the modes wins; radios whose network mode is "disabled" are
// passed over.
static std::string radio_in_modes(std::initializer_list<const char*> modes) {
  int n = getdevicecount();
  for (int i = 0; i < n; i++) {
    if (nvram_nmatch("disabled", "wlan%d_net_mode", i)) continue;
    std::string mode = nvram_nget("wlan%d_mode", i);
    for (const char* m : modes)
      if (mode == m) return strfmt("wlan%d", i);
  }
  return "";
}

std::string getSTA() { return radio_in_modes({"sta", "apsta", "wdssta", "wdssta_mtik"}); }
std::string getWET() { return radio_in_modes({"wet", "apstawet"}); }
std::string get_wdev() { return getdevicecount() > 0 ? "wlan0" : ""; }

int do80211priv(std::string_view ifname, int request, void* data, size_t len) {
  // The name must leave room for its NUL, and the length field of the request has 16 bits, hence
  // the limit of 0xffff.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ || !data || len > 0xffff) return -1;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  iwreq iwr;
  memset(&iwr, 0, sizeof iwr);
  memcpy(iwr.ifr_name, ifname.data(), ifname.size());
  // The request union holds IFNAMSIZ bytes, so shorter data travels inside it: 15 bytes go inline,
  // 16 go by pointer.
  bool inline_data = len < IFNAMSIZ;
  if (inline_data) {
    memcpy(iwr.u.name, data, len);
  } else {
    // The driver works on the caller's buffer directly, so a reply lands there without a copy.
    iwr.u.data.pointer = data;
    iwr.u.data.length = (uint16_t)len;
  }
  int rc = ioctl(s, (unsigned long)request, &iwr);
  close(s);
  if (rc < 0) return -1;
  if (inline_data) {
    // An inline reply comes back in the union and is copied out; it carries no length, so len is
    // returned.
    memcpy(data, iwr.u.name, len);
    return (int)len;
  }
  // The driver may report more than the buffer holds, so the result is capped at len.
  return (int)std::min<size_t>(iwr.u.data.length, len);
}
