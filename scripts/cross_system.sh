#!/bin/sh
# The system suite against the static cross build build-ARCH/service, which the sandbox runs
# through the qemu-user binfmt handler it registers (tests/support/README.md). Run as root.
#
#   scripts/cross_system.sh ARCH [--quick] [pytest arguments ...]  ARCH: armhf | s390x | armel
#
# --quick (or TARVEX_CROSS_SYSTEM=quick, as scripts/test.sh sets it for scripts/cross.sh)
# runs the representative part QUICK (below) for every CI run; scripts/cross.sh by itself
# runs the whole suite. TARVEX_SERVICE_BIN overrides the binary.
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
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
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
if [ -n "$cpu" ] && ! command -v "$cc" >/dev/null 2>&1; then
	echo "cross_system.sh: $cc missing (scripts/cross.sh $arch installs it)" >&2
	exit 1
elif ! command -v "$cc" >/dev/null 2>&1; then
	echo "cross_system.sh: $cc missing: no emulator probe, so nothing is excluded" >&2
else
	gcc -O2 -static -o "$work/probe-native" "$top/tests/emulation/kernel_calls.c"
	"$cc" -O2 -static -o "$work/probe-$arch" "$top/tests/emulation/kernel_calls.c"
	"$work/probe-native" >"$work/native.txt"
	env ${cpu:+QEMU_CPU=$cpu} "$work/probe-$arch" >"$work/$arch.txt"
	for key in $(cut -d' ' -f1 "$work/native.txt"); do
		n=$(grep "^$key " "$work/native.txt")
		e=$(grep "^$key " "$work/$arch.txt" || true)
		[ "$n" = "$e" ] && continue
		echo "cross_system.sh: emulator differs: $key: native \"$n\", $arch \"$e\""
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

if [ $quick = 1 ]; then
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
rm -rf "$work"
trap - EXIT
[ -z "$deselect" ] || echo "cross_system.sh: left out (emulator limits$limits, see the head of this script):" $deselect
cd "$top"
# shellcheck disable=SC2086
exec /usr/bin/python3 -m pytest -q -rfE -p no:cacheprovider --tb=short $sel \
	--service-bin "$bin" $deselect "$@"
