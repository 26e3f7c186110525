#!/bin/sh
# Builds the fuzz targets (tests/fuzz) into build-fuzz/ with clang and runs each for SECONDS
# (default 60), all at once. One line per target and a summary; exit status 1 when any target
# found a crash, a leak or a sanitizer report (the input is kept in build-fuzz/work/<target>/).
#   FUZZ_CPUS="8 9 10"  pins the targets to these cores in turn (default: no pinning)
#   FUZZ_TARGETS="fuzz_survey fuzz_lists"  runs only these
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
case "$secs" in ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 2
fi
out="$top/build-fuzz"
cmake -S "$top/tests/fuzz" -B "$out" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$out" -j"$(nproc)" >"$out/build.log" 2>&1 || { tail -30 "$out/build.log"; exit 2; }

targets=${FUZZ_TARGETS:-$(cd "$top/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')}
# Scratch files of the targets: a private folder, in memory where possible.
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
scratch=$(mktemp -d "$base/tv_fuzz_run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cpus=$(echo ${FUZZ_CPUS:-})
ncpus=$(echo $cpus | wc -w)
pids=""
i=0
for t in $targets; do
  i=$((i + 1))
  w="$out/work/$t"
  rm -rf "$w/crash-"* "$w/leak-"* "$w/timeout-"* "$w/oom-"* 2>/dev/null || true
  mkdir -p "$w/corpus"
  pin=""
  [ "$ncpus" -gt 0 ] && pin="taskset -c $(echo $cpus | cut -d' ' -f$(( (i - 1) % ncpus + 1 )))"
  dict=""
  [ -f "$top/tests/fuzz/dict/$t.dict" ] && dict="-dict=$top/tests/fuzz/dict/$t.dict"
  mkdir -p "$scratch/$t"
  (cd "$w" && TMPDIR="$scratch/$t" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    $pin "$out/$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$w/" $dict "$w/corpus" "$top/tests/fuzz/corpus/$t" >"$w/log" 2>&1; \
    echo $? >"$w/rc") &
  pids="$pids $!"
done
for p in $pids; do wait "$p" || true; done

fail=0
total=0
n=0
for t in $targets; do
  w="$out/work/$t"
  rc=$(cat "$w/rc" 2>/dev/null || echo 99)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$w/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$w/log" | tail -1 | cut -d' ' -f2)
  found=$(ls "$w" | grep -E '^(crash|leak|timeout|oom)-' | head -1 || true)
  n=$((n + 1))
  total=$((total + ${runs:-0}))
  if [ "$rc" = 0 ] && [ -z "$found" ]; then
    printf '%-18s ok      %10s runs  cov %-6s corpus %s\n' "$t" "${runs:-0}" "${cov:-?}" \
      "$(ls "$w/corpus" | wc -l)"
  else
    fail=$((fail + 1))
    printf '%-18s FAILED  %10s runs  %s (log %s)\n' "$t" "${runs:-0}" "${found:-exit status $rc}" "$w/log"
    grep -m3 -E 'ERROR: |runtime error|fuzz check failed|fuzz target called' "$w/log" | sed 's/^/    /' || true
  fi
done
echo "fuzz: $n targets, ${secs} s each, $total runs, $fail failed"
[ "$fail" = 0 ]
