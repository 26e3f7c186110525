// Dynamic DNS providers by number: the identifiers inadyn knows them by (IPv4 and IPv6).
// Where inadyn has a plugin for the provider, its name; the IPv6 section is the same plugin
// as a second instance (":ipv6"), taking the IPv6 address under allow-ipv6. The others are
// the names of the board's inadyn build, which has plugins Debian's 2.10 lacks.
#include "dns/dns.h"

namespace {

// Index 0 unused; 5 is the custom provider (no identifier).
const char* const v4_ids[DDNS_PROVIDERS + 1] = {
    "",
    "default@dyndns.org",  // 1
    "default@freedns.afraid.org",  // 2
    "default@zoneedit.com",  // 3
    "default@no-ip.com",  // 4
    "",  // 5
    "default@easydns.com",  // 6
    "default@tunnelbroker.net",  // 7
    "default@dnsomatic.com",  // 8
    "default@dynu.com",  // 9
    "default@ipv4.dynv6.com",  // 10
    "default@duckdns.org",  // 11
    "default@dynv6.com",  // 12
    "default@changeip.com",  // 13
    "ipv4@nsupdate.info",  // 14
    "default@dnsexit.com",  // 15
    "dyndns@he.net",  // 16
    "default@ddnss.de",  // 17
    "default@dhis.org",  // 18
    "default@selfhost.de",  // 19
    "default@spdyn.de",  // 20
    "default@strato.com",  // 21
    "default@sitelutions.com",  // 22
    "default@pdd.yandex.ru",  // 23
    "default@cloudflare.com",  // 24
    "default@freemyip.com",  // 25
    "default@ovh.com",  // 26
    "default@duiadns.net",  // 27
    "default@cloudxns.net",  // 28
    "default@loopia.com",  // 29
    "default@domains.google.com",  // 30
    "default@gira.de",  // 31
    "default@goip.de",  // 32
    "default@desec.io",  // 33
    "default@porkbun.com",  // 34
    "default@twodns.de",  // 35
    "default@infomaniak.com",  // 36
    "default@myonlineportal.net",  // 37
    "default@dnshome.de",  // 38
    "default@all-inkl.com",  // 39
    "default@simply.com",  // 40
    "default@ipv64.net",  // 41
    "default@domopoli.de",  // 42
    "default@dyndns.org",  // 43
    "default@joker.com",  // 44
    "default@dnsmadeeasy.com",  // 45
    "default@regfish.de",  // 46
    "default@core-networks.de",  // 47
    "default@ydns.io",  // 48
    "default@now-dns.com",  // 49
    "default@dnsdynamic.org",  // 50
    "default@system-ns.com",  // 51
    "default@oray.com",  // 52
    "dyndns@3322.org",  // 53
    "default@dtdns.com",  // 54
    "default@zonomi.com",  // 55
    "default@dyns.net",  // 56
    "default@hosting.de",  // 57
    "default@tzo.com",  // 58
    "default@2mydns.com",  // 59
    "default@mythic-beasts.com",  // 60
    "default@godaddy.com",  // 61
    "default@dnsever.com",  // 62
    "default@gandi.net",  // 63
    "default@schokokeks.org",  // 64
    "default@variomedia.de",  // 65
};

// "" where the provider offers no IPv6 update.
const char* const v6_ids[DDNS_PROVIDERS + 1] = {
    "",
    "",  // 1
    "default@freedns.afraid.org:ipv6",  // 2
    "default@zoneedit.com:ipv6",  // 3
    "default@no-ip.com:ipv6",  // 4
    "",  // 5
    "default@easydns.com:ipv6",  // 6
    "ipv6tb@he.net",  // 7
    "default@dnsomatic.com:ipv6",  // 8
    "default@dynu.com:ipv6",  // 9
    "default@dynv6.com:ipv6",  // 10
    "default@duckdns.org:ipv6",  // 11
    "default@dynv6.com:ipv6",  // 12
    "default@changeip.com:ipv6",  // 13
    "ipv6@nsupdate.info",  // 14
    "",  // 15
    "dyndns@he.net",  // 16
    "default@ddnss.de:ipv6",  // 17
    "",  // 18
    "default@selfhost.de:ipv6",  // 19
    "default@spdyn.de:ipv6",  // 20
    "default@strato.com:ipv6",  // 21
    "",  // 22
    "",  // 23
    "default@cloudflare.com:ipv6",  // 24
    "default@freemyip.com:ipv6",  // 25
    "default@ovh.com:ipv6",  // 26
    "default@duiadns.net:ipv6",  // 27
    "",  // 28
    "default@loopia.com:ipv6",  // 29
    "",  // 30
    "",  // 31
    "ipv6@goip.de",  // 32
    "ipv6@desec.io",  // 33
    "ipv6@porkbun.com",  // 34
    "",  // 35
    "ipv6@infomaniak.com",  // 36
    "ipv6@myonlineportal.net",  // 37
    "ipv6@dnshome.de",  // 38
    "ipv6@all-inkl.com",  // 39
    "ipv6@simply.com",  // 40
    "ipv6@ipv64.net",  // 41
    "ipv6@domopoli.de",  // 42
    "default@dyndns.org:ipv6",  // 43
    "ipv6@joker.com",  // 44
    "ipv6@dnsmadeeasy.com",  // 45
    "ipv6@regfish.de",  // 46
    "ipv6@core-networks.de",  // 47
    "ipv6@ydns.io",  // 48
    "",  // 49
    "ipv6@dnsdynamic.org",  // 50
    "",  // 51
    "",  // 52
    "",  // 53
    "",  // 54
    "ipv6@zonomi.com",  // 55
    "",  // 56
    "ipv6@hosting.de",  // 57
    "",  // 58
    "",  // 59
    "ipv6@mythic-beasts.com",  // 60
    "ipv6@godaddy.com",  // 61
    "",  // 62
    "ipv6@gandi.net",  // 63
    "ipv6@schokokeks.org",  // 64
    "ipv6@variomedia.de",  // 65
};

}  // namespace

const char* ddns_provider_v4(int n) { return n >= 1 && n <= DDNS_PROVIDERS ? v4_ids[n] : ""; }
const char* ddns_provider_v6(int n) { return n >= 1 && n <= DDNS_PROVIDERS ? v6_ids[n] : ""; }
