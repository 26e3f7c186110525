#!/bin/sh
# The system suite against the static cross build build-ARCH/service, which the sandbox runs
# through the qemu-user binfmt handler it registers (tests/support/README.md). Run as root.
#
#   scripts/cross_system.sh ARCH [--quick] [pytest arguments ...]  ARCH: armhf | s390x | armel
#   scripts/cross_system.sh s390x --guest [pytest arguments ...]
#
# --quick (or TARVEX_CROSS_SYSTEM=quick, as scripts/test.sh sets it for scripts/cross.sh)
# runs the representative part QUICK (below) for every CI run; scripts/cross.sh by itself
# runs the whole suite. TARVEX_SERVICE_BIN overrides the binary.
#
# --guest runs what qemu-user leaves out in a full-system s390x guest (scripts/vm.sh --arch
# s390x: Debian's s390x kernel, no kernel call translated), with the build of
# scripts/cross.sh s390x installed there: every case of EXCLUDED below and the unit tests
# of scripts/cross.sh's probes line. The same probes run in the guest and are compared with
# this machine's run; only what they show failing there is left out in the guest too.
#
# Exclusions: only cases that need a kernel call the emulator cannot pass on. Each one is
# tied to a line of tests/emulation/kernel_calls.c, a minimal program built for ARCH and run
# both natively and under the emulator; a case is left out only while that line differs
# (an emulator that learns the call runs the case again). The limits of qemu-user 7.2:
#
#   bridge  (big-endian guests) rtnetlink requests reach the kernel with the guest's byte
#           order in everything below the top-level attribute headers: the nested
#           IFLA_LINKINFO/IFLA_INFO_KIND of RTM_NEWLINK and the u32 payloads (IFLA_MASTER,
#           IFLA_MTU) are not swapped ("Unknown target QEMU_IFLA type" in QEMU_LOG=unimp),
#           and the SIOCBR* bridge ioctls are not translated at all (ENOSYS): no bridge can be
#           made or a port enslaved. Probe: "bridge-rtnl" fails with EOPNOTSUPP; the MTU set to
#           1400 by RTM_SETLINK reads back 2013593600 (0x78050000).
#   txqlen  (big-endian guests) SIOCSIFTXQLEN/SIOCGIFTXQLEN are translated with a 16-bit
#           ifr_qlen where the kernel's is an int: a set fails (ERANGE), a queue length of 1000
#           reads back 65536000. Ours is the int field; imq0 keeps its default 32.
set -eu
cpu=
top=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,9p' "$0" >&2; exit 2; }
[ $# -ge 1 ] || usage
arch=$1; shift
quick=0
[ "${TARVEX_CROSS_SYSTEM:-}" != quick ] || quick=1
guest=0
case ${1:-} in
--quick) quick=1; shift ;;
--guest) guest=1; quick=0; shift ;;
esac
case $arch in
armhf) cc=arm-linux-gnueabihf-gcc ;;
s390x) cc=s390x-linux-gnu-gcc ;;
# ARMv5TE: the sandbox runs it on qemu's pxa255 core (support.binfmt.cpu_model), the probe too
armel) cc=arm-linux-gnueabi-gcc; cpu=pxa255 ;;
*) echo "cross_system.sh: unknown ARCH $arch (armhf, s390x, armel)" >&2; usage ;;
esac
bin=${TARVEX_SERVICE_BIN:-$top/build-$arch/service}
if [ ! -f "$bin" ]; then
	echo "cross_system.sh: no $bin (scripts/cross.sh $arch builds it)" >&2
	exit 1
fi
if [ "$(id -u)" != 0 ]; then
	echo "cross_system.sh: run as root (binfmt_misc registration, the sandboxes)" >&2
	exit 1
