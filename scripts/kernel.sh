#!/bin/sh
# Runs the kernel lab suite tests/kernel in qemu guests with Debian's kernel (scripts/vm.sh):
# one guest with one vCPU per test file, several side by side (one-vCPU guests use the cores
# better than one guest with many).
#
#   scripts/kernel.sh [-j N] [--service-bin PATH] [--] [TEST_FILE... | pytest args]
#
# -j: guests at once (default: the cores this process may use, at most 8). Without test
# files every tests/kernel/test_*.py runs, then every tests/kernel/host_*.py: those run here,
# one after the other, and boot guests of their own. A file's log is printed when it fails.
# The status is non-zero when any file fails or its guest does.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
jobs="" bin="$top/build/service"
while [ $# -gt 0 ]; do
	case $1 in
	-j) jobs=$2; shift 2 ;;
	--service-bin) bin=$(realpath "$2"); shift 2 ;;
	--) shift; break ;;
	*) break ;;
	esac
done
[ -x "$bin" ] || { echo "kernel.sh: no service binary at $bin (scripts/build.sh first)" >&2; exit 2; }
files="" args=""
for a; do
	case $a in
	*.py|*.py::*) files="$files $(realpath "${a%%::*}")${a#"${a%%::*}"}" ;;
	*) args="$args $a" ;;
	esac
done
[ -n "$files" ] || files=$(ls "$top"/tests/kernel/test_*.py "$top"/tests/kernel/host_*.py 2>/dev/null)
[ -n "$files" ] || { echo "kernel.sh: no tests in tests/kernel"; exit 0; }
if [ -z "$jobs" ]; then
	jobs=$(nproc)
	[ "$jobs" -gt 8 ] && jobs=8
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/tvkernel.XXXXXX") || exit 2
trap 'rm -rf "$out"' EXIT
trap 'exit 130' INT TERM HUP
start=$(date +%s)
export top bin out args
guests="" hosts=""
for f in $files; do
	case ${f##*/} in host_*) hosts="$hosts $f" ;; *) guests="$guests $f" ;; esac
done
[ -z "$guests" ] || printf '%s\n' $guests | xargs -P "$jobs" -I{} sh -c '
	f=$1; name=$(basename "${f%%::*}" .py)${f#"${f%%::*}"}; log="$out/$(echo "$name" | tr "/:" "__").log"
	t0=$(date +%s)
	cd "$top" && "$top/scripts/vm.sh" --timeout 900 -- /usr/bin/python3 -m pytest -q -p no:cacheprovider \
		--service-bin="$bin" $args "$f" >"$log" 2>&1
	rc=$?
	t=$(( $(date +%s) - t0 ))
	if [ $rc = 0 ]; then echo "ok    $name (${t}s): $(tail -n 1 "$log")"
	else echo "FAIL  $name (${t}s, status $rc)"; cat "$log"; : >"$log.failed"; fi
' _ {}
for f in $hosts; do
	name=$(basename "${f%%::*}" .py)${f#"${f%%::*}"}; log="$out/$(echo "$name" | tr "/:" "__").log"
	t0=$(date +%s)
	(cd "$top" && /usr/bin/python3 -m pytest -q -p no:cacheprovider --service-bin="$bin" $args "$f") >"$log" 2>&1
	rc=$?
	t=$(( $(date +%s) - t0 ))
	if [ $rc = 0 ]; then echo "ok    $name (${t}s, here): $(tail -n 1 "$log")"
	else echo "FAIL  $name (${t}s, here, status $rc)"; cat "$log"; : >"$log.failed"; fi
done
failed=$(ls "$out" | grep -c '\.failed$')
echo "kernel lab: $(printf '%s\n' $files | wc -l) files, $failed failed, $(( $(date +%s) - start ))s with $jobs guests"
[ "$failed" = 0 ]
