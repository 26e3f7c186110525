#!/bin/sh
# pppd in the kernel lab: Debian's pppd, given the options the board's pppd takes. Debian's
# lacks the MPPC compression options (mppc, nomppc) of the board's build: each `file` argument
# is passed on as a copy without those lines; every other option reaches pppd unchanged.
d=/run/.tvpppd
mkdir -p "$d"
n=$#
i=0
while [ $i -lt $n ]; do
  a=$1; shift; i=$((i + 1))
  if [ "$a" = file ] && [ $i -lt $n ]; then
    f=$1; shift; i=$((i + 1))
    c=$d/$(printf %s "$f" | tr / _)
    grep -v -x -E '[[:space:]]*(no)?mppc[[:space:]]*' "$f" >"$c" 2>/dev/null || [ -r "$f" ] || c=$f
    set -- "$@" file "$c"
  else
    set -- "$@" "$a"
  fi
done
exec /usr/lib/tarvex-sandbox/real/pppd "$@"
