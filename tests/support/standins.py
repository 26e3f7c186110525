"""Programs replaced by the recording stand-in in a router sandbox.

name -> (default mode, firmware path used when the host has no program of that name).
Modes: "record" (log the call, print/return what the test set), "pass" (log the call, then
run the real program, so a test sees both the command and its effect), "daemon" (log the
call and leave a process of that name running, like a daemon that forks).
A stand-in shadows the name in every directory of the device PATH, so absolute and PATH
calls both reach it.  Add names here as the subsystems need them.
"""

STANDINS = {
    # kernel modules: the sandbox cannot (and must not) load modules
    "insmod": ("record", "/sbin/insmod"),
    "rmmod": ("record", "/sbin/rmmod"),
    "modprobe": ("record", "/sbin/modprobe"),
    "depmod": ("record", "/sbin/depmod"),
    # board tools
    "mtd": ("record", "/sbin/mtd"),
    "hwclock": ("record", "/sbin/hwclock"),
    "ledtool": ("record", "/sbin/ledtool"),
    "setmac": ("record", "/sbin/setmac"),
    "gratarp": ("record", "/sbin/gratarp"),
    "event": ("record", "/sbin/event"),
    "reboot": ("record", "/sbin/reboot"),
    "halt": ("record", "/sbin/halt"),
    "poweroff": ("record", "/sbin/poweroff"),
    # wireless, VLAN, bonding, spanning tree, modems, PPP: absent from this kernel
    "wl": ("record", "/usr/sbin/wl"),
    "iw": ("record", "/usr/sbin/iw"),
    "iwpriv": ("record", "/usr/sbin/iwpriv"),
    "iwconfig": ("record", "/usr/sbin/iwconfig"),
    "iwlist": ("record", "/usr/sbin/iwlist"),
    "wlanconfig": ("record", "/usr/sbin/wlanconfig"),
    "vconfig": ("record", "/sbin/vconfig"),
    "ifenslave": ("record", "/sbin/ifenslave"),
    "mstpctl": ("record", "/sbin/mstpctl"),
    "comgt": ("record", "/usr/sbin/comgt"),
    "uqmi": ("record", "/usr/sbin/uqmi"),
    "pppd": ("record", "/usr/sbin/pppd"),
    # the firmware's log daemons: Debian's busybox syslogd lacks -Z and klogd needs
    # CAP_SYSLOG (dropped), so both are named processes; the harness catches /dev/log itself
    "syslogd": ("daemon", "/sbin/syslogd"),
    "klogd": ("daemon", "/sbin/klogd"),
    # real programs, recorded on the way
    "ip": ("pass", "/usr/sbin/ip"),
    "tc": ("pass", "/usr/sbin/tc"),
    "iptables": ("pass", "/usr/sbin/iptables"),
    "iptables-restore": ("pass", "/usr/sbin/iptables-restore"),
    "ip6tables": ("pass", "/usr/sbin/ip6tables"),
    "ip6tables-restore": ("pass", "/usr/sbin/ip6tables-restore"),
    "ebtables": ("pass", "/usr/sbin/ebtables"),
    "brctl": ("pass", "/usr/sbin/brctl"),
}

# The kernel lab (a guest with Debian's kernel, scripts/vm.sh): these stand-ins give way to
# the real program when the running kernel offers what it drives (name -> a path that then
# exists) and this machine has the program. modprobe becomes mode "kmod": the real modprobe
# for modules already loaded (a sandbox cannot load one), the recording stand-in otherwise.
KERNEL_REAL = {
    "pppd": "/sys/module/ppp_generic",
    "vconfig": "/proc/net/vlan/config",
    "ifenslave": "/sys/class/net/bonding_masters",
    "iw": "/sys/module/cfg80211",
    "modprobe": "/proc/modules",
}


# Daemons the program starts by their board path under /usr/sbin whose name is also one of
# its own /sbin command links: on a usrmerged host both are /usr/sbin/NAME, and the kernel lab
# (where the daemon can work) keeps the daemon instead of the link.
KERNEL_LAB_DAEMONS = ("/usr/sbin/pptpd",)


def kernel_real():
    """{name: kernel path} of the KERNEL_REAL programs that are real here."""
    import os
    return {n: p for n, p in KERNEL_REAL.items() if os.path.exists(p)
            and any(os.access(os.path.join(d, n), os.X_OK) for d in PATH_DIRS)}


# Directories of the device PATH (/sbin:/bin:/usr/sbin:/usr/bin) as host paths.
PATH_DIRS = ("/sbin", "/bin", "/usr/sbin", "/usr/bin")
DEVICE_PATH = ":".join(PATH_DIRS)
