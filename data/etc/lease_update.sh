#!/bin/sh
# dnsmasq lease database kept in the settings store (dhcp-script with leasefile-ro):
# one setting dnsmasq_lease_<address> per lease, holding the lease-file line.
action=$1
mac=$2
ip=$3
name=${4:-*}
case "$action" in
init)
	nvram show 2>/dev/null | sed -n 's/^dnsmasq_lease_[0-9.]*=//p'
	exit 0
	;;
esac
case "$ip" in
'' | *[!0-9.]*) exit 0 ;;
esac
case "$action" in
add | old)
	nvram set "dnsmasq_lease_$ip=${DNSMASQ_LEASE_EXPIRES:-0} $mac $ip $name ${DNSMASQ_CLIENT_ID:-*}"
	;;
del)
	nvram unset "dnsmasq_lease_$ip"
	;;
esac
exit 0
