"""Power cuts during settings commits on the board's flash file system (JFFS2 on a NOR chip),
in guests of scripts/vm.sh that this machine kills at random moments and boots again.

Runs here, not in a guest (it starts the guests): scripts/kernel.sh runs it after the guest
files. TARVEX_POWERCUT_CUTS sets the number of cuts (bench/powercut.sh runs more)."""
import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import powercut  # noqa: E402
from support.plugin import service_bin  # noqa: E402

CUTS = int(os.environ.get("TARVEX_POWERCUT_CUTS", "50"))


def test_settings_are_whole_old_or_new_after_every_cut(request, tmp_path, capsys):
    if not shutil.which("qemu-system-x86_64"):
        pytest.fail("qemu-system-x86_64 is missing (scripts/setup.sh installs qemu-system-x86)")
    bin_ = os.path.abspath(service_bin(request.config))
    assert not bin_.startswith("/tmp/"), "the guest has its own /tmp: give a binary outside it"
    lines = []

    def log(b):
        lines.append(f"board {b.board} boot {b.number}: "
                     + (b.problem or f"generation {b.found} (last done {b.last_done})")
                     + ("; damaged image" if b.damaged else "")
                     + (f"; {', '.join(b.notes)}" if b.notes else ""))

    res, seed = powercut.run(CUTS, 2, str(tmp_path), service=bin_, log=log)
    with capsys.disabled():
        print(f"\npower cuts, seed {seed}: {res.summary()}")
    assert not res.failures, f"seed {seed}:\n" + "\n".join(lines)
    assert res.cuts == CUTS and len(res.boots) == CUTS + 2
    # The cuts met the commits and the recoveries, not only the time between them (a damage
    # boot right after a cut that left the previous copy as the image itself damages nothing).
    assert sum(b.cut_in_commit for b in res.boots) >= CUTS // 10, res.summary()
    assert sum(b.damaged for b in res.boots) >= CUTS // 25, res.summary()
