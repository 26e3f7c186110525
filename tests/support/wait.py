"""Waiting on a condition instead of a fixed time.

Tests run on loaded machines with as few as two cores, where a daemon started in the
background may need seconds to answer. Every wait polls the condition itself and gives up
only after a generous bound; the bound is a guard against a hang, never a timing claim.
"""
import os
import time

# Scale for every bound (TV_WAIT_SCALE=3 under emulation, for instance).
SCALE = float(os.environ.get("TV_WAIT_SCALE", "1") or 1)
DEFAULT = 30.0


def wait_for(cond, what="the condition", timeout=DEFAULT, step=0.05, fail=True):
    """Poll cond() until it returns a true value and return that value. After timeout
    seconds (scaled), raise AssertionError naming `what`, or return the last value when
    fail is False (for callers that assert on it themselves with a better message)."""
    end = time.monotonic() + timeout * SCALE
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            if fail:
                raise AssertionError(f"gave up waiting for {what}")
            return v
        time.sleep(step)
