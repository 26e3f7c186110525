#!/bin/bash
# Whole-process cost of commands against an empty program's exec, as ratios.
# Usage: bench/whole_process.sh BUILD_DIR [N]   (root; N calls each, default 2000)
# Runs in private mount, PID, network and UTS namespaces with its own /tmp, so the live settings store
# (/tmp/nvram, the build-time path) is a throw-away one, nothing is committed to flash, and
# processes found or stopped by name are only the ones started here.
set -euo pipefail

build=${1:?usage: whole_process.sh BUILD_DIR [N]}
N=${2:-2000}
build=$(cd "$build" && pwd)
for b in empty_program service; do
  [ -x "$build/$b" ] || { echo "whole_process.sh: $build/$b missing (build it first)" >&2; exit 1; }
done

if [ "${TV_WHOLE_PROCESS_INNER:-}" != 1 ]; then
  exec unshare -m -p -n -u -f --mount-proc --propagation private env TV_WHOLE_PROCESS_INNER=1 bash "$0" "$build" "$N"
fi

# The build folder may itself be under /tmp: keep the binaries open across the mount.
exec 3<"$build/empty_program" 4<"$build/service"
mount -t tmpfs -o mode=1777 none /tmp
bin=/tmp/bench-bin
mkdir -p "$bin"
cat <&3 >"$bin/empty_program"
cat <&4 >"$bin/service"
exec 3<&- 4<&-
chmod 755 "$bin/empty_program" "$bin/service"
ln -s service "$bin/nvram"

# Nanoseconds per call of the command line "$@" (output discarded), after a warm-up.
per_call() {
  local i start end
  for ((i = 0; i < 50; i++)); do "$@" >/dev/null 2>&1 || true; done
  start=$(date +%s%N)
  for ((i = 0; i < N; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / N))
}

base=$(per_call "$bin/empty_program")
report() {  # name ns
  awk -v n="$1" -v t="$2" -v b="$base" \
    'BEGIN { printf "%-32s %8.1f us/call  %5.2fx empty program\n", n, t / 1000, t / b }'
}
report "empty_program" "$base"

# Settings store: a store of realistic size, then single reads.
args=(set)
for ((i = 0; i < 1500; i++)); do args+=("setting_${i}_name=value of setting $i"); done
"$bin/nvram" "${args[@]}" somekey=somevalue
[ "$("$bin/nvram" get somekey)" = somevalue ] || { echo "whole_process.sh: nvram get failed" >&2; exit 1; }
report "nvram get somekey" "$(per_call "$bin/nvram" get somekey)"
report "nvram get (unset key)" "$(per_call "$bin/nvram" get no_such_key)"

# Dispatcher: a start that the dependency check skips (settings unchanged, process alive).
# The first start records the state; with syslogd_enable 0 it only stops the stand-in.
cp /bin/sleep "$bin/syslogd"
"$bin/nvram" set syslogd_enable=0 syslogd_rem_ip= klogd_enable=0
"$bin/service" syslog start
"$bin/syslogd" 3600 &
standin=$!
sleep 0.1
report "service syslog start (skipped)" "$(per_call "$bin/service" syslog start)"
kill -0 "$standin" 2>/dev/null || { echo "whole_process.sh: the start was not skipped" >&2; exit 1; }
kill "$standin"
