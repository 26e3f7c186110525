/*
 * Checks the functions that turn stored settings into FreeRADIUS files, comparing the generated
 * texts byte for byte. JSON in nvram becomes a user or client database through the load functions,
 * and authorize() and clients_conf() render such a database as text; the rendering tests build
 * theirs by hand. site_default(), eap_module() and cert_cnf() instead take a stock file and
 * replace chosen values in it. Entries or values that would break a file's syntax are dropped or
 * leave the stock text in place.
 */
#include <stdlib.h>
#include <time.h>

#include "portal.h"

using portaltest::lines_with;

namespace {

class PortalRadius : public portaltest::Store {
 protected:
  // The expiry in UserListForms is a calendar day worked out from a day count, so the zone is
  // pinned: 20000 days after the epoch is midnight of 4 October 2024 in UTC, which a zone west of
  // it would show as 3 October. tzset() makes the C library take up the new TZ.
  void SetUp() override {
    Store::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(PortalRadius, UserListForms) {
  radiusdb_users db;
  // Fields run name, password, downstream, upstream, expiry in days, enabled. The disabled entry
  // and the one with no name must leave no trace in the text.
  db.users = {
      {"plain", "pw", 0, 0, 0, 1},
      {"up", "pw", 0, 512, 0, 1},
      {"both", "pw", 1000, 200, 20000, 1},
      {"off", "pw", 0, 0, 0, 0},
      {"", "pw", 0, 0, 0, 1},
      {"odd name", "a\"b'%{User-Name}", 0, 0, 0, 1},
  };
  // Limits are multiplied by 1024 for the WISPr attributes, so 512 becomes 524288, and a limit of
  // 0 writes no line. Reply lines are separated by commas with none after the last. In the odd
  // password the single quote gets a backslash, while the double quote and %{User-Name} stay as
  // they are.
  EXPECT_EQ(radiussrv::authorize(db),
            "$INCLUDE users.manual\n"
            "DEFAULT FreeRADIUS-Proxied-To == 127.0.0.1\n"
            "\tSession-Timeout := 3600,\n"
            "\tUser-Name := \"%{User-Name}\",\n"
            "\tAcct-Interim-Interval := 300,\n"
            "\tFall-Through = Yes\n"
            "\n"
            "plain        Cleartext-Password := 'pw'\n"
            "\n"
            "up        Cleartext-Password := 'pw'\n"
            "\tWISPr-Bandwidth-Max-Up := 524288,\n"
            "\tRP-Upstream-Speed-Limit := 512\n"
            "both        Cleartext-Password := 'pw', Expiration == \"04 Oct 2024\"\n"
            "\tWISPr-Bandwidth-Max-Down := 1024000,\n"
            "\tRP-Downstream-Speed-Limit := 1000,\n"
            "\tWISPr-Bandwidth-Max-Up := 204800,\n"
            "\tRP-Upstream-Speed-Limit := 200\n"
            "'odd name'        Cleartext-Password := 'a\"b\\'%{User-Name}'\n"
            "\n");
}

TEST_F(PortalRadius, ClientList) {
  radiusdb_clients db;
  db.clients = {{"192.168.1.0/24", "testing123"}, {"", "x"}, {"10.0.0.1\n}", "x"},
                {"2001:db8::/64", "sec ret#1"}, {"10.0.0.2", ""}};
  // Three entries are left out: the empty address, the one whose newline and brace would close the
  // block early, and the one with no secret. A secret with a space and a # is quoted, a plain one
  // stays bare.
  EXPECT_EQ(radiussrv::clients_conf(db),
            "$INCLUDE clients.manual\n"
            "client 192.168.1.0/24 {\n\tipaddr = 192.168.1.0/24\n\tsecret = testing123\n"
            "\tshortname = Tarvex-RADIUS\n}\n"
            "client 2001:db8::/64 {\n\tipaddr = 2001:db8::/64\n\tsecret = 'sec ret#1'\n"
            "\tshortname = Tarvex-RADIUS\n}\n");
}

TEST_F(PortalRadius, DatabasesFromSettings) {
  EXPECT_EQ(loadradiusclientdb(), nullptr);
  nvram_set("radius_users", "not json");
  EXPECT_EQ(loadradiusdb(), nullptr);
  nvram_set("radius_users",
            R"([{"user":"bob","passwd":"pw","downstream":"100","upstream":5,"expiration":0,"enabled":1},)"
            R"({"user":"eve","passwd":"x"}])");
  // Numbers may arrive as JSON strings or as JSON numbers, here "100" and 5, and both end up as
  // integers.
  radiusdb_users* db = loadradiusdb();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->users.size(), 2u);
  EXPECT_EQ(db->users[0].name, "bob");
  EXPECT_EQ(db->users[0].downstream, 100);
  EXPECT_EQ(db->users[0].upstream, 5);
  EXPECT_EQ(db->users[0].enabled, 1);
  // A missing key reads as 0, so a record without "enabled" is a disabled user.
  EXPECT_EQ(db->users[1].enabled, 0);
  freeradiusdb(db);
  nvram_set("radius_clients", R"([{"client":"192.168.1.1","shared":"s"}])");
  radiusdb_clients* c = loadradiusclientdb();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->clients.size(), 1u);
  EXPECT_EQ(c->clients[0].shared, "s");
  freeradiusclientdb(c);
}

TEST_F(PortalRadius, StockFileSubstitutions) {
  // Only listen blocks of type auth get the new port. The type may come after the port line, so it
  // takes the whole block to decide. The nested limit braces must not end the block, and the brace
  // in the remark must not open one.
  EXPECT_EQ(radiussrv::site_default("server x {\nlisten {\n\ttype = auth\n\tport = 0\n}\nlisten {\n\tport = 0\n\ttype = acct\n"
                                  "\tlimit { max = 1 }\n}\nlisten {\n\tport = 0 # x {\n\ttype = auth\n}\n}\n", "1645"),
            "server x {\nlisten {\n\ttype = auth\n\tport = 1645\n}\nlisten {\n\tport = 0\n\ttype = acct\n"
            "\tlimit { max = 1 }\n}\nlisten {\n\tport = 1645 # x {\n\ttype = auth\n}\n}\n");
  EXPECT_EQ(radiussrv::site_default("\tport = 0\n", "1812\n"), "\tport = 0\n");
  // The identity line is commented out in the stock text; its value is replaced all the same and
  // the # stays.
  std::string eap = "\t\tprivate_key_password = whatever\n\t#\tidentity = \"FreeRADIUS\"\n";
  EXPECT_EQ(radiussrv::eap_module(eap, "k3y.pass", "gw.example.net"),
            "\t\tprivate_key_password = k3y.pass\n\t#\tidentity = \"gw.example.net\"\n");
  // values that would reach the bootstrap's shell or the module's syntax keep the stock text
  EXPECT_EQ(radiussrv::eap_module(eap, "a b`reboot`", "x\"y"), eap);
  EXPECT_FALSE(radiussrv::passphrase_ok("abc"));
  // This has nine characters, as many as the accepted passphrase below, so it is not refused for
  // its length.
  EXPECT_FALSE(radiussrv::passphrase_ok("pass=word"));
  EXPECT_TRUE(radiussrv::passphrase_ok("Pass-1234"));
}

TEST_F(PortalRadius, CertificateRequestConfiguration) {
  // countryName and commonName occur in several sections, and under policy_match they hold a
  // matching rule rather than a value, so the replacement has to follow the section headings.
  const std::string stock =
      "[ CA_default ]\n"
      "default_days\t\t= 60\n"
      "[ policy_match ]\n"
      "countryName\t\t= match\n"
      "commonName\t\t= supplied\n"
      "[ req ]\n"
      "input_password\t\t= whatever\n"
      "output_password\t\t= whatever\n"
      "[server]\n"
      "countryName\t\t= FR\n"
      "stateOrProvinceName\t= Radius\n"
      "localityName\t\t= Somewhere\n"
      "organizationName\t= Example Inc.\n"
      "emailAddress\t\t= admin@example.org\n"
      "commonName\t\t= \"Example Server Certificate\"\n"
      "[certificate_authority]\n"
      "countryName\t\t= FR\n"
      "commonName\t\t= \"Example Certificate Authority\"\n";
  set({{"radius_country", "DE"}, {"radius_state", "Saxony"}, {"radius_locality", "none"},
       {"radius_organisation", "Tarvex"}, {"radius_email", "info@tarvex.invalid"}, {"radius_expiration", "365"}});
  // The second argument picks the section: 1 fills [server], 2 fills [certificate_authority].
  // Replaced lines are written with two tabs before the equals sign, so stateOrProvinceName
  // changes its spacing too. The word none is written like any other value.
  EXPECT_EQ(radiussrv::cert_cnf(stock, 1, "Tarvex FreeRadius Certificate", "secretpw"),
            "[ CA_default ]\n"
            "default_days\t\t= 365\n"
            "[ policy_match ]\n"
            "countryName\t\t= match\n"
            "commonName\t\t= supplied\n"
            "[ req ]\n"
            "input_password\t\t= secretpw\n"
            "output_password\t\t= secretpw\n"
            "[server]\n"
            "countryName\t\t= DE\n"
            "stateOrProvinceName\t\t= Saxony\n"
            "localityName\t\t= none\n"
            "organizationName\t\t= Tarvex\n"
            "emailAddress\t\t= info@tarvex.invalid\n"
            "commonName\t\t= \"Tarvex FreeRadius Certificate\"\n"
            "[certificate_authority]\n"
            "countryName\t\t= FR\n"
            "commonName\t\t= \"Example Certificate Authority\"\n");
  // Quotes inside the common name would end the quoted value early, so that name is not used,
  // while the country from the settings still goes in.
  std::string ca = radiussrv::cert_cnf(stock, 2, "CA \"x\"", "secretpw");
  EXPECT_EQ(lines_with(ca, "countryName\t\t= DE").size(), 1u);  // the CA section took it
  EXPECT_EQ(lines_with(ca, "commonName\t\t= \"Example Certificate Authority\"").size(), 1u);  // refused
  EXPECT_EQ(lines_with(ca, "commonName\t\t= \"Example Server Certificate\"").size(), 1u);  // not the CA's
}

}  // namespace
