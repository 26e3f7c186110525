#!/bin/sh
# Cross-builds into build-ARCH/ and runs the unit tests under qemu-user.
#   scripts/cross.sh armhf   32-bit little-endian ARM (the board's word size)
#   scripts/cross.sh s390x   64-bit big-endian (the board's byte order)
#   scripts/cross.sh armel   ARMv5TE soft float (the board's instruction set), run on an
#                            ARMv5TE core model (qemu-arm -cpu pxa255)
# Installs what is missing first: the cross compiler, qemu-user-static and the target's
# libraries (armhf through Debian multiarch; s390x and armel unpacked into
# build-ARCH/sysroot, since the mirror's s390x libc6 may lag the host's and its security
# updates carry no armel: apt then refuses the -dev packages beside the host's).
# Extra arguments go to ctest. Exits non-zero when any unit test fails (for armel also when
# the firmware profile, build-armel-fw/, is over the board's flash budget of 1.0 MiB).
# Ends with scripts/cross_system.sh ARCH (the system suite under emulation) where present.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
[ $# -gt 0 ] && shift
case "$arch" in
armhf) triplet=arm-linux-gnueabihf ;;
s390x) triplet=s390x-linux-gnu ;;
armel) triplet=arm-linux-gnueabi ;;
*) echo "usage: scripts/cross.sh armhf|s390x|armel [ctest arguments]" >&2; exit 2 ;;
esac
build="$top/build-$arch"
LIBS="liblmdb-dev libnl-3-dev libnl-genl-3-dev libnl-route-3-dev libjson-c-dev libcrypt-dev
 libssl-dev libgtest-dev libgmock-dev"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# apt-get with no daemon started by a package's scripts.
policy=/usr/sbin/policy-rc.d
own_policy=""
apt() {
	if [ ! -e "$policy" ]; then
		printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
	fi
	DEBIAN_FRONTEND=noninteractive apt-get "$@"
}
trap '[ -n "$own_policy" ] && rm -f "$policy"' EXIT
updated=""
apt_update() { [ -n "$updated" ] || { apt -qq update || true; updated=1; }; }
need_arch() {
	dpkg --print-foreign-architectures | grep -qx "$1" && return 0
	dpkg --add-architecture "$1"
	updated=""
}

missing=""
for p in cmake make pkg-config "g++-$triplet" qemu-user-static binfmt-support; do
	installed "$p" || missing="$missing $p"
done
if [ "$arch" = armhf ]; then
	# libstdc++6:armhf: the tests run through the host's armhf loader and libc, which must
	# not be mixed with the cross compiler's copies.
	for p in $LIBS libstdc++6; do installed "$p:armhf" || missing="$missing $p:armhf"; done
	[ -z "$missing" ] || need_arch armhf
fi
if [ -n "$missing" ]; then
	echo "cross.sh: installing:$missing"
	apt_update
	apt install -y -qq $missing
fi

