"""Running a cross-built `service` in the sandbox: the kernel's binfmt_misc hands a foreign
ELF binary to qemu-user, with the handlers that Debian's qemu-user-static ships in
/usr/lib/binfmt.d.  `ensure_runnable(path)` registers the one a binary needs (mounting
binfmt_misc first when it is not) and raises BinfmtError with the reason when it cannot.

The handlers carry the F flag: the kernel opens the emulator at registration, so it is
found inside a sandbox whatever that sandbox's root holds.  Registration is machine-wide,
as the package's own postinst does it; a handler already there is used as it is.

qemu-arm emulates its newest core unless told otherwise.  `cpu_model(path)` names the core a
binary built for an older architecture must run on (an ARMv5TE build: "pxa255", the board's
XScale class), so that an instruction newer than the board's traps.  Two ways get it there:
the sandbox's copy of the binary is marked (`mark`: CPU_MARKS in EI_ABIVERSION, a byte
neither the kernel nor qemu reads and which Debian's handler requires to be 0) and run by a
handler of its own (`ensure_cpu_handler`) that starts qemu on that core whatever the
caller's environment; and every process inside gets QEMU_CPU, which qemu-user reads at each
exec of any other ARM program.
"""
import os
import shutil
import subprocess
import tempfile

BINFMT_D = ("/usr/lib/binfmt.d", "/etc/binfmt.d")
MISC = "/proc/sys/fs/binfmt_misc"
HEADER = 128

# e_machine numbers for the messages
MACHINES = {3: "i386", 8: "mips", 20: "ppc", 21: "ppc64", 22: "s390x", 40: "arm", 62: "x86-64",
            183: "aarch64", 243: "riscv"}


class BinfmtError(RuntimeError):
    pass


def elf_header(path):
    with open(path, "rb") as f:
        return f.read(HEADER)


def describe(hdr):
    """'arm, 32-bit little-endian' for an ELF header."""
    if hdr[:4] != b"\x7fELF" or len(hdr) < 20:
        return "not an ELF file"
    order = "little" if hdr[5] == 1 else "big"
    machine = int.from_bytes(hdr[18:20], order)
    bits = 64 if hdr[4] == 2 else 32
    return f"{MACHINES.get(machine, f'machine {machine}')}, {bits}-bit {order}-endian"


def byte_order(path):
    """'little' or 'big': the byte order the binary was built for (EI_DATA)."""
    hdr = elf_header(path)
    if hdr[:4] != b"\x7fELF":
        raise BinfmtError(f"{path} is not an ELF file")
    return "little" if hdr[5] == 1 else "big"


def native(hdr):
    """True when this machine runs the header's binaries itself (class, order and machine of
    the Python interpreter, or i386 on x86-64)."""
    own = elf_header("/proc/self/exe")
    if hdr[4:6] == own[4:6] and hdr[18:20] == own[18:20]:
        return True
    return own[18:20] == (62).to_bytes(2, "little") and hdr[4:6] == b"\x01\x01" and \
        hdr[18:20] == (3).to_bytes(2, "little") and os.path.exists("/lib/ld-linux.so.2")


def interpreter(path):
    """The program interpreter (PT_INTERP) a dynamic ELF binary names, or None."""
    with open(path, "rb") as f:
        hdr = f.read(64)
        order = "little" if hdr[5] == 1 else "big"
        num = lambda a, b: int.from_bytes(hdr[a:b], order)
        phoff, phentsize, phnum = ((num(32, 40), num(54, 56), num(56, 58)) if hdr[4] == 2
                                   else (num(28, 32), num(42, 44), num(44, 46)))
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            ph = f.read(phentsize)
            if int.from_bytes(ph[0:4], order) == 3:
                off, size = ((int.from_bytes(ph[8:16], order), int.from_bytes(ph[32:40], order))
                             if hdr[4] == 2 else
                             (int.from_bytes(ph[4:8], order), int.from_bytes(ph[16:20], order)))
                f.seek(off)
                return f.read(size).rstrip(b"\0").decode(errors="replace")
    return None


SHT_ARM_ATTRIBUTES = 0x70000003
TAG_CPU_ARCH = 6
# Tag_CPU_arch values up to v5TEJ -> the qemu core that implements exactly that architecture
ARM_CORES = {0: "pxa255", 1: "pxa255", 2: "pxa255", 3: "pxa255", 4: "pxa255", 5: "arm926"}


