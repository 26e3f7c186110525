// wpa_supplicant configuration of station, client-bridge, mesh and ad-hoc interfaces.
#include <unistd.h>

#include <cstdio>

#include "lib/digest/digest.h"
#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "wireless/wifi.h"

namespace {
// Reads the setting `<I>_<name>`. The view is printed with an explicit length because a
// string_view need not end in a null byte.
std::string nv(std::string_view I, const char* name) {
  return nvram_nget("%.*s_%s", (int)I.size(), I.data(), name);
}
// An unset variable and one set to the empty string both read as empty here, so both give `def`.
std::string nvd(std::string_view I, const char* name, std::string_view def) {
  std::string v = nv(I, name);
  return v.empty() ? std::string(def) : v;
}
// Text that parse_int refuses, the empty string included, gives `def`. A stored "0" parses, so it
// is returned as 0 and does not fall back.
int nvi(std::string_view I, const char* name, int def) {
  long long n;
  return parse_int(nv(I, name), n) ? (int)n : def;
}
std::string key_of(std::string_view I, const char* name) { return std::string(I) + "_" + name; }
// Called once a configuration is known to use keys or EAP. A radio index other than 0 or 1
// switches nothing.
void sec_led(std::string_view I) {
  int r = wl_radio_index(I);
  if (r == 0) led_control(17, 0);
  else if (r == 1) led_control(18, 0);
}
// A text field in the form wpa_supplicant reads back exactly: quoted when it is printable
// ASCII without a double quote (an inner quote upsets the parser's comment stripping), else
// the hex form, which carries any bytes.
void qline(conf_text& f, const char* key, std::string_view value) {
  // The loop reads unsigned chars so that bytes from 0x80 up compare as larger than 0x7e and
  // select the hex form. For example, the value a"b is written as key=612262, without quotes.
  bool plain = true;
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e || c == '"') plain = false;
  f.text.append("\t").append(key).append("=");
  if (plain) f.text.append("\"").append(value).append("\"\n");
  else f.text.append(to_hex(value)).append("\n");
}
// True for the empty string too, so the caller has to check the length as well.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!isxdigit((unsigned char)c)) return false;
  return true;
}
// The WPA pre-shared key: 64 hex digits as they are; a passphrase (8 to 63 printable ASCII
// characters) quoted, or, when it holds a double quote, as the key derived from it and the
// SSID (with the passphrase also as the SAE password when SAE is offered). Anything else is
// refused with a log line.
void psk_lines(conf_text& f, std::string_view I, std::string_view ssid, bool sae) {
  // Three outcomes in this order: a raw 64-digit key, a refusal, or a passphrase. The raw key must
  // be tested first, since 64 characters fail the passphrase length check that follows.
  std::string key = nv(I, "wpa_psk");
  if (key.size() == 64 && all_hex(key)) {
    f.linef("\tpsk=%s", key.c_str());
    return;
  }
  bool ascii = key.size() >= 8 && key.size() <= 63;
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7e) ascii = false;
  if (!ascii) {
    tv_loginfo("wpa_supplicant",
               "%.*s_wpa_psk is no passphrase of 8 to 63 printable ASCII characters nor 64 hex digits; "
               "psk line left out",
               (int)I.size(), I.data());
    return;
  }
  if (key.find('"') == std::string::npos) {
    qline(f, "psk", key);
    return;
  }
  // WPA derives the pairwise master key with PBKDF2-HMAC-SHA1 over the passphrase, with the SSID
  // as salt, 4096 rounds and 32 bytes of output. An SSID has at most 32 bytes, hence the cut. The
  // result prints as 64 hex digits, a form that needs no quoting.
  std::string salt(ssid.substr(0, 32));
  unsigned char pmk[32];
  pbkdf2_sha1(key, salt, 4096, pmk, sizeof pmk);
  f.linef("\tpsk=%s", to_hex(std::string_view((const char*)pmk, sizeof pmk)).c_str());
  // SAE works from the password itself and cannot use the derived key, so the passphrase is passed
  // on as well; qline picks the hex form for it because of the quote.
  if (sae) qline(f, "sae_password", key);
}
// The station writer's HT-capable modes: the access point's list and "n-only".
bool sta_ht_mode(std::string_view mode) { return mode == "n-only" || is_ht_mode(mode); }
// Channel widths below 40 MHz (the width code, so "80+80" and "2040" are wide).
bool below_40(std::string_view I) { return wl_width_code(I) < 40; }
// Mirrors the words of the akm list into one nvram switch each, such as `<I>_psk2`=1. Words that
// are not in the list leave their switch as it was.
void set_psk_switches(std::string_view I) {
  std::string akm = key_of(I, "akm");
  for (const char* w : {"psk", "psk2", "psk2-sha256", "psk3"})
    if (nvhas(akm, w)) nvram_set(key_of(I, w), "1");
}
// The -B in each result sends wpa_supplicant to the background. More d letters mean more debug
// output, and s sends it to syslog. Any other value of wpa_debug gives the quiet form.
const char* debug_switch(std::string_view I) {
  std::string d = nv(I, "wpa_debug");
  return d == "1" ? "-Bds" : d == "2" ? "-Bdds" : d == "3" ? "-Bddds" : "-B";
}
// Writes lines that belong inside a network block, so callers use it before the closing brace.
void wep_keys(conf_text& f, std::string_view I) {
  f.line(nv(I, "authmode") == "shared" ? "auth_alg=SHARED" : "auth_alg=OPEN");
  // The settings count keys from 1 and wpa_supplicant from 0: key1 becomes wep_key0 and key4
  // becomes wep_key3. Empty slots are left out and the others keep their numbers.
  for (int i = 1; i <= 4; i++) {
    std::string k = nv(I, strfmt("key%d", i).c_str());
    if (!k.empty()) f.kv(strfmt("wep_key%d", i - 1), k, "wpa_supplicant");
  }
  f.linef("wep_tx_keyidx=%d", wep_key_index(I));
}
// psk and psk2 share the name WPA-PSK; the protocol version between them is told apart by the
// proto line of proto_and_key. With psk2, psk3 and ft=1 the value is "WPA-PSK SAE FT-SAE FT-PSK ".
void key_mgmt_line(conf_text& f, std::string_view I, bool psk, bool psk2, bool psk256, bool psk3) {
  std::string km = "\tkey_mgmt=";
  if (psk || psk2) km += "WPA-PSK ";
  if (psk256) km += "WPA-PSK-SHA256 ";
  if (psk3) km += "SAE ";
  if (nvi(I, "ft", 0) == 1) {
    if (psk3) km += "FT-SAE ";
    if (psk || psk2) km += "FT-PSK ";
  }
  f.line(km);
}
// Takes the lists built by build_cipher_list when there are any, and otherwise falls back to the
// single `crypto` setting. A `crypto` value not handled below writes neither line, which leaves
// the choice to wpa_supplicant's defaults.
void pairwise_group(conf_text& f, std::string_view I, const std::string& pw, const std::string& grp,
                    bool mesh) {
  if (!pw.empty()) {
    f.linef("\tpairwise=%s", pw.c_str());
    f.linef("\tgroup=%s", grp.c_str());
    return;
  }
  std::string c = nv(I, "crypto");
  if (c == "aes") {
    nvram_set(key_of(I, "ccmp"), "1");
    f.line("\tpairwise=CCMP");
    // A station also accepts TKIP as group cipher, because an access point in mixed mode sends its
    // broadcast traffic with the weaker cipher. A mesh gets CCMP for both.
    f.line(mesh ? "\tgroup=CCMP" : "\tgroup=CCMP TKIP");
  } else if (c == "tkip") {
    f.line("\tpairwise=TKIP"), f.line("\tgroup=TKIP");
  } else if (c == "ccmp-256" || c == "gcmp" || c == "gcmp-256") {
    nvram_set(key_of(I, c.c_str()), "1");
    std::string u = c == "ccmp-256" ? "CCMP-256" : c == "gcmp" ? "GCMP" : "GCMP-256";
    f.linef("\tpairwise=%s", u.c_str());
    f.linef("\tgroup=%s", u.c_str());
  } else if (c == "tkip+aes") {
    nvram_set(key_of(I, "tkip"), "1"), nvram_set(key_of(I, "ccmp"), "1");
    f.line("\tpairwise=CCMP TKIP"), f.line("\tgroup=CCMP TKIP");
  }
}
// The protocol follows from the key types: psk alone gives WPA, psk beside a newer type gives WPA
// RSN, and without psk it is RSN. SAE is defined for RSN, so psk3 alone never gets the WPA
// protocol.
void proto_and_key(conf_text& f, std::string_view I, std::string_view ssid, bool psk, bool psk2, bool psk256,
                   bool psk3) {
  if (psk && !psk2 && !psk256 && !psk3) f.line("\tproto=WPA");
  else if (psk) f.line("\tproto=WPA RSN");
  else f.line("\tproto=RSN");
  // With SAE as the sole key type the password comes from `sae_key`. In any mix it comes from
  // `wpa_psk` through psk_lines, so that the one passphrase serves both.
  if (psk3 && !psk2 && !psk256 && !psk) {
    qline(f, "sae_password", nv(I, "sae_key"));
  } else {
    psk_lines(f, I, ssid, psk3);
  }
}
// Both setup functions build the file name here, and the legacy one also passes it to the daemon,
// so writer and reader agree on the path.
std::string conf_path(std::string_view I) {
  return strfmt("/tmp/%.*s_wpa_supplicant.conf", (int)I.size(), I.data());
}
// Stores a certificate or key held in nvram as a file, as wpa_supplicant is given paths in the
// network block. The directory and name must match the /tmp/<I>/ paths written by
// write_eap_networks. The modes keep private keys readable by the owner alone.
void cert_file(std::string_view I, const char* name, std::string_view key) {
  std::string dir = wl_path(strfmt("/tmp/%.*s", (int)I.size(), I.data()));
  ensure_private_dir(dir, 0700);
  write_file(dir + "/" + name, nvram_safe_get(key), 0600);
}
}  // namespace

