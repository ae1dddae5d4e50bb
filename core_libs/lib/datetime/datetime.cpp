/*
 * Converts between calendar fields and seconds since 1970 by counting: whole years are added or
 * taken off first, then whole months, both with the same leap-aware tables, and what is left gives
 * the day and the time of day. No state is kept between calls, and neither conversion runs the
 * range check itself.
 */
#include "datetime/datetime.h"

#include "kova/core/check.h"

namespace {

constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr uint32_t kSecondsPerDay = 24 * kSecondsPerHour;
constexpr uint16_t kEpochYear = 1970;
constexpr uint8_t kEpochWeekday = 4;  // 1970-01-01 was a Thursday
constexpr uint8_t kMonthsPerYear = 12;

constexpr uint16_t kDaysPerYear[2] = {365, 366};
constexpr uint8_t kDaysPerMonth[2][kMonthsPerYear] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

}  // namespace

bool datetime_validate_datetime(const DateTime* datetime) {
  kova_check(datetime != nullptr);
  return datetime->hour < 24 && datetime->minute < 60 && datetime->second < 60 && datetime->year >= 2000 &&
         datetime->year <= 2099 && datetime->month >= 1 && datetime->month <= 12 && datetime->day >= 1 &&
         datetime->day <= 31 && datetime->weekday >= 1 && datetime->weekday <= 7;
}

bool datetime_is_leap_year(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint16_t datetime_get_days_per_year(uint32_t year) { return kDaysPerYear[datetime_is_leap_year(year) ? 1 : 0]; }

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
  kova_check(month >= 1 && month <= kMonthsPerYear);
  return kDaysPerMonth[leap_year ? 1 : 0][month - 1];
}

uint32_t datetime_datetime_to_timestamp(const DateTime* datetime) {
  kova_check(datetime != nullptr);
  // Unvalidated dates come here to be normalised (the web API does so):
  // months past December run into the following years instead of reading
  // past the table. Sums wrap like the 32-bit result.
  uint32_t year = datetime->year;
  uint32_t month = datetime->month;
  // Month 14 of 2023 gives 13 / 12 = 1 more year and 13 % 12 + 1 = 2, so February 2024. Month 0
  // skips this and counts as January.
  if (month > kMonthsPerYear) {
    year += (month - 1) / kMonthsPerYear;
    month = (month - 1) % kMonthsPerYear + 1;
  }
  uint32_t days = 0;
  for (uint32_t y = kEpochYear; y < year; ++y) {
    days += datetime_get_days_per_year(y);
  }
  bool leap = datetime_is_leap_year(year);
  for (uint32_t m = 1; m < month; ++m) {
    days += datetime_get_days_per_month(leap, static_cast<uint8_t>(m));
  }
  // Day 0 wraps to the largest 32-bit value, which in the sum takes one day off: the last day of
  // the month before.
  days += static_cast<uint32_t>(datetime->day) - 1;
  return days * kSecondsPerDay + datetime->hour * kSecondsPerHour + datetime->minute * kSecondsPerMinute +
         datetime->second;
}

void datetime_timestamp_to_datetime(uint32_t timestamp, DateTime* datetime) {
  kova_check(datetime != nullptr);
  uint32_t days = timestamp / kSecondsPerDay;
  uint32_t seconds = timestamp % kSecondsPerDay;
  // Must come before the loops below use up the day count. Day 0 gives (0 + 3) % 7 + 1 = 4,
  // Thursday; day 4 gives 1, Monday.
  datetime->weekday = static_cast<uint8_t>((days + kEpochWeekday - 1) % 7 + 1);
  uint16_t year = kEpochYear;
  while (days >= datetime_get_days_per_year(year)) {
    days -= datetime_get_days_per_year(year);
    ++year;
  }
  bool leap = datetime_is_leap_year(year);
  uint8_t month = 1;
  // Fewer days than the year holds are left here, so the loop stops by December and never asks for
  // month 13, which the check would refuse.
  while (days >= datetime_get_days_per_month(leap, month)) {
    days -= datetime_get_days_per_month(leap, month);
    ++month;
  }
  datetime->year = year;
  datetime->month = month;
  datetime->day = static_cast<uint8_t>(days + 1);
  datetime->hour = static_cast<uint8_t>(seconds / kSecondsPerHour);
  datetime->minute = static_cast<uint8_t>(seconds % kSecondsPerHour / kSecondsPerMinute);
  datetime->second = static_cast<uint8_t>(seconds % kSecondsPerMinute);
}
