"""Private router sandbox: the host side.

A Session builds the read-only base layers once (the built `service` with its command
links, the stand-ins, the firmware's /etc files, a snapshot of /proc/sys) in a temp folder.
Each Sandbox is one unshare'd set of mount/net/PID/UTS/IPC namespaces whose PID 1 is
sbx_init.py; every command runs through `nsenter` and the guard script, which refuses to
run anything that is not provably inside those namespaces.  See README.md beside this file.
"""
import atexit
import ctypes
import json
import os
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from collections import namedtuple

from . import binfmt
from .standins import DEVICE_PATH, KERNEL_LAB_DAEMONS, PATH_DIRS, STANDINS, kernel_real

HERE = os.path.dirname(os.path.abspath(__file__))
# what the board's pppd finds in /etc/ppp (= /tmp/ppp)
PPP_ETC = ("ip-up", "ip-down", "ipv6-up", "ipv6-down", "options", "pap-secrets", "chap-secrets",
           "peers")
REPO = os.path.dirname(os.path.dirname(HERE))
LIB = "/usr/lib/tarvex-sandbox"          # inside the sandbox (base layer)
GUARD = LIB + "/guard"
STANDIN = LIB + "/standin"
PYTHON = "/usr/bin/python3"
CAPS_DROPPED = (16, 22, 25, 34)          # sys_module, sys_boot, sys_time, syslog
PROCSYS_COPIED = ("kernel", "vm", "fs", "dev")
MODULES_MARK = ".tvmodules"              # marks the sandbox's /sys/module (see standin.sh)
OPAQUE = ("tmp", "var", "run")           # start empty, as after the device's boot mounts
VAR_SKELETON = ("var/run", "var/log", "var/lock", "var/tmp", "var/lib/misc", "var/spool")

Result = namedtuple("Result", "rc out err")
Call = namedtuple("Call", "name argv env cwd")
LogLine = namedtuple("LogLine", "tag level msg pid facility")

_libc = ctypes.CDLL(None, use_errno=True)
# Without root a sandbox runs in a user namespace of its own (see README.md, Limits).
ROOTLESS = os.geteuid() != 0


class SandboxError(RuntimeError):
    pass


# Further capabilities a sandbox can be started without (Session.sandbox(drop=...)).
CAP_NUMBERS = {"sys_admin": 21, "mknod": 27, "sys_rawio": 17, "sys_ptrace": 19,
               "sys_resource": 24, "sys_nice": 23, "net_admin": 12, "net_raw": 13}


class _SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]


class _SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_SockFilter))]


# syslog(2) fails with EPERM: kernels that still take CAP_SYS_ADMIN in place of the dropped
# CAP_SYSLOG (Debian 12's 6.1) would otherwise let a sandbox read, clear or set the level of
# the machine's kernel log (sysinit sets the console level). Its number on each machine the
# harness runs on (this one, and the board lab's ARM and s390x guests), by AUDIT_ARCH_*:
SYSLOG_NR = {0xc000003e: 103,    # x86-64
             0x40000003: 103,    # i386
             0x40000028: 103,    # 32-bit ARM (EABI)
             0xc00000b7: 116,    # aarch64
             0x80000016: 103}    # s390x


def _no_syslog_filter():
    """A = arch; one jump per known arch to its number's check; any other arch: allow."""
    nrs = sorted(set(SYSLOG_NR.values()))
    archs = list(SYSLOG_NR.items())
    prog = [_SockFilter(0x20, 0, 0, 4)]                              # A = seccomp_data.arch
    n = len(archs)
    for i, (arch, nr) in enumerate(archs):
        # over the remaining arch jumps and the allow to that number's block of four
        prog.append(_SockFilter(0x15, n - i + 4 * nrs.index(nr), 0, arch))
    prog.append(_SockFilter(0x06, 0, 0, 0x7fff0000))                # SECCOMP_RET_ALLOW
    for nr in nrs:
        prog += [_SockFilter(0x20, 0, 0, 0),                         # A = seccomp_data.nr
                 _SockFilter(0x15, 0, 1, nr),                        # syslog?
                 _SockFilter(0x06, 0, 0, 0x00050000 | 1)]            # SECCOMP_RET_ERRNO | EPERM
        prog.append(_SockFilter(0x06, 0, 0, 0x7fff0000))            # else allow
    return (_SockFilter * len(prog))(*prog)