// The hex form is written without quotes, which is how wpa_supplicant tells it from text. It is
// cut to 32 bytes, the longest SSID the standard allows.
void write_ssid_line(conf_text& f, std::string_view ssid) {
  if (ssid_is_plain(ssid)) f.linef("\tssid=\"%.*s\"", (int)ssid.size(), ssid.data());
  else f.linef("\tssid=%s", to_hex(ssid.substr(0, 32)).c_str());
}

// Short guard interval is on unless the setting is exactly "0", so an unset variable writes
// nothing.
void write_sgi_line(std::string_view I, conf_text& f) {
  if (is_mac80211(I) && nv(I, "shortgi") == "0") f.line("\tdisable_sgi=1");
}

// Pins the connection to one access point. Spaces are dropped first, so a padded address still
// counts as 17 characters. An empty, malformed or all-zero address writes no line, and the station
// may then join any access point with the SSID.
void write_bssid_line(conf_text& f, std::string_view I) {
  std::string b;
  for (char c : nv(I, "bssid"))
    if (c != ' ') b.push_back(c);
  if (b.size() == 17 && b != "00:00:00:00:00:00" && valid_mac(b)) f.linef("\tbssid=%s", b.c_str());
}

// Writes the part of a network block that a station does not need: it finds its channel by
// scanning, while a mesh or ad-hoc node has to be told frequency, width and beacon timing. Both
// setup_supplicant branches call it between the SSID and the key lines.
void write_mesh_ibss_params(conf_text& f, std::string_view I, bool adhoc, bool mesh) {
  // The `channel` setting holds a frequency in MHz here, as the comparison with 4000 and the
  // frequency line show.
  int F = nvi(I, "channel", 0);
  int bcn = nvi(I, "bcn", 100);
  std::string radio = strfmt("wlan%d", std::max(0, wl_radio_index(I)));
  // When the radio also carries virtual interfaces and its driver has a beacon limit, an interval
  // below 100 is raised to 100. For example, bcn=50 becomes 100, while 200 stays.
  if (!nv(radio, "vifs").empty() && has_beacon_limit(I) && bcn < 100) bcn = 100;
  f.linef("\tbeacon_int=%d", bcn);
  f.kv("\tdtim_period", nvd(I, "dtim", "2"), "wpa_supplicant");
  if (adhoc) f.line("\tmode=1");
  if (mesh) {
    f.line("\tmode=5");
    f.linef("\tmesh_fwding=%d", nvi(I, "mesh_fwding", 1));
    long long d = 0, l = 1;
    parse_int(nvram_default_get(key_of(I, "cell_density"), "0"), d);
    parse_int(nvram_default_get(key_of(I, "legacy"), "1"), l);
    // Rates are in units of 100 kbit/s, so 55 is 5.5 Mbit/s and 240 is 24 Mbit/s. Below 4000 MHz
    // the band is 2.4 GHz, where the 802.11b rates 5.5 and 11 exist and are added unless `legacy`
    // is 0. A higher cell_density drops the slow rates, down to 240 alone.
    if (F < 4000) {
      if (d == 0 || d == 1) f.line(l == 0 ? "\tmesh_basic_rates=60 90 120 240" : "\tmesh_basic_rates=55 60 110 120 240");
      else if (d == 2) f.line(l == 0 ? "\tmesh_basic_rates=120 240" : "\tmesh_basic_rates=110 120 240");
      else f.line("\tmesh_basic_rates=240");
    } else {
      if (d == 0 || d == 1) f.line("\tmesh_basic_rates=60 120 240");
      else if (d == 2) f.line("\tmesh_basic_rates=120 240");
      else f.line("\tmesh_basic_rates=240");
    }
  }
  f.line("\tfixed_freq=1");
  f.linef("\tfrequency=%d", F);
  std::string bw = nvd(I, "channelbw", "20");
  std::string wt = "20";
  // These values hold when get_channeloffset is not called: an offset of 0 leaves the centre on
  // the primary frequency.
  int s = 1, o = 0;
  if (bw == "40" || bw == "2040" || bw == "80" || bw == "80+80" || bw == "160") {
    std::string kw = get_channeloffset(I, &s, &o);
    // The keyword starts with two letters that are cut off, and the rest goes behind "HT" again
    // below: "HT40+" gives "40+" and the line htmode=HT40+. A result of two characters or fewer
    // keeps the 20 MHz width.
    if (kw.size() > 2) {
      wt = kw.substr(2);
      f.line("\tht40=1");
    }
  }
  if (!is_ath5k(I)) f.linef("\thtmode=HT%s", wt.c_str());
  if (bw == "80" || bw == "80+80" || bw == "160") {
    f.line("\tvht=1");
    // The centre is counted in 5 MHz channel steps from the primary frequency, with `s` as the
    // direction and `o` as the distance. With F=5180, s=1 and o=6 it is 5210, the middle of the 80
    // MHz block of channels 36 to 48.
    int centre = F + 5 * s * o;
    if (bw == "80") f.line("\tmax_oper_chwidth=1");
    else if (bw == "80+80") f.line("\tmax_oper_chwidth=3");
    else f.line("\tmax_oper_chwidth=2");
    f.linef("\tvht_center_freq1=%d", centre);
    if (bw == "80+80") f.linef("\tvht_center_freq2=%d", nvi(I, "channel2", 0));
  }
  std::string cell = nv(I, "cellid");
  // For ad-hoc the cell ID fixes the BSSID, so that nodes started apart from each other join the
  // same cell. A bad value is logged and left out, and the rest of the block stays usable.
  if (adhoc && !cell.empty()) {
    if (valid_mac(cell)) f.linef("\tbssid=%s", cell.c_str());
    else tv_loginfo("wpa_supplicant", "%.*s_cellid is no MAC address, skipped", (int)I.size(), I.data());
  }
}

