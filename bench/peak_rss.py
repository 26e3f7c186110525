#!/usr/bin/python3
"""Resident peak (VmHWM) of one command, not counting its children: the command runs
traced (PTRACE_O_TRACEEXIT) and its /proc status is read at the exit stop.
Usage: peak_rss.py COMMAND [ARGS...]; prints "peak_kib N" on standard error, exits with
the command's status.
Under qemu-user (a cross-built command run through binfmt) the peak is the emulator's; with
QEMU_GUEST_BASE set (e.g. 0x200000000) the resident size of the 32-bit guest's address space
at exit is printed too, as "guest_kib N": the program's own pages without the emulator's."""
import ctypes
import os
import signal
import sys

PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_EVENT_EXIT = 0x40, 6
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def guest_rss(pid, base):
    kib, inside = 0, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                start = int(head.split("-")[0], 16)
                inside = base <= start < base + (1 << 32)
            elif head == "Rss:" and inside:
                kib += int(line.split()[1])
    return kib


base = int(os.environ["QEMU_GUEST_BASE"], 16) if os.environ.get("QEMU_GUEST_BASE") else None
guest = -1
pid = os.fork()
if pid == 0:
    libc.ptrace(PTRACE_TRACEME, 0, None, None)
    os.execvp(sys.argv[1], sys.argv[1:])
_, st = os.waitpid(pid, 0)  # the stop after exec
libc.ptrace(PTRACE_SETOPTIONS, pid, None, ctypes.c_void_p(PTRACE_O_TRACEEXIT))
libc.ptrace(PTRACE_CONT, pid, None, None)
peak = -1
while True:
    _, st = os.waitpid(pid, 0)
    if os.WIFEXITED(st) or os.WIFSIGNALED(st):
        break
    sig = os.WSTOPSIG(st)
    if sig == signal.SIGTRAP and (st >> 16) == PTRACE_EVENT_EXIT:
        peak = hwm(pid)
        if base is not None:
            guest = guest_rss(pid, base)
        sig = 0
    libc.ptrace(PTRACE_CONT, pid, None, ctypes.c_void_p(sig))
print(f"peak_kib {peak}", file=sys.stderr)
if base is not None:
    print(f"guest_kib {guest}", file=sys.stderr)
sys.exit(os.WEXITSTATUS(st) if os.WIFEXITED(st) else 128 + os.WTERMSIG(st))