_NO_SYSLOG = _no_syslog_filter()
_NO_SYSLOG_PROG = _SockFprog(len(_NO_SYSLOG), _NO_SYSLOG)


def _child_setup():
    """preexec for everything started towards a sandbox: die with the test runner and
    carry no capability (nor syslog call) that could reach the host."""
    _libc.prctl(1, signal.SIGKILL, 0, 0, 0)            # PR_SET_PDEATHSIG
    if ROOTLESS:      # no capability out here; dropped inside the user namespace instead
        return
    for cap in CAPS_DROPPED:
        if _libc.prctl(24, cap, 0, 0, 0) != 0:         # PR_CAPBSET_DROP
            os._exit(126)
    if _libc.prctl(22, 2, ctypes.byref(_NO_SYSLOG_PROG), 0, 0) != 0:   # PR_SET_SECCOMP, filter
        os._exit(126)


def _host_ns():
    """Namespace inodes of the test runner (and of the host's init when readable)."""
    inodes = set()
    for pid in ("self", "1"):
        for ns in ("mnt", "net", "pid"):
            try:
                inodes.add(os.stat(f"/proc/{pid}/ns/{ns}").st_ino)
            except OSError:
                pass
    return ":".join(str(i) for i in sorted(inodes))


def _atomic_write(path, data, mode=0o644):
    """Host-side write into a harness folder: never follows a link planted inside."""
    tmp = f"{path}.tmp{os.getpid()}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.replace(tmp, path)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def sweep_stale(root=None):
    """Remove session folders left by a test runner that was killed (no mounts or
    processes survive it: those die with the namespaces; only files can remain)."""
    root = root or tempfile.gettempdir()
    for name in os.listdir(root):
        if not name.startswith("tvsbx-"):
            continue
        path = os.path.join(root, name)
        try:
            with open(os.path.join(path, "owner")) as f:
                owner = int(f.read())
        except (OSError, ValueError):
            continue
        if not _pid_alive(owner):
            shutil.rmtree(path, ignore_errors=True)


def preflight():
    """Why a sandbox cannot run here, or None."""
    if ROOTLESS:
        try:
            with open("/proc/sys/user/max_user_namespaces") as f:
                if int(f.read()) == 0:
                    return "not root, and user namespaces are disabled on this kernel"
        except (OSError, ValueError):
            pass
        p = subprocess.run(["/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--net",
                            "/bin/true"], capture_output=True, text=True)
        if p.returncode != 0:
            return f"not root, and no user namespace here: {p.stderr.strip()}"
    for tool in ("/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/cp", "/usr/bin/stat"):
        if not os.access(tool, os.X_OK):
            return f"{tool} is missing (util-linux/coreutils)"
    return None


