#!/bin/sh
# Sets up the machine, builds, and runs every test suite, then the cross builds' tests.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
(cd "$top/build" && ctest --output-on-failure -j2 "$@")
# Cross builds: scripts/cross.sh ARCH builds build-ARCH/, runs its unit tests under qemu-user
# and then the representative part of the emulated system suite (scripts/cross.sh ARCH alone
# runs all of it). Both run; the script fails if either does.
status=0
for arch in armhf s390x; do
	TARVEX_CROSS_SYSTEM=quick "$top/scripts/cross.sh" "$arch" || status=1
done
exit $status
