#!/bin/sh
# A staged install (DESTDIR, default settings) gives a root file system in which the binary
# sits at /sbin/service, where the program and its cron lines call it, and every command
# link of src/firmware/links.txt resolves inside the tree to that binary.
# Usage: tests/install/staged_install.sh BUILD_DIR   (installs only; runs nothing installed)
set -eu
build=$(cd "${1:?usage: staged_install.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/tvstage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" >/dev/null
bin="$stage/sbin/service"
fail=0
if [ ! -f "$bin" ] || [ -L "$bin" ]; then
	echo "staged install: no binary at /sbin/service; installed:" $(cd "$stage" && find . -name service) >&2
	fail=1
fi
want=$(readlink -f "$bin" || true)
n=0
for link in $(grep '^/' "$top/src/firmware/links.txt"); do
	[ "$link" = /sbin/service ] && continue
	n=$((n + 1))
	if [ ! -L "$stage$link" ]; then
		echo "staged install: $link is not a link" >&2
		fail=1
	elif [ "$(readlink -f "$stage$link" || true)" != "$want" ]; then
		echo "staged install: $link -> $(readlink "$stage$link") does not resolve to /sbin/service in the tree" >&2
		fail=1
	fi
done
[ "$fail" = 0 ] || exit 1
echo "staged install: /sbin/service and $n command links resolve"
