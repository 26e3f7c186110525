// inadyn.conf writer: provider sections, account keys, quoting, cache paths; every file passes
// inadyn's own configuration check as written.
#include <regex>
#include <set>
#include <string>

#include "dns/dns.h"
#include "dns_test_util.h"

namespace {

using dnstest::kv;

// Providers for which Debian's inadyn 2.10 has no plugin (the board's inadyn has): their files
// must fail on the plugin lookup alone, and pass once that one name is a plugin it has.
const std::set<std::string> no_debian_plugin = {
    "default@goip.de", "default@desec.io", "default@porkbun.com", "default@twodns.de",
    "default@infomaniak.com", "default@myonlineportal.net", "default@dnshome.de",
    "default@all-inkl.com", "default@simply.com", "default@ipv64.net", "default@domopoli.de",
    "default@joker.com", "default@dnsmadeeasy.com", "default@regfish.de", "default@core-networks.de",
    "default@ydns.io", "default@now-dns.com", "default@dnsdynamic.org", "default@system-ns.com",
    "default@oray.com", "default@dtdns.com", "default@zonomi.com", "default@dyns.net",
    "default@hosting.de", "default@tzo.com", "default@2mydns.com", "default@mythic-beasts.com",
    "default@godaddy.com", "default@dnsever.com", "default@gandi.net", "default@schokokeks.org",
    "default@variomedia.de"};

bool without_debian_plugin(const std::string& id) {
  return no_debian_plugin.count(id) || id.rfind("ipv6@", 0) == 0;
}

class DnsDdnsConf : public dnstest::StoreTest {
 protected:
  // Fills the store for provider n and returns the file built from it. The store is cleared first,
  // so nothing carries over from an earlier call. The extra settings go in last and override the
  // defaults, but their keys are used as given: for n other than 1 the caller adds the suffix
  // itself. The settings stay in the store afterwards, and CachePaths and the wildcard check build
  // on them.
  std::string conf(int n, kv extra = {}) {
    nvram_clear();
    // Provider 1 uses the bare key names, any other its number: provider 10 reads
    // ddns_username_10.
    std::string s = n == 1 ? "" : "_" + std::to_string(n);
    nvram_set("ddns_enable", std::to_string(n));
    nvram_set("ddns_username" + s, "user");
    nvram_set("ddns_passwd" + s, "secret");
    nvram_set("ddns_hostname" + s, "home.example.org");
    nvram_set("ddns_force", "10");
    nvram_set("os_version", "r1");
    // Provider 5 has no identifier in the provider table, so its section needs a server and a path
    // from the settings.
    if (n == 5) {
      nvram_set("ddns_custom_5", "dyn.example.net");
      nvram_set("ddns_path_5", "/update?host=%h&ip=%i");
    }
    set(extra);
    std::string text;
    EXPECT_TRUE(ddns_build_conf(text));
    return text;
  }

  int inadyn_check(const std::string& text, std::string& out) {
    std::string f = dir_ + "/inadyn.conf";
    dnstest::write_text(f, text);
    int rc;
    // The new network namespace has no configured interface, so the check cannot reach a real
    // provider.
    out = dnstest::shell("unshare -n inadyn --check-config -f '" + f + "'", &rc);
    return rc;
  }

