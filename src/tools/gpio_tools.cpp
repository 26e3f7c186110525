// GPIO pin tool and the signal-strength beeper and LED blinker.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "lib/shutils/shutils.h"
#include "tools/tools.h"

namespace tvtools {

// The pointer itself can be changed, which moves every pin path built below.
const char* gpio_root = "/sys/class/gpio";

namespace {

std::string pin_file(int pin, const char* leaf) { return strfmt("%s/gpio%d/%s", gpio_root, pin, leaf); }

// The pin's value file, exported first when the kernel has not shown it yet.
std::string value_file(int pin) {
  // The path is returned even if the export failed, so callers must cope with a failing open.
  std::string v = pin_file(pin, "value");
  if (!f_exists(v)) writeproc(std::string(gpio_root) + "/export", std::to_string(pin));
  return v;
}

int read_level(int fd) {
  char buf[8];
  // Reading at offset 0 gets the current level each time, so gpio_poll can keep one descriptor
  // open. A failed read counts as 0.
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  return n > 0 ? (buf[0] == '1' ? 1 : 0) : 0;
}

void sleep_usec(long usec) {
  // nanosleep wants seconds and nanoseconds: 2500000 becomes 2 s and 500000000 ns. After a signal,
  // ts holds the remaining time and the loop continues with it.
  timespec ts{usec / 1000000, (usec % 1000000) * 1000};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

// Blocks until a measurement succeeds, with no limit on the number of tries.
int wait_snr(const signal_io& io) {
  int snr = 0;
  while (!io.measure(snr)) {
    fputs("not associated, wait 5 seconds\n", io.err);
    io.sleep_us(5000000);
  }
  return snr;
}

}  // namespace

int get_gpio(int pin) {
  int fd = open(value_file(pin).c_str(), O_RDONLY | O_CLOEXEC);
  // A pin that cannot be opened reads as 0, the same as a low level.
  if (fd < 0) return 0;
  int level = read_level(fd);
  close(fd);
  return level;
}

void set_gpio(int pin, int level) {
  std::string dir = pin_file(pin, "direction");
  // Must come before the direction is read, since it exports the pin and so makes both files
  // appear.
  std::string value = value_file(pin);
  // Writing "out" again would pull the pin low for a moment, so it is written just when needed.
  if (read_file_or(dir) != "out\n") writeproc(dir, "out");
  writeproc(value, level ? "1" : "0");
}

void gpio_poll(int pin, FILE* out, long max_reads) {
  int fd = open(value_file(pin).c_str(), O_RDONLY | O_CLOEXEC);
  // No level equals -1, so the first reading is printed too; later ones appear when the level
  // changes.
  int prev = -1;
  for (long i = 0; max_reads < 0 || i < max_reads; ++i) {
    int level = fd >= 0 ? read_level(fd) : 0;
    if (level != prev) {
      fprintf(out, "%02X\n", static_cast<unsigned>(level));
      // Sends each change on at once even when out is a pipe or a file.
      fflush(out);
      prev = level;
    }
  }
  if (fd >= 0) close(fd);
}

signal_io real_signal_io(const std::string& ifname) {
  signal_io io;
  // ifname is captured by copy, so the functions may outlive the argument.
  io.measure = [ifname](int& snr) { return station_snr(ifname, snr); };
  io.set_pin = [](int pin, int level) { set_gpio(pin, level); };
  io.sleep_us = sleep_usec;
  return io;
}

void beep_cycle(const signal_io& io, int pin, int polarity) {
  int snr = wait_snr(io);
  if (snr < 0) {
    fprintf(io.err, "snr is %d, invalid\n", snr);
    return;
  }
  if (snr <= 30) {
    // Milliseconds, shorter for a better signal: 0 gives 2046, 20 gives 726 and 30 gives 66.
    // Counting from 31 keeps the pause above zero.
    int interval = (31 - snr) * 66;
    fprintf(io.err, "snr is %d, beep interval %d\n", snr, interval);
    // The beeper sounds at 1 - polarity and rests at polarity, so polarity must be 0 or 1.
    io.set_pin(pin, 1 - polarity);
    io.sleep_us(interval * 1000L);
    io.set_pin(pin, polarity);
    io.sleep_us(interval * 1000L);
    return;
  }
  fprintf(io.err, "snr perfect, full beep (%d)\n", snr);
  // The beeper stays on, without a pause, until a later cycle gets a reading of 30 or less.
  io.set_pin(pin, 1 - polarity);
}

// The lowest sixth counts as no signal: snr_max 60 gives snr_min 10 and span 50.
led_tracker::led_tracker(int pin_, int polarity_, int snr_max, int test)
    : pin(pin_), polarity(polarity_), snr_min(snr_max / 6), span(snr_max - snr_max / 6), test_snr(test) {}

void led_tracker::cycle(const signal_io& io) {
  // A test value of 0 means a real measurement, so 0 itself cannot be tested.
  int snr = test_snr ? test_snr : wait_snr(io);
  if (snr < 0) {
    fprintf(io.err, "snr is %d, invalid\n", snr);
    return;
  }
  int excess = snr - snr_min;
  if (excess < 0) excess = 0;
  long period;
  // excess is at least 0 here, so a zero or negative span goes to the other branch and the
  // division never sees it.
  if (excess < span) {
    fputs("else\n", io.err);
    // Falls from 1000 towards 125 ms as the signal grows: excess 25 of span 50 gives 1000 - 437 =
    // 563.
    period = 1000 - (static_cast<long>(excess) * 875) / span;
    state = state == 0 ? 1 : 0;
  } else {
    fputs("snr >= snr_max - snr_min\n", io.err);
    period = 100;
    // From snr_max upwards the pin holds one level instead of blinking.
    state = polarity;
  }
  // Half the period in microseconds, because one cycle makes one change and a full blink takes
  // two.
  io.sleep_us(period * 500);
  io.set_pin(pin, state);
  fprintf(io.err, "%d,%d\n", pin, state);
}

}  // namespace tvtools

int gpio_main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "%s <poll | enable | disable> <pin>\n", argv[0]);
    return 1;
  }
  int pin = atoi(argv[2]);
  // "init" just reads the pin, which exports it as a side effect, and "poll" does not return. An
  // unknown verb does nothing and still returns 0.
  std::string_view verb = argv[1];
  if (verb == "poll")
    tvtools::gpio_poll(pin, stdout, -1);
  else if (verb == "init")
    tvtools::get_gpio(pin);
  else if (verb == "enable")
    tvtools::set_gpio(pin, 1);
  else if (verb == "disable")
    tvtools::set_gpio(pin, 0);
  return 0;
}

int beep_main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "%s <interface> <gpio> <polarity>\n", argv[0]);
    return 1;
  }
  int pin = atoi(argv[2]), polarity = atoi(argv[3]);
  tvtools::signal_io io = tvtools::real_signal_io(argv[1]);
  // Runs until the process is ended; so does the loop in ledtracking_main.
  for (;;) tvtools::beep_cycle(io, pin, polarity);
}

int ledtracking_main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "%s <interfacex> <gpio> <polarity> <snr-max>\n", argv[0]);
    return 1;
  }
  int test = 0;
  // The optional fifth argument replaces the measured signal with a fixed one.
  if (argc == 6) {
    test = atoi(argv[5]);
    fprintf(stderr, "use testsnr %d\n", test);
  }
  // Made once outside the loop, because it remembers the blink state between cycles.
  tvtools::led_tracker led(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), test);
  tvtools::signal_io io = tvtools::real_signal_io(argv[1]);
  for (;;) led.cycle(io);
}