// Writes ciphers, key management and frame protection for one EAP network block;
// write_eap_networks calls it for each method.
void write_eap_keymgmt(conf_text& f, std::string_view I) {
  std::string akm = key_of(I, "akm");
  auto has = [&](const char* w) { return nvhas(akm, w); };
  bool x = has("802.1x"), wpa = has("wpa"), wpa2 = has("wpa2"), psk = has("psk"), psk2 = has("psk2"),
       wpa3 = has("wpa3"), w192 = has("wpa3-192"), w128 = has("wpa3-128"), s256 = has("wpa2-sha256"),
       s384 = has("wpa2-sha384");
  // `ent` covers the WPA enterprise types. Plain 802.1x is not among them: it has no WPA handshake
  // to negotiate ciphers or frame protection, so those lines are skipped for it.
  bool ent = wpa || wpa2 || wpa3 || w192 || w128 || s256 || s384;
  std::string pw, grp;
  build_cipher_list(I, pw, &grp, false);
  if (!pw.empty() && ent) {
    f.linef("\tpairwise=%s", pw.c_str());
    f.linef("\tgroup=%s", grp.c_str());
  }
  std::string km = "\tkey_mgmt=";
  if (wpa || wpa2 || wpa3) km += "WPA-EAP ";
  if (s256) km += "WPA-EAP-SHA256 ";
  if (s384) km += "WPA-EAP-SHA384 ";
  if (w128) km += "WPA-EAP-SUITE-B ";
  if (w192) km += "WPA-EAP-SUITE-B-192 ";
  // Fast transition has separate names for the SHA-256 and SHA-384 families, so a mixed list can
  // add both.
  if (nvi(I, "ft", 0) == 1) {
    if (w128 || s256 || wpa || wpa2 || wpa3) km += "FT-EAP ";
    if (w192 || s384) km += "FT-EAP-SHA384 ";
  }
  if (x) km += "IEEE8021X ";
  f.line(km);
  if (ent) {
    int mfp = nvi(I, "mfp", 0);
    // Management frame protection is required (2) when mfp is 1, or when no type older than the
    // newer ones is offered. Mixed with older types it becomes optional (1), so that these can
    // still connect. For example, with mfp=0, "wpa3" alone gives 2 and "wpa2 wpa3" gives 1.
    bool newer = wpa3 || w192 || w128 || s256 || s384;
    if (mfp == 1 || (newer && !psk && !psk2 && !wpa && !wpa2)) f.line("\tieee80211w=2");
    else if (newer || mfp == -1) f.line("\tieee80211w=1");
    else if (mfp == 0) f.line("\tieee80211w=0");
  }
}

