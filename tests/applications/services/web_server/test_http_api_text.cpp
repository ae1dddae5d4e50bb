// The gate's readers of request text: version numbers, the query as the
// log shows it, and the key comparison.
#include <gtest/gtest.h>

#include <cstring>

#include "web_server/http_api/http_api_text.h"

namespace {

// Runs three small readers over fixed tables: one takes a number from a version, one masks keys in
// a query, one compares keys. The first reports success apart from the value, so a major version
// of 0 is not mistaken for a failure.
TEST(HttpApiText, MajorVersionIsTheNumberBeforeTheFirstDot) {
  // Digits must reach the first dot or the end and fit a byte: 255 passes, 256 does not.
  struct Case {
    const char* text;
    bool ok;
    int major;
    // clang-format off
  } cases[] = {
      {"0.9.1", true, 0}, {"1.0.0", true, 1}, {"255", true, 255}, {"007.1", true, 7}, {"256.0", false, 0},
      {"x1", false, 0},   {"", false, 0},     {".3", false, 0},   {"1x.0", false, 0}, {"99999999999999999999", false, 0},
      {"-1.0", false, 0}, {" 1", false, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    uint8_t major = 77;
    EXPECT_EQ(http_api_parse_major(mg_str(c.text), &major), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(major, c.major) << c.text;
    }
  }
}

// Names are matched whole, so "keys" keeps its value, and an empty value gets no stars. A control
// byte is shown as "?".
TEST(HttpApiText, TheLogShowsNoKeys) {
  struct Case {
    const char* query;
    const char* shown;
  } cases[] = {
      {"mode=key&key=secret1", "mode=key&key=***"},
      {"x-api-token=abcd&x-api-sem-ver=0.3", "x-api-token=***&x-api-sem-ver=0.3"},
      {"X-API-TOKEN=abcd", "X-API-TOKEN=***"},
      {"key", "key"},
      {"keys=1&&key=", "keys=1&&key="},
      {"a=\x1b[2J", "a=?[2J"},
      {"&", "&"},
  };
  for (const Case& c : cases) EXPECT_EQ(http_api_query_for_log(mg_str(c.query)), c.shown) << c.query;
}

TEST(HttpApiText, KeysMatchWholeAndOfAValidLength) {
  EXPECT_TRUE(http_api_key_equal("0123456789", 10, mg_str("0123456789")));
  EXPECT_TRUE(http_api_key_equal("abcd", 4, mg_str("abcd")));
  EXPECT_FALSE(http_api_key_equal("abcd", 4, mg_str("abcde")));
  EXPECT_FALSE(http_api_key_equal("abcd", 4, mg_str("abc")));
  EXPECT_FALSE(http_api_key_equal("abcd", 4, mg_str("abce")));
  EXPECT_FALSE(http_api_key_equal("", 0, mg_str("")));  // no key: nothing matches
  // The texts are equal, but a key needs 4 to 10 characters.
  EXPECT_FALSE(http_api_key_equal("abc", 3, mg_str("abc")));
  for (const char* key : {"abcd", "0123456789", "a!~#"}) EXPECT_TRUE(http_api_key_is_valid(mg_str(key))) << key;
  // Space and 0x7f are refused even when the length fits.
  for (const char* key : {"abc", "0123456789a", "ab d", "abc\x7f", ""}) {
    EXPECT_FALSE(http_api_key_is_valid(mg_str(key))) << key;
  }
}

}  // namespace
