#!/bin/sh
# Builds (when stale) the board lab's guest for one architecture and prints its folder:
#
#   scripts/board_image.sh armhf|s390x      ->  build-board/ARCH/
#
# The folder holds root.img (ext4, made with mke2fs -d from an mmdebstrap
# --variant=essential root with the packages of tests/board/packages, Debian's kernel
# included), vmlinuz, initrd.cpio (busybox: loads the disk, ext4 and 9p modules, mounts the
# disk and switches root to it, see scripts/vm.sh), kver, modules (the kernel's module names)
# and key. The image is rebuilt only when the package list, this script or the kernel
# package's version in apt's lists changes (key: their hashes and that version). The guest
# never writes root.img: vm.sh opens it with snapshot=on. Installs what it needs (mmdebstrap, qemu-user-static, the qemu system
# emulator, e2fsprogs, ...) on a fresh Debian 12 machine. Run as root.
# Exit status 2: usage, a tool missing that cannot be installed, or the build failed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
case $arch in
armhf) kpkg=linux-image-armmp-lpae qpkg=qemu-system-arm
	mods="virtio_mmio virtio_blk ext4 9pnet_virtio 9p overlay" ;;
s390x) kpkg=linux-image-s390x qpkg=qemu-system-misc
	mods="virtio_blk ext4 9pnet_virtio 9p overlay" ;;
*) echo "usage: scripts/board_image.sh armhf|s390x" >&2; exit 2 ;;
esac
list=$top/tests/board/packages
out=${TARVEX_BOARD_DIR:-$top/build-board}/$arch
MIRRORS="deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main"
die() { echo "board_image.sh: $*" >&2; exit 2; }
log() { echo "board_image.sh: $*" >&2; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=""
for p in mmdebstrap qemu-user-static binfmt-support "$qpkg" e2fsprogs cpio kmod busybox-static; do
	installed "$p" || missing="$missing $p"
done
if [ -n "$missing" ]; then
	log "installing:$missing"
	policy=/usr/sbin/policy-rc.d own_policy=""
	if [ ! -e "$policy" ]; then
		printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
	fi
	export DEBIAN_FRONTEND=noninteractive
	apt-get -o DPkg::Lock::Timeout=600 -qq update || true
	apt-get -o DPkg::Lock::Timeout=600 install -y -qq $missing >&2 || {
		[ -n "$own_policy" ] && rm -f "$policy"; die "cannot install$missing"; }
	[ -n "$own_policy" ] && rm -f "$policy"
fi

# mmdebstrap runs the guest's maintainer scripts through qemu-user's binfmt handler.
case $arch in armhf) q=arm ;; *) q=$arch ;; esac
misc=/proc/sys/fs/binfmt_misc
[ -e "$misc/register" ] || mount -t binfmt_misc binfmt_misc "$misc" || die "cannot mount $misc"
[ -e "$misc/qemu-$q" ] || update-binfmts --enable "qemu-$q" >&2 || die "no binfmt handler qemu-$q"

