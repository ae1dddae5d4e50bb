/*
 * Reads and sets the device clock and its time zone over HTTP. The clock holds local time, while
 * the offset in minutes lives in the network time service's settings and is fetched anew for each
 * request that needs it. A timestamp is parsed with that offset, turned into seconds and back, and
 * only then written to the clock. The parsing and formatting functions touch neither the clock nor
 * the service.
 */
#include "web_server/http_api/http_api_time.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "kova/core/record.h"
#include "kova_hal/kova_hal_rtc.h"
#include "sntp/sntp.h"
#include "web_server/http_api/http_api_area.h"
#include "web_server/web_server.h"

namespace {

// From "-12:00" to "+14:00": 12 * 60 = 720 and 14 * 60 = 840, both ends allowed.
constexpr int32_t kOffsetMin = -720;
constexpr int32_t kOffsetMax = 840;

// The time zone's offset in minutes, which the network time service keeps.
int32_t time_offset_minutes() {
  Sntp* sntp = static_cast<Sntp*>(kova_record_open(RECORD_SNTP));
  SntpSettings settings{};
  sntp_get_settings(sntp, &settings);
  kova_record_close(RECORD_SNTP);
  return settings.timezone_offset;
}

// Digits at `*at` up to `max_digits`, then `end` (0: the end or anything).
bool read_number(struct mg_str text, size_t* at, size_t max_digits, char end, unsigned* value) {
  size_t digits = 0;
  unsigned v = 0;
  // Stopping at max_digits makes a longer number fail on `end`: in "20245-" with four digits, the
  // "5" stands where "-" is wanted. `*at` stays where reading stopped, also on failure, so callers
  // give up at the first false.
  while (*at < text.len && text.buf[*at] >= '0' && text.buf[*at] <= '9' && digits < max_digits) {
    v = v * 10 + static_cast<unsigned>(text.buf[*at] - '0');
    (*at)++;
    digits++;
  }
  if (digits == 0) return false;
  if (end != 0) {
    if (*at >= text.len || text.buf[*at] != end) return false;
    (*at)++;
  }
  *value = v;
  return true;
}

// Returns false without a reply when anything follows the route, as do the two handlers below;
// true means that a reply was given.
bool api_time_get_timestamp_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  if (rest.len != 0) return false;
  DateTime now{};
  kova_hal_rtc_get_datetime(&now);
  const std::string text = http_api_time_format(&now, time_offset_minutes());
  http_reply_raw(c, 200, "{\"timestamp\":\"%s\"}\n", text.c_str());
  return true;
}

bool api_time_set_timestamp_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  // Room for 23 characters and the terminator; "2024-05-01T12:00:00Z" takes 20.
  char text[24];
  const int n = hm->query.len > 0 ? mg_http_get_var(&hm->query, "timestamp", text, sizeof text) : 0;
  DateTime datetime{};
  if (n <= 0 ||
      !http_api_time_parse_timestamp(mg_str_n(text, static_cast<size_t>(n)), time_offset_minutes(), &datetime)) {
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  kova_hal_rtc_set_datetime(&datetime);
  http_reply_ok(c);
  return true;
}

bool api_time_set_timezone_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  char text[7];
  const int n = hm->query.len > 0 ? mg_http_get_var(&hm->query, "timezone", text, sizeof text) : 0;
  int32_t offset = 0;
  bool ok = n > 0 && http_api_time_parse_timezone(mg_str_n(text, static_cast<size_t>(n)), &offset);
  if (ok) {
    Sntp* sntp = static_cast<Sntp*>(kova_record_open(RECORD_SNTP));
    SntpSettings settings{};
    // The settings are read first and written back whole, so that only the offset changes.
    sntp_get_settings(sntp, &settings);
    settings.timezone_offset = offset;
    ok = sntp_set_settings(sntp, &settings);
    kova_record_close(RECORD_SNTP);
  }
  if (ok) {
    http_reply_ok(c);
  } else {
    http_reply_error(c, 400, "Bad Request");
  }
  return true;
}

// The empty row takes only the bare path (every leaf wants nothing after it).
// clang-format off
const HttpHandler api_time_handlers[] = {
    {"", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_time_get_timestamp_callback, nullptr},
    {"timestamp", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_time_set_timestamp_callback, nullptr},
    {"timezone", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_time_set_timezone_callback, nullptr},
};
// clang-format on

}  // namespace

std::string http_api_time_format(const DateTime* d, int32_t offset_minutes) {
  // The sign is printed apart from the magnitude: -330 gives "-05:30", where dividing the negative
  // value would carry the minus into both parts.
  const int32_t magnitude = std::abs(offset_minutes);
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%c%02u:%02u", d->year, d->month, d->day, d->hour,
                d->minute, d->second, offset_minutes >= 0 ? '+' : '-', static_cast<unsigned>(magnitude / 60),
                static_cast<unsigned>(magnitude % 60));
  return text;
}

bool http_api_time_parse_timestamp(struct mg_str text, int32_t offset_minutes, DateTime* datetime) {
  size_t at = 0;
  unsigned year, month, day, hour, minute, second;
  if (!read_number(text, &at, 4, '-', &year) || !read_number(text, &at, 2, '-', &month) ||
      !read_number(text, &at, 2, 'T', &day) || !read_number(text, &at, 2, ':', &hour) ||
      !read_number(text, &at, 2, ':', &minute) || !read_number(text, &at, 2, 0, &second)) {
    return false;
  }
  // Fields in their ranges first, so the normalising conversion cannot wrap.
  if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  DateTime read{static_cast<uint8_t>(hour),
                static_cast<uint8_t>(minute),
                static_cast<uint8_t>(second),
                static_cast<uint8_t>(day),
                static_cast<uint8_t>(month),
                static_cast<uint16_t>(year),
                1};
  int64_t seconds = datetime_datetime_to_timestamp(&read);
  // A closing "Z" marks UTC, but the clock holds local time: with an offset of 120,
  // "2024-05-01T23:30:00Z" becomes 01:30 on 2 May. Without the "Z" the text is taken as local
  // already.
  if (text.len > 0 && text.buf[text.len - 1] == 'Z') seconds += static_cast<int64_t>(offset_minutes) * 60;
  // Must come before the cast below, which would wrap a sum that does not fit in 32 bits.
  if (seconds < 0 || seconds > UINT32_MAX) return false;
  datetime_timestamp_to_datetime(static_cast<uint32_t>(seconds), datetime);
  // `datetime` is already filled at this point, so its content counts only when true is returned.
  return datetime_validate_datetime(datetime);
}

bool http_api_time_parse_timezone(struct mg_str text, int32_t* offset_minutes) {
  size_t at = 0;
  const bool negative = text.len > 0 && text.buf[0] == '-';
  if (negative || (text.len > 0 && text.buf[0] == '+')) at = 1;
  unsigned hours, minutes;
  // The last read checks nothing after the minutes, hence the test on `at`, which refuses
  // "05:30x". A missing sign means plus.
  if (!read_number(text, &at, 2, ':', &hours) || !read_number(text, &at, 2, 0, &minutes) || at != text.len) {
    return false;
  }
  const int32_t magnitude = static_cast<int32_t>(hours * 60 + minutes);
  // The sign covers hours and minutes alike: "-05:30" is -(5 * 60 + 30) = -330, and "-00:30" is
  // -30.
  const int32_t offset = negative ? -magnitude : magnitude;
  if (offset < kOffsetMin || offset > kOffsetMax) return false;
  *offset_minutes = offset;
  return true;
}

void* http_api_time_alloc(void) { return http_api_area_alloc(api_time_handlers, std::size(api_time_handlers)); }
