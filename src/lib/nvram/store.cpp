// Live settings store: one LMDB environment per process, opened on first use.
//
// Databases: "settings" (key -> value), "states" (deps list -> the values recorded for it),
// "meta" ("size": running byte total of the settings, "loaded": flash image taken in).
// Reads renew one long-lived read transaction and reset it again, so every read sees the
// latest committed writes of any process and no snapshot is held between calls.
// The environment is opened read-only until the process first writes (most calls only read:
// a writable one allocates 3 MiB of page lists and opens a second, synchronous file handle),
// then reopened writable.
// Processes keep out of each other's way with one flock on "store.lock" in the store folder,
// shared while a read transaction is live and exclusive for a write: LMDB's own lock file
// (a mapped reader table and three record locks in every process) is not used. No writer can
// then reuse a page that a reader still reads, a process that dies releases its lock with
// it, and no reader slot is ever left behind.
// The store is for one thread per process (the service manager has no threads).
#include <fcntl.h>
#include <lmdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/nvram/store_internal.h"
#include "lib/shutils/shutils.h"

namespace nvstore {

namespace {
void on_lock_timer(int) {}  // only interrupts the blocking flock
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

// The usual case takes the lock at once and costs one call. Otherwise the wait is a blocking
// flock (so the kernel queues it like any other) cut short by a timer signal of its own.
bool lock_bounded(int fd, int op, int ms, const char* what) {
  if (flock(fd, op | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK && errno != EINTR) {
    error("cannot lock %s: %s", what, strerror(errno));
    return false;
  }
  const int sig = SIGRTMIN + 2;
  struct sigaction sa = {}, old_sa;
  sa.sa_handler = on_lock_timer;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, &old_sa);  // no SA_RESTART: the signal ends the flock with EINTR
  sigset_t one, old_mask;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, &old_mask);
  struct sigevent sev = {};
  sev.sigev_notify = SIGEV_SIGNAL;
  sev.sigev_signo = sig;
  timer_t timer;
  bool have_timer = timer_create(CLOCK_MONOTONIC, &sev, &timer) == 0;
  if (have_timer) {
    struct itimerspec its = {};
    its.it_value.tv_sec = ms / 1000;
    its.it_value.tv_nsec = (ms % 1000) * 1000000L + 1;
    its.it_interval.tv_nsec = 50 * 1000000L;  // again, should the first one come too early
    timer_settime(timer, 0, &its, nullptr);
  }
  long long deadline = now_ms() + ms;
  bool ok = false;
  for (;;) {
    if (flock(fd, have_timer ? op : op | LOCK_NB) == 0) {
      ok = true;
      break;
    }
    if (errno != EINTR && errno != EWOULDBLOCK) {
      error("cannot lock %s: %s", what, strerror(errno));
      break;
    }
    if (now_ms() >= deadline) {
      error("cannot lock %s: another process holds it (gave up after %d ms)", what, ms);
      errno = ETIMEDOUT;
      break;
    }
    if (!have_timer) {  // no timer to be had: poll
      struct timespec d = {0, 10 * 1000000L};
      nanosleep(&d, nullptr);
    }
  }
  int e = errno;
  // No tick of the timer may outlive it: blocked, deleted, drained, then the old handler back.
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  if (have_timer) timer_delete(timer);
  struct timespec zero = {0, 0};
  while (sigtimedwait(&one, nullptr, &zero) == sig) {
  }
  sigaction(sig, &old_sa, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = e;
  return ok;
}

namespace {

struct live_store {
  MDB_env* env;
  MDB_dbi settings, states, meta;
  MDB_txn* rtxn;  // reset between reads
  pid_t pid;      // process that opened env
  bool writable;  // env opened for writing (else MDB_RDONLY)
  bool forked;    // set in a child after fork: env belongs to the parent
  bool failed_logged;
  int lock_fd;    // store.lock + 1; 0: not open (S is zero-initialised)
  pid_t lock_pid; // process that opened it: a child after fork shares the parent's lock
};
live_store S;  // zero-initialised: no constructor runs

nvram_config& config() {
  static nvram_config c{NVRAM_LIVE_DIR, NVRAM_FLASH_PATH, NVRAM_SIZE_LIMIT};
  return c;
}

void after_fork_child() { S.forked = true; }

// Ends the reset read transaction; the kernel unmaps and closes the rest at exit.
void close_at_exit() {
  if (S.env && !S.forked && S.pid == getpid()) mdb_txn_abort(S.rtxn);
  S.rtxn = nullptr;
  S.env = nullptr;
}

// The store lock of this process (not one inherited through fork: flock belongs to the open
// file, which parent and child would share).
void close_lock() {
  if (S.lock_fd) close(S.lock_fd - 1);  // an inherited copy: the parent keeps its lock
  S.lock_fd = 0;
}

bool open_lock(const std::string& dir) {
  if (S.lock_fd && S.lock_pid == getpid()) return true;
  close_lock();
  // Our own 0600 file only: one planted or replaced (a fifo, another user's file, a link) is
  // removed and made anew by open_lock_file, so nobody else can hold the store.
  std::string path = dir + "/store.lock";
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                  (st.st_mode & 077) != 0)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) fd = open_lock_file(path);
  if (fd < 0) {
    error("cannot open the lock of %s: %s", dir.c_str(), strerror(errno));
    return false;
  }
  S.lock_fd = fd + 1;
  S.lock_pid = getpid();
  return true;
}

bool store_lock(int op) {
  return lock_bounded(S.lock_fd - 1, op, config().lock_wait_ms, "the settings store");
}

inline void store_unlock() { flock(S.lock_fd - 1, LOCK_UN); }

// Forgets the environment. A child after fork leaves the parent's environment alone (its
// handles and open transaction are the parent's), so there it is only dropped.
void drop_env() {
  if (S.env && !S.forked) {
    mdb_txn_abort(S.rtxn);
    mdb_env_close(S.env);
  }
  S.env = nullptr;
  S.rtxn = nullptr;
  S.forked = false;
}

bool prepare_dir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && mkdir(dir.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) {
      error("cannot create %s: %s", dir.c_str(), strerror(errno));
      return false;
    }
    if (lstat(dir.c_str(), &st) != 0) st.st_mode = 0;  // made by another process meanwhile
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    error("refusing store folder %s: not a folder of this user", dir.c_str());
    return false;
  }
  return true;
}

