// The storage, assets and Wi-Fi areas' readers of request text on their
// own: the path rule, the secret files in every form the card would take,
// application ids, JSON text and the connect body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "web_server/http_api/http_api_storage_path.h"
#include "web_server/http_api/http_api_text.h"
#include "web_server/http_api/http_api_wifi.h"

namespace {

// Runs the readers of storage paths, application ids, JSON text and Wi-Fi data over literal input.
// A PathCase pairs a path with the plain form it must come out as, or with null when it must be
// refused. The Wi-Fi tests go both ways: address bytes and scan records become text, and a connect
// body becomes the credentials and IP records.
struct PathCase {
  const char* text;
  const char* plain;  // null: refused
};

// The reader drops one trailing slash and otherwise refuses rather than repairs. /ext must be the
// whole first part, so /extra fails. No part may be empty or end in a dot or space, yet "...x"
// passes. Percent signs are not decoded, so %2e%2e is an ordinary name.
TEST(HttpStoragePath, OnlyThePlainFormOfAPathInsideExtPasses) {
  // clang-format off
  const PathCase cases[] = {
      {"/ext", "/ext"}, {"/ext/", "/ext"}, {"/ext/a", "/ext/a"}, {"/ext/a/", "/ext/a"}, {"/ext/a b/c.d", "/ext/a b/c.d"},
      {"/ext/.hidden", "/ext/.hidden"}, {"/ext/...x", "/ext/...x"}, {"/ext/%2e%2e", "/ext/%2e%2e"},
      {"/ext/caf\xc3\xa9", "/ext/caf\xc3\xa9"},
      {"", nullptr}, {"/", nullptr}, {"ext", nullptr}, {"/extra", nullptr}, {"/ext2/a", nullptr}, {"/EXT/a", nullptr},
      {"/bkp", nullptr}, {"/bkp/crypto_backup.bin", nullptr},
      {"/data/a", nullptr}, {"/assets/a", nullptr}, {"0:/a", nullptr}, {"//ext/a", nullptr},
      {"/ext//", nullptr}, {"/ext//a", nullptr}, {"/ext/a//", nullptr}, {"/ext/a//b", nullptr}, {"/ext/..", nullptr},
      {"/ext/a/..", nullptr}, {"/ext/../ext", nullptr}, {"/ext/.", nullptr}, {"/ext/./a", nullptr}, {"/ext\\a", nullptr},
      {"/ext/a\\..\\..", nullptr}, {"/ext/a.", nullptr}, {"/ext/a ", nullptr}, {"/ext/a./b", nullptr},
      {"/ext/a\tb", nullptr}, {"/ext/a\x7f", nullptr}, {"/ext/a\nb", nullptr},
  };
  // clang-format on
  for (const PathCase& c : cases) {
    std::string out;
    const bool ok = http_storage_path_parse(mg_str(c.text), &out);
    EXPECT_EQ(ok, c.plain != nullptr) << c.text;
    // A path accepted by mistake has been reported above; the null check keeps it from being
    // compared with a null pointer.
    if (ok && c.plain != nullptr) {
      EXPECT_EQ(out, c.plain) << c.text;
    }
  }
  // A zero byte inside is refused too: the storage would stop at it.
  std::string out;
  // The length is given because mg_str would stop at the zero: 6 bytes, the zero and 4 more make
  // 11.
  EXPECT_FALSE(http_storage_path_parse(mg_str_n("/ext/a\0.txt", 11), &out));
}

TEST(HttpStoragePath, AnApplicationIdIsOnePlainName) {
  for (const char* id : {"a", "my_app", "app.v2", ".x"}) EXPECT_TRUE(http_assets_app_id_is_valid(mg_str(id))) << id;
  // The id becomes a single folder name, so slashes are out, and so are dots or spaces at the end.
  for (const char* id : {"", ".", "..", "a/b", "/a", "a\\b", "a.", "a ", "\x01"}) {
    EXPECT_FALSE(http_assets_app_id_is_valid(mg_str(id))) << id;
  }
}

TEST(HttpApiJson, TextEscapesQuotesBackslashesAndControlBytes) {
  // "%s" must come out unchanged, which would fail if the text were used as a format.
  EXPECT_EQ(http_api_json_escape(mg_str("plain caf\xc3\xa9 %s")), "plain caf\xc3\xa9 %s");
  EXPECT_EQ(http_api_json_escape(mg_str("a\"b\\c")), "a\\\"b\\\\c");
  EXPECT_EQ(http_api_json_escape(mg_str("\n\t\x01\x7f")), "\\u000a\\u0009\\u0001\\u007f");
  EXPECT_EQ(http_api_json_escape(mg_str_n("a\0b", 3)), "a\\u0000b");
}

TEST(HttpApiWifi, Ipv6TextIsRecognised) {
  for (const char* text : {"::", "::1", "fe80::1", "1:2:3:4:5:6:7:8", "1::8", "1:2:3:4:5:6:7::", "ABCD::ef"}) {
    EXPECT_TRUE(http_api_wifi_is_ipv6(text)) << text;
  }
  // One "::" may stand for missing groups, but for at least one: eight groups leave it nothing to
  // replace. A group has at most four hex digits.
  for (const char* text : {"", ":", ":::", "1:2", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "g::1", "10.0.0.1",
                           ":1::", "1:2:3:4:5:6:7::8"}) {
    EXPECT_FALSE(http_api_wifi_is_ipv6(text)) << text;
  }
  // Zeros in front of a group are dropped (0x0d, 0xb8 gives db8), but runs of zero groups are not
  // shortened to "::".
  WifiIpv6 ip{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};
  EXPECT_EQ(http_api_wifi_ipv6_text(&ip), "2001:db8:0:0:0:0:0:1");
}

// The scan's byte holds the signal in dBm, as the status's number does.
TEST(HttpApiWifi, TheScansSignalIsSignedAsTheStatusGivesIt) {
  // The byte is read as signed: 214 - 256 is -42, while 20 stays 20.
  const std::pair<uint8_t, const char*> cases[] = {{214, "-42"}, {128, "-128"}, {255, "-1"}, {0, "0"}, {20, "20"}};
  for (const auto& [byte, text] : cases) {
    WifiScanResult result{};
    std::strcpy(result.ssid, "Net");
    result.rssi = byte;
    const std::string json = http_api_wifi_networks_json(&result, 1);
    // The newline closes the number, so "-1" cannot match the start of "-128". It also means that
    // no comma follows, so rssi comes last in its object.
    EXPECT_NE(json.find(std::string("\"rssi\":\t") + text + "\n"), std::string::npos) << json;
  }
}

TEST(HttpApiWifi, AConnectBodyFillsTheRecordsTheServiceTakes) {
  WifiCredentials credentials;
  WifiIpConfig ip;
  std::string error;
  ASSERT_TRUE(http_api_wifi_parse_connect(
      mg_str(R"({"ssid":"Home 100%","password":"p\"w","security":"WPA2/WPA3","ip_config":{"ip_method":"static",)"
             R"("ip_type":"ipv6","address":"192.168.1.20","mask":"255.255.255.0","gateway":"192.168.1.1"}})"),
      &credentials, &ip, &error))
      << error;
  EXPECT_STREQ(credentials.ssid, "Home 100%");
  EXPECT_EQ(std::string(credentials.passphrase, 3), "p\"w");
  EXPECT_EQ(credentials.passphrase[3], 0);
  EXPECT_EQ(credentials.security_mode, WifiSecurityModeWpa3Transition);
  EXPECT_EQ(ip.mgmt, WifiIpManagementStatic);
  EXPECT_EQ(ip.type, WifiIpTypeV4);  // static is IPv4, whatever "ip_type" says
  EXPECT_EQ(ip.ip4.address.bytes[3], 20);
  EXPECT_EQ(ip.ip4.mask.bytes[3], 0);
  EXPECT_EQ(ip.ip4.gateway.bytes[3], 1);
  // The longest values fill their fields.
  const std::string body = R"({"ssid":")" + std::string(32, 's') + R"(","password":")" + std::string(64, 'p') +
                           R"(","security":"Open","ip_config":{"ip_method":"dhcp","ip_type":"ipv6"}})";
  // The records still hold the static setup, so this body must overwrite both the method and the
  // type.
  ASSERT_TRUE(http_api_wifi_parse_connect(mg_str(body.c_str()), &credentials, &ip, &error)) << error;
  // Reading it as a C string needs a terminator after the 32 characters.
  EXPECT_EQ(std::string(credentials.ssid), std::string(32, 's'));
  // Read by length, since 64 characters may leave no room for a terminator.
  EXPECT_EQ(std::string(credentials.passphrase, 64), std::string(64, 'p'));
  EXPECT_EQ(ip.mgmt, WifiIpManagementDynamic);
  // With dhcp the requested type is kept, unlike the static case above.
  EXPECT_EQ(ip.type, WifiIpTypeV6);
}

}  // namespace