if [ "$arch" = s390x ] || [ "$arch" = armel ]; then
	# Target libraries and headers unpacked next to the cross compiler's own libc.
	sysroot="$build/sysroot"
	debs="$build/debs"
	want="liblmdb0 liblmdb-dev libnl-3-200 libnl-3-dev libnl-genl-3-200 libnl-genl-3-dev
	 libnl-route-3-200 libnl-route-3-dev libjson-c5 libjson-c-dev libcrypt1 libcrypt-dev
	 libssl3 libssl-dev libgtest-dev libgmock-dev"
	if [ "$(cat "$sysroot/.complete" 2>/dev/null)" != "$(echo $want)" ]; then
		need_arch "$arch"
		apt-cache show "libc6:$arch" >/dev/null 2>&1 || apt_update
		rm -rf "$sysroot" "$debs"
		mkdir -p "$sysroot" "$debs"
		pkgs=""
		for p in $want; do pkgs="$pkgs $p:$arch"; done
		# Into the checkout, which apt's unprivileged download user may not reach.
		(cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root $pkgs)
		for d in "$debs"/*.deb; do dpkg -x "$d" "$sysroot"; done
		# Absolute links inside the packages (e.g. lib*.so -> /lib/...) point into the sysroot.
		find "$sysroot" -type l | while read -r l; do
			t=$(readlink "$l")
			case "$t" in /*) ln -sfn "$sysroot$t" "$l" ;; esac
		done
		echo $want >"$sysroot/.complete"
	fi
fi

cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$arch.cmake" \
	-DCMAKE_BUILD_TYPE=Release -DTARVEX_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

# Unit tests only: the system and lab suites need the sandbox (see cross_system.sh; the lab
# boots a cross build through scripts/lab.sh --service-bin).
# A unit test is excluded under emulation only while a minimal program (tests/emulation)
# shows the emulator itself failing the same way; the probe runs every time, so an
# emulator that gets it right brings the test back.
#   spawn_missing -> LibRun.MissingProgram: qemu-user runs glibc's CLONE_VFORK child of
#                    posix_spawn as a plain fork, so a failed exec is reported as success.
#   txqlen        -> LibNet.QueueLength: qemu-s390x mistranslates the int of
#                    SIOCSIFTXQLEN/SIOCGIFTXQLEN (ERANGE, 1000 read as 65536000).
#   kernel_calls/bridge-rtnl, that line differing from the native run ->
#                    LibNet.Bridges, LibNet.KindTests: qemu-s390x passes rtnetlink attributes
#                    to the kernel unswapped, so a new bridge fails (EOPNOTSUPP).
# scripts/cross_system.sh ARCH --guest reads the probes line and runs these tests, with the
# same probes, in a full-system guest.
case "$arch" in
armhf) emu="qemu-arm-static" ;;
s390x) emu="qemu-s390x-static -L /usr/s390x-linux-gnu" ;;
armel) emu="qemu-arm-static -cpu pxa255 -L /usr/arm-linux-gnueabi" ;;
esac
probes="spawn_missing:LibRun.MissingProgram txqlen:LibNet.QueueLength kernel_calls/bridge-rtnl:LibNet.Bridges,LibNet.KindTests"
exclude='^(system|lab|lab_script'
mkdir -p "$build/emulation"
gcc -static -O2 -o "$build/emulation/kernel_calls-native" "$top/tests/emulation/kernel_calls.c"
for pt in $probes; do
	probe=${pt%%:*}
	tests=${pt#*:}
	case $probe in
	kernel_calls/*)
		line=${probe#*/}
		"$triplet-gcc" -static -O2 -o "$build/emulation/kernel_calls" "$top/tests/emulation/kernel_calls.c"
		native=$("$build/emulation/kernel_calls-native" | grep "^$line ")
		emulated=$($emu "$build/emulation/kernel_calls" | grep "^$line ")
		[ "$native" != "$emulated" ] || continue
		echo "cross.sh: the emulator differs on tests/emulation/kernel_calls.c ($emulated): $tests excluded"
		;;
	*)
		"$triplet-gcc" -static -O2 -o "$build/emulation/$probe" "$top/tests/emulation/$probe.c"
		! $emu "$build/emulation/$probe" || continue
		echo "cross.sh: the emulator fails tests/emulation/$probe.c: $tests excluded"
		;;
	esac
	exclude="$exclude|$(echo "$tests" | tr , '|')"
done
exclude="$exclude)\$"
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" -E "$exclude" "$@") || status=$?
if [ "$arch" = armel ]; then
	# The board's flash budget: the firmware profile, stripped, at most 1.0 MiB.
	fw="$top/build-armel-fw"
	cmake -S "$top" -B "$fw" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/armel.cmake" \
		-DTARVEX_SYSROOT="$build/sysroot" -DTARVEX_FIRMWARE=ON -DTARVEX_TESTS=OFF \
		-DTARVEX_BENCH=OFF >/dev/null
	cmake --build "$fw" -j"$(nproc)" --target service >/dev/null
	"$triplet-strip" -o "$fw/service.stripped" "$fw/service"
	size=$(stat -c %s "$fw/service.stripped")
	if [ "$size" -le 1048576 ]; then
		echo "cross.sh: firmware profile, stripped: $size bytes (budget 1048576)"
	else
		echo "cross.sh: firmware profile, stripped: $size bytes, over the budget of 1048576" >&2
		status=1
	fi
fi
sys="$top/scripts/cross_system.sh"
if [ -f "$sys" ]; then
	rc=0
	if [ -x "$sys" ]; then "$sys" "$arch" || rc=$?; else sh "$sys" "$arch" || rc=$?; fi
	[ "$status" != 0 ] || status=$rc
fi
exit "$status"