def _uleb(data, i):
    v = shift = 0
    while i < len(data):
        b = data[i]
        i += 1
        v |= (b & 0x7f) << shift
        shift += 7
        if not b & 0x80:
            break
    return v, i


def arm_cpu_arch(path):
    """Tag_CPU_arch of a 32-bit ARM ELF file's build attributes ("aeabi" file attributes),
    or None (not ARM, or no such attribute)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        return None
    order = "little" if data[5] == 1 else "big"
    num = lambda a, n: int.from_bytes(data[a:a + n], order)
    if num(18, 2) != 40:
        return None
    shoff, shentsize, shnum = num(32, 4), num(46, 2), num(48, 2)
    for k in range(shnum):
        sh = shoff + k * shentsize
        if num(sh + 4, 4) != SHT_ARM_ATTRIBUTES:
            continue
        sec = data[num(sh + 16, 4):num(sh + 16, 4) + num(sh + 20, 4)]
        if sec[:1] != b"A":
            return None
        i = 1
        while i + 4 <= len(sec):
            sub_end = i + int.from_bytes(sec[i:i + 4], order)
            if sub_end <= i:
                return None
            vendor_end = sec.index(b"\0", i + 4)
            if sec[i + 4:vendor_end] == b"aeabi":
                j = vendor_end + 1
                while j + 5 <= sub_end:
                    tag, size = sec[j], int.from_bytes(sec[j + 1:j + 5], order)
                    if size == 0:
                        return None
                    if tag == 1:                     # file attributes
                        a, end = j + 5, j + size
                        while a < end:
                            t, a = _uleb(sec, a)
                            if t == TAG_CPU_ARCH:
                                return _uleb(sec, a)[0]
                            if t in (4, 5, 67) or (t > 32 and t % 2 == 1):
                                a = sec.index(b"\0", a) + 1     # a string
                            elif t == 32:                      # number, then a string
                                a = sec.index(b"\0", _uleb(sec, a)[1]) + 1
                            else:
                                a = _uleb(sec, a)[1]
                    j += size
            i = sub_end
    return None


def cpu_model(path):
    """The qemu CPU model a binary must run on (QEMU_CPU), or None for the emulator's
    default: an ARM build for an architecture before ARMv6 runs on a core of exactly that
    architecture."""
    return ARM_CORES.get(arm_cpu_arch(path))


EI_ABIVERSION = 8
CPU_MARKS = {"pxa255": 0x35, "arm926": 0x36}


def mark(path, cpu):
    """Marks a copy of a binary for the handler of `cpu` (ensure_cpu_handler)."""
    with open(path, "r+b") as f:
        f.seek(EI_ABIVERSION)
        f.write(bytes([CPU_MARKS[cpu]]))


def ensure_cpu_handler(path, cpu):
    """Registers (once per machine) the handler that runs binaries of path's kind marked for
    `cpu` on that core: its interpreter (qemu_cpu.c, built here) starts the qemu handler's
    emulator with QEMU_CPU set.  Returns its name; raises BinfmtError when it cannot."""
    hdr = elf_header(path)
    what = describe(hdr)
    base = [e for e in handlers() if matches(e, hdr)]
    if not base or len(base[0]["magic"]) <= EI_ABIVERSION or \
            base[0]["mask"][EI_ABIVERSION] != 0xff:
        raise BinfmtError(f"{path} is built for {what}: no qemu handler to derive the {cpu} one from")
    base = base[0]
    name = f"tarvex-{base['name']}-{cpu}"
    if os.path.exists(os.path.join(MISC, name)):
        if not _enabled(name):
            raise BinfmtError(f"the binfmt handler {name} is registered but disabled "
                              f"(echo 1 > {MISC}/{name})")
        return name
    magic = bytearray(base["magic"])
    magic[EI_ABIVERSION] = CPU_MARKS[cpu]
    esc = lambda b: "".join(f"\\x{c:02x}" for c in b)
    d = tempfile.mkdtemp(prefix="tvbinfmt-")
    try:
        # The F flag opens the interpreter now: it need not outlive the registration.
        wrapper = os.path.join(d, f"qemu-{cpu}")
        p = subprocess.run(["gcc", "-O2", "-static", f'-DCPU="{cpu}"',
                            f'-DINTERP="{base["interpreter"]}"', "-o", wrapper,
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "qemu_cpu.c")],
                           capture_output=True, text=True)
        if p.returncode != 0:
            raise BinfmtError(f"building the {cpu} handler's interpreter failed: {p.stderr.strip()}")
        flags = "".join(c for c in base["flags"] if c in "PC") + "F"
        line = f":{name}:M::{esc(magic)}:{esc(base['mask'])}:{wrapper}:{flags}"
        try:
            with open(os.path.join(MISC, "register"), "w") as f:
                f.write(line)
        except OSError as e:
            if not os.path.exists(os.path.join(MISC, name)):
                raise BinfmtError(f"registering the binfmt handler {name} failed ({e.strerror}; "
                                  f"it needs root on the host)") from e
    finally:
        shutil.rmtree(d, ignore_errors=True)
    return name


def _unescape(field):
    return field.encode("latin-1").decode("unicode_escape").encode("latin-1")


def parse(line):
    """A binfmt.d line ':name:type:offset:magic:mask:interpreter:flags' as a dict, or None."""
    line = line.strip()
    if not line or line.startswith("#") or len(line) < 2:
        return None
    sep = line[0]
    parts = line[1:].split(sep)
    if len(parts) < 6 or parts[1] != "M":
        return None
    name, _, offset, magic, mask, interp = parts[:6]
    magic, mask = _unescape(magic), _unescape(mask) if mask else None
    return {"name": name, "offset": int(offset or 0), "magic": magic,
            "mask": mask or b"\xff" * len(magic), "interpreter": interp,
            "flags": parts[6] if len(parts) > 6 else "", "line": line}


def matches(entry, hdr):
    off, magic, mask = entry["offset"], entry["magic"], entry["mask"]
    if len(hdr) < off + len(magic):
        return False
    return all((hdr[off + i] & mask[i]) == (magic[i] & mask[i]) for i in range(len(magic)))


def handlers():
    found = []
    for d in BINFMT_D:
        if not os.path.isdir(d):
            continue
        for fn in sorted(os.listdir(d)):
            if not fn.endswith(".conf"):
                continue
            with open(os.path.join(d, fn), errors="replace") as f:
                found += [e for e in map(parse, f) if e]
    return found


def _mounted():
    return os.path.exists(os.path.join(MISC, "register"))


def _enabled(name):
    try:
        with open(os.path.join(MISC, name)) as f:
            return f.readline().strip() == "enabled"
    except OSError:
        return False


def ensure_runnable(path):
    """Returns None for a binary this machine runs, else the name of the binfmt handler that
    now runs it; raises BinfmtError saying why it cannot be run."""
    hdr = elf_header(path)
    if hdr[:4] != b"\x7fELF" or native(hdr):
        return None
    what = describe(hdr)
    interp = interpreter(path)
    if interp:
        raise BinfmtError(f"{path} is built for {what} and linked dynamically (needs {interp}): "
                          f"the sandbox runs a foreign binary only when it is static")
    entries = [e for e in handlers() if matches(e, hdr)]
    if not entries:
        raise BinfmtError(f"{path} is built for {what}: no binfmt handler for it in "
                          f"{' or '.join(BINFMT_D)} (install qemu-user-static)")
    entry = entries[0]
    if not os.path.exists(entry["interpreter"]):
        raise BinfmtError(f"{path} is built for {what}: its emulator {entry['interpreter']} "
                          f"is missing (install qemu-user-static)")
    if not _mounted():
        p = subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", MISC],
                           capture_output=True, text=True)
        if p.returncode != 0 or not _mounted():
            raise BinfmtError(f"{path} is built for {what}: binfmt_misc cannot be mounted at "
                              f"{MISC} ({p.stderr.strip() or 'not supported'}); "
                              f"as root: mount -t binfmt_misc binfmt_misc {MISC}")
    try:
        with open(os.path.join(MISC, "status")) as f:
            if f.read().strip() != "enabled":
                raise BinfmtError(f"{path} is built for {what}: binfmt_misc is disabled "
                                  f"(echo 1 > {MISC}/status)")
    except OSError as e:
        raise BinfmtError(f"{path} is built for {what}: {MISC}/status: {e}") from e
    name = entry["name"]
    if os.path.exists(os.path.join(MISC, name)):
        if not _enabled(name):
            raise BinfmtError(f"{path} is built for {what}: the binfmt handler {name} is "
                              f"registered but disabled (echo 1 > {MISC}/{name})")
        return name
    try:
        with open(os.path.join(MISC, "register"), "w") as f:
            f.write(entry["line"])
    except OSError as e:
        if not os.path.exists(os.path.join(MISC, name)):   # another run may have won the race
            raise BinfmtError(f"{path} is built for {what}: registering the binfmt handler "
                              f"{name} failed ({e.strerror}; it needs root on the host)") from e
    return name
