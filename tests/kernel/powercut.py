"""Host side of the power-cut run: boards whose flash is a host file, each booted again and
again in a qemu guest that commits settings until the host kills qemu at a random moment.

A board's flash is a file mapped into the guest as shared memory (ivshmem) and driven there by
phram as a NOR chip: every word JFFS2 programs lands in the file at once and in order, nothing
is cached in the guest, and what the guest had not yet written when qemu is killed is lost, as
on a power cut. Each boot first reports the settings the store loaded from that flash; they
must be the whole set of the last generation whose commit had returned before the cut, or of
the one that was being committed. Every DAMAGE_EVERY-th boot first damages the image, and the
power goes while the store recovers from its previous copy: that boot and the next must load
the previous copy's whole set.

    python3 tests/kernel/powercut.py --cuts 100 --boards 2 [--seed S] [--work DIR]
    (bench/powercut.sh; tests/kernel/host_powercut.py is the test)
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from support.wait import wait_for  # noqa: E402

FLASH_SIZE = 4 << 20   # a 4 MiB flash file system partition
KEYS, ODD, STEPS = 400, 50, 25    # as tests/kernel/powercut_guest.sh
DAMAGE_EVERY = 5       # every fifth boot starts from a damaged image
BOOT_BOUND = 180       # seconds from qemu start to the guest's report (scaled by TV_WAIT_SCALE)


def generation(g):
    """The settings of generation g, as the guest's gen_pairs makes them (0: no settings)."""
    if g == 0:
        return {}
    kv = {"pc_gen": str(g)}
    for i in range(KEYS):
        x = (g * 7919 + i * 104729 + 1) % 2147483647
        v = f"{g}.{i}."
        for _ in range(STEPS):
            x = (x * 48271) % 2147483647
            v += "%010d" % x
        kv["pc_k%03d" % i] = v
    if g % 2:
        for i in range(ODD):
            kv["pc_odd_%02d" % i] = str(g)
    return kv


def parse_show(text):
    kv = {}
    for line in text.splitlines():
        k, sep, v = line.partition("=")
        if sep:
            kv[k] = v
    return kv


def describe(seen):
    """Which generation a loaded set is, or why it is none."""
    if not seen:
        return 0, None
    try:
        g = int(seen.get("pc_gen", ""))
    except ValueError:
        return None, f"no generation key in {len(seen)} settings"
    want = generation(g)
    if seen == want:
        return g, None
    missing = sorted(set(want) - set(seen))
    extra = sorted(set(seen) - set(want))
    wrong = sorted(k for k in want if k in seen and seen[k] != want[k])
    return None, (f"generation {g} not whole: {len(missing)} missing {missing[:3]}, "
                  f"{len(extra)} extra {extra[:3]}, {len(wrong)} wrong {wrong[:3]}")


@dataclass
class Boot:
    board: int
    number: int
    last_done: int           # newest generation whose commit had returned before this boot
    found: int = None        # generation loaded by the store
    problem: str = None
    notes: list = field(default_factory=list)   # store messages, leftover files
    commits: int = 0         # commits finished in this boot before the cut
    damaged: bool = False    # the image was damaged before the store loaded it
    cut_in_commit: bool = False   # the cut came while a commit was running
    cut_in_load: bool = False     # the cut came before the store had loaded the flash
    seconds: float = 0.0


def launcher():
    """The guest command for one boot: scripts/vm.sh with the board's flash (bounded, so a
    guest outlives a driver killed before its cut by minutes at most)."""
    vm = os.path.join(TOP, "scripts", "vm.sh")
    return lambda flash, pidfile, args: [
        vm, "--cpus", "1", "--mem", "512", "--timeout", str(2 * BOOT_BOUND), "--flash", flash,
        "--pidfile", pidfile, "--", *args]


class Guest:
    """One guest's report lines as they arrive, with the host's time of arrival."""

    def __init__(self, proc, log_path):
        self.proc, self.lines, self.events = proc, [], []
        self.lock = threading.Lock()
        self.log = open(log_path, "w")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.log.write(line + "\n")
            word, _, rest = line.partition(" ")
            with self.lock:
                self.lines.append(line)
                if word in ("prev", "load", "seen", "note", "ready", "commit", "done", "error"):
                    self.events.append((time.monotonic(), word, rest))
        self.log.close()

    def all(self, word):
        with self.lock:
            return [(t, rest) for t, w, rest in self.events if w == word]

    def tail(self):
        with self.lock:
            return "\n".join(self.lines[-40:])


