#!/bin/sh
# Runs a command in a throw-away qemu guest with Debian's own kernel (the kernel lab):
#
#   scripts/vm.sh [options] -- COMMAND...
#
#   --cpus N            vCPUs (default 1: several one-vCPU guests side by side use the
#                       cores better than one guest with many)
#   --mem M             guest memory in MiB (default 1024)
#   --timeout S         bound on the whole run, boot included (default 3600)
#   --boot-timeout S    bound on reaching COMMAND (default 120)
#   --boot-retries N    boot again, up to N times, when the guest dies or hangs before it
#                       reaches COMMAND (an emulated kernel's own crash at boot; default 0).
#                       Each new boot is announced on stderr with the dead guest's console;
#                       COMMAND runs once at most, a failure after its start is final
#   --modules "M ..."   modules to load besides the default list (KERNEL_MODULES below)
#   --disk IMAGE        a writable raw disk image, /dev/vda in the guest
#   --flash IMAGE       a file as a NOR flash chip (size a power of two): shared memory of an
#                       ivshmem device (PCI 1af4:1110) that the guest maps as an MTD device
#                       with `modprobe phram phram=NAME,START,LENGTH,ERASESIZE` (START and END
#                       in line 3 of the device's sysfs resource file). Every write lands in
#                       IMAGE at once and in order, nothing is cached in the guest, and it
#                       stays when qemu is killed (tests/kernel/powercut_guest.sh)
#   --pidfile FILE      qemu writes its pid to FILE, for a caller that cuts the power (SIGKILL
#                       to that pid; the script then exits 125)
#   --qemu-arg ARG      one more qemu argument (repeatable)
#   --env NAME=VALUE    one more variable for COMMAND (repeatable)
#   --kernel VMLINUZ    kernel image (default: the newest /boot/vmlinuz-* whose modules are
#                       installed; or $TARVEX_VM_KERNEL)
#   --arch armhf|s390x  the board lab instead: a guest of that architecture (below)
#   --service-build DIR with --arch: the build whose `cmake --install` the guest gets
#                       (default build-armel for armhf, build-s390x for s390x)
#
# The guest mounts this machine's root read-only over virtio-9p, puts a tmpfs overlay on it
# and runs COMMAND from the caller's directory with fresh /proc, /sys, /dev, /dev/pts,
# tmpfs /tmp and /run: everything this machine has installed is there, and whatever COMMAND
# writes (a copy-on-write copy of the checkout included) vanishes with the guest. COMMAND's
# output (stdout and stderr together) streams to this script's stdout; the script exits
# with COMMAND's status. The kernel's command line carries `tarvex.vm=1` (tests ask
# /proc/cmdline whether they are in the guest) and COMMAND gets TARVEX_VM=1.
#
# Failures of the machinery itself, with a message on stderr:
#   2  usage, qemu or the kernel missing        124  a timeout (boot or whole run)
#   3  a module did not load in the guest        125  the guest ended without a status
#                                                     (killed, crashed, or powered off early)
# The guest always powers off: COMMAND's end, a failure of the guest's init (panic=-1 with
# -no-reboot) and the timeouts all end qemu. Each run has its own temp folder, so several
# guests may run side by side.
#
# The board lab (--arch): Debian's kernel of that architecture on a full-system emulator
# (armhf: qemu-system-arm -M virt -cpu cortex-a15; s390x: qemu-system-s390x -M
# s390-ccw-virtio), nothing translated. Its root is the cached image of
# scripts/board_image.sh (build-board/ARCH, built on first use from tests/board/packages),
# opened with snapshot=on: every run starts from the pristine image and writes nothing back.
# The checkout is there read-only at its own path with a tmpfs overlay (writes vanish), so
# COMMAND runs from the caller's directory, which must lie in the checkout. The service
# build is installed with `cmake --install` and DESTDIR into a staging folder that the guest
# sees at /board (/board/sbin/service, the links, /board/etc): it runs there natively. The
# kernel's command line carries tarvex.board=ARCH, COMMAND gets TARVEX_BOARD=ARCH (and
# TARVEX_VM=1, tarvex.vm=1). Memory defaults to 512 MiB; --flash and --kernel are x86-64
# only; --disk is a second virtio disk. Of the default modules the guest loads those its kernel
# has (--modules must load). Options, exit statuses and timeouts as above.
set -u
KERNEL_MODULES="${TARVEX_VM_MODULES-ppp_generic ppp_async ppp_synctty ppp_deflate ppp_mppe pppoe
 pppox l2tp_ppp l2tp_netlink pptp bonding 8021q mac80211_hwsim sch_sfq sch_hfsc sch_htb sch_tbf
 sch_prio sch_red sch_fq_codel sch_codel sch_pie sch_cake sch_ingress cls_u32 cls_fw ifb act_mirred
 veth bridge tun loop
 ip_tables iptable_filter iptable_nat iptable_mangle iptable_raw ip6_tables ip6table_filter
 ip6table_mangle ip6table_raw ip6table_nat ebtables ebtable_filter ebtable_nat ebtable_broute
 nf_conntrack nf_nat xt_conntrack xt_MASQUERADE xt_TCPMSS xt_mark xt_connmark xt_state
 xt_limit xt_multiport xt_comment xt_mac xt_tcpudp xt_LOG xt_REDIRECT xt_addrtype xt_iprange
 xt_length xt_recent xt_time xt_string xt_u32 xt_physdev nf_conntrack_pptp nf_nat_pptp}"

