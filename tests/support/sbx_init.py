"""PID 1 of one sandbox.

Started by sandbox.py as `unshare --mount --net --pid --uts --ipc --fork --kill-child
python3 -S sbx_init.py CONFIG` with the capability bounding set already reduced.  It builds the
private root (overlay of the host's root with a private upper layer on a tmpfs), fresh /proc
and sysfs, a private /dev, private copies of the global /proc/sys branches, pivots into it and
then stays as the namespace's init: it reaps orphans (so a killed daemon never lingers as a
zombie that `pidof` would still find) and receives syslog datagrams on /harness/log, appending
one JSON line per message to /harness/syslog.jsonl.

Only the standard library; no subprocess module (fork/exec by hand keeps start-up short).
"""
import ctypes
import json
import os
import platform
import select
import signal
import socket
import sys

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
MNT_DETACH = 2
CLONE_NEWNET = 0x40000000
SYS_PIVOT_ROOT = {"x86_64": 155, "aarch64": 41, "riscv64": 41, "armv7l": 218,
                  "ppc64le": 203, "s390x": 217}

libc = ctypes.CDLL(None, use_errno=True)


def _check(ret, what):
    if ret != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"{what}: {os.strerror(e)}")


def mount(src, tgt, fstype=None, flags=0, data=None):
    _check(libc.mount(src.encode() if src else None, tgt.encode(),
                      fstype.encode() if fstype else None, ctypes.c_ulong(flags),
                      data.encode() if data else None), f"mount {src} {tgt}")


def bind(src, tgt, ro=False, rec=False):
    mount(src, tgt, None, MS_BIND | (MS_REC if rec else 0))
    if ro:
        mount(None, tgt, None, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV)


def spawn(argv, env=None):
    """fork+exec, wait, return status (the init has no SIGCHLD handler yet)."""
    pid = os.fork()
    if pid == 0:
        try:
            os.execve(argv[0], argv, env or {"PATH": "/usr/sbin:/usr/bin"})
        finally:
            os._exit(127)
    _, st = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(st)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def make_dev(R, T):
    dev = R + "/dev"
    mount("tvdev", dev, "tmpfs", MS_NOSUID, "mode=755,size=1m")
    for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
                               ("urandom", 1, 9), ("tty", 5, 0), ("net/tun", 10, 200)):
        path = f"{dev}/{name}"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        try:
            os.mknod(path, 0o20666, os.makedev(major, minor))
            os.chmod(path, 0o666)
        except PermissionError:     # user namespace: bind the host's node instead
            open(path, "w").close()
            bind("/dev/" + name, path)
    try:                                     # the PPP channel device, when the kernel has it
        with open("/proc/devices") as f:
            if any(l.split()[1:] == ["ppp"] for l in f if l.split()[:1] == ["108"]):
                os.mknod(dev + "/ppp", 0o20600, os.makedev(108, 0))
    except OSError:
        pass
    os.mkdir(dev + "/pts")
    mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=620")
    os.symlink("pts/ptmx", dev + "/ptmx")
    os.mkdir(dev + "/shm")
    mount("tvshm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=16m")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                         ("log", "/harness/log")):
        os.symlink(target, f"{dev}/{name}")
    os.mkfifo(dev + "/console", 0o620)       # drained by the init into /harness/console


def make_proc(R, T):
    proc = R + "/proc"
    mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    ps = T + "/procsys"
    # The UTS values stay the real (namespaced) ones inside the private copy of kernel/.
    for f in ("hostname", "domainname"):
        if os.path.exists(f"{ps}/kernel/{f}"):
            bind(f"{proc}/sys/kernel/{f}", f"{ps}/kernel/{f}")
    bind(proc + "/sys", proc + "/sys", ro=True)
    bind(proc + "/sys/net", proc + "/sys/net")          # per network namespace: real, writable
    mount(None, proc + "/sys/net", None, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV)
    for d in ("kernel", "vm", "fs", "dev"):
        if os.path.isdir(f"{ps}/{d}") and os.path.isdir(f"{proc}/sys/{d}"):
            bind(f"{ps}/{d}", f"{proc}/sys/{d}", rec=True)
    for d in ("irq", "bus", "fs", "acpi", "scsi"):
        if os.path.isdir(f"{proc}/{d}"):
            bind(f"{proc}/{d}", f"{proc}/{d}", ro=True, rec=True)
    for f in ("sysrq-trigger", "kcore", "kmsg", "timer_list"):
        if os.path.exists(f"{proc}/{f}"):
            bind(R + "/dev/null", f"{proc}/{f}")


