#!/bin/sh
# Copies kernel modules with everything they depend on into an initramfs folder, in load
# order (DEST/mods/NAME.ko and the list DEST/mods/order), for the guests of scripts/vm.sh:
#
#   scripts/initrd_modules.sh DEST KVER ROOT MODULE...    ROOT: the tree holding /lib/modules
set -u
[ $# -ge 4 ] || { echo "usage: initrd_modules.sh DEST KVER ROOT MODULE..." >&2; exit 2; }
dest=$1 kver=$2 root=$3
shift 3
mkdir -p "$dest/mods" || exit 2
# one module per call: further words would be taken for module parameters
for m; do
	modprobe -d "$root" -S "$kver" --show-depends "$m" || { echo "cannot resolve module $m for $kver" >&2; exit 2; }
done | while read -r kind path _; do
	[ "$kind" = insmod ] || continue
	b=${path##*/}
	grep -qx "$b" "$dest/mods/order" 2>/dev/null && continue
	cp "$path" "$dest/mods/$b" && echo "$b" >>"$dest/mods/order"
done
[ -s "$dest/mods/order" ] || { echo "no module files found for $kver" >&2; exit 2; }