uint64_t read_total(MDB_txn* txn) {
  MDB_val k{4, (void*)"size"}, v;
  uint64_t t = 0;
  if (mdb_get(txn, S.meta, &k, &v) == 0 && v.mv_size == sizeof t) memcpy(&t, v.mv_data, sizeof t);
  return t;
}

bool open_dbis(MDB_txn* txn, unsigned flags) {
  return mdb_dbi_open(txn, "settings", flags, &S.settings) == 0 &&
         mdb_dbi_open(txn, "states", flags, &S.states) == 0 &&
         mdb_dbi_open(txn, "meta", flags, &S.meta) == 0;
}

bool is_loaded(MDB_txn* txn) {
  MDB_val k{6, (void*)"loaded"}, v;
  return mdb_get(txn, S.meta, &k, &v) == 0;
}

// First access after boot: create the databases and take the flash image in. The check and
// the load run in one write transaction, so of processes starting together one loads.
bool first_load() {
  if (!store_lock(LOCK_EX)) return false;
  MDB_txn* txn;
  int rc = mdb_txn_begin(S.env, nullptr, 0, &txn);
  if (rc) {
    store_unlock();
    error("cannot open the settings store: %s", mdb_strerror(rc));
    return false;
  }
  if (!open_dbis(txn, MDB_CREATE)) {
    mdb_txn_abort(txn);
    store_unlock();
    error("cannot create the settings databases");
    return false;
  }
  if (!is_loaded(txn)) {
    MDB_stat st;
    if (mdb_stat(txn, S.settings, &st) == 0 && st.ms_entries == 0) load_flash(txn, S.settings, S.meta);
    MDB_val k{6, (void*)"loaded"}, v{1, (void*)"1"};
    mdb_put(txn, S.meta, &k, &v, 0);
  }
  rc = mdb_txn_commit(txn);
  store_unlock();
  if (rc) {
    error("cannot initialise the settings store: %s", mdb_strerror(rc));
    return false;
  }
  return true;
}

// Begins a read transaction (the caller holds the shared lock while it is live).
int begin_read(MDB_txn** txn) { return mdb_txn_begin(S.env, nullptr, MDB_RDONLY, txn); }