void write_eap_networks(conf_text& f, std::string_view I, std::string_view ssid, bool mac80211) {
  std::string akm = key_of(I, "akm");
  std::string id(I);
  // An EAP method without a key management word would give "key_mgmt=", which makes
  // wpa_supplicant refuse the whole file.
  if (!has_any(akm, {"802.1x", "wpa", "wpa2", "wpa3", "wpa3-192", "wpa3-128", "wpa2-sha256", "wpa2-sha384"})) {
    tv_loginfo("wpa_supplicant", "%.*s_akm names no key management for its EAP method; EAP networks left out",
               (int)I.size(), I.data());
    return;
  }
  auto opt = [&](const char* prefix) {
    std::string p2 = nv(I, strfmt("%s8021xphase2", prefix).c_str());
    if (!p2.empty()) qline(f, "phase2", p2);
    std::string an = nv(I, strfmt("%s8021xanon", prefix).c_str());
    if (!an.empty()) qline(f, "anonymous_identity", an);
    std::string add = nv(I, strfmt("%s8021xaddopt", prefix).c_str());
    if (!add.empty()) f.linef("\t%s", add.c_str());
  };
  auto head = [&]() {
    f.line("network={");
    if (mac80211) write_sgi_line(I, f);
    write_ssid_line(f, ssid.empty() ? nv(I, "ssid") : std::string(ssid));
    write_bssid_line(f, I);
    f.line("\tscan_ssid=1");
    write_eap_keymgmt(f, I);
  };
  if (nvhas(akm, "tls")) {
    head();
    f.line("\teap=TLS");
    qline(f, "identity", nvram_prefix_get("tls8021xuser", I));
    cert_file(I, "ca.pem", key_of(I, "tls8021xca"));
    cert_file(I, "user.pem", key_of(I, "tls8021xpem"));
    cert_file(I, "user.prv", key_of(I, "tls8021xprv"));
    f.linef("\tca_cert=\"/tmp/%s/ca.pem\"", id.c_str());
    f.linef("\tclient_cert=\"/tmp/%s/user.pem\"", id.c_str());
    f.linef("\tprivate_key=\"/tmp/%s/user.prv\"", id.c_str());
    qline(f, "private_key_passwd", nvram_prefix_get("tls8021xpasswd", I));
    f.line("\teapol_flags=3");
    opt("tls");
    f.line("}");
  }
  if (nvhas(akm, "peap")) {
    head();
    f.line("\teap=PEAP");
    qline(f, "identity", nvram_prefix_get("peap8021xuser", I));
    qline(f, "password", nvram_prefix_get("peap8021xpasswd", I));
    if (!nv(I, "peap8021xca").empty()) {
      cert_file(I, "ca.pem", key_of(I, "peap8021xca"));
      f.linef("\tca_cert=\"/tmp/%s/ca.pem\"", id.c_str());
    }
    std::string p1 = nv(I, "peap8021xphase1");
    qline(f, "phase1", p1.empty() ? "peapver=0" : p1);
    opt("peap");
    f.line("}");
  }
  if (nvhas(akm, "ttls")) {
    head();
    f.line("\teap=TTLS");
    qline(f, "identity", nvram_prefix_get("ttls8021xuser", I));
    qline(f, "password", nvram_prefix_get("ttls8021xpasswd", I));
    if (!nv(I, "ttls8021xca").empty()) {
      cert_file(I, "ca.pem", key_of(I, "ttls8021xca"));
      f.linef("\tca_cert=\"/tmp/%s/ca.pem\"", id.c_str());
    }
    opt("ttls");
    f.line("}");
  }
  if (nvhas(akm, "leap")) {
    head();
    f.line("\teap=LEAP");
    f.line("\tauth_alg=LEAP");
    f.line("\tproto=WPA RSN");
    qline(f, "identity", nvram_prefix_get("leap8021xuser", I));
    qline(f, "password", nvram_prefix_get("leap8021xpasswd", I));
    opt("leap");
    f.line("}");
  }
}

