#!/bin/sh
# pppd in the kernel lab: Debian's pppd, given the options the board's pppd takes. Debian's
# lacks the board build's MPPC/MPPE option forms; each `file` argument is passed on as a copy
# in which they are rewritten, every other line and argument reaching pppd unchanged:
#   mppc, nomppc                  dropped (no MPPC compressor here)
#   mppe OPT[,OPT...]             required -> require-mppe, stateless -> nomppe-stateful,
#                                 no40 -> nomppe-40, no128 -> nomppe-128 (one line each)
# and, when xl2tpd hands pppd a kernel L2TP channel (pppol2tp), the serial-line options crtscts
# and lock, which pppd takes only for a tty: the board's xl2tpd runs pppd on a pty (n_hdlc).
d=/run/.tvpppd
mkdir -p "$d"
tty=1
for a; do [ "$a" = pppol2tp ] && tty=""; done
board() {
  awk -v tty="$tty" '
    $1 == "mppc" || $1 == "nomppc" { next }
    tty == "" && ($1 == "crtscts" || $1 == "lock") && NF == 1 { next }
    $1 == "mppe" && NF == 2 {
      n = split($2, o, ",")
      for (i = 1; i <= n; i++) {
        if (o[i] == "required") print "require-mppe"
        else if (o[i] == "stateless") print "nomppe-stateful"
        else if (o[i] == "no40") print "nomppe-40"
        else if (o[i] == "no128") print "nomppe-128"
        else print "mppe-" o[i]
      }
      next
    }
    { print }' "$1"
}
n=$#
i=0
while [ $i -lt $n ]; do
  a=$1; shift; i=$((i + 1))
  if [ "$a" = file ] && [ $i -lt $n ]; then
    f=$1; shift; i=$((i + 1))
    c=$d/$(printf %s "$f" | tr / _)
    [ -r "$f" ] && board "$f" >"$c" || c=$f
    set -- "$@" file "$c"
  else
    set -- "$@" "$a"
  fi
done
exec /usr/lib/tarvex-sandbox/real/pppd "$@"