def make_sys(R, T):
    hidden = T + "/sys"
    os.mkdir(hidden)
    mount("sysfs", hidden, "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    bind(hidden, R + "/sys", ro=True)
    net = "/devices/virtual/net"
    if os.path.isdir(hidden + net):
        bind(hidden + net, R + "/sys" + net)             # this namespace's interfaces only


def make_wire(cfg):
    """Veth ports whose other ends live in a second network namespace (the 'wire')."""
    rd, wr = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(rd)
        try:
            _check(libc.unshare(CLONE_NEWNET), "unshare net")
            lines = []
            for port in cfg["ports"]:
                lines.append(f"link add {port['name']} address {port['peer_mac']} type veth "
                             f"peer name {port['name']} address {port['mac']} netns 1")
                lines.append(f"link set {port['name']} up")
            lines.append("link set lo up")
            batch = "/dev/.tvwire.batch"
            write(batch, "\n".join(lines) + "\n")
            st = spawn([cfg["ip"], "-b", batch])
            os.unlink(batch)
            os.write(wr, b"ok" if st == 0 else b"fail")
            signal.pause()
        finally:
            os._exit(0)
    os.close(wr)
    ok = os.read(rd, 8)
    os.close(rd)
    if ok != b"ok":
        raise RuntimeError("could not create the ports " + str(cfg["ports"]))
    return child


def split_root(cfg, T, R):
    """Without real root the kernel will not overlay the host's root (its submounts are
    locked in a user namespace): a tmpfs root with one overlay per top-level folder."""
    mount("tvroot", R, "tmpfs", 0, "mode=755")
    base = T + "/base"
    for name in sorted(set(os.listdir("/")) | set(os.listdir(base))):
        host, b, tgt = "/" + name, f"{base}/{name}", f"{R}/{name}"
        if os.path.islink(b) or (not os.path.lexists(b) and os.path.islink(host)):
            os.symlink(os.readlink(b if os.path.islink(b) else host), tgt)
            continue
        if not os.path.isdir(host) and not os.path.isdir(b):
            continue
        os.mkdir(tgt)
        if name in ("proc", "sys", "dev", "harness"):
            continue
        lowers = [d for d in (b, host) if os.path.isdir(d) and not os.path.islink(d)]
        if name in cfg["opaque"]:
            lowers = [b]
        up, work = f"{T}/upper/{name}", f"{T}/work/{name}"
        os.mkdir(up)
        os.mkdir(work)
        try:
            mount("overlay", tgt, "overlay", 0,
                  f"lowerdir={':'.join(lowers)},upperdir={up},workdir={work},userxattr")
        except OSError:
            os.rmdir(up)    # a host folder with mounts of its own stays empty here


def drop_bounding_set():
    for cap in (16, 22, 25, 34):     # sys_module, sys_boot, sys_time, syslog
        _check(libc.prctl(24, cap, 0, 0, 0), "drop capability")


def setup(cfg):
    if cfg["userns"]:
        drop_bounding_set()          # the host side could not: no CAP_SETPCAP out there
    sbx = cfg["dir"]
    T, R = sbx + "/t", sbx + "/root"
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    mount("tvsandbox", T, "tmpfs", 0, "mode=755")
    # The layers live on this tmpfs: overlayfs refuses layers nested in its lower layer (/).
    st = spawn(["/usr/bin/cp", "-a", cfg["base"], cfg["procsys"], T])
    if st != 0:
        raise RuntimeError("copying the base layer failed")
    os.rename(T + "/" + os.path.basename(cfg["base"]), T + "/base")
    os.rename(T + "/" + os.path.basename(cfg["procsys"]), T + "/procsys")
    os.mkdir(T + "/upper")
    os.mkdir(T + "/work")
    if cfg["userns"]:
        split_root(cfg, T, R)
    else:
        for d in cfg["opaque"]:
            os.setxattr(f"{T}/base/{d}", "trusted.overlay.opaque", b"y")
        mount("overlay", R, "overlay", 0,
              f"lowerdir={T}/base:/,upperdir={T}/upper,workdir={T}/work")
    make_dev(R, T)
    make_proc(R, T)
    make_sys(R, T)
    if os.path.isdir(sbx + "/harness/modules") and os.path.isdir(R + "/sys/module"):
        # the kernel's loaded modules as the module stand-ins keep them, none at the start
        bind(sbx + "/harness/modules", R + "/sys/module")
    bind(sbx + "/harness", R + "/harness")
    bind(T + "/upper", R + "/harness/upper", ro=True)
    os.chdir(R)
    _check(libc.syscall(SYS_PIVOT_ROOT[platform.machine()], b".", b"."), "pivot_root")
    _check(libc.umount2(b".", MNT_DETACH), "umount old root")
    os.chdir("/")
    socket.sethostname(cfg["hostname"])
    link_up("lo")
    if cfg["ports"]:
        wire = make_wire(cfg)  # after pivot_root: "netns 1" must name this init in this /proc
        # Keep the wire namespace without a process, so no kill inside can take the ports away.
        open("/dev/.tvwire", "w").close()
        bind(f"/proc/{wire}/ns/net", "/dev/.tvwire")
        os.kill(wire, signal.SIGKILL)
        os.waitpid(wire, 0)
    try:
        write("/proc/sys/net/unix/max_dgram_qlen", "512")
    except OSError:
        pass


def link_up(name):
    import fcntl
    import struct
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        ifr = struct.pack("16sh14x", name.encode(), 0)
        flags = struct.unpack("16sh14x", fcntl.ioctl(s, 0x8913, ifr))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sh14x", name.encode(), flags | 1))  # SIOCSIFFLAGS
    finally:
        s.close()


class Catcher:
    """Syslog receiver: glibc's syslog(3) sends "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG"."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            os.unlink("/harness/log")
        except FileNotFoundError:
            pass
        self.sock.bind("/harness/log")
        os.chmod("/harness/log", 0o666)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.setblocking(False)
        self.out = os.open("/harness/syslog.jsonl", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.on_flush = None

    @staticmethod
    def parse(data):
        text = data.decode("utf-8", "replace").rstrip("\n\0")
        pri = 13
        if text.startswith("<") and ">" in text[:5]:
            pri, text = int(text[1:text.index(">")]), text[text.index(">") + 1:]
        # optional RFC 3164 time stamp
        if len(text) > 16 and text[3] == " " and text[6] == " " and text[9] == ":" and text[15] == " ":
            text = text[16:]
        tag, pid, msg = "", None, text
        head, sep, rest = text.partition(": ")
        if sep and " " not in head:
            tag, msg = head, rest
            if tag.endswith("]") and "[" in tag:
                tag, p = tag[:-1].split("[", 1)
                pid = int(p) if p.isdigit() else None
        return {"pri": pri, "facility": pri >> 3, "level": pri & 7, "tag": tag, "pid": pid,
                "msg": msg}

    def drain(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65536)
            except BlockingIOError:
                return
            if data.startswith(b"\0tvflush "):
                # "\0tvflush ID NAME": everything queued before it is written; answer on
                # the host's socket /harness/NAME (its host path means nothing in here)
                if self.on_flush:
                    self.on_flush()
                name = data.split(b" ")[-1].decode()
                if "/" not in name:
                    try:
                        self.sock.sendto(data, "/harness/" + name)
                    except OSError:
                        pass
                continue
            os.write(self.out, (json.dumps(self.parse(data)) + "\n").encode())


def serve(catcher):
    rfd, wfd = os.pipe()
    os.set_blocking(rfd, False)
    os.set_blocking(wfd, False)
    signal.set_wakeup_fd(wfd)
    signal.signal(signal.SIGCHLD, lambda *a: None)
    # Signals to the init come from inside (the host ends a sandbox with SIGKILL): a
    # program asking init to reboot or halt is recorded, and the sandbox stays up.
    sigs = os.open("/harness/init-signals", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2,
              signal.SIGPWR, signal.SIGQUIT):
        signal.signal(s, lambda n, f: os.write(sigs, b"%d\n" % n))
    console = os.open("/dev/console", os.O_RDWR | os.O_NONBLOCK)   # never sees EOF
    cons_out = os.open("/harness/console", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def drain_console():
        while True:
            try:
                data = os.read(console, 65536)
            except BlockingIOError:
                return
            os.write(cons_out, data)
    catcher.on_flush = drain_console
    while True:
        try:
            ready, _, _ = select.select([catcher.sock, rfd, console], [], [])
        except InterruptedError:
            ready = [rfd]
        if rfd in ready:
            try:
                os.read(rfd, 512)
            except BlockingIOError:
                pass
        if console in ready:
            drain_console()
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
        catcher.drain()


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    ready = int(os.environ.pop("TV_READY_FD"))
    try:
        setup(cfg)
        catcher = Catcher()  # bound before the host is told, so no early line is lost
    except Exception as e:  # report to the host, which refuses to use this sandbox
        os.write(ready, f"error {e}\n".encode())
        sys.exit(1)
    os.write(ready, b"ready\n")
    os.close(ready)
    serve(catcher)


if __name__ == "__main__":
    main()