bool open_store(bool writable) {
  drop_env();
  const nvram_config& cfg = config();
  if (!prepare_dir(cfg.live_dir) || !open_lock(cfg.live_dir)) return false;
  auto fail = [] {
    mdb_env_close(S.env);
    S.env = nullptr;
    return false;
  };
  int rc = mdb_env_create(&S.env);
  if (rc) {
    S.env = nullptr;
    return false;
  }
  size_t map = size_t(32) << 20;
  if (cfg.size_limit * 16 > map) map = cfg.size_limit * 16;
  mdb_env_set_maxdbs(S.env, 4);
  mdb_env_set_mapsize(S.env, map);
  // The live tier is in RAM: no syncs. A writer killed mid-transaction leaves the last commit.
  // Opened under the lock: a writable open of a new data file writes its first pages, which
  // no other process may do or read at the same time.
  if (!store_lock(writable ? LOCK_EX : LOCK_SH)) return fail();
  rc = mdb_env_open(S.env, cfg.live_dir.c_str(),
                    MDB_NOLOCK | MDB_NOSYNC | (writable ? 0 : MDB_RDONLY), 0600);
  if (rc && !writable) {  // no store files yet: the writable open creates them
    store_unlock();
    fail();
    return open_store(true);
  }
  if (rc) {
    store_unlock();
    if (!S.failed_logged) error("cannot open %s: %s", cfg.live_dir.c_str(), mdb_strerror(rc));
    S.failed_logged = true;
    return fail();
  }
  S.pid = getpid();
  S.writable = writable;
  static bool hooks;
  if (!hooks) {
    pthread_atfork(nullptr, nullptr, after_fork_child);
    atexit(close_at_exit);
    hooks = true;
  }
  // The long-lived read transaction, reset at once (renewed by every read).
  auto make_rtxn = [] {
    int rc = begin_read(&S.rtxn);
    if (rc == 0) mdb_txn_reset(S.rtxn);
    return rc;
  };
  // Usual case: databases exist and the image was loaded; one shared lock (the one taken for
  // the open, an exclusive one turned shared) covers reading that and making the read
  // transaction.
  if (writable && !store_lock(LOCK_SH)) {
    store_unlock();
    return fail();
  }
  MDB_txn* txn;
  bool ready = begin_read(&txn) == 0;
  if (ready) {
    ready = open_dbis(txn, 0) && is_loaded(txn);
    if (ready)
      ready = mdb_txn_commit(txn) == 0;  // keeps the database handles
    else
      mdb_txn_abort(txn);
  }
  rc = ready ? make_rtxn() : 0;
  store_unlock();
  if (!ready) {
    if (!writable) return open_store(true);  // first access after boot
    if (!first_load() || !store_lock(LOCK_SH)) return fail();
    rc = make_rtxn();
    store_unlock();
  }
  if (rc) {
    error("cannot read the settings store: %s", mdb_strerror(rc));
    return fail();
  }
  return true;
}

inline bool ensure_open(bool writable) {
  if (S.env && !S.forked && (S.writable || !writable)) [[likely]]
    return true;
  return open_store(writable);
}

MDB_txn* read_begin() {
  if (!ensure_open(false) || !store_lock(LOCK_SH)) return nullptr;
  int rc = mdb_txn_renew(S.rtxn);
  if (rc == MDB_MAP_RESIZED) {
    mdb_env_set_mapsize(S.env, 0);
    rc = mdb_txn_renew(S.rtxn);
  }
  if (rc) {
    store_unlock();
    error("cannot read the settings store: %s", mdb_strerror(rc));
    return nullptr;
  }
  return S.rtxn;
}

inline void read_end() {
  mdb_txn_reset(S.rtxn);
  store_unlock();
}

// A write transaction, under the exclusive lock until write_end or write_abort.
MDB_txn* write_begin() {
  if (!ensure_open(true) || !store_lock(LOCK_EX)) return nullptr;
  MDB_txn* txn;
  int rc = mdb_txn_begin(S.env, nullptr, 0, &txn);
  if (rc == MDB_MAP_RESIZED) {
    mdb_env_set_mapsize(S.env, 0);
    rc = mdb_txn_begin(S.env, nullptr, 0, &txn);
  }
  if (rc) {
    store_unlock();
    error("cannot write the settings store: %s", mdb_strerror(rc));
    return nullptr;
  }
  return txn;
}

