#!/bin/sh
# Sets up the machine, builds, and runs every test suite; then the fuzz targets for 15 s each,
# the unit tests once more under the address and undefined-behaviour sanitizers, the cross
# builds' tests and the lab boot of the armel build in an ARM guest. Every stage after the
# native suites runs; any failure fails the script.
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
# The board lab: the armel build boots in the lab inside an ARM guest with Debian's armhf
# kernel (scripts/vm.sh --arch; the guest image is built once into build-board/), then the
# sandbox's own isolation checks run there on the board's architecture.
(cd "$top" && scripts/vm.sh --arch armhf --timeout 1200 --boot-retries 2 -- sh -c 'rc=0
	scripts/lab.sh --no-setup --service-bin /board/sbin/service || rc=1
	python3 -m pytest -q -p no:cacheprovider tests/lab/test_lab_basics.py \
		--service-bin /board/sbin/service || rc=1
	exit $rc') || status=1
# What qemu-user leaves out for s390x, in a full-system s390x guest with the s390x build.
"$top/scripts/cross_system.sh" s390x --guest || status=1
exit $status
