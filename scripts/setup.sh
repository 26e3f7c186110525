#!/bin/sh
# Installs what a fresh Debian 12 machine lacks for building and testing.
set -e
PKGS="cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev
 libnl-3-dev libnl-genl-3-dev libnl-route-3-dev libjson-c-dev libssl-dev libcrypt-dev
 clang libclang-rt-14-dev llvm
 python3 python3-pytest iproute2 iptables ebtables bridge-utils dnsmasq-base udhcpc busybox-static
 curl netcat-openbsd inadyn util-linux procps kmod net-tools dropbear-bin openssh-client openssl
 mactelnet-server ppp radvd ndisc6 wide-dhcpv6-client wide-dhcpv6-server igmpproxy
 disktype proftpd-core minidlna e2fsprogs
 openvpn pptpd pppoe
 hostapd wpasupplicant
 tor snmpd snmp privoxy miniupnpd-iptables miniupnpc
 ksmbd-tools wsdd2 transmission-daemon
 frr lighttpd lighttpd-mod-openssl lighttpd-mod-webdav lighttpd-mod-deflate php-cgi
 freeradius freeradius-utils
 xl2tpd strace
 qemu-system-x86 linux-image-amd64 vlan iw pptp-linux
 gcc-arm-linux-gnueabihf qemu-user-static binfmt-support"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  # Packages are installed for their programs only: no daemon may start on this machine.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
    trap '[ -n "$own_policy" ] && rm -f "$policy"' EXIT
  fi
  apt-get update -qq || true
  apt-get install -y -qq $missing
fi