void write_abort(MDB_txn* txn) {
  mdb_txn_abort(txn);
  store_unlock();
}

int write_end(MDB_txn* txn) {
  int rc = mdb_txn_commit(txn);
  store_unlock();
  if (rc) {
    error("cannot write the settings store: %s", mdb_strerror(rc));
    return -1;
  }
  return 0;
}

void vlog(int prio, const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  if (prio <= LOG_ERR) fprintf(stderr, "nvram: %s\n", buf);
  syslog(prio | LOG_USER, "nvram: %s", buf);
}

// Record key of a deps list. Lists longer than the key limit are cut and tagged with two
// independent hashes of the whole list.
std::string state_key(std::string_view list) {
  if (list.size() <= 400) return std::string(list);
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : list) h = (h ^ c) * 1099511628211ull;
  char tag[40];
  snprintf(tag, sizeof tag, "#%016llx%08x", (unsigned long long)h, crc32(list.data(), list.size()));
  return std::string(list.substr(0, 400)) + tag;
}

// Current values of the listed keys, each ended by a NUL.
std::string state_of(MDB_txn* txn, std::string_view list) {
  std::string rec;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    size_t j = i;
    while (j < list.size() && list[j] != ' ') ++j;
    if (j > i) {
      MDB_val k{j - i, (void*)(list.data() + i)}, v;
      if (j - i <= max_key && mdb_get(txn, S.settings, &k, &v) == 0)
        rec.append((const char*)v.mv_data, v.mv_size);
      rec.push_back('\0');
    }
    i = j;
  }
  return rec;
}

}  // namespace

void error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(LOG_ERR, fmt, ap);
  va_end(ap);
}

void info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(LOG_INFO, fmt, ap);
  va_end(ap);
}

bool valid_key(std::string_view key) {
  return !key.empty() && key.size() <= max_key && key.find('=') == key.npos &&
         key.find('\0') == key.npos;
}

bool valid_value(std::string_view value) { return value.find('\0') == value.npos; }

int txn_put(MDB_txn* txn, MDB_dbi settings, std::string_view key, std::string_view value,
            uint64_t& total) {
  MDB_val k{key.size(), (void*)key.data()}, v;
  if (mdb_get(txn, settings, &k, &v) == 0) total -= key.size() + v.mv_size + 2;
  v = MDB_val{value.size(), (void*)value.data()};
  int rc = mdb_put(txn, settings, &k, &v, 0);
  if (rc) return rc;
  total += key.size() + value.size() + 2;
  return 0;
}

int txn_set_total(MDB_txn* txn, MDB_dbi meta, uint64_t total) {
  MDB_val k{4, (void*)"size"}, v{sizeof total, &total};
  return mdb_put(txn, meta, &k, &v, 0);
}

void release() { close_at_exit(); }

int write_batch(const write_op* ops, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    std::string key(ops[i].key);
    if (!valid_key(ops[i].key)) {
      error("invalid key \"%s\"", key.c_str());
      return -1;
    }
    if (!ops[i].unset && !valid_value(ops[i].value)) {
      error("value of %s holds a NUL byte", key.c_str());
      return -1;
    }
  }
  if (n == 1 && !ops[0].unset) {  // rewriting the same value changes nothing
    MDB_txn* r = read_begin();
    if (r) {
      MDB_val k{ops[0].key.size(), (void*)ops[0].key.data()}, v;
      bool same = mdb_get(r, S.settings, &k, &v) == 0 &&
                  std::string_view((const char*)v.mv_data, v.mv_size) == ops[0].value;
      read_end();
      if (same) return 0;
    }
  }
  MDB_txn* txn = write_begin();
  if (!txn) return -1;
  const uint64_t before = read_total(txn);
  uint64_t total = before;
  int rc = 0;
  for (size_t i = 0; i < n && rc == 0; ++i) {
    MDB_val k{ops[i].key.size(), (void*)ops[i].key.data()}, v;
    if (ops[i].unset) {
      if (mdb_get(txn, S.settings, &k, &v) == 0) {
        total -= ops[i].key.size() + v.mv_size + 2;
        rc = mdb_del(txn, S.settings, &k, nullptr);
      }
    } else {
      rc = txn_put(txn, S.settings, ops[i].key, ops[i].value, total);
    }
  }
  if (rc) {
    write_abort(txn);
    error("cannot write the settings store: %s", mdb_strerror(rc));
    return -1;
  }
  const uint64_t limit = config().size_limit;
  if (total > limit && total > before) {
    write_abort(txn);
    std::string key(ops[0].key);
    error("setting %s refused: the store would take %llu bytes, the limit is %llu (%llu left)",
          key.c_str(), (unsigned long long)total, (unsigned long long)limit,
          (unsigned long long)(before < limit ? limit - before : 0));
    return -1;
  }
  if (total != before) rc = txn_set_total(txn, S.meta, total);
  if (rc) {
    write_abort(txn);
    error("cannot write the settings store: %s", mdb_strerror(rc));
    return -1;
  }
  return write_end(txn);
}

