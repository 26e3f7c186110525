#!/bin/sh
# Recording stand-in, installed under the name of a program that cannot act in the sandbox.
# Appends one record (name, cwd, argv, exported environment) to /harness/calls.log with a
# single write, then acts as /harness/standin/<name>.* say:
#   .mode  record (default) | pass (run the real program) | daemon | daemon-noterm
#          (daemon: leave a process of this name running, as a daemon that forks would)
#   .sh    sourced first (sees "$@"), for a side effect
#   .out   printed to standard output
#   .rc    exit status
_tv_n=${0##*/}
_tv_s=/harness/standin/$_tv_n
if [ "$TV_NORECORD" != $$ ] && [ "$TV_NORECORD" != "$PPID" ]; then
  _tv_r="$_tv_n@RS@$PWD@RS@"
  for _tv_a; do _tv_r="$_tv_r$_tv_a@US@"; done
  _tv_r="$_tv_r@RS@$(export -p)@GS@
"
  printf '%s' "$_tv_r" >> /harness/calls.log
fi
_tv_m=record
[ -f "$_tv_s.mode" ] && read -r _tv_m < "$_tv_s.mode"
[ -f "$_tv_s.sh" ] && . "$_tv_s.sh"
case $_tv_m in
  pass) exec /usr/lib/tarvex-sandbox/real/"$_tv_n" "$@" ;;
  daemon*)
    [ "$_tv_m" = daemon-noterm ] && trap '' TERM
    /harness/daemons/"$_tv_n" infinity </dev/null >/dev/null 2>&1 &
    # return once the process carries its name, as a forking daemon's parent does
    _tv_c=$_tv_n
    [ ${#_tv_n} -gt 15 ] && _tv_c=${_tv_n%"${_tv_n#???????????????}"}
    _tv_i=0
    while read -r _tv_a < /proc/$!/comm && [ "$_tv_a" != "$_tv_c" ] && [ $_tv_i -lt 100000 ]; do
      _tv_i=$((_tv_i + 1))
    done ;;
esac
[ -f "$_tv_s.out" ] && cat "$_tv_s.out"
_tv_rc=0
[ -f "$_tv_s.rc" ] && read -r _tv_rc < "$_tv_s.rc"
exit "$_tv_rc"