class Board:
    def __init__(self, number, work, service, rng, log):
        self.number, self.rng, self.log = number, rng, log
        self.dir = os.path.join(work, f"board{number}")
        os.makedirs(self.dir, exist_ok=True)
        self.flash = os.path.join(self.dir, "flash.img")
        with open(self.flash, "wb") as f:   # an erased chip
            f.write(b"\xff" * FLASH_SIZE)
        self.service = service
        self.last_done = 0
        self.commit_time = 0.05   # seconds a commit takes, as seen from here
        self.load_time = 0.05     # seconds the store's first use (the flash load) takes
        self.boots = []

    def boot(self, mode, launch):
        """One boot. mode "cut": check what the store loads, then commit until the power is
        cut; "damage": the image damaged first, the power cut while the store recovers (or
        later, while committing); "check": only check."""
        n = len(self.boots)
        pidfile = os.path.join(self.dir, f"boot{n}.pid")
        guest = ["sh", os.path.join("tests", "kernel", "powercut_guest.sh"), self.service, mode]
        b = Boot(self.number, n, self.last_done, damaged=False)
        t0 = time.monotonic()
        # The guest needs no module of vm.sh's list but jffs2 (phram takes the flash's address).
        proc = subprocess.Popen(launch(self.flash, pidfile, guest), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=TOP,
                                env=dict(os.environ, TARVEX_VM_MODULES="jffs2"),
                                start_new_session=True)
        g = Guest(proc, os.path.join(self.dir, f"boot{n}.log"))
        where = f"board {self.number} boot {n}"

        def failed():
            err = g.all("error")
            if err:
                return f"{where}: {err[0][1]}"
            if proc.poll() is not None:
                g.reader.join(5)
                if not g.all("ready") and not g.all("error"):
                    return f"{where}: the guest ended (status {proc.returncode}) before its report"
            return None

        def ended():
            return g.all("error") or proc.poll() is not None

        try:
            if mode == "damage":
                wait_for(lambda: g.all("load") or ended(), f"{where}: the store's load",
                         timeout=BOOT_BOUND, step=0.002)
                prev = g.all("prev")
                b.damaged = bool(prev)
                if b.damaged:   # the store must now load the previous copy
                    b.last_done = int(prev[0][1])
                    time.sleep(self.rng.uniform(0, self.load_time))  # the cut's moment
                    self._kill(pidfile, proc)
            wait_for(lambda: g.all("ready") or ended(), f"{where} to report", timeout=BOOT_BOUND,
                     step=0.01)
            if g.all("ready"):
                seen = parse_show("\n".join(rest for _, rest in g.all("seen")))
                b.found, b.problem = describe(seen)
                allowed = (b.last_done,) if b.damaged else (b.last_done, b.last_done + 1)
                if b.problem is None and b.found not in allowed:
                    b.problem = (f"generation {b.found} loaded, expected "
                                 + " or ".join(map(str, allowed)))
                load = g.all("load")
                loaded = (g.all("seen") + g.all("note") + g.all("ready"))[0][0]
                if load:   # up to the first line after the store's load
                    self.load_time = loaded - load[0][0]
            elif not b.damaged:
                raise AssertionError(f"{failed()}\n{g.tail()}")
            b.notes = [rest for _, rest in g.all("note")]
            if mode == "check":
                wait_for(lambda: proc.poll() is not None, f"{where}: the guest to power off",
                         timeout=BOOT_BOUND)
                if proc.returncode != 0:
                    raise AssertionError(f"{where}: status {proc.returncode}\n{g.tail()}")
            else:
                if proc.poll() is None:
                    self._cut(g, pidfile, proc, where)
                if g.all("error"):
                    raise AssertionError(f"{failed()}\n{g.tail()}")
                commits, done = g.all("commit"), g.all("done")
                b.commits = len(done)
                b.cut_in_commit = len(commits) > len(done)
                b.cut_in_load = not g.all("ready")
                times = [d[0] - c[0] for c, d in zip(commits, done)]
                if times:
                    self.commit_time = sum(times) / len(times)
                if done:
                    self.last_done = int(done[-1][1].split()[0])
                elif b.found is not None and not b.problem:
                    self.last_done = b.found
                else:
                    self.last_done = b.last_done
        finally:
            if proc.poll() is None:
                self._kill(pidfile, proc)
            g.reader.join(30)
        b.seconds = time.monotonic() - t0
        self.boots.append(b)
        self.log(b)
        return b

    def _cut(self, g, pidfile, proc, where):
        """The power cut. Mostly while a commit runs: k-th commit of this boot started, then a
        random part of a commit's length; k = 0: shortly after the check, while the first
        generation is being set (and JFFS2 may still be erasing or collecting)."""
        k = self.rng.randrange(4)
        if k == 0:
            delay = self.rng.uniform(0, 0.3)
        else:
            wait_for(lambda: len(g.all("commit")) >= k or g.all("error") or proc.poll() is not None,
                     f"{where}: commit {k}", timeout=BOOT_BOUND, step=0.002)
            delay = self.rng.uniform(0, 1.25 * self.commit_time)
        time.sleep(delay)   # the moment of the cut is the test's input, not a wait
        self._kill(pidfile, proc)

    def _kill(self, pidfile, proc):
        """SIGKILL to qemu itself (the launcher then reports the guest killed)."""
        pid = None
        try:
            with open(pidfile) as f:
                pid = int(f.read().split()[0])
        except (FileNotFoundError, ValueError, IndexError):
            pass
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        else:   # qemu not started yet: end the whole launch
            os.killpg(proc.pid, signal.SIGKILL)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


