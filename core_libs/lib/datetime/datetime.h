// DateTime: the calendar type of the system clock, with conversions to and
// from seconds since 1970-01-01 00:00:00 UTC. Timestamps are unsigned 32-bit,
// so conversions hold for the years 1970 to 2105.
#pragma once

#include <cstdint>

typedef struct {
  uint8_t hour;    // 0..23
  uint8_t minute;  // 0..59
  uint8_t second;  // 0..59
  uint8_t day;     // 1..31
  uint8_t month;   // 1..12
  uint16_t year;
  uint8_t weekday;  // 1 Monday .. 7 Sunday
} DateTime;

// Field ranges and 2000..2099; the day is not checked against the month.
bool datetime_validate_datetime(const DateTime* datetime);
bool datetime_is_leap_year(uint32_t year);
uint16_t datetime_get_days_per_year(uint32_t year);
// `month` 1..12.
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);
// The weekday is ignored; a day past the month's end runs into the next one.
uint32_t datetime_datetime_to_timestamp(const DateTime* datetime);
void datetime_timestamp_to_datetime(uint32_t timestamp, DateTime* datetime);
