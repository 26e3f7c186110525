// Command-line tools: address arithmetic, WAN facts, GPIO pins and signal-strength signals.
#pragma once
#include <netinet/in.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace tvtools {

// ---- addresses ----------------------------------------------------------------------------
// "a.b.c.d/n" (n 0..32) into address and netmask (network order); -22 when not valid.
int inet_cidr_to_addr(std::string_view text, in_addr* addr, in_addr* netmask);
in_addr inet_netaddr_of(in_addr addr, in_addr netmask);
in_addr inet_bcastaddr_of(in_addr net, in_addr netmask);
std::string inet_addr_to_cidr(in_addr addr, in_addr netmask);  // "a.b.c.d/n"
// "a.b.c.d/n" of the interface's IPv4 address, "" when it has none.
std::string get_ipfrominterface(std::string_view ifname);
// Packet-mark text ("value/mask") of a service's mark number.
std::string nfservice_mark(std::string_view service, long mark);

// The routines behind the main routines, with their output streams.
int ipfmt(int argc, char** argv, FILE* out, FILE* err);
int get_nfmark(int argc, char** argv, FILE* out, FILE* err);

// ---- GPIO pins (sysfs) --------------------------------------------------------------------
extern const char* gpio_root;  // "/sys/class/gpio"
int get_gpio(int pin);              // level, 0 when the pin cannot be read
void set_gpio(int pin, int level);
// Reads the pin again and again, printing each new level; max_reads < 0: forever.
void gpio_poll(int pin, FILE* out, long max_reads);

// ---- signal-strength signals ----------------------------------------------------------------
struct signal_io {
  // SNR of the first associated station; false while none is associated.
  std::function<bool(int& snr)> measure;
  std::function<void(int pin, int level)> set_pin;
  std::function<void(long usec)> sleep_us;
  FILE* err = stderr;
};
// SNR (signal minus noise) of the first station associated to a wireless interface.
bool station_snr(const std::string& ifname, int& snr);
signal_io real_signal_io(const std::string& ifname);

// One cycle each; the routines repeat them forever.
void beep_cycle(const signal_io& io, int pin, int polarity);
struct led_tracker {
  int pin = 0, polarity = 0, snr_min = 0, span = 0, test_snr = 0, state = 0;
  led_tracker(int pin, int polarity, int snr_max, int test_snr);
  void cycle(const signal_io& io);
};

}  // namespace tvtools
