#!/bin/sh
# Sets up the machine, builds, and runs every test suite; then the fuzz targets for 15 s each,
# the unit tests once more under the address and undefined-behaviour sanitizers, and the
# cross builds' tests. Every stage after the native suites runs; any failure fails the script.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
(cd "$top/build" && ctest --output-on-failure -j2 "$@")
status=0
# The kernel lab: tests/kernel in qemu guests with Debian's kernel (one guest per file).
"$top/scripts/kernel.sh" || status=1
"$top/scripts/fuzz.sh" 15 || status=1
"$top/scripts/sanitize.sh" || status=1
# Cross builds: scripts/cross.sh ARCH builds build-ARCH/, runs its unit tests under qemu-user
# and then the representative part of the emulated system suite (scripts/cross.sh ARCH alone
# runs all of it).
for arch in armhf s390x armel; do
	TARVEX_CROSS_SYSTEM=quick "$top/scripts/cross.sh" "$arch" || status=1
done
exit $status
