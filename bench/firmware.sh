#!/bin/sh
# The firmware profile's two budgets in one run: the stripped armhf `service` (at most
# 1.25 MiB) and, in the same link mode on this machine, a skipped start against an empty
# program's exec (at most 1.3x). Builds build-armhf-fw/ and build-fw/ (TARVEX_FIRMWARE=ON).
# Usage: bench/firmware.sh [N]   (root; N calls per figure, default 2000)
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
N=${1:-2000}
cmake -S "$top" -B "$top/build-armhf-fw" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/armhf.cmake" \
	-DTARVEX_FIRMWARE=ON -DTARVEX_TESTS=OFF -DTARVEX_BENCH=OFF >/dev/null
cmake --build "$top/build-armhf-fw" -j"$(nproc)" --target service >/dev/null
cmake -S "$top" -B "$top/build-fw" -DTARVEX_FIRMWARE=ON -DTARVEX_TESTS=OFF >/dev/null
cmake --build "$top/build-fw" -j"$(nproc)" --target service empty_program >/dev/null
arm-linux-gnueabihf-strip -o "$top/build-armhf-fw/service.stripped" "$top/build-armhf-fw/service"
size=$(stat -c %s "$top/build-armhf-fw/service.stripped")
awk -v s="$size" 'BEGIN { printf "armhf service, stripped          %d bytes = %.3f MiB (budget 1.25 MiB)\n", s, s / 1048576 }'
echo "shared libraries: $(arm-linux-gnueabihf-readelf -d "$top/build-armhf-fw/service" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
"$top/bench/whole_process.sh" "$top/build-fw" "$N"
[ "$size" -le 1310720 ]