  // Passes a file through inadyn even where this inadyn lacks a plugin. One walk over the provider
  // headers collects the error text expected for the file as written, and a copy with each unknown
  // id exchanged for a known one. The first must fail with exactly those errors, the second must
  // pass. Without root the skip returns from this helper only, so the caller's own checks still
  // run.
  void expect_inadyn_accepts(const std::string& text, const std::string& what) {
    if (!dnstest::can_unshare()) GTEST_SKIP() << "needs root and unshare";
    // Captures the id between "provider " and " {". A "custom" section does not match and is
    // copied unchanged.
    static const std::regex head("provider ([^ ]+) \\{");
    std::string fixed, missing;
    std::sregex_iterator it(text.begin(), text.end(), head), end;
    size_t last = 0;
    for (; it != end; ++it) {
      std::string id = (*it)[1];
      fixed += text.substr(last, it->position(1) - last);
      if (without_debian_plugin(id)) {
        // One line per section lacking a plugin, in file order, because the output is later
        // compared as a whole.
        missing += "Cannot find an DDNS plugin for provider '" + id + "'\n";
        // The offset after the colon keeps the identifiers distinct when both the IPv4 and the
        // IPv6 section are exchanged: each header starts at its own position in the text.
        fixed += "default@dyndns.org:" + std::to_string(it->position(1));
      } else {
        fixed += id;
      }
      // Continue behind the id, so that the " {" after it is copied with the next piece.
      last = it->position(1) + it->length(1);
    }
    // The rest after the last id, or the whole text when no header matched.
    fixed += text.substr(last);
    std::string out;
    int rc = inadyn_check(text, out);
    if (missing.empty()) {
      EXPECT_EQ(rc, 0) << what << ": " << out << "\n" << text;
      EXPECT_EQ(out, "") << what << "\n" << text;
      return;
    }
    // Fails once the installed inadyn knows all these plugins, which is the sign to shorten
    // no_debian_plugin.
    EXPECT_NE(rc, 0) << what << ": a plugin of this inadyn now? " << missing;
    // Equality, not a search: any further complaint about the file would show up here.
    EXPECT_EQ(out, missing) << what;
    rc = inadyn_check(fixed, out);
    EXPECT_EQ(rc, 0) << what << ": " << out << "\n" << fixed;
    EXPECT_EQ(out, "") << what << "\n" << fixed;
  }
};

TEST_F(DnsDdnsConf, EveryProviderPassesInadynCheck) {
  const kv variants[] = {
      {},
      {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}, {"ddns_ssl", "1"}},
      {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}, {"ddns_ipv6_only", "1"}, {"ddns_wan_ip", "1"}},
  };
  for (int n = 1; n <= DDNS_PROVIDERS; n++) {
    int v = 0;
    for (const kv& extra : variants) {
      std::string s = n == 1 ? "" : "_" + std::to_string(n);
      std::string text = conf(n, extra);
      // The wildcard key is per provider.
      nvram_set("ddns_wildcard" + s, "1");
      std::string with_wildcard;
      // Builds again from the store as it stands; calling conf() would clear the wildcard key just
      // set.
      ASSERT_TRUE(ddns_build_conf(with_wildcard));
      EXPECT_NE(with_wildcard.find("wildcard = true\n"), std::string::npos);
      expect_inadyn_accepts(text, "provider " + std::to_string(n) + " variant " + std::to_string(v));
      expect_inadyn_accepts(with_wildcard, "provider " + std::to_string(n) + " wildcard variant " + std::to_string(v));
      v++;
    }
  }
}

TEST_F(DnsDdnsConf, ProviderTable) {
  const std::set<int> no_v6 = {1, 5, 15, 18, 22, 23, 28, 30, 31, 35, 49, 51, 52, 53, 54, 56, 58, 59, 62};
  std::set<std::string> v4seen, v6seen;
  for (int n = 1; n <= DDNS_PROVIDERS; n++) {
    SCOPED_TRACE(n);
    std::string p4 = ddns_provider_v4(n), p6 = ddns_provider_v6(n);
    if (n == 5) {
      EXPECT_EQ(p4, "");
    } else {
      EXPECT_NE(p4.find('@'), std::string::npos) << p4;
      // Provider 43 repeats the identifier of provider 1, so inserting it would report a
      // duplicate. Provider 12 is left out below for the same reason, as it shares its IPv6
      // identifier with provider 10.
      if (n != 43) {
        EXPECT_TRUE(v4seen.insert(p4).second) << p4;
      }
    }
    // Checks both directions: a listed provider must have no IPv6 identifier, and an unlisted one
    // must have one.
    EXPECT_EQ(p6.empty(), no_v6.count(n) == 1) << p6;
    if (!p6.empty() && n != 12) {
      EXPECT_TRUE(v6seen.insert(p6).second) << p6;
    }
  }
  EXPECT_STREQ(ddns_provider_v6(12), ddns_provider_v6(10));
  EXPECT_STREQ(ddns_provider_v4(43), ddns_provider_v4(1));  // the same service under its newer name
  // Numbers outside the table give an empty string, not a null pointer, which EXPECT_STREQ would
  // tell apart.
  EXPECT_STREQ(ddns_provider_v4(0), "");
  EXPECT_STREQ(ddns_provider_v4(66), "");
}

