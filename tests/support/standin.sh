#!/bin/sh
# Recording stand-in, installed under the name of a program that cannot act in the sandbox.
# Appends one record (name, cwd, argv, exported environment) to /harness/calls.log with a
# single write, then acts as /harness/standin/<name>.* say:
#   .mode  record (default) | pass (run the real program) | daemon | daemon-noterm
#          | kmod (modprobe: the real one when the modules named are loaded, else record)
#          (daemon: leave a process of this name running, as a daemon that forks would)
#   .sh    sourced first (sees "$@"), for a side effect
#   .out   printed to standard output
#   .rc    exit status
# insmod, modprobe and rmmod that succeed also keep the sandbox's loaded modules
# (/harness/modules, bound on /sys/module and marked by .tvmodules) as the kernel would: a
# load adds /sys/module/NAME/initstate under the kernel's spelling ('-' as '_'), an unload
# removes it.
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
  kmod)
    # real when every module named is loaded (modprobe -a NAME... or modprobe NAME [PARAM=V])
    _tv_k=real _tv_all="" _tv_one=""
    for _tv_a; do
      case $_tv_a in
        -r|--remove) _tv_k="" ;;
        -a|--all) _tv_all=1 ;;
        -*|*=*) ;;
        *) [ -n "$_tv_one" ] && [ -z "$_tv_all" ] && continue
           _tv_one=1
           [ -d "/sys/module/$(printf %s "$_tv_a" | tr - _)" ] || _tv_k="" ;;
      esac
    done
    [ -n "$_tv_k" ] && [ -n "$_tv_one" ] && exec /usr/lib/tarvex-sandbox/real/"$_tv_n" "$@" ;;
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
_tv_mods() {  # load|unload NAME...: the module's folder under /sys/module, as the kernel keeps it
  _tv_op=$1; shift
  for _tv_a; do
    _tv_a=${_tv_a##*/}; _tv_a=${_tv_a%.ko}
    _tv_a=$(printf '%s' "$_tv_a" | tr - _)
    case $_tv_a in ''|.*) continue ;; esac
    if [ "$_tv_op" = load ]; then
      mkdir -p "/sys/module/$_tv_a" && echo live > "/sys/module/$_tv_a/initstate"
    elif [ -f "/sys/module/$_tv_a/initstate" ]; then
      rm -r "/sys/module/$_tv_a"
    fi
  done
}
case $_tv_n in
insmod|rmmod|modprobe)
  [ "$_tv_rc" = 0 ] && [ -e /sys/module/.tvmodules ] || _tv_n=none ;;
esac
case $_tv_n in
insmod) for _tv_a; do case $_tv_a in -*) ;; *) _tv_mods load "$_tv_a"; break ;; esac; done ;;
rmmod) for _tv_a; do case $_tv_a in -*) ;; *) _tv_mods unload "$_tv_a" ;; esac; done ;;
modprobe)
  case " $* " in
  *" -r "*) for _tv_a; do case $_tv_a in -*) ;; *) _tv_mods unload "$_tv_a" ;; esac; done ;;
  *) for _tv_a; do case $_tv_a in -*) ;; *) _tv_mods load "$_tv_a"; break ;; esac; done ;;
  esac ;;
esac
exit "$_tv_rc"