// Builds the configuration file for a mac80211 interface and stops there: starting the daemon is
// left to others. A pre-shared key type in akm takes precedence over EAP methods, and those over
// WEP or an open network.
void setup_supplicant(std::string_view I, bool adhoc) {
  std::string akmkey = key_of(I, "akm");
  std::string akm = nvram_default_get(akmkey, "disabled");
  bool psk = nvhas(akmkey, "psk"), psk2 = nvhas(akmkey, "psk2"), psk3 = nvhas(akmkey, "psk3"),
       psk256 = nvhas(akmkey, "psk2-sha256");
  bool eap = has_any(akmkey, {"leap", "peap", "tls", "ttls"});
  bool mesh = nv(I, "mode") == "mesh";
  set_psk_switches(I);
  load_crypto_modules(I);
  std::string mode = nv(I, "net_mode");
  conf_text f;
  if (!psk && !psk2 && !psk3 && !psk256) {
    if (eap) {
      sec_led(I);
      f.line("ctrl_interface=/var/run/wpa_supplicant");
      f.line("ap_scan=1");
      f.line("fast_reauth=1");
      f.kv("eapol_version", nvd(I, "eapol_version", "1"), "wpa_supplicant");
      write_eap_networks(f, I, "", true);
    } else {
      // With another akm value the function returns before the write at the end, so a file from an
      // earlier call stays untouched.
      if (akm != "disabled" && akm != "wep") return;
      if (akm == "wep") sec_led(I);
      f.line("ctrl_interface=/var/run/wpa_supplicant");
      // With ap_scan=2 wpa_supplicant does not pick a network from scan results, which an ad-hoc
      // cell needs because it may have to be created first. A mesh gets no ap_scan line.
      if (!mesh) f.line(adhoc ? "ap_scan=2" : "ap_scan=1");
      f.line("network={");
      if (!is_ac_mode(mode)) f.line("\tdisable_vht=1");
      // Without HT there is no 40 MHz operation to switch off, so the width is looked at just for
      // modes that include it.
      if (sta_ht_mode(mode)) {
        if (below_40(I)) f.line("\tdisable_ht40=1");
      } else {
        f.line("\tdisable_ht=1");
      }
      write_sgi_line(I, f);
      write_ssid_line(f, nv(I, "ssid"));
      // Joining an existing network and forming one exclude each other: a station gets the BSSID
      // pin and scan_ssid, which probes for hidden SSIDs by name, and the other modes get fixed
      // channel parameters.
      if (!mesh && !adhoc) {
        write_bssid_line(f, I);
        f.line("\tscan_ssid=1");
      } else {
        write_mesh_ibss_params(f, I, adhoc, mesh);
      }
      f.line("\tkey_mgmt=NONE");
      if (akm == "wep") wep_keys(f, I);
      f.line("}");
    }
  } else {
    sec_led(I);
    if (!mesh) f.line(adhoc ? "ap_scan=2" : "ap_scan=1");
    f.line("ctrl_interface=/var/run/wpa_supplicant");
    f.line("fast_reauth=1");
    f.kv("eapol_version", nvd(I, "eapol_version", "1"), "wpa_supplicant");
    // A global setting, so it is written before the network block is opened.
    if (psk3) f.line("sae_groups=19 20 21");
    f.line("network={");
    if (!is_ac_mode(mode) && mode != "axg-only") f.line("\tdisable_vht=1");
    if (sta_ht_mode(mode) && !is_ath5k(I)) f.linef("\tsmps=%d", nvi(I, "smps", 0));
    else if (!sta_ht_mode(mode)) f.line("\tdisable_ht=1");
    if (below_40(I)) f.line("\tdisable_ht40=1");
    write_sgi_line(I, f);
    write_ssid_line(f, nv(I, "ssid"));
    if (!mesh && !adhoc) {
      write_bssid_line(f, I);
      f.line("\tscan_ssid=1");
    } else {
      write_mesh_ibss_params(f, I, adhoc, mesh);
    }
    std::string bg = nv(I, "bgscan_mode");
    if (bg == "simple" || bg == "learn") {
      int si = nvi(I, "bgscan_short_int", 0), th = nvi(I, "bgscan_threshold", 0),
          li = nvi(I, "bgscan_long_int", 0);
      // A missing number reads as 0, and a stored 0 is treated the same way. With nothing but the
      // mode set, the line is bgscan="simple:30:-45:300": scan every 30 seconds below -45 dBm and
      // every 300 seconds above it.
      if (si == 0) si = 30;
      if (th == 0) th = -45;
      if (li == 0) li = 300;
      if (bg == "simple") f.linef("\tbgscan=\"simple:%d:%d:%d\"", si, th, li);
      else f.linef("\tbgscan=\"learn:%d:%d:%d:/tmp/%.*s_bgscan.db\"", si, th, li, (int)I.size(), I.data());
    }
    key_mgmt_line(f, I, psk, psk2, psk256, psk3);
    std::string pw, grp;
    build_cipher_list(I, pw, &grp, mesh);
    int mfp = nvi(I, "mfp", 0);
    // Same rule as for EAP: SAE or PSK-SHA256 without an older type requires protection, and mixed
    // with psk or psk2 it makes it optional. "psk2 psk3" with mfp=0 gives 1, and "psk3" alone
    // gives 2.
    if (mfp == 1 || ((psk3 || psk256) && !psk && !psk2)) f.line("\tieee80211w=2");
    else if (mfp == -1 || psk3 || psk256) f.line("\tieee80211w=1");
    else if (mfp == 0) f.line("\tieee80211w=0");
    if (mesh) f.line("\tnoscan=1");
    pairwise_group(f, I, pw, grp, mesh);
    set_psk_switches(I);
    proto_and_key(f, I, nv(I, "ssid"), psk, psk2, psk256, psk3);
    f.line("}");
    if (psk3 && nv(I, "ssid_protection") == "1") f.line("ssid_protection=1");
  }
  // Appended after the last closing brace, so this text can hold global settings or whole network
  // blocks, but cannot extend the block above.
  std::string ext = nv(I, "supplicantext");
  if (!ext.empty()) f.line(ext);
  // The text holds keys and passwords in the clear, so it goes through the helper for secret
  // files.
  write_secret_file(wl_path(conf_path(I)), f.text);
}

