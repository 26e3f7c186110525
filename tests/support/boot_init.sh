#!/bin/sh
# The lab router's init: the device's boot steps in order, and its shutdown.
#   boot_init.sh start   devinit, sysinit, post_sysinit, init_start (each "== step" first)
#   boot_init.sh stop    init_stop
# Runs only inside a router sandbox (tests/support): the steps mount file systems and
# signal processes by name.
PATH=/sbin:/bin:/usr/sbin:/usr/bin
export PATH

# The sandbox's marks: its harness folder, and no module, boot, time or syslog capability.
inside_sandbox() {
	[ -d /harness ] && [ -e /usr/lib/tarvex-sandbox/guard ] || return 1
	while read -r k v; do [ "$k" = CapBnd: ] && break; done < /proc/self/status
	[ -n "$v" ] && [ "$(( 0x$v & 0x402410000 ))" = 0 ]
}

# The board's kernel mounts no debug file system; neither may the lab's: an empty tmpfs on
# /sys/kernel/debug makes devinit keep its hands off the host's.
prepare() {
	if [ -d /sys/kernel/debug ] && ! grep -q ' /sys/kernel/debug ' /proc/self/mountinfo; then
		mount -t tmpfs -o size=4k,mode=0555 lab-nodebug /sys/kernel/debug || return 1
	fi
	if [ -d /sys/kernel/debug ] && ! grep -q ' /sys/kernel/debug ' /proc/self/mountinfo; then
		echo "boot_init: /sys/kernel/debug not covered, refusing to boot" >&2
		return 1
	fi
}

if ! inside_sandbox; then
	echo "boot_init: not inside a router sandbox, refusing to run" >&2
	exit 2
fi

# The lab's kernel loads no module: the module stand-ins keep the sandbox's /sys/module,
# also over the sysfs that devinit mounts.
cover_modules() {
	[ -e /harness/modules/.tvmodules ] && [ ! -e /sys/module/.tvmodules ] &&
		mount --bind /harness/modules /sys/module
	true
}

case "${1:-start}" in
start)
	prepare || exit 1
	for step in devinit sysinit post_sysinit init_start; do
		echo "== $step" >&2
		service "$step" start
		cover_modules
	done
	;;
prepare)
	prepare
	;;
stop)
	echo "== init_stop" >&2
	service init_stop start
	;;
*)
	echo "usage: $0 start|stop|prepare" >&2
	exit 1
	;;
esac
