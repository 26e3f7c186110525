"""The sandbox runs a cross-built service: the binfmt handler for the binary's ELF header is
found in qemu-user-static's files and registered; what cannot run is refused with the reason."""
import os
import shutil
import subprocess

import pytest

from support import binfmt
from support.sandbox import ROOTLESS, SandboxError, Session

# Debian's qemu-user-static handlers for the two cross targets (/usr/lib/binfmt.d).
ARM = (r":qemu-arm:M::\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00"
       r"\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff"
       r"\xff:/usr/libexec/qemu-binfmt/arm-binfmt-P:OPF")
S390X = (r":qemu-s390x:M::\x7f\x45\x4c\x46\x02\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
         r"\x02\x00\x16:\xff\xff\xff\xff\xff\xff\xff\xfc\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe"
         r"\xff\xff:/usr/libexec/qemu-binfmt/s390x-binfmt-P:OPF")


def header(cls, data, machine, etype=2):
    order = "little" if data == 1 else "big"
    return (b"\x7fELF" + bytes([cls, data, 1]) + bytes(9) + etype.to_bytes(2, order)
            + machine.to_bytes(2, order) + bytes(12))


@pytest.mark.parametrize("hdr,arm,s390x,what", [
    (header(1, 1, 40), True, False, "arm, 32-bit little-endian"),
    (header(1, 1, 40, etype=3), True, False, "arm, 32-bit little-endian"),   # static-pie
    (header(2, 2, 22), False, True, "s390x, 64-bit big-endian"),
    (header(1, 2, 40), False, False, "arm, 32-bit big-endian"),               # armeb
    (header(2, 1, 62), False, False, "x86-64, 64-bit little-endian"),
])
def test_handler_matching(hdr, arm, s390x, what):
    a, s = binfmt.parse(ARM), binfmt.parse(S390X)
    assert (a["name"], a["interpreter"], a["flags"]) == (
        "qemu-arm", "/usr/libexec/qemu-binfmt/arm-binfmt-P", "OPF")
    assert binfmt.matches(a, hdr) == arm and binfmt.matches(s, hdr) == s390x
    assert binfmt.describe(hdr) == what


def cross_build(tmp_path, cc, flags, text):
    if not shutil.which(cc) or not os.path.exists("/usr/lib/binfmt.d/qemu-arm.conf"):
        pytest.skip(f"{cc} or qemu-user-static missing (scripts/cross.sh armhf installs them)")
    src = tmp_path / "service.c"
    src.write_text('#include <stdio.h>\nint main(int c, char **v) { printf("%s %s\\n", '
                   f'"{text}", v[0]); return 7; }}\n')
    out = tmp_path / "service"
    subprocess.run([cc, "-O2", *flags, "-o", str(out), str(src)], check=True)
    return str(out)


@pytest.mark.skipif(ROOTLESS, reason="registering a binfmt handler needs root")
def test_static_arm_binary_runs_as_the_firmware(tmp_path):
    path = cross_build(tmp_path, "arm-linux-gnueabihf-gcc", ["-static"], "arm says")
    session = Session(service_bin=path)
    try:
        assert session.emulator == "qemu-arm"
        assert open(f"{binfmt.MISC}/qemu-arm").readline().strip() == "enabled"
        res = session.sandbox("router").run(["/sbin/rc"])
        # argv[0] preserved (the P flag): the multi-call binary sees the name it was run by
        assert (res.rc, res.out) == (7, "arm says /sbin/rc\n")
    finally:
        session.close()


def test_dynamic_foreign_binary_is_refused_with_the_reason(tmp_path):
    path = cross_build(tmp_path, "arm-linux-gnueabihf-gcc", [], "arm")
    with pytest.raises(SandboxError, match="linked dynamically .*ld-linux-armhf.so.3.*static"):
        Session(service_bin=path)


def test_binary_without_a_handler_is_refused(tmp_path):
    path = tmp_path / "service"
    path.write_bytes(header(1, 1, 0x9999) + bytes(64))
    with pytest.raises(SandboxError, match="machine 39321.*no binfmt handler"):
        Session(service_bin=str(path))


# The firmware stand-in: "v7" executes movw (ARMv6T2 and later, in ARM code), a path runs that
# program, nothing says it ran. Built for ARMv7 its own start executes movw too.
CPU_PROBE = r'''#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int c, char **v) {
#if __ARM_ARCH >= 7
	__asm__ volatile(".inst 0xe3000007" ::: "r0");
#endif
	if (c > 1 && strcmp(v[1], "v7") == 0)
		__asm__ volatile(".inst 0xe3000007" ::: "r0");
	else if (c > 1) {
		execv(v[1], v + 1);
		return 126;
	}
	printf("ran\n");
	return 0;
}
'''


@pytest.mark.skipif(ROOTLESS, reason="registering a binfmt handler needs root")
def test_armv5_build_runs_on_an_armv5_core(tmp_path):
    """An ARMv5TE service runs on qemu's pxa255 core, from a bare environment too, and so does
    every ARM program it or the harness starts: an ARMv7 instruction dies of SIGILL there,
    while it runs where the service is an ARMv7 build."""
    cc = "arm-linux-gnueabi-gcc"
    if not shutil.which(cc) or not os.path.exists("/usr/lib/binfmt.d/qemu-arm.conf"):
        pytest.skip(f"{cc} or qemu-user-static missing (scripts/cross.sh armel installs them)")
    src = tmp_path / "probe.c"
    src.write_text(CPU_PROBE)
    built = {}
    for march in ("armv5te", "armv7-a"):
        built[march] = str(tmp_path / march)
        subprocess.run([cc, "-O2", "-static", "-marm", f"-march={march}", "-o", built[march],
                        str(src)], check=True)
    assert binfmt.cpu_model(built["armv5te"]) == "pxa255"
    assert binfmt.cpu_model(built["armv7-a"]) is None
    calls = (["/sbin/rc", "v7"],                          # the service itself
             ["/usr/bin/env", "-i", "/sbin/rc", "v7"],    # ... started with no environment
             ["/harness/v7"],                             # another ARM program
             ["/sbin/rc", "/harness/v7"])                 # ... as the service's child
    for service, rc in (("armv5te", -4), ("armv7-a", 0)):
        session = Session(service_bin=built[service])
        try:
            sb = session.sandbox("router")
            shutil.copy2(built["armv7-a"], sb.harness + "/v7")
            assert sb.run(["/sbin/rc"]).out == "ran\n"
            assert [sb.run(c).rc for c in calls] == [rc] * len(calls), service
        finally:
            session.close()