class Session:
    """Base layers shared by the sandboxes of one test run."""

    def __init__(self, service_bin=None, root=None, kernel_lab=False):
        """kernel_lab: in a guest whose kernel has PPP, 802.1Q, bonding, Wi-Fi (scripts/vm.sh),
        the stand-ins of standins.KERNEL_REAL give way to the real programs (self.real)."""
        why = preflight()
        if why:
            raise SandboxError(why)
        self.service_bin = service_bin if service_bin and os.path.exists(service_bin) else None
        # A cross-built binary runs through the qemu-user handler of binfmt_misc.
        self.emulator = None
        # The emulated core, in the environment of every process inside (see binfmt).
        self.cpu_model = None
        self.cpu_handler = None
        self.emulator_env = {}
        if self.service_bin:
            try:
                self.emulator = binfmt.ensure_runnable(self.service_bin)
            except binfmt.BinfmtError as e:
                raise SandboxError(str(e)) from e
            if self.emulator:
                self.cpu_model = binfmt.cpu_model(self.service_bin)
            if self.cpu_model:
                try:
                    self.cpu_handler = binfmt.ensure_cpu_handler(self.service_bin,
                                                                 self.cpu_model)
                except binfmt.BinfmtError as e:
                    raise SandboxError(str(e)) from e
                self.emulator_env = {"QEMU_CPU": self.cpu_model}
        sweep_stale(root)
        self.dir = tempfile.mkdtemp(prefix="tvsbx-", dir=root)
        with open(os.path.join(self.dir, "owner"), "w") as f:
            f.write(str(os.getpid()))
        self.host_ns = _host_ns()
        self.kernel_lab = kernel_lab
        self.real = kernel_real() if kernel_lab else {}
        self.modes = {n: ("kmod" if n == "modprobe" else None) if n in self.real else mode
                      for n, (mode, _) in STANDINS.items()}
        self.sandboxes = []
        self._bases = {}
        self._copied = {}
        self._seq = 0
        self.procsys = self._snapshot_procsys()
        self.sleeper = os.path.join(self.dir, "sleep")
        shutil.copy2("/usr/bin/sleep", self.sleeper)
        atexit.register(self.close)

    # ---- base layers ----------------------------------------------------------------
    def base(self, firmware):
        kind = "router" if firmware else "host"
        if kind not in self._bases:
            self._bases[kind] = self._build_base(kind, firmware)
        return self._bases[kind]

    def _build_base(self, kind, firmware):
        b = os.path.join(self.dir, "base-" + kind)
        lib = b + LIB
        os.makedirs(lib + "/real")
        for src, dst in (("guard.sh", GUARD), ("standin.sh", STANDIN)):
            with open(os.path.join(HERE, src)) as f:
                text = f.read()
            text = text.replace("@RS@", "\x1e").replace("@US@", "\x1f").replace("@GS@", "\x1d")
            _atomic_write(b + dst, text, 0o755)
        for d in OPAQUE + VAR_SKELETON + ("harness", "proc", "sys", "dev"):
            os.makedirs(os.path.join(b, d), exist_ok=True)
        if firmware:
            self._install_firmware(b)
        return b

    def _install_firmware(self, b):
        def host_dir(path):
            return os.path.realpath(os.path.dirname(path))   # /sbin -> /usr/sbin (usrmerge)

        if self.service_bin:
            sbin = b + host_dir("/sbin/service")
            os.makedirs(sbin, exist_ok=True)
            shutil.copy2(self.service_bin, sbin + "/service")
            if self.cpu_model:      # run by the handler of its core (see binfmt)
                binfmt.mark(sbin + "/service", self.cpu_model)
            with open(os.path.join(REPO, "src/firmware/links.txt")) as f:
                links = [l.strip() for l in f if l.startswith("/")]
            for link in links:
                if link == "/sbin/service":
                    continue
                d = b + host_dir(link)
                # usrmerge puts /sbin/NAME where the board has a daemon the program runs
                # by its own path: the kernel lab keeps the daemon (KERNEL_LAB_DAEMONS)
                if self.real and os.path.join(host_dir(link), os.path.basename(link)) in \
                        KERNEL_LAB_DAEMONS:
                    continue
                os.makedirs(d, exist_ok=True)
                dst = os.path.join(d, os.path.basename(link))
                if not os.path.lexists(dst):
                    os.symlink("/sbin/service", dst)
        etc = os.path.join(REPO, "data/etc")
        if os.path.isdir(etc):
            shutil.copytree(etc, b + "/etc", symlinks=True, dirs_exist_ok=True)
        for name, (_, fwpath) in STANDINS.items():
            if self.modes[name]:
                self._install_standin(b, name, self.modes[name], fwpath)
        # The board's module tree: its own drivers, no PCI or USB Ethernet candidate (the
        # kernel lab's guest shows its real one).
        if not self.kernel_lab:
            mods = b + os.path.realpath("/lib/modules") + "/" + os.uname().release
            os.makedirs(mods, exist_ok=True)
            shutil.copy2(os.path.join(HERE, "board_modules.dep"), mods + "/modules.dep")
            for f in ("modules.builtin", "modules.alias"):
                open(os.path.join(mods, f), "w").close()
        if "pppd" in self.real:
            self._board_ppp_layout(b)
            self._install_standin(b, "pppd", "pass", "/usr/sbin/pppd")
            for d in {os.path.realpath(d) for d in PATH_DIRS
                      if os.path.lexists(os.path.join(d, "pppd"))} | {"/usr/sbin"}:
                os.unlink(b + d + "/pppd")
                shutil.copy2(os.path.join(HERE, "board_pppd.sh"), b + d + "/pppd")
            # pppoe-server likewise: Debian's, without the board build's kernel mode
            real = shutil.which("pppoe-server", path=DEVICE_PATH)
            if real:
                real = os.path.realpath(real)
                os.makedirs(b + LIB + "/real", exist_ok=True)
                shutil.copy2(real, b + LIB + "/real/pppoe-server")
                shutil.copy2(os.path.join(HERE, "board_pppoe_server.sh"), b + real)

    @staticmethod
    def _board_ppp_layout(b):
        """Where the board's pppd and xl2tpd find their files: /etc/ppp is /tmp/ppp (hooks,
        secrets), /etc/xl2tpd is /tmp/xl2tpd, the plugins are /usr/lib/rp-pppoe.so and
        /usr/lib/pppol2tp.so (Debian's are built for /etc and /usr/lib/pppd/VERSION)."""
        import glob
        os.makedirs(b + "/etc", exist_ok=True)
        # /etc/ppp: a folder of links into /tmp/ppp, so that board_pppd.sh can put a private
        # one over it for a pppd given its own secrets file
        os.makedirs(b + "/etc/ppp")
        for n in PPP_ETC:
            os.symlink("/tmp/ppp/" + n, b + "/etc/ppp/" + n)
        os.setxattr(b + "/etc/ppp", "trusted.overlay.opaque", b"y")
        os.symlink("/tmp/xl2tpd", b + "/etc/xl2tpd")
        for so in ("rp-pppoe.so", "pppol2tp.so"):
            found = sorted(glob.glob("/usr/lib/pppd/*/" + so))
            if found:
                os.makedirs(b + "/usr/lib", exist_ok=True)
                os.symlink(found[-1], b + "/usr/lib/" + so)

    def _install_standin(self, b, name, mode, fwpath):
        found = [d for d in PATH_DIRS if os.path.lexists(os.path.join(d, name))]
        dirs = {os.path.realpath(d) for d in found} | {os.path.realpath(os.path.dirname(fwpath))}
        if mode in ("pass", "kmod"):
            real = next((os.path.realpath(os.path.join(d, name)) for d in found), None)
            if real is None:
                raise SandboxError(f"pass-through stand-in {name}: no real program on the host")
            dst = b + LIB + "/real/" + name
            if os.path.dirname(real) in dirs:       # shadowed by the stand-in: keep a copy
                first = self._copied.setdefault((b, real), dst)
                if first == dst:
                    shutil.copy2(real, dst)
                else:
                    os.link(first, dst)
            else:
                os.symlink(real, dst)               # multi-call targets keep argv[0] = name
        for d in dirs:
            os.makedirs(b + d, exist_ok=True)
            dst = os.path.join(b + d, name)
            if os.path.lexists(dst):
                os.unlink(dst)
            os.symlink(STANDIN, dst)

    def _snapshot_procsys(self):
        """Plain-file copy of the /proc/sys branches that are not per network namespace."""
        root = os.path.join(self.dir, "procsys")
        for top in PROCSYS_COPIED:
            for d, dirs, files in os.walk("/proc/sys/" + top):
                rel = os.path.relpath(d, "/proc/sys")
                os.makedirs(os.path.join(root, rel), exist_ok=True)
                for fn in files:
                    src = os.path.join(d, fn)
                    try:
                        mode = os.stat(src).st_mode & 0o777
                    except OSError:
                        continue
                    data = b""
                    if mode & 0o444:
                        try:
                            with open(src, "rb") as f:
                                data = f.read(65536)
                        except OSError:
                            pass
                    with open(os.path.join(root, rel, fn), "wb") as f:
                        f.write(data)
                    os.chmod(os.path.join(root, rel, fn), mode | 0o200)
        return root

    # ---- sandboxes ------------------------------------------------------------------
    def sandbox(self, name="router", firmware=True, ports=None, **kw):
        self._seq += 1
        if ports is None:
            ports = ("ixp0", "ixp1") if firmware else ()
        sb = Sandbox(self, name, f"s{self._seq}", firmware, ports, **kw)
        self.sandboxes.append(sb)
        try:
            sb.start()
        except BaseException:
            sb.close()
            raise
        return sb

    def close(self):
        for sb in list(self.sandboxes):
            sb.close()
        if self.dir and os.path.isdir(self.dir):
            shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None