# The packages for ARCH: plain lines, and "ARCH: pkg" lines of this architecture.
packages() {
	awk -v a="$arch" '/^[ \t]*(#|$)/ { next }
		$1 ~ /:$/ { if ($1 == a ":") print $2; next }
		{ print $1 }' "$list"
}
[ -r "$list" ] || die "no package list $list"
sum() { sha256sum "$@" | cut -c1-16 | tr '\n' ' '; }
# The kernel package's version in this machine's apt lists (empty when apt does not know ARCH).
kver_now=$(apt-cache show --no-all-versions "$kpkg:$arch" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
# the builder: this script and the initramfs module copier
want="$(sum "$list")$(cat "$0" "$top/scripts/initrd_modules.sh" | sum)"
fresh() {
	[ -s "$out/root.img" ] && [ -s "$out/key" ] || return 1
	read -r l s k _ <"$out/key" || return 1
	[ "$l $s " = "$want" ] && { [ -z "$kver_now" ] || [ "$k" = "$kver_now" ]; }
}
mkdir -p "$(dirname "$out")"
# One build at a time per architecture; later callers wait and find it fresh.
exec 9>"$out.lock"
flock 9
if fresh; then echo "$out"; exit 0; fi

t0=$(date +%s)
log "building the $arch guest image (tests/board/packages; cached in $out)"
tmp=$(mktemp -d "$out.new.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
include=$(packages | tr '\n' ',')
# The kernel package needs an initramfs tool; the guest boots with its own (below), so
# update-initramfs is diverted to a no-op before anything runs it (under qemu-user that
# build would take minutes). No documentation, manual pages or translations.
# A mirror that stops answering fails the download after a minute (three tries) instead of
# stalling the build.
printf '%s\n' "$MIRRORS" | mmdebstrap --variant=essential --arch="$arch" --include="$include" \
	--aptopt='Acquire::http::Timeout "60"' --aptopt='Acquire::Retries "3"' \
	--dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
	--dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
	--essential-hook='chroot "$1" dpkg-divert --quiet --local --rename --add /usr/sbin/update-initramfs' \
	--essential-hook='printf "#!/bin/sh\nexit 0\n" >"$1/usr/sbin/update-initramfs" && chmod 755 "$1/usr/sbin/update-initramfs"' \
	--customize-hook='echo tvboard >"$1/etc/hostname"' \
	bookworm "$root" - >"$tmp/mmdebstrap.log" 2>&1 || {
	tail -n 20 "$tmp/mmdebstrap.log" >&2; die "mmdebstrap failed for $arch"; }
vmlinuz=$(ls "$root"/boot/vmlinuz-* 2>/dev/null | head -n 1)
[ -n "$vmlinuz" ] || die "the $arch root has no kernel ($kpkg)"
kver=${vmlinuz##*/vmlinuz-}
kdeb=$(chroot "$root" dpkg-query -W -f='${Version}' "$kpkg" 2>/dev/null || echo unknown)
cp "$vmlinuz" "$tmp/vmlinuz"
echo "$kver" >"$tmp/kver"
# The names of every module this kernel has (loadable or built in), for vm.sh's default list.
sed 's/:.*//; s|.*/||; s/\.ko.*//' "$root/lib/modules/$kver/modules.dep" \
	"$root/lib/modules/$kver/modules.builtin" | tr - _ | sort -u >"$tmp/modules"

# The initramfs: the guest's own static busybox and the modules that reach the disk and 9p.
ir=$tmp/initrd
mkdir -p "$ir/bin" "$ir/mods" "$ir/proc" "$ir/sys" "$ir/dev" "$ir/new" "$ir/job"
cp "$root/bin/busybox" "$ir/bin/busybox"
# shellcheck disable=SC2086
"$top/scripts/initrd_modules.sh" "$ir" "$kver" "$root" $mods || die "no initramfs modules for $kver"
cat >"$ir/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
fail() { echo "tvboard: $*"; echo "$*" >/job/error 2>/dev/null; poweroff -f; }
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
# A module for a CPU feature this core lacks (crc32-arm-ce) fails to load: the mounts decide.
while read -r m; do insmod /mods/$m 2>/dev/null || echo "tvboard: insmod $m failed"; done </mods/order
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,rw job /job || { echo "tvboard: job share"; poweroff -f; }
# the disk labelled tvboard (device order on virtio-mmio follows no option order)
n=0
until disk=$(findfs LABEL=tvboard 2>/dev/null) || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
[ -n "$disk" ] && mount -t ext4 -o rw "$disk" /new || fail "no root disk (LABEL=tvboard)"
mkdir -p /new/run/tvvm
mount --move /job /new/run/tvvm
umount /proc /sys /dev
exec switch_root /new /bin/sh /run/tvvm/stage2
EOF
chmod 755 "$ir/init"
(cd "$ir" && find . | cpio -o -H newc --quiet) >"$tmp/initrd.cpio" || die "cpio failed"

# The disk: the root's size and room for what runs write outside tmpfs (a sparse file).
kib=$(du -sk "$root" | cut -f1)
mke2fs -q -t ext4 -L tvboard -d "$root" "$tmp/root.img" "$((kib * 5 / 4 + 262144))k" \
	>"$tmp/mke2fs.log" 2>&1 || { cat "$tmp/mke2fs.log" >&2; die "mke2fs failed"; }
# the version apt named (a later one there rebuilds), else the installed one; then the installed
echo "$want${kver_now:-$kdeb} $kdeb" >"$tmp/key"
rm -rf "$root" "$ir" "$out"
chmod 755 "$tmp"
mv "$tmp" "$out"
trap - EXIT
log "$arch image: $(du -m --apparent-size "$out/root.img" | cut -f1) MB ($((kib / 1024)) MB of files, $(du -m "$out/root.img" | cut -f1) MB on disk), kernel $kver, $(($(date +%s) - t0)) s"
echo "$out"
