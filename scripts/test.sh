#!/bin/sh
# Sets up the machine, builds, and runs every test suite.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
(cd "$top/build" && ctest --output-on-failure -j2 "$@")
# Cross builds: scripts/cross.sh ARCH builds build-ARCH/, runs its unit tests under qemu-user
# and then scripts/cross_system.sh ARCH; every run takes the representative part of the
# emulated system suite (scripts/cross.sh alone, or cross_system.sh ARCH, runs all of it).
for arch in armhf s390x; do
	if [ -f "$top/scripts/cross.sh" ]; then
		TARVEX_CROSS_SYSTEM=quick "$top/scripts/cross.sh" "$arch"
	elif [ -f "$top/build-$arch/service" ]; then
		"$top/scripts/cross_system.sh" "$arch" --quick
	else
		echo "test.sh: no build-$arch/service: its system suite is not run"
	fi
done
