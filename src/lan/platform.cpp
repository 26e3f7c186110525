// Board and wireless queries used by the LAN side. Weak: the board and wireless
// libraries replace them with their own when they are linked in.
#include <unistd.h>

#include "lan/lan.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

// Board identifier from the board file ("id=<number>" line); 0 for the generic board.
__attribute__((weak)) int getRouterBrand() {
  static int id = -1;
  if (id >= 0) return id;
  id = 0;
  std::string text;
  if (!read_file("/etc/board", text)) return id;
  for (const std::string& line : split_words(text, "\n")) {
    long long n;
    if (starts_with(line, "id=") && parse_int(chomp(line.substr(3)), n) && n >= 0 && n < 1000000)
      id = (int)n;
  }
  return id;
}

// LED n follows state where the board has it (/sys/class/leds/generic_<n>).
__attribute__((weak)) void led_control(int led, int state) {
  std::string path = strfmt("/sys/class/leds/generic_%d/brightness", led);
  if (f_exists(path)) writeproc(path, state ? "1" : "0");
}

// A radio counts when its interface or its phy exists.
__attribute__((weak)) int getdevicecount() {
  int n = 0;
  for (int i = 0; i < 16; i++) {
    if (d_exists(strfmt("/sys/class/net/wlan%d", i)) ||
        d_exists(strfmt("/sys/class/ieee80211/phy%d", i)))
      n = i + 1;
  }
  return n;
}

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

__attribute__((weak)) std::string getSTA() {
  return radio_in_modes({"sta", "apsta", "wdssta", "wdssta_mtik"});
}

__attribute__((weak)) std::string getWET() { return radio_in_modes({"wet", "apstawet"}); }

__attribute__((weak)) std::string get_wdev() { return "wlan0"; }

// "wl0" / "wlan1.2" -> 0 / 1; -1 for names without an instance number.
__attribute__((weak)) int get_wl_instance(std::string_view ifname) {
  size_t i = 0;
  if (starts_with(ifname, "wlan")) i = 4;
  else if (starts_with(ifname, "wl")) i = 2;
  else return -1;
  int n = -1;
  while (i < ifname.size() && ifname[i] >= '0' && ifname[i] <= '9' && n < 100)
    n = (n < 0 ? 0 : n * 10) + (ifname[i++] - '0');
  return n;
}
