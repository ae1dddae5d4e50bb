#include "toolbox/strint/strint.h"

#include "kova/core/check.h"

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a digit character, or 36 for anything that is none.
uint8_t digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 10);
  return 36;
}

}  // namespace

StrintParseError strint_to_uint64_internal(const char* text, char** end, uint64_t* abs_out, bool* negative_out,
                                           uint8_t base, uint64_t max_abs_negative, uint64_t max_positive) {
  kova_check(text != nullptr && abs_out != nullptr && negative_out != nullptr);
  kova_check(base == 0 || (base >= 2 && base <= 36));
  const char* p = text;
  while (is_space(*p)) p++;

  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
    if (*p == '+' || *p == '-') return StrintParseSignError;
    if (negative && max_abs_negative == 0) return StrintParseSignError;
  }

  // The prefix names the base when none is given, and is skipped all the
  // same when one is: "0x10" in base 10 is 10.
  bool lone_zero_prefix = false;
  uint8_t inferred = 10;
  if (p[0] == '0' && lower(p[1]) == 'x') {
    inferred = 16;
    p += 2;
  } else if (p[0] == '0' && lower(p[1]) == 'b') {
    inferred = 2;
    p += 2;
  } else if (p[0] == '0') {
    inferred = 8;
    lone_zero_prefix = true;
    p++;
  }
  if (base == 0) base = inferred;

  uint64_t limit = negative ? max_abs_negative : max_positive;
  uint64_t value = 0;
  bool any_digit = false;
  for (uint8_t digit; (digit = digit_value(*p)) < base; p++) {
    // value * base + digit > limit, asked without overflowing and without
    // `limit - digit` wrapping for a limit below the digit.
    if (digit > limit || value > (limit - digit) / base) return StrintParseOverflowError;
    value = value * base + digit;
    any_digit = true;
  }
  // The "0" that was taken for a prefix is then the number itself.
  if (!any_digit && !lone_zero_prefix) return StrintParseAbsentError;

  *abs_out = value;
  *negative_out = negative;
  if (end != nullptr) *end = const_cast<char*>(p);
  return StrintParseNoError;
}

StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out, uint8_t base) {
  kova_check(out != nullptr);
  uint64_t value = 0;
  bool negative = false;
  StrintParseError error = strint_to_uint64_internal(text, end, &value, &negative, base, 0, UINT32_MAX);
  if (error == StrintParseNoError) *out = static_cast<uint32_t>(value);
  return error;
}

StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base) {
  kova_check(out != nullptr);
  uint64_t value = 0;
  bool negative = false;
  StrintParseError error = strint_to_uint64_internal(text, end, &value, &negative, base, uint64_t{1} << 31, INT32_MAX);
  if (error == StrintParseNoError) {
    *out = static_cast<int32_t>(negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value));
  }
  return error;
}
