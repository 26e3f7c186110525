#!/bin/sh
# Sets up the machine, builds, and runs every test suite; then the fuzz targets for 15 s each
# and the unit tests once more under the address and undefined-behaviour sanitizers.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
cd "$top/build" && ctest --output-on-failure -j2 "$@"
"$top/scripts/fuzz.sh" 15
"$top/scripts/sanitize.sh"
