#include "cli_t52/cli_t52_args.h"

#include <cstring>

#include "kova/core/check.h"

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void skip_spaces(const char** at) {
  while (is_space(**at)) ++*at;
}

// One number as %hu takes it; false (nothing taken) when no digit follows.
bool read_number(const char** at, uint32_t* value) {
  const char* p = *at;
  skip_spaces(&p);
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  uint32_t number = 0;
  bool too_big = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    number = number * 10 + static_cast<uint32_t>(*p - '0');
    if (number > UINT16_MAX) {
      too_big = true;
      number = 0;  // the rest of the digits only need to be taken
    }
  }
  *value = negative || too_big ? UINT32_MAX : number;
  *at = p;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int cli_date_parse(const char* text, uint32_t fields[kCliDateFieldCount]) {
  kova_check(text != nullptr && fields != nullptr);
  // What must come before each number: nothing, a sign of its own, or
  // white space of any length (a space of the pattern).
  constexpr char kBefore[kCliDateFieldCount] = {0, '-', '-', ' ', ':', ':', ' '};
  const char* at = text;
  for (size_t i = 0; i < kCliDateFieldCount; i++) {
    if (kBefore[i] == ' ') {
      skip_spaces(&at);
    } else if (kBefore[i] != 0) {
      if (*at != kBefore[i]) return static_cast<int>(i);
      ++at;
    }
    if (!read_number(&at, &fields[i])) {
      if (i == 0) {
        skip_spaces(&at);
        if (*at == '\0') return -1;  // an input failure, as sscanf's EOF
      }
      return static_cast<int>(i);
    }
  }
  return static_cast<int>(kCliDateFieldCount);
}

bool cli_date_fields_to_datetime(const uint32_t fields[kCliDateFieldCount], DateTime* datetime) {
  kova_check(fields != nullptr && datetime != nullptr);
  // Year, then six fields of one byte each: narrowing must not wrap a wrong
  // value (a month of 257) into a right one.
  if (fields[0] > UINT16_MAX) return false;
  for (size_t i = 1; i < kCliDateFieldCount; i++) {
    if (fields[i] > UINT8_MAX) return false;
  }
  DateTime value{};
  value.year = static_cast<uint16_t>(fields[0]);
  value.month = static_cast<uint8_t>(fields[1]);
  value.day = static_cast<uint8_t>(fields[2]);
  value.hour = static_cast<uint8_t>(fields[3]);
  value.minute = static_cast<uint8_t>(fields[4]);
  value.second = static_cast<uint8_t>(fields[5]);
  value.weekday = static_cast<uint8_t>(fields[6]);
  if (!datetime_validate_datetime(&value)) return false;
  *datetime = value;
  return true;
}

bool cli_otp_parse_data(const char* text, size_t length, uint8_t* bytes, size_t* size) {
  kova_check(text != nullptr && bytes != nullptr && size != nullptr);
  if (length == 0 || length % 2 != 0 || length / 2 > kCliOtpDataMax) return false;
  for (size_t i = 0; i < length; i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  *size = length / 2;
  return true;
}