TEST_F(DnsDdnsConf, UserAgentNamesTheBoard) {
  const struct {
    const char* board;
    const char* line;
  } cases[] = {
      {"Gateworks Avila GW2348-4", "user-agent = \"Tarvex/Gateworks Avila GW2348-4/r1 (support@tarvex.example)\"\n"},
      {"Compex WP188", "user-agent = \"Tarvex/Compex WP188/r1 (support@tarvex.example)\"\n"},
      {"bad\nboard", "user-agent = \"Tarvex (support@tarvex.example)\"\n"},
  };
  // The r1 in the expected lines is the os_version that conf() stores. A board name with a line
  // break drops both board and version from the line, while the file is still built.
  for (const auto& c : cases) {
    std::string t = conf(1, {{"TV_BOARD", c.board}});
    EXPECT_NE(t.find(c.line), std::string::npos) << t;
  }
}

TEST_F(DnsDdnsConf, Sections) {
  std::string t = conf(1, {{"ddns_hostname", "a.example.org b.example.org"}, {"ddns_force", "0"}});
  // rfind at position 0 pins these lines to the very start of the file.
  EXPECT_EQ(t.rfind("period = 600\nforced-update = 0\nuser-agent = \"Tarvex/", 0), 0u) << t;
  EXPECT_NE(t.find("provider default@dyndns.org {\nusername = \"user\"\npassword = \"secret\"\n"
                   "hostname = {\"a.example.org\", \"b.example.org\"}\nssl = false\n}\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("allow-ipv6"), std::string::npos);
  EXPECT_EQ(t.back(), '\n');

  // Suffixed keys; provider 1's keys are not read.
  t = conf(3, {{"ddns_username", "wrong"}, {"ddns_force", "30"}});
  // The setting counts days and the file seconds: 30 * 86400 = 2592000.
  EXPECT_NE(t.find("forced-update = 2592000\n"), std::string::npos);
  EXPECT_NE(t.find("username = \"user\""), std::string::npos);
  EXPECT_EQ(t.find("wrong"), std::string::npos);

  EXPECT_NE(conf(7).find("period = 900\n"), std::string::npos);

  // Provider 11 takes a password without a username, provider 27 a username without a password,
  // although the store holds both.
  t = conf(11);
  EXPECT_EQ(t.find("username"), std::string::npos);
  EXPECT_NE(t.find("password = \"secret\""), std::string::npos);
  t = conf(27);
  EXPECT_NE(t.find("username = \"user\""), std::string::npos);
  EXPECT_EQ(t.find("secret"), std::string::npos);

  t = conf(5);
  EXPECT_NE(t.find("custom namecheap {\n"), std::string::npos);
  EXPECT_NE(t.find("ddns-server = \"dyn.example.net\"\nddns-path = \"/update?host=%h&ip=%i\"\n"), std::string::npos);

  // IPv6: both sections, the IPv6 one asking the echo server unless the WAN address is used.
  t = conf(2, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
  EXPECT_NE(t.find("allow-ipv6 = true\nprovider default@freedns.afraid.org {"), std::string::npos) << t;
  EXPECT_NE(t.find("provider default@freedns.afraid.org:ipv6 {"), std::string::npos);
  EXPECT_NE(t.find("checkip-path = /cdn-cgi/trace\n}"), std::string::npos);
  EXPECT_EQ(t.find("checkip-command"), std::string::npos);
  t = conf(2, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}, {"ddns_wan_ip", "1"}});
  EXPECT_EQ(t.find("checkip-server"), std::string::npos);
  // The closing quote right after "main" keeps this from matching the IPv6 form, which must follow
  // further on.
  size_t first = t.find("checkip-command = \"/sbin/service checkwanip main\"\n");
  EXPECT_NE(first, std::string::npos) << t;
  // inadyn gives the plugin name only, the same in both sections: the IPv6 one asks for IPv6
  EXPECT_NE(t.find("checkip-command = \"/sbin/service checkwanip main ipv6\"\n", first + 1), std::string::npos)
      << "both sections";

  t = conf(16, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
  EXPECT_EQ(t.find("provider default@"), std::string::npos) << t;
  EXPECT_NE(t.find("provider dyndns@he.net {"), std::string::npos);
  t = conf(2, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}, {"ddns_ipv6_only", "1"}});
  // The " {" matters: the IPv6 section's id starts with the same text but goes on with ":ipv6".
  EXPECT_EQ(t.find("provider default@freedns.afraid.org {"), std::string::npos) << t;
  t = conf(36, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
  EXPECT_NE(t.find("provider ipv6@infomaniak.com {"), std::string::npos);
  // IPv6 wanted but the provider has none, or IPv6 off: the IPv4 section.
  t = conf(1, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}, {"ddns_ipv6_only", "1"}});
  EXPECT_NE(t.find("provider default@dyndns.org {"), std::string::npos);
  t = conf(2, {{"ipv6_enable", "0"}, {"ddns_ipv6", "1"}});
  EXPECT_EQ(t.find(":ipv6"), std::string::npos);
}