bool snapshot(pairs& out) {
  out.clear();
  MDB_txn* txn = read_begin();
  if (!txn) return false;
  MDB_cursor* cur;
  if (mdb_cursor_open(txn, S.settings, &cur) == 0) {
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
      out.emplace_back(std::string((const char*)k.mv_data, k.mv_size),
                       std::string((const char*)v.mv_data, v.mv_size));
    mdb_cursor_close(cur);
  }
  read_end();
  return true;
}

int replace_all(const pairs& kv) {
  MDB_txn* txn = write_begin();
  if (!txn) return -1;
  uint64_t total = 0;
  int rc = mdb_drop(txn, S.settings, 0);
  for (size_t i = 0; i < kv.size() && rc == 0; ++i)
    rc = txn_put(txn, S.settings, kv[i].first, kv[i].second, total);
  if (rc == 0) rc = txn_set_total(txn, S.meta, total);
  if (rc) {
    write_abort(txn);
    error("cannot replace the settings: %s", mdb_strerror(rc));
    return -1;
  }
  return write_end(txn);
}

uint64_t used_bytes() {
  MDB_txn* txn = read_begin();
  if (!txn) return 0;
  uint64_t t = read_total(txn);
  read_end();
  return t;
}

}  // namespace nvstore

using namespace nvstore;

void nvram_configure(const nvram_config& cfg) {
  drop_env();
  close_lock();  // the lock of the old folder
  config() = cfg;
  S.failed_logged = false;
}

const nvram_config& nvram_current_config() { return config(); }

bool nvram_get(std::string_view key, std::string& out) {
  if (key.empty() || key.size() > max_key) return false;
  MDB_txn* txn = read_begin();
  if (!txn) return false;
  MDB_val k{key.size(), (void*)key.data()}, v;
  bool found = mdb_get(txn, S.settings, &k, &v) == 0;
  if (found) out.assign((const char*)v.mv_data, v.mv_size);
  read_end();
  return found;
}

std::string nvram_safe_get(std::string_view key) {
  std::string s;
  nvram_get(key, s);
  return s;
}

// Visits the value in place (valid only during the call); false when unset.
template <class F>
static bool with_value(std::string_view key, F f) {
  if (key.empty() || key.size() > max_key) return false;
  MDB_txn* txn = read_begin();
  if (!txn) return false;
  MDB_val k{key.size(), (void*)key.data()}, v;
  bool found = mdb_get(txn, S.settings, &k, &v) == 0;
  if (found) f(std::string_view((const char*)v.mv_data, v.mv_size));
  read_end();
  return found;
}

// Decimal prefix of a text, like atoi: leading blanks, a sign, digits; 0 when none.
static int parse_int(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long long n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    if (n > 2147483648ll) n = 2147483648ll;
  }
  if (neg) n = -n;
  if (n > 2147483647ll) n = 2147483647ll;
  return (int)n;
}

int nvram_geti(std::string_view key) {
  int n = 0;
  with_value(key, [&](std::string_view v) { n = parse_int(v); });
  return n;
}

bool nvram_exists(std::string_view key) {
  return with_value(key, [](std::string_view) {});
}

bool nvram_empty(std::string_view key) {
  bool empty = true;
  with_value(key, [&](std::string_view v) { empty = v.empty(); });
  return empty;
}

bool nvram_match(std::string_view key, std::string_view value) {
  bool eq = value.empty();  // unset reads as ""
  with_value(key, [&](std::string_view v) { eq = v == value; });
  return eq;
}