def _mac(index, peer):
    """Board port i: 02:54:56:00:00:0i; its far end 02:54:57:00:00:0i."""
    return "02:54:%02x:00:00:%02x" % (0x57 if peer else 0x56, index)


class Sandbox:
    """One private router (or plain host).  All methods run on the host side."""

    def __init__(self, session, name, sid, firmware, ports, hostname=None, drop=()):
        self.session = session
        self.name = name
        self.sid = sid
        self.firmware = firmware
        self.dir = os.path.join(session.dir, sid)
        self.harness = self.dir + "/harness"
        self.ports = list(ports)
        self.hostname = hostname or name
        # nsenter itself needs CAP_SYS_ADMIN: further drops happen inside, before the guard
        # (in a user namespace all of them: capabilities there are the namespace's)
        for c in drop:
            if c not in CAP_NUMBERS:
                raise SandboxError(f"unknown capability {c}")
        drop = tuple(drop) + (("sys_module", "sys_boot", "sys_time", "syslog") if ROOTLESS else ())
        self._drop = ["/usr/bin/setpriv", "--bounding-set",
                      ",".join("-" + c for c in drop)] if drop else []
        self.pid = None          # host pid of the sandbox's init
        self._pidfd = None
        self._proc = None
        self._n = 0
        self._installed = set()
        self._harness_paths = set()

    # ---- life cycle -----------------------------------------------------------------
    def start(self, timeout=60):
        for d in ("t", "root", "harness/standin", "harness/daemons", "harness/upper"):
            os.makedirs(os.path.join(self.dir, d))
        base = self.session.base(self.firmware)
        cfg = {
            "dir": self.dir, "base": base, "procsys": self.session.procsys,
            "opaque": list(OPAQUE), "hostname": self.hostname, "userns": ROOTLESS,
            "ip": LIB + "/real/ip" if os.path.exists(base + LIB + "/real/ip") else "/usr/bin/ip",
            "ports": [{"name": p, "mac": _mac(i, False), "peer_mac": _mac(i, True)}
                      for i, p in enumerate(self.ports)],
        }
        with open(self.dir + "/config.json", "w") as f:
            json.dump(cfg, f)
        for name, mode in (self.session.modes.items() if self.firmware else ()):
            if mode and mode != "record":
                self.standin(name, mode=mode)
        for f in ("calls.log", "console", "syslog.jsonl", "init-signals"):
            open(os.path.join(self.harness, f), "w").close()
        if self.firmware and not self.session.kernel_lab:
            # the kernel's loaded modules, kept by the module stand-ins (a guest's are real)
            os.makedirs(os.path.join(self.harness, "modules"))
            open(os.path.join(self.harness, "modules", MODULES_MARK), "w").close()
        rfd, wfd = os.pipe()
        log = open(self.dir + "/init.log", "wb")
        try:
            self._proc = subprocess.Popen(
                ["/usr/bin/unshare"] + (["--user", "--map-root-user"] if ROOTLESS else []) +
                ["--mount", "--net", "--pid", "--uts", "--ipc", "--fork",
                 "--kill-child", "--propagation", "private",
                 PYTHON, "-S", "-B", os.path.join(HERE, "sbx_init.py"), self.dir + "/config.json"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=[wfd],
                env={"PATH": "/usr/sbin:/usr/bin", "TV_READY_FD": str(wfd),
                     **self.session.emulator_env},
                preexec_fn=_child_setup, cwd="/")
        finally:
            os.close(wfd)
            log.close()
        try:
            msg = b""
            deadline = time.monotonic() + timeout
            while not msg.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([rfd], [], [], left)[0]:
                    break
                chunk = os.read(rfd, 256)
                if not chunk:
                    break
                msg += chunk
        finally:
            os.close(rfd)
        if msg != b"ready\n":
            with open(self.dir + "/init.log", "rb") as f:
                detail = f.read().decode(errors="replace")[-2000:]
            raise SandboxError(f"sandbox {self.name} did not start: {msg.decode(errors='replace')}"
                               f"{detail}")
        self.pid = self._find_init()
        self._pidfd = os.pidfd_open(self.pid)
        if self._ppid(self.pid) != self._proc.pid:    # the pidfd really holds our init
            raise SandboxError("sandbox init changed under us")

    @staticmethod
    def _ppid(pid):
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])

    def _find_init(self):
        try:
            with open(f"/proc/{self._proc.pid}/task/{self._proc.pid}/children") as f:
                kids = [int(x) for x in f.read().split()]
        except OSError:
            kids = [int(p) for p in os.listdir("/proc") if p.isdigit()
                    and self._safe_ppid(int(p)) == self._proc.pid]
        if len(kids) != 1:
            raise SandboxError(f"cannot find the sandbox init (children {kids})")
        return kids[0]

    def _safe_ppid(self, pid):
        try:
            return self._ppid(pid)
        except (OSError, ValueError, IndexError):
            return None

    def close(self):
        """Kill the namespace's init (the kernel then kills every process inside, and the
        mounts and interfaces go with the namespaces), then remove the folder."""
        if self._pidfd is not None:
            try:
                signal.pidfd_send_signal(self._pidfd, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(self._pidfd)
            self._pidfd = None
        if self._proc is not None:
            if self._proc.poll() is None:
                try:
                    self._proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait()
            self._proc = None
        if self.pid is not None:
            deadline = time.monotonic() + 5
            while os.path.exists(f"/proc/{self.pid}") and time.monotonic() < deadline:
                time.sleep(0.01)
            self.pid = None
        if os.path.isdir(self.dir):
            shutil.rmtree(self.dir, ignore_errors=True)
        if self in self.session.sandboxes:
            self.session.sandboxes.remove(self)

    @property
    def alive(self):
        return self._proc is not None and self._proc.poll() is None

    # ---- running commands -----------------------------------------------------------
    def run(self, cmd, input=None, timeout=60, env=None, record=True, check=False):
        """Run a command inside (a list, or a string split like a shell would, without a
        shell).  Returns Result(rc, out, err)."""
        if not self.alive:
            raise SandboxError(f"sandbox {self.name} is not running")
        argv = shlex.split(cmd) if isinstance(cmd, str) else [str(a) for a in cmd]
        e = {"PATH": DEVICE_PATH, "HOME": "/root", "LC_ALL": "C", "TERM": "dumb",
             **self.session.emulator_env}
        if not record:
            e["TV_NORECORD"] = "1"
        e.update(env or {})
        self._n += 1
        outp, errp = f"{self.dir}/out.{self._n}", f"{self.dir}/err.{self._n}"
        # Files, not pipes: a daemon started by the command may keep its output open.
        with open(outp, "wb+") as out, open(errp, "wb+") as err:
            stdin = subprocess.DEVNULL
            if input is not None:
                stdin = tempfile.TemporaryFile(dir=self.dir)
                stdin.write(input.encode() if isinstance(input, str) else input)
                stdin.seek(0)
            try:
                p = subprocess.Popen(
                    ["/usr/bin/nsenter", "-t", str(self.pid)] + (["-U", "--preserve-credentials"] if ROOTLESS else [])
                    + ["-m", "-u", "-i", "-n", "-p"]
                    + self._drop + [GUARD, self.session.host_ns] + argv,
                    stdin=stdin, stdout=out, stderr=err, env=e, cwd="/",
                    preexec_fn=_child_setup, start_new_session=True)
                try:
                    rc = p.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
                    raise SandboxError(f"timeout after {timeout}s: {argv}")
            finally:
                if input is not None:
                    stdin.close()
            out.seek(0)
            err.seek(0)
            res = Result(rc, out.read().decode("utf-8", "surrogateescape"),
                         err.read().decode("utf-8", "surrogateescape"))
        os.unlink(outp)
        os.unlink(errp)
        if rc == 125 and "sandbox guard" in res.err:
            raise SandboxError(res.err.strip())
        if check and rc != 0:
            raise SandboxError(f"{argv} failed ({rc}): {res.err.strip()}")
        return res

    def sh(self, script, check=True, **kw):
        """Run a shell command line inside (not recorded as a stand-in call); returns its
        standard output.  For reading kernel state: sh("ip -br addr"), sh("iptables-save")."""
        kw.setdefault("record", False)
        return self.run(["/bin/sh", "-c", script], check=check, **kw).out

    def wire(self, script, check=True):
        """Run a shell command line in the namespace holding the far ends of the ports."""
        return self.sh(f"exec nsenter --net=/dev/.tvwire /bin/sh -c {shlex.quote(script)}",
                       check=check)

    BOOT_STEPS = ("devinit", "sysinit", "post_sysinit", "init_start")

    def boot(self):
        """Run the boot steps as the device's init does, in order; returns
        [(step, Result)].  Steps that mount proc, sysfs or /dev want a sandbox started
        with drop=("sys_admin", "mknod") (see README.md, Limits)."""
        return [(step, self.run(["service", step, "start"])) for step in self.BOOT_STEPS]

    # ---- settings store -------------------------------------------------------------
    def nvram_set(self, values=None, **kw):
        values = dict(values or {}, **kw)
        if not values:
            return
        self.run(["/bin/sh", "-c", 'for kv; do nvram set "$kv" || exit; done', "nvram_set"]
                 + [f"{k}={v}" for k, v in values.items()], check=True)

    def nvram_get(self, key):
        out = self.run(["nvram", "get", key]).out
        return out[:-1] if out.endswith("\n") else out

    def nvram_show(self):
        res = {}
        for line in self.run(["nvram", "show"], check=True).out.splitlines():
            k, sep, v = line.partition("=")
            if sep:
                res[k] = v
        return res

    # ---- what happened --------------------------------------------------------------
    def calls(self, name=None):
        """Stand-in calls in order: Call(name, argv (argv[0] = name), env dict, cwd)."""
        data = self._harness_read("calls.log").decode("utf-8", "surrogateescape")
        res = []
        for rec in data.split("\x1d\n"):
            if not rec:
                continue
            parts = rec.split("\x1e")
            if len(parts) < 4:
                continue
            n, cwd, args, envtext = parts[0], parts[1], parts[2], "\x1e".join(parts[3:])
            if name is not None and n != name:
                continue
            argv = [n] + args.split("\x1f")[:-1]
            env = {}
            try:
                for tok in shlex.split(envtext):
                    if tok != "export" and "=" in tok:
                        k, v = tok.split("=", 1)
                        env[k] = v
            except ValueError:
                pass
            res.append(Call(n, argv, env, cwd))
        return res

    def argvs(self, name=None):
        """Just the argument vectors of calls(name), each joined with blanks."""
        return [" ".join(c.argv) for c in self.calls(name)]

    def flush_log(self, timeout=30):
        """Wait until every line sent to /dev/log so far is in the capture."""
        name = f".ctl-{os.getpid() % 10**10}"
        # through the init's root: short enough for a socket address wherever the folder is
        inner = f"/proc/{self.pid}/root/harness"
        path = f"{inner}/{name}"
        tag = f"\0tvflush {time.monotonic_ns()} {name}".encode()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            if os.path.lexists(path):
                os.unlink(path)
            s.bind(path)
            s.settimeout(timeout)
            s.sendto(tag, inner + "/log")
            while s.recv(256) != tag:
                pass
        finally:
            s.close()
            if os.path.lexists(path):
                os.unlink(path)

    def log_lines(self, tag=None):
        """Syslog lines caught on the sandbox's /dev/log, oldest first."""
        self.flush_log()
        res = []
        for line in self._harness_read("syslog.jsonl").decode().splitlines():
            d = json.loads(line)
            if tag is None or d["tag"] == tag:
                res.append(LogLine(d["tag"], d["level"], d["msg"], d["pid"], d["facility"]))
        return res

    def log_text(self, tag=None):
        """The log as 'tag: message' lines (for `in` tests and readable failures)."""
        return "\n".join(f"{l.tag}: {l.msg}" for l in self.log_lines(tag))

    def console(self):
        """What was written to /dev/console (boot steps' console lines)."""
        self.flush_log()                   # also drains the console into the capture
        return self._harness_read("console").decode("utf-8", "surrogateescape")

    def init_signals(self):
        """Signals sent to the sandbox's init (reboot/halt requests), as numbers."""
        return [int(x) for x in self._harness_read("init-signals").split()]

    def clear_records(self):
        """Forget the stand-in calls and log lines so far (e.g. after a test's set-up)."""
        self.flush_log()
        for f in ("calls.log", "syslog.jsonl"):
            fd = os.open(os.path.join(self.harness, f), os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW)
            os.close(fd)

    def _harness_read(self, name):
        """A capture file of /harness, never through a link planted inside."""
        try:
            fd = os.open(os.path.join(self.harness, name), os.O_RDONLY | os.O_NOFOLLOW)
        except FileNotFoundError:
            return b""
        with os.fdopen(fd, "rb") as f:
            return f.read()

    # ---- files ----------------------------------------------------------------------
    def read_file(self, path):
        res = self.run(["cat", "--", path], record=False)
        if res.rc != 0:
            raise FileNotFoundError(f"{self.name}:{path}: {res.err.strip()}")
        return res.out

    def exists(self, path):
        return self.run(["test", "-e", path], record=False).rc == 0

    def write_file(self, path, data, mode=0o644):
        self.run(["/bin/sh", "-c", 'umask 077; cat > "$1" && chmod "$2" "$1"', "write", path,
                  "%o" % mode], input=data, record=False, check=True)

    def upper_files(self):
        """Everything written to the root file system since the start: {path: kind}, kind
        'f' file, 'd' directory, 'l' link, 'deleted' for a removed lower file."""
        out = self.run(["find", "/harness/upper", "-mindepth", "1", "-printf", r"%y %P\n"],
                       record=False, check=True).out
        res = {}
        for line in out.splitlines():
            kind, _, rel = line.partition(" ")
            path = "/" + rel
            if path.startswith(LIB) or path in self._harness_paths:
                continue
            res[path] = "deleted" if kind == "c" else kind
        # directories of the lower layer copied up only for what the harness put there
        for path in sorted((p for p, k in res.items() if k == "d"), reverse=True):
            if os.path.isdir(path) and not any(q.startswith(path + "/") for q in res):
                del res[path]
        return res

    def load_modules(self, *names):
        """Mark kernel modules loaded (as an earlier load would have), in the kernel's spelling."""
        keys = " ".join(n.replace("-", "_") for n in names)
        self.sh(f"for k in {keys}; do mkdir -p /sys/module/$k && echo live > /sys/module/$k/initstate; done")

    # ---- processes and stand-ins ----------------------------------------------------
    def pidof(self, name):
        """Pids (inside) of the processes whose name is `name`."""
        script = ('for d in /proc/[0-9]*; do read -r c < "$d/comm" 2>/dev/null && '
                  '[ "$c" = "$1" ] && echo "${d#/proc/}"; done; true')
        out = self.run(["/bin/sh", "-c", script, "pidof", name[:15]], record=False).out
        return [int(x) for x in out.split()]

    def start_daemon(self, name, ignore_term=False):
        """Start a process named `name` that sleeps; it exits on SIGTERM unless
        ignore_term, then only SIGKILL ends it.  Returns its pid inside."""
        self._sleeper(name)
        script = ('%s /harness/daemons/"$1" infinity </dev/null >/dev/null 2>&1 & p=$!\n'
                  'c=$1; [ ${#c} -gt 15 ] && c=${c%%"${c#???????????????}"}\n'
                  # until the exec shows: a short spin, then 10 ms steps for 60 s at most
                  'i=0; while read -r n < /proc/$p/comm && [ "$n" != "$c" ] && [ $i -lt 7000 ];'
                  ' do i=$((i+1)); [ $i -lt 1000 ] || sleep 0.01; done\n'
                  '[ "$n" = "$c" ] || { echo "$c did not start" >&2; exit 1; }\necho $p') % ("trap '' TERM;" if ignore_term else "")
        return int(self.run(["/bin/sh", "-c", script, "daemon", name], record=False,
                            check=True).out)

    def _sleeper(self, name):
        dst = os.path.join(self.harness, "daemons", name)
        if not os.path.exists(dst):
            os.link(self.session.sleeper, dst)

    def standin(self, name, out=None, rc=None, script=None, mode=None, path=None):
        """Tell stand-in `name` what to print (out), return (rc), do first (script, shell
        sourced with the call's "$@") or be (mode: record/pass/daemon/daemon-noterm).
        A name not in standins.STANDINS is installed at `path` (default /usr/sbin/NAME)."""
        if self.alive and (not self.session.modes.get(name) or path) and name not in self._installed:
            # Shadow the name wherever the device PATH has it (or at path / /usr/sbin),
            # keeping the first real program found for the pass mode.
            install = ('n=$1; shift; r=%s/real/$n\n'
                      '[ $# -gt 0 ] || for d in /usr/sbin /usr/bin; do [ -e "$d/$n" ] && '
                      'set -- "$@" "$d/$n"; done\n'
                      '[ $# -gt 0 ] || set -- /usr/sbin/$n\n'
                      'for t; do\n'
                      '  [ -e "$r" ] || [ ! -e "$t" ] || [ "$t" -ef %s ] || cp -L "$t" "$r"\n'
                      '  ln -sfn %s "$t" || exit\n'
                      '  echo "$t"\n'
                      'done') % (LIB, STANDIN, STANDIN)
            paths = self.run(["/bin/sh", "-c", install, "standin", name] + ([path] if path else []),
                             record=False, check=True).out
            self._harness_paths.update(os.path.normpath(p) for p in paths.split())
            self._installed.add(name)
        base = os.path.join(self.harness, "standin", name)
        for ext, val in (("out", out), ("rc", rc), ("sh", script), ("mode", mode)):
            if val is not None:
                _atomic_write(f"{base}.{ext}", val if ext != "rc" else f"{int(val)}\n")
        if mode and mode.startswith("daemon"):
            self._sleeper(name)

    def reset_standin(self, name):
        for ext in ("out", "rc", "sh", "mode"):
            try:
                os.unlink(os.path.join(self.harness, "standin", f"{name}.{ext}"))
            except FileNotFoundError:
                pass