TEST_F(DnsDdnsConf, QuotingAndRefusals) {
  std::string t = conf(1, {{"ddns_passwd", "se\"c\\ret"}, {"ddns_username", "us\ner"},
                           {"ddns_hostname", "a.example.org b\"c"}});
  // The stored password is se"c\ret; the quote and the backslash each get a backslash in front.
  EXPECT_NE(t.find("password = \"se\\\"c\\\\ret\"\n"), std::string::npos) << t;
  // A value with a line break is left out with its whole line, as it could otherwise start a
  // directive of its own. The rest of the file is still written.
  EXPECT_EQ(t.find("username"), std::string::npos) << "line break refused";
  EXPECT_NE(t.find("hostname = {\"a.example.org\", \"b\\\"c\"}"), std::string::npos);
  expect_inadyn_accepts(t, "escaped values");

  std::string q;
  EXPECT_FALSE(ddns_quote("a\rb", q));
  EXPECT_TRUE(ddns_quote("", q));
  EXPECT_EQ(q, "\"\"");
}

TEST_F(DnsDdnsConf, CachePaths) {
  // Called for the settings it leaves in the store, which write_inadyn_conf then reads.
  conf(1, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
  ddns_setup st;
  ASSERT_EQ(write_inadyn_conf(nullptr, &st), 0);
  EXPECT_EQ(st.cache4, "/tmp/ddns/default@dyndns.org-home.example.org.cache");
  EXPECT_EQ(st.cache6, "");  // provider 1 has no IPv6 identifier
  conf(10, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
  ASSERT_EQ(write_inadyn_conf(nullptr, &st), 0);
  EXPECT_EQ(st.cache6, "/tmp/ddns/default@dynv6.com:ipv6-home.example.org.cache");
  EXPECT_EQ(st.suffix, "_10");
  conf(5);
  ASSERT_EQ(write_inadyn_conf(nullptr, &st), 0);
  EXPECT_EQ(st.cache4, "/tmp/ddns/custom-home.example.org.cache");
  conf(1, {{"ddns_hostname", "../../etc/x"}});
  ASSERT_EQ(write_inadyn_conf(nullptr, &st), 0);
  // A host name with slashes would lead out of /tmp/ddns, so no cache path is given, yet writing
  // the file still succeeds.
  EXPECT_EQ(st.cache4, "");

  // Out of range on either side, not a number, or empty: each is refused and the output string
  // stays empty. Only ddns_enable changes here, so it alone causes the refusal.
  for (const char* bad : {"0", "66", "x", "", "-1"}) {
    nvram_set("ddns_enable", bad);
    std::string out;
    EXPECT_EQ(write_inadyn_conf(&out), -1) << bad;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(ddns_build_conf(out));
  }
}

}  // namespace
