// The API's readers of what clients send: socket messages, keys, the time,
// the time zone, the volume and sound file paths.
#include <gtest/gtest.h>

#include <string>

#include "web_server/http_api/http_api_audio.h"
#include "web_server/http_api/http_api_input.h"
#include "web_server/http_api/http_api_screen.h"
#include "web_server/http_api/http_api_time.h"

namespace {

// Hands the API's parsers literal request text and checks what they return or write, with no
// server running. text() wraps a C string as an mg_str that only points at the bytes, so the
// string must outlive the call. Parsers that can fail return false, and their output is looked at
// only after a success. The timestamp cases go through the parser and back through
// http_api_time_format, so both take the offset in minutes.
struct mg_str text(const char* s) {
  return mg_str(s);
}

TEST(HttpApiReaders, AnInputMessageHoldsLetsGoOrLeavesEachKey) {
  // One slot for each row of input_keys, in its order: 1 holds the key, 0 lets it go, -1 leaves it
  // as it is.
  int8_t wanted[HTTP_API_INPUT_KEY_COUNT];
  // Only the numbers 0 and 1 count: 1.0 is 1, but 2 and the string "1" leave their keys at -1.
  ASSERT_TRUE(http_api_input_read_message(text(R"({"ok":1,"up":0,"back":2,"start":"1","settings":1.0})"), wanted));
  // up down ok back start tavo custom off apps settings
  const int8_t expected[HTTP_API_INPUT_KEY_COUNT] = {0, -1, 1, -1, -1, -1, -1, -1, -1, 1};
  for (size_t i = 0; i < HTTP_API_INPUT_KEY_COUNT; i++) EXPECT_EQ(wanted[i], expected[i]) << input_keys[i].name;
  // The array still holds the last message's values, so this also shows that every slot is written
  // afresh.
  ASSERT_TRUE(http_api_input_read_message(text("[1,2]"), wanted));  // a JSON value, without keys
  for (int8_t w : wanted) EXPECT_EQ(w, -1);
  for (const char* broken : {"", "{", "ok", "{\"ok\":1"}) {
    EXPECT_FALSE(http_api_input_read_message(text(broken), wanted)) << broken;
  }
}

TEST(HttpApiReaders, AKeyNameIsTheFirstRowItBegins) {
  EXPECT_EQ(input_keys[http_api_input_find_key(text("up"))].key, InputKeyDown);
  EXPECT_EQ(input_keys[http_api_input_find_key(text("down"))].key, InputKeyUp);
  // A prefix is enough and the first row wins: "o" begins both ok and off, and ok comes earlier.
  EXPECT_EQ(input_keys[http_api_input_find_key(text("o"))].key, InputKeyOk);
  EXPECT_EQ(input_keys[http_api_input_find_key(text("s"))].key, InputKeyStart);
  EXPECT_EQ(input_keys[http_api_input_find_key(text("se"))].key, InputKeySettings);
  // The empty text begins every name, yet gives -1 and not row 0.
  for (const char* none : {"", "x", "oka", "Ok"}) EXPECT_EQ(http_api_input_find_key(text(none)), -1) << none;
}

// The number loses its fraction and then all but its low byte: 257 is 0x101 and gives 1, -1 gives
// 255. A missing key, a string, broken JSON or a number as large as 1e300 gives 2.
TEST(HttpApiReaders, AStreamClientChoosesADisplayByTheLowByte) {
  // clang-format off
  const std::pair<const char*, uint8_t> cases[] = {
      {R"({"display":0})", 0}, {R"({"display":1})", 1},  {R"({"display":256})", 0}, {R"({"display":257})", 1},
      {R"({"display":-1})", 255}, {R"({"x":1})", 2},     {"nonsense", 2},           {R"({"display":1e300})", 2},
      {R"({"display":"1"})", 2}, {R"({"display":1.7})", 1},
  };
  // clang-format on
  for (const auto& [message, display] : cases)
    EXPECT_EQ(http_api_screen_read_display(text(message)), display) << message;
}

// Each pixel keeps its top four bits, the even one in the low half: 0x1F and 0xE0 give 1 and E, so
// 0xE1. The low bits are dropped, not rounded.
TEST(HttpApiReaders, TheBackFrameIsPackedTwoPixelsAByteEvenFirst) {
  const uint8_t grey[] = {0x00, 0xFF, 0x1F, 0xE0, 0x80, 0x7F};
  uint8_t packed[3];
  http_api_screen_pack_back(grey, sizeof grey, packed);
  EXPECT_EQ(packed[0], 0xF0);
  EXPECT_EQ(packed[1], 0xE1);
  EXPECT_EQ(packed[2], 0x78);
}

TEST(HttpApiReaders, TimestampsAreNormalisedAndUtcIsMovedByTheOffset) {
  DateTime d{};
  // February 2025 has 28 days, so day 30 becomes 2 March. Without a Z the time is local already
  // and the 240 moves nothing.
  ASSERT_TRUE(http_api_time_parse_timestamp(text("2025-02-30T10:00:00"), 240, &d));
  EXPECT_EQ(http_api_time_format(&d, 0), "2025-03-02T10:00:00+00:00");
  EXPECT_EQ(d.weekday, 7);  // a Sunday
  ASSERT_TRUE(http_api_time_parse_timestamp(text("2025-01-01T00:00:00Z"), 240, &d));
  EXPECT_EQ(http_api_time_format(&d, 240), "2025-01-01T04:00:00+04:00");
  ASSERT_TRUE(http_api_time_parse_timestamp(text("2025-01-01T00:00:00Z"), -330, &d));
  EXPECT_EQ(http_api_time_format(&d, -330), "2024-12-31T18:30:00-05:30");
  ASSERT_TRUE(http_api_time_parse_timestamp(text("2025-06-01T12:30:15+02:00"), 0, &d));  // the rest is ignored
  EXPECT_EQ(http_api_time_format(&d, 0), "2025-06-01T12:30:15+00:00");
  // Day 32 and month 0 fail although day 30 of February passes.
  for (const char* bad :
       {"", "2025-01-01", "2025-01-01T00:00", "2025-00-01T00:00:00", "2025-01-32T00:00:00", "1999-12-31T23:59:59",
        "2100-01-01T00:00:00", "2025-01-01T00:60:00", "+025-01-01T00:00:00", "2025-01-01T00:00:"}) {
    EXPECT_FALSE(http_api_time_parse_timestamp(text(bad), 0, &d)) << bad;
  }
  // The year is checked again after the offset is applied.
  EXPECT_FALSE(http_api_time_parse_timestamp(text("2000-01-01T00:00:00Z"), -60, &d));  // 1999 in local time
}

TEST(HttpApiReaders, TimeZonesAreHoursAndMinutesSignedByTheText) {
  // The sign covers hours and minutes together, so -5:30 is -(300 + 30), and -0:30 stays negative.
  // Minutes above 59 pass: 3:75 is 180 + 75.
  const std::pair<const char*, int32_t> good[] = {{"5:30", 330}, {"-5:30", -330}, {"14:00", 840}, {"-12:00", -720},
                                                  {"3:75", 255}, {"0:30", 30},    {"-0:30", -30}, {"0:0", 0}};
  for (const auto& [zone, minutes] : good) {
    // No case expects 1, so even the 0 of "0:0" must have been written by the parser.
    int32_t offset = 1;
    EXPECT_TRUE(http_api_time_parse_timezone(text(zone), &offset)) << zone;
    EXPECT_EQ(offset, minutes) << zone;
  }
  int32_t offset = 0;
  for (const char* bad : {"14:01", "-12:01", "5", "5:", ":30", "5:30x", "a:b", ""}) {
    EXPECT_FALSE(http_api_time_parse_timezone(text(bad), &offset)) << bad;
  }
}

TEST(HttpApiReaders, VolumesAreWholePerCentsUpTo100) {
  unsigned v = 0;
  EXPECT_TRUE(http_api_audio_parse_volume(text("100"), &v));
  EXPECT_EQ(v, 100u);
  EXPECT_TRUE(http_api_audio_parse_volume(text("0"), &v));
  EXPECT_EQ(v, 0u);
  for (const char* bad : {"101", "abc", "-1", "", "1.5", "9999"})
    EXPECT_FALSE(http_api_audio_parse_volume(text(bad), &v)) << bad;
}

// The application must be a single name, while the path may have folders but no empty or ".."
// part, since x/../../a.snd would climb out of the application's folder.
TEST(HttpApiReaders, SoundFilesStayInsideTheApplicationsAssets) {
  std::string file;
  ASSERT_TRUE(http_api_audio_file_path(text("chimes"), text("bells/one.snd"), &file));
  EXPECT_EQ(file, "/ext/assets/chimes/bells/one.snd");
  // clang-format off
  const std::pair<const char*, const char*> bad[] = {
      {"..", "a.snd"}, {".", "a.snd"}, {"a/b", "a.snd"}, {"", "a.snd"}, {"a", ""}, {"a", "../a.snd"},
      {"a", "x/../../a.snd"}, {"a", "/a.snd"}, {"a", "x//a.snd"}, {"a", "x/"}, {"a", "x\\..\\a.snd"}, {"a\n", "a.snd"},
  };
  // clang-format on
  for (const auto& [app, path] : bad)
    EXPECT_FALSE(http_api_audio_file_path(text(app), text(path), &file)) << app << " " << path;
}

}  // namespace