fi
# the probes for --guest, built here, run in the guest (the checkout is there read-only)
em=$top/build-$arch/emulation
if [ $guest = 1 ] && [ "${TARVEX_BOARD:-}" != "$arch" ]; then
	if [ "$arch" != s390x ]; then
		echo "cross_system.sh: --guest is for s390x (the ARM guest boots the lab: scripts/test.sh)" >&2
		exit 2
	fi
	for f in unit_tests cmake_install.cmake; do
		if [ ! -f "$top/build-$arch/$f" ]; then
			echo "cross_system.sh: no build-$arch/$f (scripts/cross.sh $arch builds it)" >&2
			exit 1
		fi
	done
	command -v "$cc" >/dev/null 2>&1 || { echo "cross_system.sh: $cc missing (scripts/cross.sh $arch installs it)" >&2; exit 1; }
	mkdir -p "$em"
	gcc -O2 -static -o "$em/kernel_calls-native" "$top/tests/emulation/kernel_calls.c"
	"$em/kernel_calls-native" >"$em/kernel_calls.native"
	for c in "$top"/tests/emulation/*.c; do
		c=${c##*/}
		"$cc" -O2 -static -o "$em/${c%.c}" "$top/tests/emulation/$c"
	done
	cd "$top"
	start=$(date +%s)
	rc=0
	"$top/scripts/vm.sh" --arch "$arch" --service-build "$top/build-$arch" --timeout 3000 --boot-retries 2 \
		--env TARVEX_SERVICE_BIN=/board/sbin/service -- /bin/sh scripts/cross_system.sh "$arch" --guest "$@" || rc=$?
	echo "cross_system.sh: the $arch guest took $(($(date +%s) - start)) s, boot and image check included (status $rc)"
	exit $rc
fi

# The representative part: a factory boot, every subsystem's main path and the ones that
# differ by ABI (bridges and ports, netlink routes and addresses, tc, the firewall, the
# settings store, DUID files, the dispatcher, storage).
QUICK="test_boot.py test_dispatcher.py test_lan.py test_lan_bridges.py test_firewall.py
test_wan_dhcp.py test_wan_static.py test_ipv6.py test_qos.py test_storage_jffs2.py test_stop.py"
# armel has armhf's kernel interface (the same EABI calls and structures): its part is the
# boot and the main paths on the ARMv5 core, with the proof that everything inside runs there.
[ -z "$cpu" ] || QUICK="test_boot.py test_dispatcher.py test_firewall.py test_wan_dhcp.py
test_storage_jffs2.py test_stop.py test_sandbox_cross.py::test_armv5_build_runs_on_an_armv5_core"

# limit  case (node id prefix under tests/system/): the cases that make a bridge or enslave
# a port through the program, and the one that reads a queue length back.
EXCLUDED='
bridge test_lan.py::test_start_builds_br0_and_stop_takes_it_apart
bridge test_stop.py::test_shutdown_runs_the_last_six_in_their_order
bridge test_lan.py::test_gateway_stp_and_own_address_port
bridge test_lan.py::test_station_mode_leaves_wan_empty
bridge test_lan.py::test_no_wired_wan_bridges_every_port
bridge test_lan.py::test_hostile_values_never_reach_a_shell
bridge test_lan.py::test_board_10511_uses_ixp0_as_wan
bridge test_lan.py::test_user_wan_choice
bridge test_lan_bridges.py::test_bridges_modes_priorities_times_and_mtu
bridge test_lan_bridges.py::test_bridgesif_port_settings_placeholder_and_stop
bridge test_lan_bridges.py::test_hostile_bridge_and_port_names
bridge test_lan_bridges.py::test_hotplug_station_interface
bridge test_lan_vlan.py::test_bonding_start_and_stop
bridge test_wireless.py::test_access_point_radio_gets_interface_file_daemon_and_bridge
bridge test_wireless.py::test_station_radio_talks_to_its_access_point_position
bridge test_wireless_legacy.py::test_access_point_with_virtual_interfaces
bridge test_wireless_legacy.py::test_disabled_radio_only_marked_and_vifs_get_the_mac_filter
txqlen test_qos.py::test_firewall_start_builds_tree_filters_and_chains
'

# Registers the handler (or says why it cannot) before anything else runs the binary.
/usr/bin/python3 -c '
import sys
sys.path.insert(0, sys.argv[1] + "/tests")
from support import binfmt
try:
    h = binfmt.ensure_runnable(sys.argv[2])
except binfmt.BinfmtError as e:
    sys.exit("cross_system.sh: " + str(e))
cpu = binfmt.cpu_model(sys.argv[2]) if h else None
if cpu:
    try:
        h = binfmt.ensure_cpu_handler(sys.argv[2], cpu)
    except binfmt.BinfmtError as e:
        sys.exit("cross_system.sh: " + str(e))
print(f"cross_system.sh: {sys.argv[2]}: {binfmt.describe(binfmt.elf_header(sys.argv[2]))}"
      + (f", run by the {h} handler" if h else ", native")
      + (f" on a {cpu} core" if cpu else ""))
