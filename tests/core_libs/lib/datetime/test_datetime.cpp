/*
 * Checks the calendar conversions against known instants, both ways, then the field validation,
 * the carrying of out-of-range days and months, and the leap-year and month-length tables. The two
 * helpers build and compare plain DateTime values, so the first four tests need no fixture. The
 * null-argument test runs on CoreTest and reads the failed check from the stderr of a child
 * process.
 */
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "datetime/datetime.h"

namespace {

// hour, minute, second, day, month, year, weekday
DateTime date(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0, uint8_t second = 0,
              uint8_t weekday = 1) {
  // The struct starts with the time while the parameters start with the year. The weekday defaults
  // to 1 whatever the date is, so a caller that compares weekdays must pass the right one.
  return DateTime{hour, minute, second, day, month, year, weekday};
}

// The weekday counts too, so a conversion that gets the date right and the weekday wrong still
// fails.
bool same(const DateTime& a, const DateTime& b) {
  return a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.day == b.day && a.month == b.month &&
         a.year == b.year && a.weekday == b.weekday;
}

}  // namespace

TEST(DateTime, ConvertsBothWaysWithTheWeekday) {
  struct Case {
    DateTime date;
    uint32_t timestamp;
  };
  // Weekdays run from 1 for Monday to 7 for Sunday: 1 January 1970 was a Thursday, hence 4. The
  // last row is the largest timestamp 32 bits can hold.
  const Case cases[] = {
      {date(1970, 1, 1, 0, 0, 0, 4), 0},
      {date(2000, 1, 1, 0, 0, 0, 6), 946684800},
      {date(2000, 2, 29, 12, 34, 56, 2), 951827696},
      {date(2024, 3, 1, 0, 0, 0, 5), 1709251200},
      {date(2099, 12, 31, 23, 59, 59, 4), 4102444799u},
      {date(2106, 2, 7, 6, 28, 15, 7), 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    EXPECT_EQ(datetime_datetime_to_timestamp(&c.date), c.timestamp);
    DateTime back{};
    datetime_timestamp_to_datetime(c.timestamp, &back);
    EXPECT_TRUE(same(back, c.date));
  }
}

TEST(DateTime, ValidatesFieldRangesButNotTheMonthLength) {
  struct Case {
    DateTime date;
    bool valid;
  };
  // Each refused row breaks a single field and keeps the others in range. Years 2000 to 2099 pass,
  // and 30 February passes because a day is held against 31, not against its month.
  const Case cases[] = {
      {date(2000, 2, 29), true},
      {date(2024, 2, 30), true},
      {date(2099, 12, 31, 23, 59, 59, 7), true},
      {date(2100, 1, 1), false},
      {date(1999, 12, 31), false},
      {date(2024, 13, 1), false},
      {date(2024, 0, 1), false},
      {date(2024, 1, 0), false},
      {date(2024, 1, 32), false},
      {date(2024, 1, 1, 24), false},
      {date(2024, 1, 1, 0, 60), false},
      {date(2024, 1, 1, 0, 0, 60), false},
      {date(2024, 1, 1, 0, 0, 0, 0), false},
      {date(2024, 1, 1, 0, 0, 0, 8), false},
  };
  for (const Case& c : cases) {
    // The byte-wide fields are widened to int, since a stream would print them as characters.
    SCOPED_TRACE(::testing::Message() << c.date.year << "-" << int{c.date.month} << "-" << int{c.date.day} << " "
                                      << int{c.date.hour} << ":" << int{c.date.minute} << ":" << int{c.date.second}
                                      << " wd " << int{c.date.weekday});
    EXPECT_EQ(datetime_validate_datetime(&c.date), c.valid);
  }
}

TEST(DateTime, DaysPastTheMonthRunIntoTheNext) {
  DateTime february_30 = date(2024, 2, 30);
  DateTime march_1 = date(2024, 3, 1);
  // February 2024 has 29 days, so its day 30 is one day past the end, which is 1 March.
  EXPECT_EQ(datetime_datetime_to_timestamp(&february_30), datetime_datetime_to_timestamp(&march_1));
  // Months past December run into the next year rather than past the table.
  DateTime month_13 = date(2024, 13, 1);
  // Validation refuses month 13, yet the conversion must still give a defined result for it.
  DateTime next_january = date(2025, 1, 1);
  EXPECT_EQ(datetime_datetime_to_timestamp(&month_13), datetime_datetime_to_timestamp(&next_january));
}

TEST(DateTime, GregorianLeapYearsAndTables) {
  EXPECT_TRUE(datetime_is_leap_year(2000));
  EXPECT_TRUE(datetime_is_leap_year(2024));
  // 1900 and 2100 divide by 100 but not by 400, so they are common years; 2000 divides by 400 and
  // is a leap year.
  EXPECT_FALSE(datetime_is_leap_year(1900));
  EXPECT_FALSE(datetime_is_leap_year(2100));
  EXPECT_FALSE(datetime_is_leap_year(2023));
  EXPECT_EQ(datetime_get_days_per_year(2000), 366);
  EXPECT_EQ(datetime_get_days_per_year(2100), 365);
  // Months count from 1, so 2 is February and 12 the last valid entry.
  EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
  EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
  EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
}

using DateTimeCrashTest = CoreTest;

// The statement runs in a child process whose stderr is matched, which is why the log is sent
// there before the call.
TEST_F(DateTimeCrashTest, NullArgumentsCrash) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        datetime_datetime_to_timestamp(nullptr);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        datetime_timestamp_to_datetime(0, nullptr);
      },
      testing::ExitedWithCode(86), "kova_check failed");
}
