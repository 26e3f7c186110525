#!/bin/sh
# Sandbox guard: every command the harness runs inside goes through this.  It runs the
# command only when the calling process provably is inside the sandbox: its mount, network
# and PID namespaces all differ from the test runner's (inode numbers given as $1, ":"-joined)
# and the dangerous capabilities are gone from its bounding set.
h=$1
shift
ns=$(/usr/bin/stat -L -c %i /proc/self/ns/mnt /proc/self/ns/net /proc/self/ns/pid) || exit 125
n=0
for i in $ns; do
  n=$((n + 1))
  case ":$h:" in
    *":$i:"*) echo "sandbox guard: namespace $i is the host's, refusing to run $1" >&2; exit 125 ;;
  esac
done
[ "$n" = 3 ] || { echo "sandbox guard: cannot read the namespaces, refusing" >&2; exit 125; }
while read -r k v; do [ "$k" = CapBnd: ] && break; done < /proc/self/status
# CAP_SYS_MODULE(16) CAP_SYS_BOOT(22) CAP_SYS_TIME(25) CAP_SYSLOG(34)
[ "$(( 0x$v & 0x402410000 ))" = 0 ] || { echo "sandbox guard: capabilities not dropped, refusing" >&2; exit 125; }
# TV_NORECORD: the harness's own look-ups are not stand-in calls; only this process and
# its direct children are exempt, so a program the harness starts is still recorded.
[ -n "$TV_NORECORD" ] && export TV_NORECORD=$$
exec "$@"
