#!/bin/sh
# pppoe-server in the kernel lab: Debian's pppoe-server, given the arguments the board's takes.
# Debian's build has no kernel-mode sessions; `-k` is dropped, so each session is pppd on a pty
# running pppoe (ppp_async). Every other argument reaches it unchanged.
for a; do
  shift
  [ "$a" = -k ] || set -- "$@" "$a"
done
exec /usr/lib/tarvex-sandbox/real/pppoe-server "$@"
