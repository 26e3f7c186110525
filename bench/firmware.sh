#!/bin/sh
# The firmware profile's budgets in one run: the stripped `service` for the board's ARMv5TE
# (armel, Thumb: at most 1.0 MiB) and for armhf (ARMv7 Thumb-2: at most 1.25 MiB) and, in the
# same link mode on this machine, a skipped start against an empty program's exec (at most
# 1.3x). Builds build-armel-fw/, build-armhf-fw/ and build-fw/ (TARVEX_FIRMWARE=ON); armel
# takes its libraries from build-armel/sysroot (scripts/cross.sh armel makes it).
# Usage: bench/firmware.sh [N]   (root; N calls per figure, default 2000)
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
N=${1:-2000}
if [ ! -f "$top/build-armel/sysroot/.complete" ]; then
	echo "firmware.sh: no armel libraries in build-armel/sysroot (scripts/cross.sh armel)" >&2
	exit 1
fi
cmake -S "$top" -B "$top/build-armel-fw" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/armel.cmake" \
	-DTARVEX_SYSROOT="$top/build-armel/sysroot" -DTARVEX_FIRMWARE=ON -DTARVEX_TESTS=OFF \
	-DTARVEX_BENCH=OFF >/dev/null
cmake --build "$top/build-armel-fw" -j"$(nproc)" --target service >/dev/null
arm-linux-gnueabi-strip -o "$top/build-armel-fw/service.stripped" "$top/build-armel-fw/service"
armel=$(stat -c %s "$top/build-armel-fw/service.stripped")
awk -v s="$armel" 'BEGIN { printf "armel service, stripped          %d bytes = %.3f MiB (budget 1.0 MiB)\n", s, s / 1048576 }'
echo "shared libraries: $(arm-linux-gnueabi-readelf -d "$top/build-armel-fw/service" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
cmake -S "$top" -B "$top/build-armhf-fw" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/armhf.cmake" \
	-DTARVEX_FIRMWARE=ON -DTARVEX_TESTS=OFF -DTARVEX_BENCH=OFF >/dev/null
cmake --build "$top/build-armhf-fw" -j"$(nproc)" --target service >/dev/null
# Every target of the profile (the tests and benchmarks too) must build.
cmake -S "$top" -B "$top/build-fw" -DTARVEX_FIRMWARE=ON >/dev/null
cmake --build "$top/build-fw" -j"$(nproc)" >/dev/null
arm-linux-gnueabihf-strip -o "$top/build-armhf-fw/service.stripped" "$top/build-armhf-fw/service"
size=$(stat -c %s "$top/build-armhf-fw/service.stripped")
awk -v s="$size" 'BEGIN { printf "armhf service, stripped          %d bytes = %.3f MiB (budget 1.25 MiB)\n", s, s / 1048576 }'
echo "shared libraries: $(arm-linux-gnueabihf-readelf -d "$top/build-armhf-fw/service" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
"$top/bench/whole_process.sh" "$top/build-fw" "$N"
[ "$armel" -le 1048576 ] && [ "$size" -le 1310720 ]
