// Strict integer parsing. After leading white space comes one optional sign
// and an optional base prefix ("0x" hexadecimal, "0b" binary, "0" octal, in
// either letter case), which gives the base when none is asked and is skipped
// all the same when one is; digits then run up to the first character that
// is no digit of the base. Overflow is detected before it happens, and on any
// error no output changes.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  StrintParseNoError = 0,
  StrintParseSignError = 1,
  StrintParseAbsentError = 2,
  StrintParseOverflowError = 3,
} StrintParseError;

// `end` (may be null) receives the position after the last digit used.
// `base` 0 takes the base from the prefix; otherwise 2..36.
StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base);

// The common parser: the absolute value and the sign, checked against
// `max_abs_negative` (0 refuses any "-") and `max_positive`.
StrintParseError strint_to_uint64_internal(const char* text, char** end, uint64_t* abs_out, bool* negative_out,
                                           uint8_t base, uint64_t max_abs_negative, uint64_t max_positive);
