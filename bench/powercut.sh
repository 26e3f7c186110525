#!/bin/sh
# Power cuts on the settings store's flash (tests/kernel/powercut.py): boards whose NOR flash is
# a file, each booted again and again in a guest of scripts/vm.sh that is killed during
# settings commits (every fifth boot also recovers a damaged image while the power goes).
# Each boot checks the settings it loads: whole old or whole new, never lost or mixed.
# Usage: bench/powercut.sh [CUTS [BOARDS]]   (root; default 200 cuts on 2 boards)
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$top/build/service" ] || "$top/scripts/build.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tvpowercut.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$top"
python3 tests/kernel/powercut.py --cuts "${1:-200}" --boards "${2:-2}" --work "$work" \
	--service-bin "$top/build/service"
