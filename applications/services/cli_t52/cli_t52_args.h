// Readers of the device commands' argument texts: the clock setting of
// "date" and the bytes of "otp program". They take any text a console sends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datetime/datetime.h"

inline constexpr size_t kCliDateFieldCount = 7;

// Reads "year-month-day hour:minute:second weekday" the way sscanf reads it
// with "%hu-%hu-%hu %hu:%hu:%hu %hu": white space before a number and at a
// space of the pattern is skipped, '-' and ':' must follow at once. Returns
// how many numbers were read before the text stopped matching (-1 when it
// holds nothing but white space). A number with a minus sign or above 65535
// is read but kept as UINT32_MAX, so that no field check passes it.
int cli_date_parse(const char* text, uint32_t fields[kCliDateFieldCount]);
// True when every field fits its place and the date passes the clock's
// check; then `datetime` holds it.
bool cli_date_fields_to_datetime(const uint32_t fields[kCliDateFieldCount], DateTime* datetime);

inline constexpr size_t kCliOtpDataMax = 128;

// Hex digits 0-9 and A-F (upper case only), two a byte, 1 to 128 bytes of
// `length` characters; false for anything else.
bool cli_otp_parse_data(const char* text, size_t length, uint8_t* bytes, size_t* size);
