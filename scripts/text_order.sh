#!/bin/bash
# Regenerates the text order of the links from what the frequent calls run: builds the
# firmware profile and the static build with link maps into build-order/ and
# build-order-static/, runs the calls of each under callgrind and packs the input sections
# they touched at the start of the text (cmake/firmware_hot.ld, cmake/static_hot.ld; the
# static one orders libc's objects as well).
# Usage: scripts/text_order.sh   (root; needs valgrind and busybox)
# The calls run in private mount, PID, network and UTS namespaces with their own /tmp and
# /dev, with a log daemon of their own on /dev/log as on the board (so the logging path is
# ordered too), as in bench/whole_process.sh: the store they use is a throw-away one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "${TV_TEXT_ORDER_INNER:-}" != 1 ]; then
  for t in valgrind busybox; do
    command -v "$t" >/dev/null || { echo "text_order.sh: $t missing" >&2; exit 1; }
  done
  order() {  # build folder, output, cmake options...
    local build=$1 out=$2
    shift 2
    cmake -S "$top" -B "$build" "$@" -DTARVEX_TESTS=OFF -DTARVEX_BENCH=OFF \
      -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map,$build/service.map" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target service >/dev/null
    rm -rf "$build/calls"
    mkdir -p "$build/calls"
    unshare -m -p -n -u -f --mount-proc --propagation private \
      env TV_TEXT_ORDER_INNER=1 bash "$0" "$build"
    python3 "$top/scripts/text_order.py" "$build/service" "$build/service.map" \
      "$build"/calls/*.out >"$out"
    echo "$(basename "$out"): $(grep -m1 -o '[0-9]* input sections, [0-9]* bytes' "$out")"
  }
  order "$top/build-order" "$top/cmake/firmware_hot.ld" -DTARVEX_FIRMWARE=ON
  order "$top/build-order-static" "$top/cmake/static_hot.ld" -DCMAKE_BUILD_TYPE=Release
  exit 0
fi

build=$1
exec 3<"$build/service"
mount -t tmpfs -o mode=1777 none /tmp
bin=/tmp/order-bin
mkdir -p "$bin"
cat <&3 >"$bin/service"
exec 3<&-
chmod 755 "$bin/service"
ln -s service "$bin/nvram"
mount -t tmpfs -o mode=755 none /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/urandom c 1 9
exec </dev/null
busybox syslogd -n -O /dev/null &
receiver=$!
for ((i = 0; i < 500; i++)); do [ -S /dev/log ] && break; sleep 0.01; done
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
kill "$standin" "$receiver"
