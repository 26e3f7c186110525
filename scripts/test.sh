#!/bin/sh
# Sets up the machine, builds, and runs every test suite, then the cross builds' unit tests.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
(cd "$top/build" && ctest --output-on-failure -j2 "$@")
# The board's word size and byte order: unit tests of armhf and s390x builds under qemu-user
# (both run; the script fails if either does).
status=0
"$top/scripts/cross.sh" armhf || status=1
"$top/scripts/cross.sh" s390x || status=1
exit $status