cpus=1 mem="" timeout=3600 boot_timeout=120 boot_retries=0 extra_modules="" disk="" flash="" pidfile=""
arch="" service_build=""
kernel="${TARVEX_VM_KERNEL-}"
qemu_extra="" envs=""
die() { echo "vm.sh: $*" >&2; exit 2; }
q() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
while [ $# -gt 0 ]; do
	case $1 in
	--cpus) cpus=$2; shift 2 ;;
	--mem) mem=$2; shift 2 ;;
	--timeout) timeout=$2; shift 2 ;;
	--boot-timeout) boot_timeout=$2; shift 2 ;;
	--boot-retries) boot_retries=$2; shift 2 ;;
	--modules) extra_modules="$extra_modules $2"; shift 2 ;;
	--disk) disk=$2; shift 2 ;;
	--flash) flash=$2; shift 2 ;;
	--pidfile) pidfile=$2; shift 2 ;;
	--qemu-arg) qemu_extra="$qemu_extra $(q "$2")"; shift 2 ;;
	--env) case $2 in [A-Za-z_]*=*) envs="$envs
export $(q "$2")" ;; *) die "--env wants NAME=VALUE" ;; esac
		shift 2 ;;
	--kernel) kernel=$2; shift 2 ;;
	--arch) arch=$2; shift 2 ;;
	--service-build) service_build=$2; shift 2 ;;
	--) shift; break ;;
	*) die "unknown option $1 (usage: vm.sh [--cpus N] [--mem M] [...] -- COMMAND...)" ;;
	esac