// Builds the configuration for the wext driver and then starts wpa_supplicant with it, unlike
// setup_supplicant. A non-empty `ssid_arg` replaces the configured SSID, also as the salt when a
// key is derived.
void setup_legacy_supplicant(std::string_view I, std::string_view ssid_arg) {
  std::string akmkey = key_of(I, "akm");
  std::string akm = nv(I, "akm");
  bool psk = nvhas(akmkey, "psk"), psk2 = nvhas(akmkey, "psk2"), psk3 = nvhas(akmkey, "psk3"),
       psk256 = nvhas(akmkey, "psk2-sha256");
  bool eap = has_any(akmkey, {"leap", "peap", "tls", "ttls"});
  set_psk_switches(I);
  load_crypto_modules(I);
  std::string pid = strfmt("/var/run/%.*s_wpa_supplicant.pid", (int)I.size(), I.data());
  std::string ssid = ssid_arg.empty() ? nv(I, "ssid") : std::string(ssid_arg);
  std::string mode = nv(I, "mode");
  // Modes whose interface can be a bridge member. For these, `bridge` is filled in unless
  // `bridged` is turned off, and it ends up as the -b option below.
  bool four = mode == "wdssta" || mode == "mesh" || mode == "wdssta_mtik";
  std::string bridge;
  conf_text f;
  bool no_psk = !psk && !psk2 && !psk3 && !psk256;
  if (no_psk && eap) {
    sec_led(I);
    f.line("ctrl_interface=/var/run/wpa_supplicant");
    f.line("ap_scan=1");
    f.line("fast_reauth=1");
    f.kv("eapol_version", nvd(I, "eapol_version", "1"), "wpa_supplicant");
    write_eap_networks(f, I, ssid, false);
    eval_va("iwpriv", I, "hostroaming", "2");
    if (nvi(I, "bridged", 1) == 1 && four) bridge = nvram_safe_get("lan_ifname");
  } else if (no_psk) {
    // Returning here also skips the start of the daemon, not just the file.
    if (akm != "disabled" && akm != "wep") return;
    if (akm == "wep") sec_led(I);
    f.line("ctrl_interface=/var/run/wpa_supplicant");
    f.line("ap_scan=1");
    f.line("network={");
    write_ssid_line(f, ssid);
    write_bssid_line(f, I);
    f.line("\tscan_ssid=1");
    f.line("\tkey_mgmt=NONE");
    if (akm == "wep") wep_keys(f, I);
    f.line("}");
    if (four && nvi(I, "bridged", 1) == 1) bridge = port_bridge(I);
  } else {
    sec_led(I);
    f.line("ctrl_interface=/var/run/wpa_supplicant");
    f.line("ap_scan=1");
    f.line("fast_reauth=1");
    f.kv("eapol_version", nvd(I, "eapol_version", "1"), "wpa_supplicant");
    if (psk3) f.line("\tsae_groups=19 20 21");
    f.line("network={");
    write_ssid_line(f, ssid);
    write_bssid_line(f, I);
    f.line("\tscan_ssid=1");
    key_mgmt_line(f, I, psk, psk2, psk256, psk3);
    std::string pw, grp;
    build_cipher_list(I, pw, &grp, false);
    // Here the mfp setting alone decides, whatever the key types are; a value other than -1, 0 or
    // 1 writes no line.
    int mfp = nvi(I, "mfp", 0);
    if (mfp == -1) f.line("\tieee80211w=1");
    else if (mfp == 0) f.line("\tieee80211w=0");
    else if (mfp == 1) f.line("\tieee80211w=2");
    pairwise_group(f, I, pw, grp, false);
    set_psk_switches(I);
    proto_and_key(f, I, ssid, psk, psk2, psk256, psk3);
    f.line("}");
    if (four && nvi(I, "bridged", 1) == 1) bridge = port_bridge(I);
  }
  std::string ext = nv(I, "supplicantext");
  if (!ext.empty()) f.line(ext);
  write_secret_file(wl_path(conf_path(I)), f.text);
  std::vector<std::string> argv = {"wpa_supplicant", "-P", pid};
  // wpa_supplicant has to listen on the bridge as well, because EAPOL frames received on an
  // enslaved interface can show up there. An empty name leaves the option out.
  if (!bridge.empty()) argv.push_back("-b"), argv.push_back(bridge);
  argv.push_back(debug_switch(I));
  argv.push_back("-Dwext");
  argv.push_back("-i" + std::string(I));
  argv.push_back("-c");
  argv.push_back(conf_path(I));
  run_opts o;
  o.log = true;
  _evalpid(argv, o);
}

