"""What the running kernel offers, asked of the kernel itself (tests decide from these rather
than from what one machine's kernel lacks)."""
import os
import subprocess


def has_ppp():
    """The PPP layer: /dev/ppp opens (the kernel loads ppp_generic on demand)."""
    try:
        os.close(os.open("/dev/ppp", os.O_RDWR))
        return True
    except OSError:
        return False


def has_nl80211():
    """The nl80211 generic-netlink family (cfg80211), loaded on demand by the lookup."""
    return subprocess.run(["genl", "ctrl", "get", "name", "nl80211"], capture_output=True).returncode == 0