done
[ $# -gt 0 ] || die "no command (usage: vm.sh [--cpus N] [--mem M] [...] -- COMMAND...)"
case $arch in
'') mem=${mem:-1024} ;;
armhf|s390x) mem=${mem:-512} ;;
*) die "--arch wants armhf or s390x" ;;
esac
[ -z "$arch" ] && [ -n "$service_build" ] && die "--service-build goes with --arch"
for n in "$cpus" "$mem" "$timeout" "$boot_timeout" "$boot_retries"; do
	case $n in ''|*[!0-9]*) die "not a number: $n" ;; esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "$arch" ]; then
	qemu=$(command -v qemu-system-x86_64) || die "qemu-system-x86_64 is missing (scripts/setup.sh installs qemu-system-x86)"
	busybox=/bin/busybox
	[ -x "$busybox" ] && "$busybox" --list | grep -qx insmod || die "$busybox (busybox-static) is missing"
	if [ -z "$kernel" ]; then
		for k in $(ls -v /boot/vmlinuz-* 2>/dev/null); do
			[ -d "/lib/modules/${k#/boot/vmlinuz-}/kernel" ] && kernel=$k
		done
		[ -n "$kernel" ] || die "no kernel: no /boot/vmlinuz-* with its modules (scripts/setup.sh installs linux-image-amd64)"
	fi
	[ -r "$kernel" ] || die "kernel $kernel is missing or unreadable"
	kver=${kernel##*/vmlinuz-}
	[ -d "/lib/modules/$kver" ] || die "no modules for $kver in /lib/modules"
else
	[ -z "$flash" ] || die "--flash is for the x86-64 guest only"
	[ -z "$kernel" ] || [ -n "${TARVEX_VM_KERNEL-}" ] || die "--kernel is for the x86-64 guest only (the board guest's is in its image)"
	case $arch in
	armhf) qemu=qemu-system-arm default_build=$top/build-armel ;;
	s390x) qemu=qemu-system-s390x default_build=$top/build-s390x ;;
	esac
	case $(pwd)/ in "$top"/*) ;; *) die "run from the checkout ($top): the guest sees only it" ;; esac
	if [ -n "$service_build" ]; then
		[ -f "$service_build/cmake_install.cmake" ] || die "no build in $service_build (cmake_install.cmake missing)"
	elif [ -f "$default_build/cmake_install.cmake" ]; then
		service_build=$default_build
	else
		echo "vm.sh: no $default_build (scripts/cross.sh ${default_build##*build-}): the guest has no /board" >&2
	fi
	image=$("$top/scripts/board_image.sh" "$arch") || exit 2
	qemu=$(command -v "$qemu") || die "$qemu is missing (scripts/board_image.sh installs it)"
	kver=$(cat "$image/kver")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tvvm.XXXXXX") || die "no temp folder"
qpid=""
cleanup() {
	[ -n "$qpid" ] && kill -9 "$qpid" 2>/dev/null
	[ -n "${tpid-}" ] && kill "$tpid" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
mkdir "$work/job" "$work/initrd" || exit 2
if [ -n "$service_build" ]; then
	DESTDIR="$work/job/stage" cmake --install "$service_build" >"$work/install.log" 2>&1 || {
		cat "$work/install.log" >&2; die "cmake --install $service_build failed"; }
fi

if [ -z "$arch" ]; then
# ---- the initramfs: busybox, the modules for virtio-9p and overlay, the first init -----
ir=$work/initrd
mkdir -p "$ir/bin" "$ir/mods" "$ir/proc" "$ir/sys" "$ir/dev" "$ir/lower" "$ir/upper" "$ir/new" "$ir/job"
cp "$busybox" "$ir/bin/busybox"
"$top/scripts/initrd_modules.sh" "$ir" "$kver" / virtio_pci virtio_blk 9pnet_virtio 9p overlay ||
	die "no initramfs modules for $kver"
cat >"$ir/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
fail() { echo "tvvm: $*"; echo "$*" >/job/error 2>/dev/null; poweroff -f; }
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
while read -r m; do insmod /mods/$m || { echo "tvvm: insmod $m failed"; poweroff -f; }; done </mods/order
o=trans=virtio,version=9p2000.L,msize=512000
mount -t 9p -o $o,rw job /job || { echo "tvvm: job share"; poweroff -f; }
mount -t 9p -o $o,ro host /lower || fail "host root over 9p"
mount -t tmpfs -o mode=755 upper /upper && mkdir /upper/u /upper/w
mount -t overlay -o lowerdir=/lower,upperdir=/upper/u,workdir=/upper/w root /new || fail "overlay root"
mkdir -p /new/run/tvvm /new/proc /new/sys /new/dev
mount --move /job /new/run/tvvm
umount /proc /sys /dev
exec switch_root /new /bin/sh /run/tvvm/stage2
EOF
chmod 755 "$ir/init"
(cd "$ir" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio" || die "cpio failed"
fi

# ---- the job: the second init (in the guest's real root), the command ---------------------
# The board guest's root is its disk: the checkout comes in over 9p with a tmpfs overlay.
board_mounts() {
	[ -n "$arch" ] || return 0
	cat <<EOF
S=/run/tvsrc o=trans=virtio,version=9p2000.L,msize=512000
mkdir -p \$S/lower \$S/rw $(q "$top")
mount -t 9p -o \$o,ro src \$S/lower && mount -t tmpfs -o mode=755 srcrw \$S/rw &&
	mkdir \$S/rw/u \$S/rw/w &&
	mount -t overlay -o lowerdir=\$S/lower,upperdir=\$S/rw/u,workdir=\$S/rw/w src $(q "$top") || {
	echo "the checkout over 9p" >\$J/error; /bin/busybox poweroff -f; }
[ ! -d \$J/stage ] || { mkdir -p /board && mount --bind \$J/stage /board && mount -o remount,bind,ro /board; }
export TARVEX_BOARD=$arch
EOF
}
cmd=""
for a; do cmd="$cmd $(q "$a")"; done
cat >"$work/job/stage2" <<EOF
#!/bin/sh
# runs as PID 1 in the guest's root; /run/tvvm is the job share
J=/run/tvvm
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts
ln -sf pts/ptmx /dev/ptmx 2>/dev/null
mount -t tmpfs -o mode=1777 shm /dev/shm
mount -t tmpfs -o mode=1777 tmp /tmp
mkdir -p /run.new && mount -t tmpfs -o mode=755 run /run.new 2>/dev/null
mkdir -p /run.new/tvvm && mount --move \$J /run.new/tvvm && mount --move /run.new /run 2>/dev/null
rmdir /run.new 2>/dev/null
$(board_mounts)
hostname tvvm
ip link set lo up
bad=""
modprobe -a \$(cat \$J/modules) 2>/dev/null || for m in \$(cat \$J/modules); do
	modprobe "\$m" 2>>\$J/modules.err || bad="\$bad \$m"
done
if [ -n "\$bad" ]; then
	echo "modules that did not load:\$bad" >\$J/error
	cat \$J/modules.err >>\$J/error
	echo 3 >\$J/status
else
	: >\$J/started
	export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
	export LANG=C.UTF-8 TERM=dumb TARVEX_VM=1 TMPDIR=/tmp
	. \$J/env
	( . \$J/cmd ) </dev/null >\$J/output 2>&1
	echo \$? >\$J/status.tmp && mv \$J/status.tmp \$J/status
fi
sync
/bin/busybox poweroff -f
EOF
# the caller's settings that steer tests pass through
for v in TV_WAIT_SCALE TARVEX_SERVICE_BIN PYTEST_ADDOPTS; do
	eval "val=\${$v-}"
	[ -n "$val" ] && envs="$envs
export $v=$(q "$val")"
done
printf '%s\n' "$envs" >"$work/job/env"
if [ -n "$arch" ]; then
	# of the default list, what this architecture's kernel has (s390x has no Wi-Fi, ...)
	KERNEL_MODULES=$(for m in $KERNEL_MODULES; do grep -qx "$m" "$image/modules" && echo "$m"; done)
fi
echo $KERNEL_MODULES $extra_modules >"$work/job/modules"
printf 'cd %s || exit 2\nexec%s\n' "$(q "$(pwd)")" "$cmd" >"$work/job/cmd"
: >"$work/job/output"

if [ -n "$flash" ]; then
	size=$(stat -L -c %s "$flash" 2>/dev/null) || die "flash image $flash is missing"
	[ "$size" -gt 0 ] && [ $((size & (size - 1))) = 0 ] || die "flash image $flash: size $size is not a power of two"
	qemu_extra="$qemu_extra -object $(q "memory-backend-file,id=tvflash,share=on,mem-path=$flash,size=$size") -device ivshmem-plain,memdev=tvflash"
fi
[ -n "$pidfile" ] && qemu_extra="$qemu_extra -pidfile $(q "$pidfile")"
[ -n "$arch" ] || [ -z "$disk" ] || qemu_extra="$qemu_extra -drive $(q "file=$disk,format=raw,if=virtio,cache=unsafe")"
# norandmaps: qemu 7.2 TCG keys translated code by virtual address, so fixed maps spare it
# translating ld.so and libc again at every exec. Not on s390x: there programs that reuse
# the same addresses now and then run stale code (SIGILL/SIGSEGV on valid instructions in
# iptables-restore: 4 of about 120 firewall starts with fixed maps, none without).
maps=norandmaps
[ "$arch" != s390x ] || maps=""
console_tail() { echo "--- guest console:" >&2; tail -n 30 "$work/console" >&2; tail -n 5 "$work/qemu.log" >&2; }
attempt=0
while :; do
	rm -f "$work/job/started" "$work/job/status" "$work/job/status.tmp" "$work/job/error" "$work/job/modules.err"
	: >"$work/job/output"
	boot_timed_out=""
	if [ -n "$arch" ]; then
		# virtio over MMIO (ARM virt) or channel I/O (s390x); the initramfs finds the root disk
		# by its label
		case $arch in
		armhf) bus=device machine="-M virt -cpu cortex-a15" console="-serial $(q "file:$work/console")" con=console=ttyAMA0 ;;
		s390x) bus=ccw machine="-M s390-ccw-virtio" con="" \
			console="-chardev $(q "file,id=con,path=$work/console") -device sclpconsole,chardev=con" ;;
		esac
		dev="-drive $(q "file=$image/root.img,format=raw,if=none,id=root,snapshot=on") -device virtio-blk-$bus,drive=root"
		[ -n "$disk" ] && dev="$dev -drive $(q "file=$disk,format=raw,if=none,id=disk,cache=unsafe") -device virtio-blk-$bus,drive=disk"
		dev="$dev -fsdev $(q "local,id=job,path=$work/job,security_model=none,multidevs=remap") -device virtio-9p-$bus,fsdev=job,mount_tag=job"
		dev="$dev -fsdev $(q "local,id=src,path=$top,security_model=none,readonly=on,multidevs=remap") -device virtio-9p-$bus,fsdev=src,mount_tag=src"
		eval "set -- $machine $console $dev $qemu_extra"
		"$qemu" -accel tcg -smp "$cpus" -m "$mem" -nographic -no-reboot -nodefaults -monitor none \
			-kernel "$image/vmlinuz" -initrd "$image/initrd.cpio" \
			-append "$con quiet loglevel=3 $maps panic=-1 rdinit=/init tarvex.vm=1 tarvex.board=$arch" \
			"$@" </dev/null >"$work/qemu.log" 2>&1 &
	else
		eval "set -- $qemu_extra"
		"$qemu" -accel tcg,thread=multi -cpu qemu64 -smp "$cpus" -m "$mem" -nographic -no-reboot \
			-nodefaults -serial "file:$work/console" -monitor none \
			-kernel "$kernel" -initrd "$work/initrd.cpio" \
			-append "console=ttyS0 quiet loglevel=3 norandmaps panic=-1 rdinit=/init tarvex.vm=1" \
			-virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap" \
			-virtfs "local,path=$work/job,mount_tag=job,security_model=none,multidevs=remap" \
			"$@" </dev/null >"$work/qemu.log" 2>&1 &
	fi
	qpid=$!
	tail -f -n +1 --pid=$qpid "$work/job/output" 2>/dev/null &
	tpid=$!

	start=$(date +%s)
	while kill -0 "$qpid" 2>/dev/null; do
		now=$(date +%s)
		if [ ! -e "$work/job/started" ] && [ ! -e "$work/job/status" ] && [ $((now - start)) -ge "$boot_timeout" ]; then
			kill -9 "$qpid"; wait "$qpid" 2>/dev/null; qpid=""
			echo "vm.sh: the guest did not reach its command within ${boot_timeout}s" >&2
			boot_timed_out=1
			console_tail; break
		fi
		if [ $((now - start)) -ge "$timeout" ]; then
			kill -9 "$qpid"; wait "$qpid" 2>/dev/null; qpid=""
			sleep 0.2
			echo "vm.sh: timeout: the guest ran for ${timeout}s; killed" >&2
			exit 124
		fi
		sleep 0.2
	done
	wait "$qpid" 2>/dev/null
	qrc=$?
	qpid=""
	wait "$tpid" 2>/dev/null
	tpid=""
	if [ -z "$boot_timed_out" ] && { [ -e "$work/job/started" ] || [ -s "$work/job/status" ] || [ -s "$work/job/error" ]; }; then
		break
	fi
	# died or hung before COMMAND: boot again while retries are left
	[ "$attempt" -lt "$boot_retries" ] || break
	attempt=$((attempt + 1))
	[ -n "$boot_timed_out" ] || { echo "vm.sh: the guest died before its command (qemu status $qrc)" >&2; console_tail; }
	echo "vm.sh: booting the guest again ($attempt of $boot_retries)" >&2
done
[ -z "$boot_timed_out" ] || exit 124
if [ -s "$work/job/status" ] && read -r rc <"$work/job/status"; then
	if [ ! -e "$work/job/started" ] && [ "$rc" = 3 ]; then
		echo "vm.sh: a module did not load in the guest:" >&2
		cat "$work/job/error" >&2
		exit 3
	fi
	exit "$rc"
fi
if [ -s "$work/job/error" ]; then
	echo "vm.sh: the guest failed: $(cat "$work/job/error")" >&2
else
	echo "vm.sh: the guest ended without a status (qemu status $qrc: killed or crashed)" >&2
fi
console_tail
exit 125
