#!/bin/sh
# pppd in the kernel lab: Debian's pppd, given the options the board's pppd takes. Debian's
# lacks the board build's MPPC/MPPE option forms; each `file` argument is passed on as a copy
# in which they are rewritten, every other line and argument reaching pppd unchanged:
#   mppc, nomppc, lzs, nolzs      dropped (no MPPC or LZS compressor here)
#   mppe OPT[,OPT...]             required -> require-mppe, stateless -> nomppe-stateful,
#                                 no40 -> nomppe-40, no128 -> nomppe-128 (one line each);
#                                 no56 dropped (Debian's pppd has no 56-bit MPPE to refuse)
#   chap-secrets FILE, pap-secrets FILE
#                                 this pppd runs in a mount namespace of its own whose
#                                 /etc/ppp (links into /tmp/ppp) has FILE as that secrets file
#   ms-ignore-domain              dropped (user names here carry no DOMAIN\ part)
# and, when xl2tpd hands pppd a kernel L2TP channel (pppol2tp), the serial-line options crtscts
# and lock, which pppd takes only for a tty: the board's xl2tpd runs pppd on a pty (n_hdlc).
# awk gets its own stderr: pppoe-server starts pppd with it closed, where mawk fails.
d=/run/.tvpppd
mkdir -p "$d"
tty=1
for a; do [ "$a" = pppol2tp ] && tty=""; done
board() {
  awk -v tty="$tty" -v sec="$d/secrets.$$" '
    $1 == "mppc" || $1 == "nomppc" || $1 == "lzs" || $1 == "nolzs" || $1 == "ms-ignore-domain" { next }
    ($1 == "chap-secrets" || $1 == "pap-secrets") && NF == 2 { print $1, $2 > sec; next }
    tty == "" && ($1 == "crtscts" || $1 == "lock") && NF == 1 { next }
    $1 == "mppe" && NF == 2 {
      n = split($2, o, ",")
      for (i = 1; i <= n; i++) {
        if (o[i] == "required") print "require-mppe"
        else if (o[i] == "stateless") print "nomppe-stateful"
        else if (o[i] == "no40") print "nomppe-40"
        else if (o[i] == "no128") print "nomppe-128"
        else if (o[i] == "no56") continue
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
    [ -r "$f" ] && board "$f" >"$c" 2>/dev/null || c=$f
    set -- "$@" file "$c"
  else
    set -- "$@" "$a"
  fi
done
real=/usr/lib/tarvex-sandbox/real/pppd
[ -s "$d/secrets.$$" ] || { rm -f "$d/secrets.$$"; exec "$real" "$@"; }
exec unshare -m /bin/sh -c '
  s=$1; shift
  mount -t tmpfs -o mode=755 tvppp /etc/ppp || exit 1
  for n in ip-up ip-down ipv6-up ipv6-down options pap-secrets chap-secrets peers; do
    ln -s "/tmp/ppp/$n" "/etc/ppp/$n"
  done
  while read -r k f; do ln -sfn "$f" "/etc/ppp/$k"; done <"$s"
  rm -f "$s"
  exec '"$real"' "$@"' pppd "$d/secrets.$$" "$@"