@dataclass
class Result:
    cuts: int
    boots: list
    seconds: float

    @property
    def failures(self):
        return [b for b in self.boots if b.problem]

    def summary(self):
        checked = [b for b in self.boots if b.number > 0]
        old = sum(1 for b in checked if not b.problem and b.found == b.last_done)
        new = sum(1 for b in checked if not b.problem and b.found == b.last_done + 1)
        commits = sum(b.commits for b in self.boots)
        in_commit = sum(1 for b in self.boots if b.cut_in_commit)
        damaged = [b for b in self.boots if b.damaged]
        in_load = sum(1 for b in damaged if b.cut_in_load)
        noted = sum(1 for b in checked if b.notes)
        return (f"{self.cuts} cuts on {len({b.board for b in self.boots})} boards in "
                f"{self.seconds:.0f} s, {commits} commits: {in_commit} cuts during a commit, "
                f"{len(damaged)} boots recovering a damaged image ({in_load} cut during the "
                f"recovery); each boot found the old set {old} times, the new {new} times, "
                f"lost or mixed {len(self.failures)}; {noted} boots with store messages or "
                f"leftover files")


def run(cuts, boards, work, service="build/service", seed=None, launch=None, log=None):
    """cuts power cuts spread over boards side by side; every cut is checked by a boot."""
    seed = random.randrange(1 << 32) if seed is None else seed
    launch = launch or launcher()
    log = log or (lambda b: None)
    lock = threading.Lock()

    def logged(b):
        with lock:
            log(b)

    per = [cuts // boards + (1 if i < cuts % boards else 0) for i in range(boards)]
    errors = []
    t0 = time.monotonic()
    made = [Board(i, work, service, random.Random(seed * 31 + i), logged) for i in range(boards)]

    def drive(board, n):
        try:
            for i in range(n):
                board.boot("damage" if i % DAMAGE_EVERY == DAMAGE_EVERY - 1 else "cut", launch)
            board.boot("check", launch)
        except Exception as e:   # noqa: BLE001  (reported by the caller)
            errors.append(e)

    threads = [threading.Thread(target=drive, args=(b, n)) for b, n in zip(made, per)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    boots = sorted((b for m in made for b in m.boots), key=lambda b: (b.board, b.number))
    return Result(sum(per), boots, time.monotonic() - t0), seed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cuts", type=int, default=100)
    ap.add_argument("--boards", type=int, default=2)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--work", default="/tmp/tarvex-powercut")
    ap.add_argument("--service-bin", default="build/service")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)

    def log(b):
        state = b.problem or (f"generation {b.found} (last done {b.last_done})"
                              if b.found is not None else f"cut before its report (previous "
                              f"copy: generation {b.last_done})")
        print(f"board {b.board} boot {b.number:3d} {b.seconds:5.1f} s: {state}; "
              f"{b.commits} commits" + ("; image damaged" if b.damaged else "")
              + ("; cut in the load" if b.damaged and b.cut_in_load else "")
              + ("; cut in a commit" if b.cut_in_commit else "")
              + (f"; {', '.join(b.notes)}" if b.notes else ""), flush=True)

    res, seed = run(a.cuts, a.boards, a.work, a.service_bin, a.seed, log=log)
    print(f"seed {seed}: {res.summary()}")
    return 1 if res.failures else 0


if __name__ == "__main__":
    sys.exit(main())
