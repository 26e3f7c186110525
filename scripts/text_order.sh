#!/bin/bash
# Regenerates cmake/firmware_hot.ld, the firmware link's text order, from what the frequent
# calls run: builds the firmware profile with a link map into build-order/, runs the calls
# under callgrind and packs the input sections they touched at the start of the text.
# Usage: scripts/text_order.sh   (root; needs valgrind)
# The calls run in private mount, PID, network and UTS namespaces with their own /tmp, as in
# bench/whole_process.sh: the store they use is a throw-away one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-order

if [ "${TV_TEXT_ORDER_INNER:-}" != 1 ]; then
  command -v valgrind >/dev/null || { echo "text_order.sh: valgrind missing" >&2; exit 1; }
  cmake -S "$top" -B "$build" -DTARVEX_FIRMWARE=ON -DTARVEX_TESTS=OFF -DTARVEX_BENCH=OFF \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map,$build/service.map" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target service >/dev/null
  rm -rf "$build/calls"
  mkdir -p "$build/calls"
  unshare -m -p -n -u -f --mount-proc --propagation private \
    env TV_TEXT_ORDER_INNER=1 bash "$0"
  python3 "$top/scripts/text_order.py" "$build/service" "$build/service.map" "$build"/calls/*.out \
    >"$top/cmake/firmware_hot.ld"
  grep -m1 'input sections' "$top/cmake/firmware_hot.ld"
  exit 0
fi

exec 3<"$build/service"
mount -t tmpfs -o mode=1777 none /tmp
bin=/tmp/order-bin
mkdir -p "$bin"
cat <&3 >"$bin/service"
exec 3<&-
chmod 755 "$bin/service"
ln -s service "$bin/nvram"
args=(set)
for ((i = 0; i < 1500; i++)); do args+=("setting_${i}_name=value of setting $i"); done
"$bin/nvram" "${args[@]}" somekey=somevalue
cp /bin/sleep "$bin/syslogd"
"$bin/nvram" set syslogd_enable=0 syslogd_rem_ip= klogd_enable=0
"$bin/service" syslog start
"$bin/syslogd" 3600 &
standin=$!
"$bin/service" syslog start  # leaves pidof's hint, as any earlier call on the router would

n=0
call() {
  n=$((n + 1))
  valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$build/calls/$n.out" "$@" \
    >/dev/null 2>&1 || true
}
# In order of how often the router makes them: settings reads, skipped starts, writes.
call "$bin/nvram" get somekey
call "$bin/nvram" get no_such_key
call "$bin/service" syslog start
call "$bin/nvram" set somekey=othervalue
call "$bin/nvram" unset somekey
kill "$standin"
