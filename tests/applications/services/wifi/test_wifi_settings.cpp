// The Wi-Fi settings file's text: what is written, what reads back, and
// which files are refused (the service then falls back to the defaults).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "wifi/wifi_settings.h"

namespace {

// The printer hands back a heap string that the caller must free, so the text is copied into a
// std::string first and every test can keep it without cleaning up.
std::string print(const WifiSettings& settings) {
  char* text = wifi_settings_print(&settings);
  std::string s = text;
  free(text);
  return s;
}

// Both the starting point for building settings and the target that the parser fills, so that
// bytes neither side touches are equal in the memcmp checks.
WifiSettings defaults() {
  WifiSettings s;
  wifi_settings_init_defaults(&s);
  return s;
}

// Built on defaults() so that the bytes after each text's terminator keep their default values;
// the round trip compares those too.
WifiSettings joined(WifiSecurityMode security, WifiIpManagement mgmt) {
  WifiSettings s = defaults();
  strcpy(s.credentials.ssid, "Tavobar Sim");
  strcpy(s.credentials.passphrase, "tavobar-sim");
  // The whole field is cleared, not just its first byte: an open network's file has no psk, so a
  // leftover "avobar-sim" could not come back from the text and the memcmp would fail.
  if (security == WifiSecurityModeOpen) memset(s.credentials.passphrase, 0, sizeof s.credentials.passphrase);
  s.credentials.security_mode = security;
  s.ip_config.mgmt = mgmt;
  // With Dynamic the addresses stay at their defaults, which is what reading the text back must
  // yield.
  if (mgmt == WifiIpManagementStatic) {
    s.ip_config.ip4.address = {{192, 168, 1, 20}};
    s.ip_config.ip4.mask = {{255, 255, 255, 0}};
    s.ip_config.ip4.gateway = {{192, 168, 1, 1}};
  }
  return s;
}

TEST(WifiSettings, DefaultsAreWrittenAsTheFileShowsThem) {
  // An exact match, so key order, tabs and line breaks count as well as values. The open default
  // has no psk key, while the static default carries a settings block even with all addresses
  // zero.
  EXPECT_EQ(print(defaults()),
            "{\n\t\"version\":\t0,\n\t\"credentials\":\t{\n\t\t\"ssid\":\t\"\",\n\t\t\"security\":\t\"open\"\n\t},\n"
            "\t\"ip\":\t{\n\t\t\"type\":\t\"v4\",\n\t\t\"mgmt\":\t\"static\",\n\t\t\"settings\":\t{\n"
            "\t\t\t\"address\":\t\"0.0.0.0\",\n\t\t\t\"netmask\":\t\"0.0.0.0\",\n\t\t\t\"gateway\":\t\"0.0.0.0\"\n"
            "\t\t}\n\t}\n}");
}

TEST(WifiSettings, RoundTrips) {
  const WifiSettings cases[] = {
      defaults(),
      joined(WifiSecurityModeWpa2, WifiIpManagementDynamic),
      joined(WifiSecurityModeWpa3Transition, WifiIpManagementStatic),
      joined(WifiSecurityModeOpen, WifiIpManagementDynamic),
  };
  for (const WifiSettings& s : cases) {
    const std::string text = print(s);
    WifiSettings back = defaults();
    ASSERT_TRUE(wifi_settings_parse(text.c_str(), &back)) << text;
    // Compares every byte of the struct, including what follows the terminators in the text
    // fields, so the parser must not leave stray bytes there.
    EXPECT_EQ(memcmp(&back, &s, sizeof s), 0) << text;
  }
}

TEST(WifiSettings, OpenNetworkHasNoPsk) {
  const std::string text = print(joined(WifiSecurityModeOpen, WifiIpManagementDynamic));
  EXPECT_EQ(text.find("psk"), std::string::npos) << text;
  // The counterpart with a secured network shows that the key is written in this spelling when
  // there is a passphrase.
  EXPECT_NE(print(joined(WifiSecurityModeWpa2, WifiIpManagementDynamic)).find("\"psk\":\t\"tavobar-sim\""),
            std::string::npos);
}

TEST(WifiSettings, LongestTextsFillTheirFields) {
  WifiSettings s = joined(WifiSecurityModeWpa2, WifiIpManagementDynamic);
  // The last byte keeps its zero from the defaults, so the SSID is the longest that is still
  // terminated.
  memset(s.credentials.ssid, 'S', sizeof s.credentials.ssid - 1);
  memset(s.credentials.passphrase, 'p', sizeof s.credentials.passphrase);  // 64, unterminated
  const std::string text = print(s);
  // The closing quote straight after the 64th character shows that the printer stops at the
  // field's end instead of looking for a terminator.
  EXPECT_NE(text.find(std::string(64, 'p') + "\""), std::string::npos);
  WifiSettings back = defaults();
  ASSERT_TRUE(wifi_settings_parse(text.c_str(), &back));
  EXPECT_EQ(memcmp(&back, &s, sizeof s), 0);
  // Longer texts are cut to the field; the SSID stays terminated.
  const std::string longer = "{\"version\":0,\"credentials\":{\"ssid\":\"" + std::string(50, 'S') + "\",\"psk\":\"" +
                             std::string(80, 'p') +
                             "\",\"security\":\"wpa2\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}";
  // Overlong texts do not make the file refused. Here 80 passphrase characters become 64, and the
  // 50 of the SSID become the field's size less one.
  ASSERT_TRUE(wifi_settings_parse(longer.c_str(), &back));
  EXPECT_EQ(strlen(back.credentials.ssid), sizeof back.credentials.ssid - 1);
  // strnlen with the field's size, because a full passphrase has no terminator and strlen would
  // read past it.
  EXPECT_EQ(strnlen(back.credentials.passphrase, 64), 64u);
}

TEST(WifiSettings, WordsMatchWithoutRegardToCase) {
  WifiSettings s = defaults();
  ASSERT_TRUE(
      wifi_settings_parse("{\"version\":0,\"credentials\":{\"ssid\":\"A\",\"psk\":\"12345678\",\"security\":\"WPA2\"},"
                          "\"ip\":{\"type\":\"V4\",\"mgmt\":\"Dhcp\"}}",
                          &s));
  EXPECT_EQ(s.credentials.security_mode, WifiSecurityModeWpa2);
  EXPECT_EQ(s.ip_config.mgmt, WifiIpManagementDynamic);
  // The settings hold enum values, not the words as read, so "WPA2" and "Dhcp" are written back in
  // lower case.
  const std::string text = print(s);
  EXPECT_NE(text.find("\"wpa2\""), std::string::npos);
  EXPECT_NE(text.find("\"dhcp\""), std::string::npos);
}

TEST(WifiSettings, KeysMatchWithoutRegardToCase) {
  // As the JSON library's object lookup: a hand-edited "SSID" is the ssid.
  WifiSettings s = defaults();
  ASSERT_TRUE(wifi_settings_parse(
      "{\"Version\":0,\"Credentials\":{\"SSID\":\"Home\",\"PSK\":\"12345678\",\"Security\":\"wpa2\"},"
      "\"IP\":{\"Type\":\"v4\",\"MGMT\":\"static\",\"Settings\":{\"Address\":\"10.0.0.2\",\"NetMask\":"
      "\"255.0.0.0\",\"Gateway\":\"10.0.0.1\"}}}",
      &s));
  EXPECT_STREQ(s.credentials.ssid, "Home");
  EXPECT_STREQ(s.credentials.passphrase, "12345678");
  EXPECT_EQ(s.ip_config.mgmt, WifiIpManagementStatic);
  // Static is also the default, so the gateway's last byte, 1 where the default has 0, is what
  // shows that the settings block was found under its odd spelling.
  EXPECT_EQ(s.ip_config.ip4.gateway.bytes[3], 1);
}

// The cases go from text that is no JSON object, through a version that is missing, 1 or a string,
// to credentials and ip with a part missing, of the wrong type or with an unknown word. Two depend
// on a combination: wpa2 without a psk, and static without its settings.
TEST(WifiSettings, BrokenFilesAreRefused) {
  // clang-format off
  const char* const cases[] = {
      "",
      "not json",
      "[]",
      "{\"credentials\":{\"ssid\":\"A\",\"security\":\"open\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}",
      "{\"version\":1,\"credentials\":{\"ssid\":\"A\",\"security\":\"open\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}",
      "{\"version\":\"0\",\"credentials\":{\"ssid\":\"A\",\"security\":\"open\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}",
      "{\"version\":0,\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}",
      "{\"version\":0,\"credentials\":{\"security\":\"open\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}",
      "{\"version\":0,\"credentials\":{\"ssid\":\"A\",\"security\":\"wpa4\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}",
      "{\"version\":0,\"credentials\":{\"ssid\":\"A\",\"security\":\"wpa2\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}",
      "{\"version\":0,\"credentials\":{\"ssid\":1,\"security\":\"open\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"dhcp\"}}",
      "{\"version\":0,\"credentials\":{\"ssid\":\"A\",\"security\":\"open\"}}",
      "{\"version\":0,\"credentials\":{\"ssid\":\"A\",\"security\":\"open\"},\"ip\":{\"type\":\"v5\",\"mgmt\":\"dhcp\"}}",
      "{\"version\":0,\"credentials\":{\"ssid\":\"A\",\"security\":\"open\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"auto\"}}",
      "{\"version\":0,\"credentials\":{\"ssid\":\"A\",\"security\":\"open\"},\"ip\":{\"type\":\"v4\",\"mgmt\":\"static\"}}",
      "{\"version\":0,\"credentials\":{\"ssid\":\"A\",\"security\":\"open\"},\"ip\":{\"type\":\"v6\",\"mgmt\":\"static\"}}",
  };
  // clang-format on
  for (const char* text : cases) {
    // Fresh defaults for each text, so no case sees what an earlier one stored. Only the refusal
    // is checked, not what the struct holds afterwards.
    WifiSettings s = defaults();
    EXPECT_FALSE(wifi_settings_parse(text, &s)) << text;
  }
}

// Exactly four plain decimal numbers from 0 to 255, with no sign, blank or trailing text; leading
// zeros are accepted. 4294967297 is 2^32 + 1, which would pass as 1 if the value wrapped in 32
// bits before the range check.
TEST(WifiSettings, DottedQuads) {
  struct Case {
    const char* text;
    bool ok;
  };
  // clang-format off
  const Case cases[] = {
      {"0.0.0.0", true},       {"255.255.255.255", true}, {"10.0.2.15", true},   {"256.0.0.1", false},
      {"1.2.3", false},        {"1.2.3.4.5", false},      {"1.2.3.4 ", false},   {" 1.2.3.4", false},
      {"-1.2.3.4", false},     {"1.2.3.+4", false},       {"4294967297.0.0.1", false}, {"", false},
      {"a.b.c.d", false},      {"01.002.3.4", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    WifiIpv4 ip{};
    EXPECT_EQ(wifi_settings_read_ipv4(&ip, c.text), c.ok) << c.text;
  }
  WifiIpv4 ip{{10, 0, 2, 15}};
  char buf[16];
  wifi_settings_print_ipv4(&ip, buf, sizeof buf);
  EXPECT_STREQ(buf, "10.0.2.15");
}

// All the keys are present and well formed, so the address alone causes the refusal. Cut to a
// byte, 256 would become 0 and the file would be taken with 0.1.1.1.
TEST(WifiSettings, StaticFileWithFirstNumber256IsRefused) {
  WifiSettings s = defaults();
  EXPECT_FALSE(wifi_settings_parse(
      "{\"version\":0,\"credentials\":{\"ssid\":\"A\",\"security\":\"open\"},\"ip\":{\"type\":\"v4\",\"mgmt\":"
      "\"static\",\"settings\":{\"address\":\"256.1.1.1\",\"netmask\":\"255.0.0.0\",\"gateway\":\"1.1.1.1\"}}}",
      &s));
}

}  // namespace