int supplicant_main(int argc, char** argv) {
  // The name becomes part of file paths, nvram keys and command arguments, so it is checked before
  // anything is built from it.
  if (argc < 2 || !valid_ifname(argv[1])) {
    fprintf(stderr, "usage: supplicant <interface> [ssid]\n");
    return 1;
  }
  setup_legacy_supplicant(argv[1], argc > 2 ? argv[2] : "");
  return 0;
}

namespace {
// `name` serves both as the suffix of the nvram setting and as the parameter name given to iw. The
// spelling in the table must therefore stay exactly as iw knows it, "neighor" included.
struct mesh_param { const char* name; const char* def; };
constexpr mesh_param MESH_PARAMS[] = {
    {"mesh_fwding", "1"}, {"mesh_retry_timeout", "100"}, {"mesh_confirm_timeout", "100"},
    {"mesh_holding_timeout", "100"}, {"mesh_max_peer_links", "3"}, {"mesh_max_retries", "3"},
    {"mesh_ttl", "5"}, {"mesh_element_ttl", "3"}, {"mesh_auto_open_plinks", "1"},
    {"mesh_hwmp_max_preq_retries", "2"}, {"mesh_path_refresh_time", "1000"},
    {"mesh_min_discovery_timeout", "100"}, {"mesh_hwmp_active_path_timeout", "5000"},
    {"mesh_hwmp_preq_min_interval", "10"}, {"mesh_hwmp_net_diameter_traversal_time", "50"},
    {"mesh_hwmp_rootmode", "0"}, {"mesh_hwmp_rann_interval", "5000"}, {"mesh_gate_announcements", "0"},
    {"mesh_sync_offset_max_neighor", "10"}, {"mesh_rssi_threshold", "-80"},
    {"mesh_hwmp_active_path_to_root_timeout", "6000"}, {"mesh_hwmp_confirmation_interval", "5000"},
    {"mesh_power_mode", "active"}, {"mesh_awake_window", "10"}, {"mesh_plink_timeout", "0"},
    {"mesh_nolearn", "0"}, {"mesh_connected_to_gate", "0"}, {"mesh_connected_to_as", "0"},
};
}  // namespace

