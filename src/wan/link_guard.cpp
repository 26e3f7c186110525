// The WAN link's generation and the guard of its events against a stop.
//
// /tmp/.wan_state holds "up N" (written by start_wan) or "stopped N" (written by stop_wan);
// every start and stop counts N up. Link events (DHCP, pppd, heartbeat) and start_wan hold a
// shared flock on /tmp/.wan_events while they run and check at their commit points that the
// link is still the one they began with. stop_wan marks the link stopped first and then waits
// (bounded) for the exclusive lock, so no event is half-way through when the teardown runs,
// and every event that starts later is dropped.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "lib/shutils/shutils.h"
#include "wan/wan.h"

std::string wan_state_path = "/tmp/.wan_state";
std::string wan_events_lock_path;  // empty: /tmp/.wan_events

namespace {

struct link_state {
  bool stopped = false;
  unsigned long long gen = 0;
};

// A missing or unreadable file is a link never stopped (generation 0).
link_state read_state() {
  link_state s;
  std::vector<std::string> w = split_words(read_file_or(wan_state_path), " \n");
  long long n = 0;
  if (w.size() == 2 && (w[0] == "up" || w[0] == "stopped") && parse_int(w[1], n) && n >= 0) {
    s.stopped = w[0] == "stopped";
    s.gen = (unsigned long long)n;
  }
  return s;
}

void write_state(bool stopped) {
  link_state s = read_state();
  write_file_atomic(wan_state_path, strfmt("%s %llu\n", stopped ? "stopped" : "up", s.gen + 1), 0644);
}

int lock_fd = -1;           // our shared lock, held until the process ends
bool began = false;         // the generation below was taken
unsigned long long my_gen = 0;
pid_t my_parent = 0;        // the client that ran the event (0: not an event)

int open_lock() {
  // No other user can open it and hold the stop.
  return open_lock_file(wan_events_lock_path.empty() ? std::string("/tmp/.wan_events") : wan_events_lock_path);
}

// The generation an event belongs to: the one it first saw.
void take_generation(const link_state& s) {
  if (!began) {
    began = true;
    my_gen = s.gen;
  }
}

std::string comm_of(pid_t pid) {
  std::string c = read_file_or(strfmt("/proc/%d/comm", (int)pid));
  while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.pop_back();
  return c;
}

}  // namespace

void wan_link_started() { write_state(false); }

bool wan_link_hold() {
  if (lock_fd < 0) {
    lock_fd = open_lock();
    if (lock_fd >= 0) {
      while (flock(lock_fd, LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  link_state s = read_state();
  take_generation(s);
  return !s.stopped && s.gen == my_gen;
}

bool wan_event_begin(const char* tag, const char* what, const char* client, const std::string& pidfile) {
  my_parent = getppid();
  if (!wan_link_hold()) {
    tv_loginfo(tag, "%s for a stopped WAN link dropped", what);
    return false;
  }
  if (client && comm_of(my_parent) == client && !pidfile.empty() && f_exists(pidfile)) {
    int pid = pid_from_file(pidfile, client);
    if (pid != my_parent) {
      tv_loginfo(tag, "%s from %s %d, not the client in %s, dropped", what, client, (int)my_parent,
                 pidfile.c_str());
      return false;
    }
  }
  return true;
}

bool wan_link_current(const char* tag, const char* step) {
  link_state s = read_state();
  take_generation(s);
  bool ok = !s.stopped && s.gen == my_gen && (my_parent == 0 || getppid() == my_parent);
  if (!ok) tv_loginfo(tag, "WAN link stopped or replaced: %s left out", step);
  return ok;
}

void wan_link_stop_end() {
  if (!read_state().stopped) write_state(true);
}

bool wan_link_stop_begin(int seconds) {
  write_state(true);
  // our own shared lock would make us wait for ourselves
  if (lock_fd >= 0) {
    close(lock_fd);
    lock_fd = -1;
  }
  int fd = open_lock();
  if (fd < 0) return false;
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  bool got = false;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      got = true;
      break;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - t0.tv_sec >= seconds) break;
    usleep(50 * 1000);
  }
  write_state(true);  // a start that ran while we waited is superseded
  close(fd);  // releases it: later events see the stopped link and drop themselves
  if (!got) tv_loginfo("wan", "events still running after %d s; stopping anyway", seconds);
  return got;
}
