#!/bin/sh
# Guest side of the power-cut test: one boot of a board with its flash.
#   powercut_guest.sh SERVICE [check|damage]
# The flash is the guest's ivshmem region (a host file, written in place), driven by phram as
# a NOR chip with 64 KiB erase blocks and mounted as JFFS2 at the store's flash folder.
# "damage" first changes one byte of the image, as flash damage would, so that the store
# recovers from its previous copy while the host may cut the power.
# Reports on stdout, one line each (the host reads them while the guest runs):
#   prev GEN            (damage) the generation in the previous copy; the image is damaged
#   load UPTIME         the store's first use on this boot (it loads the flash) starts
#   seen KEY=VALUE      every setting the store loaded from the flash on this boot
#   note TEXT           the store's messages while loading, leftover files in the folder
#   ready GEN           the check is complete (GEN: the generation loaded, 0 for none)
#   commit GEN UPTIME   generation GEN is set and its commit starts
#   done GEN UPTIME     that commit returned
#   error TEXT          the guest cannot go on
# then whole new generations are set and committed until the host cuts the power (with
# "check", only the report).
set -u
service=$1 mode=${2:-cut}
case $service in /*) ;; *) service=$PWD/$service ;; esac
PATH=/usr/sbin:/usr/bin:/sbin:/bin
fail() { echo "error $*"; exit 1; }
now() { read -r up _ < /proc/uptime; echo "$up"; }

bar=
for d in /sys/bus/pci/devices/*; do
  [ "$(cat "$d/vendor"):$(cat "$d/device")" = 0x1af4:0x1110 ] && bar=$(sed -n 3p "$d/resource")
done
[ -n "$bar" ] || fail "no flash region (ivshmem) in this guest"
set -- $bar
modprobe phram "phram=tvflash,$1,$(( $2 - $1 + 1 )),65536" || fail "phram does not load"
modprobe jffs2 || fail "jffs2 does not load"
flash=/etc/nvram
mkdir -p "$flash" && mount -t jffs2 mtd:tvflash "$flash" || fail "the flash does not mount as JFFS2"

bin=/tmp/powercut-bin
mkdir -p "$bin" && ln -sf "$service" "$bin/nvram"
PATH=$bin:$PATH

# The settings of generation G: every value carries G, so a set mixed from two generations or
# missing a key shows. Keys pc_odd_* exist only in odd generations. About 100 KB in all.
KEYS=400 ODD=50 STEPS=25
gen_pairs() {
  awk -v g="$1" -v n="$KEYS" -v odd="$ODD" -v steps="$STEPS" 'BEGIN {
    printf "pc_gen=%d\n", g
    for (i = 0; i < n; i++) {
      x = (g * 7919 + i * 104729 + 1) % 2147483647
      v = g "." i "."
      for (k = 0; k < steps; k++) { x = (x * 48271) % 2147483647; v = v sprintf("%010d", x) }
      printf "pc_k%03d=%s\n", i, v
    }
    if (g % 2) for (i = 0; i < odd; i++) printf "pc_odd_%02d=%d\n", i, g
  }'
}
odd_keys() { awk -v odd="$ODD" 'BEGIN { for (i = 0; i < odd; i++) printf "pc_odd_%02d\n", i }'; }

img=$flash/nvram.bin
if [ "$mode" = damage ] && [ -f "$img.prev" ]; then
  if [ "$(stat -c %i "$img")" = "$(stat -c %i "$img.prev")" ]; then
    echo "note nvram.bin.prev is nvram.bin itself (one inode): not damaged"
  else
    p=$(tr '\0' '\n' < "$img.prev" | awk 'p { print; exit } /pc_gen$/ { p = 1 }')
    echo "prev ${p:-0}"
    printf X | dd of="$img" bs=1 seek=100 conv=notrunc 2>/dev/null || fail "cannot damage $img"
  fi
fi
echo "load $(now)"
seen=/tmp/powercut-seen
nvram show > "$seen" 2> "$seen.err" || fail "nvram show failed: $(cat "$seen.err")"
sed 's/^/seen /' "$seen"
grep -v '^size: ' "$seen.err" | sed 's/^/note /'
for f in "$flash"/*; do
  case $f in "$img" | "$img.prev" | "$img.bad" | "$flash/*") ;; *) echo "note left: ${f##*/}" ;; esac
done
[ -f "$img.prev" ] && [ "$(stat -c %i "$img")" = "$(stat -c %i "$img.prev")" ] &&
  echo "note nvram.bin.prev is nvram.bin itself (one inode)"
g=$(sed -n 's/^pc_gen=//p' "$seen")
g=${g:-0}
echo "ready $g"
[ "$mode" = check ] && exit 0
while :; do
  g=$((g + 1))
  nvram set $(gen_pairs $g) || fail "nvram set of generation $g failed"
  if [ $((g % 2)) = 0 ]; then nvram unset $(odd_keys) || fail "nvram unset of generation $g failed"; fi
  echo "commit $g $(now)"
  nvram commit || fail "nvram commit of generation $g failed"
  echo "done $g $(now)"
done