// Runs one iw command per table entry, so a parameter the driver refuses does not keep the later
// ones from being set. Unset values are written as their defaults, which also undoes an earlier
// setting.
void set_mesh_params(std::string_view I) {
  tv_debug(1, "mac80211: start %s", "set_mesh_params");
  for (const mesh_param& p : MESH_PARAMS) {
    std::string v = nv(I, p.name);
    if (v.empty()) v = p.def;
    eval_va("iw", "dev", I, "set", "mesh_param", p.name, v);
  }
  tv_debug(1, "mac80211: leave %s", "set_mesh_params");
}

int mesh_params_main(int, char**) {
  tv_debug(1, "mac80211: start %s", "mesh_params_main");
  int n = getdevicecount();
  for (int i = 0; i < n; i++) {
    std::string R = strfmt("wlan%d", i);
    if (nv(R, "net_mode") == "disabled" || nv(R, "mode") == "disabled") continue;
    // The pause comes once for each enabled radio, whether or not it has a mesh interface, so the
    // total run time grows by three seconds per radio.
    sleep(3);
    if (nv(R, "mode") == "mesh") set_mesh_params(R);
    // Virtual interfaces have a mode of their own, so a mesh can sit on a radio whose main
    // interface runs in another mode.
    for (const std::string& v : split_words(nv(R, "vifs")))
      if (nv(v, "mode") == "mesh") set_mesh_params(v);
  }
  tv_debug(1, "mac80211: leave %s", "mesh_params_main");
  return 0;
}
