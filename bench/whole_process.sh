#!/bin/bash
# Whole-process cost of commands against an empty program linked the same way as the build's
# `service` (static with static, dynamic non-PIE with dynamic non-PIE, PIE with PIE, on the
# same libc), with a syslog receiver on /dev/log as on the board, so every log line a call
# sends is paid for. Per command: the wall time per call and its ratio to the empty program
# (median of interleaved rounds), and the instructions (callgrind) and system calls (strace)
# of one call against the empty program's.
# Usage: bench/whole_process.sh BUILD_DIR [N]   (root; N calls each, default 2000)
# Runs in private mount, PID, network and UTS namespaces with its own /tmp and /dev, so the
# live settings store (/tmp/nvram, the build-time path) is a throw-away one, nothing is
# committed to flash, the log receiver is the bench's own (never the host's /dev/log), and
# processes found or stopped by name are only the ones started here.
set -euo pipefail

build=${1:?usage: whole_process.sh BUILD_DIR [N]}
N=${2:-2000}
build=$(cd "$build" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$build/service" ] || { echo "whole_process.sh: $build/service missing (build it first)" >&2; exit 1; }
for t in valgrind strace busybox readelf; do
  command -v "$t" >/dev/null || { echo "whole_process.sh: $t missing (apt-get install valgrind strace busybox-static binutils)" >&2; exit 1; }
done

if [ "${TV_WHOLE_PROCESS_INNER:-}" != 1 ]; then
  # The empty program, linked as the service binary is.
  cc=$(sed -n 's/^CMAKE_C_COMPILER:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null)
  cc=${cc:-cc}
  hdr=$(readelf -lh "$build/service")
  if ! grep -q 'Requesting program interpreter' <<<"$hdr"; then
    link=(-static) mode="static"
  elif grep -q 'Type:[[:space:]]*EXEC' <<<"$hdr"; then
    link=(-no-pie) mode="dynamic, non-PIE"
  else
    link=(-pie -fPIE) mode="dynamic PIE"
  fi
  "$cc" -O2 "${link[@]}" -o "$build/empty_program.same_link" "$top/bench/empty_program.c"
  echo "service: $mode; empty program linked the same way ($cc ${link[*]})"
  exec unshare -m -p -n -u -f --mount-proc --propagation private \
    env TV_WHOLE_PROCESS_INNER=1 bash "$0" "$build" "$N"
fi

# The build folder may itself be under /tmp: keep the binaries open across the mount.
exec 3<"$build/empty_program.same_link" 4<"$build/service"
mount -t tmpfs -o mode=1777 none /tmp
bin=/tmp/bench-bin
mkdir -p "$bin"
cat <&3 >"$bin/empty_program"
cat <&4 >"$bin/service"
exec 3<&- 4<&-
chmod 755 "$bin/empty_program" "$bin/service"
ln -s service "$bin/nvram"

# A /dev of our own with a log daemon on /dev/log (busybox syslogd, writing to /dev/null).
mount -t tmpfs -o mode=755 none /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/urandom c 1 9
exec </dev/null
busybox syslogd -n -O /dev/null &
receiver=$!
for ((i = 0; i < 500; i++)); do [ -S /dev/log ] && break; sleep 0.01; done
[ -S /dev/log ] || { echo "whole_process.sh: no log receiver on /dev/log" >&2; exit 1; }

# Nanoseconds per call of the command line "$@" (output discarded), N calls.
per_call() {
  local i start end n=${CALLS:-$N}
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / n))
}

# Instructions of one call (callgrind) and its system calls (strace, children not followed).
instructions() {
  { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null || true; } |
    sed -n 's/.*Collected : //p'
}
syscalls() {
  strace -c -o /tmp/bench-strace "$@" >/dev/null 2>&1 || true
  awk '$NF == "total" { print $4 }' /tmp/bench-strace
}
base_ir=$(instructions "$bin/empty_program")
base_sc=$(syscalls "$bin/empty_program")

# The command against the empty program in R alternating rounds of N/R calls each, so a
# change of the machine's load hits both alike; the median round is reported.
R=10
report_cmd() {  # name, command line
  local name=$1 r b t list="" bsum=0 tsum=0
  shift
  for ((r = 0; r < 20; r++)); do "$@" >/dev/null 2>&1 || true; "$bin/empty_program"; done
  for ((r = 0; r < R; r++)); do
    b=$(CALLS=$((N / R)) per_call "$bin/empty_program")
    t=$(CALLS=$((N / R)) per_call "$@")
    list="$list $b:$t"
    bsum=$((bsum + b))
    tsum=$((tsum + t))
  done
  local median ir sc
  median=$(echo "$list" | tr ' ' '\n' | awk -F: 'NF == 2 { printf "%.4f\n", $2 / $1 }' | sort -g |
    awk '{ r[NR] = $1 } END { print (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')
  ir=$(instructions "$@")
  sc=$(syscalls "$@")
  awk -v n="$name" -v m="$median" -v b="$((bsum / R))" -v t="$((tsum / R))" -v k="$R" \
    -v ir="${ir//,/}" -v bir="${base_ir//,/}" -v sc="$sc" -v bsc="$base_sc" \
    'BEGIN { printf "%-32s %7.1f us/call %5.2fx empty (median of %d rounds; empty %.1f us)  %8d instr %5.2fx  %3d syscalls (empty %d instr, %d syscalls)\n",
             n, t / 1000, m, k, b / 1000, ir, ir / bir, sc, bir, bsc }'
}

# Settings store: a store of realistic size, then single reads.
args=(set)
for ((i = 0; i < 1500; i++)); do args+=("setting_${i}_name=value of setting $i"); done
"$bin/nvram" "${args[@]}" somekey=somevalue
[ "$("$bin/nvram" get somekey)" = somevalue ] || { echo "whole_process.sh: nvram get failed" >&2; exit 1; }
report_cmd "nvram get somekey" "$bin/nvram" get somekey
report_cmd "nvram get (unset key)" "$bin/nvram" get no_such_key

# Dispatcher: a start that the dependency check skips (settings unchanged, process alive).
# The first start records the state; with syslogd_enable 0 it only stops the stand-in.
cp /bin/sleep "$bin/syslogd"
"$bin/nvram" set syslogd_enable=0 syslogd_rem_ip= klogd_enable=0
"$bin/service" syslog start
"$bin/syslogd" 3600 &
standin=$!
sleep 0.1
report_cmd "service syslog start (skipped)" "$bin/service" syslog start
kill -0 "$standin" 2>/dev/null || { echo "whole_process.sh: the start was not skipped" >&2; exit 1; }
kill "$standin" "$receiver"