' "$top" "$bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
limits=
probe=
if [ $guest = 1 ]; then
	# in the guest: the probe built for it beside this machine's own run of it
	cp "$em/kernel_calls.native" "$work/native.txt"
	probe=$em/kernel_calls
	who=guest
elif [ -n "$cpu" ] && ! command -v "$cc" >/dev/null 2>&1; then
	echo "cross_system.sh: $cc missing (scripts/cross.sh $arch installs it)" >&2
	exit 1
elif ! command -v "$cc" >/dev/null 2>&1; then
	echo "cross_system.sh: $cc missing: no emulator probe, so nothing is excluded" >&2
else
	gcc -O2 -static -o "$work/probe-native" "$top/tests/emulation/kernel_calls.c"
	"$cc" -O2 -static -o "$work/probe-$arch" "$top/tests/emulation/kernel_calls.c"
	"$work/probe-native" >"$work/native.txt"
	probe=$work/probe-$arch
	who=emulator
fi
if [ -n "$probe" ]; then
	env ${cpu:+QEMU_CPU=$cpu} "$probe" >"$work/$arch.txt"
	for key in $(cut -d' ' -f1 "$work/native.txt"); do
		n=$(grep "^$key " "$work/native.txt")
		e=$(grep "^$key " "$work/$arch.txt" || true)
		[ "$n" = "$e" ] && continue
		echo "cross_system.sh: $who differs: $key: native \"$n\", $arch \"$e\""
		case $key in
		bridge-rtnl | setlink-mtu) limit=bridge ;;
		txqlen-*) limit=txqlen ;;
		*) continue ;;
		esac
		case " $limits " in
		*" $limit "*) ;;
		*) limits="$limits $limit" ;;
		esac
	done
fi

if [ $guest = 1 ]; then
	# what qemu-user leaves out: every case of the table
	sel=$(echo "$EXCLUDED" | while read -r limit case; do
		[ -z "$limit" ] || echo "tests/system/$case"
	done)
elif [ $quick = 1 ]; then
	sel=
	for f in $QUICK; do sel="$sel tests/system/$f"; done
else
	sel=tests/system
fi
deselect=$(echo "$EXCLUDED" | while read -r limit case; do
	[ -n "$limit" ] || continue
	case " $limits " in
	*" $limit "*) echo "--deselect=tests/system/$case" ;;
	esac
done)
[ -z "$deselect" ] || echo "cross_system.sh: left out ($who limits$limits, see the head of this script):" $deselect
cd "$top"
if [ $guest = 1 ]; then
	# The unit tests qemu-user leaves out, each run unless its probe fails here too.
	probes=$(sed -n 's/^probes="\(.*\)"$/\1/p' "$top/scripts/cross.sh")
	[ -n "$probes" ] || { echo "cross_system.sh: no probes line in scripts/cross.sh" >&2; exit 1; }
	filter=
	for pt in $probes; do
		p=${pt%%:*}
		tests=${pt#*:}
		case $p in
		kernel_calls/*)
			[ "$(grep "^${p#*/} " "$work/native.txt")" = "$(grep "^${p#*/} " "$work/$arch.txt")" ] && ok=1 || ok=0 ;;
		*) "$em/$p" && ok=1 || ok=0 ;;
		esac
		if [ $ok = 1 ]; then
			filter="$filter:$(echo "$tests" | tr , :)"
		else
			echo "cross_system.sh: the guest fails the probe $p of scripts/cross.sh too: $tests left out"
		fi
	done
	rm -rf "$work"
	trap - EXIT
	status=0
	start=$(date +%s)
	# shellcheck disable=SC2086
	/usr/bin/python3 -m pytest -q -rfE -p no:cacheprovider --tb=short $sel \
		--service-bin "$bin" $deselect "$@" || status=$?
	echo "cross_system.sh: the system cases took $(($(date +%s) - start)) s in the guest"
	if [ -n "$filter" ]; then
		"$top/build-$arch/unit_tests" --gtest_filter="${filter#:}" --gtest_color=no || status=1
	fi
	exit $status
fi
rm -rf "$work"
trap - EXIT
# shellcheck disable=SC2086
exec /usr/bin/python3 -m pytest -q -rfE -p no:cacheprovider --tb=short $sel \
	--service-bin "$bin" $deselect "$@"