// An unset or empty key holds no number: it matches no n (and nvram_invmatchi is true).
bool nvram_matchi(std::string_view key, int n) {
  bool eq = false;
  with_value(key, [&](std::string_view v) { eq = !v.empty() && parse_int(v) == n; });
  return eq;
}

bool nvhas(std::string_view key, std::string_view word) {
  if (word.empty()) return false;
  bool has = false;
  with_value(key, [&](std::string_view v) {
    size_t i = 0;
    while (i < v.size() && !has) {
      while (i < v.size() && v[i] == ' ') ++i;
      size_t j = i;
      while (j < v.size() && v[j] != ' ') ++j;
      has = v.substr(i, j - i) == word;
      i = j;
    }
  });
  return has;
}

size_t nvram_size() { return used_bytes() + 1; }

int nvram_set(std::string_view key, std::string_view value) {
  write_op op{key, value, false};
  return write_batch(&op, 1);
}

int nvram_unset(std::string_view key) {
  write_op op{key, {}, true};
  return write_batch(&op, 1);
}

int nvram_safe_unset(std::string_view key) {
  if (!nvram_exists(key)) return 0;
  return nvram_unset(key);
}

int nvram_set_many(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<write_op> ops;
  ops.reserve(kv.size());
  for (auto& [k, v] : kv) ops.push_back({k, v, v.empty()});
  return ops.empty() ? 0 : write_batch(ops.data(), ops.size());
}

int nvram_clear() {
  MDB_txn* txn = write_begin();
  if (!txn) return -1;
  int rc = mdb_drop(txn, S.settings, 0);
  if (rc == 0) rc = txn_set_total(txn, S.meta, 0);
  if (rc) {
    write_abort(txn);
    error("cannot clear the settings: %s", mdb_strerror(rc));
    return -1;
  }
  return write_end(txn);
}

int nvram_states(std::string_view list) {
  std::string key = state_key(list);
  if (key.empty()) key = " ";
  // Unchanged (the usual case) is answered from a read transaction.
  if (MDB_txn* r = read_begin()) {
    MDB_val k{key.size(), key.data()}, v;
    bool same = mdb_get(r, S.states, &k, &v) == 0 &&
                std::string_view((const char*)v.mv_data, v.mv_size) == state_of(r, list);
    read_end();
    if (same) return 0;
  }
  MDB_txn* txn = write_begin();
  if (!txn) return 1;  // unknown: treat as changed
  std::string rec = state_of(txn, list);
  MDB_val k{key.size(), key.data()}, v;
  int rc = mdb_get(txn, S.states, &k, &v);
  bool changed = rc != 0 || std::string_view((const char*)v.mv_data, v.mv_size) != rec;
  if (changed) {
    v = MDB_val{rec.size(), rec.data()};
    rc = mdb_put(txn, S.states, &k, &v, 0);
    if (rc || write_end(txn)) {
      if (rc) write_abort(txn);
      return 1;
    }
  } else {
    write_abort(txn);
  }
  return changed ? 1 : 0;
}

void nvram_delstates(std::string_view list) {
  MDB_txn* txn = write_begin();
  if (!txn) return;
  std::string key = state_key(list);
  MDB_val k{key.size(), key.data()};
  if (key.empty()) k = MDB_val{1, (void*)" "};
  if (mdb_del(txn, S.states, &k, nullptr) == 0)
    write_end(txn);
  else
    write_abort(txn);
}

int nvram_state_change(std::string_view key) { return nvram_states(key); }

int nvram_getall(char* buf, size_t size) {
  pairs kv;
  if (!snapshot(kv)) {
    if (size) buf[0] = 0;
    return size ? 0 : -1;
  }
  size_t need = 1;
  for (auto& [k, v] : kv) need += k.size() + v.size() + 2;
  if (size < need) {
    if (size) buf[0] = 0;
    return -1;
  }
  char* p = buf;
  for (auto& [k, v] : kv) {
    memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = '=';
    memcpy(p, v.data(), v.size());
    p += v.size();
    *p++ = 0;
  }
  *p = 0;
  return 0;
}

std::vector<std::pair<std::string, std::string>> nvram_getall_pairs() {
  pairs kv;
  snapshot(kv);
  return kv;
}
