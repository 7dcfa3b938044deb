/*
 * Tests days_from_civil and civil_from_days, which convert between a proleptic Gregorian date and
 * a signed day count with 1970-01-01 as day 0. Fixed dates are checked both ways, out-of-range
 * days must roll into the next month, and every day across four centuries must round-trip and
 * follow the day before it.
 */
#include "support/civil_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vexa {
namespace {

TEST(CivilTime, KnownDates) {
    struct Case {
        std::int64_t year;
        unsigned month;
        unsigned day;
        std::int64_t days;
    };
    // The rows cover negative counts before the epoch, a leap day in 2000, 1900 (not a leap year),
    // year 1 and 9999-12-31.
    const Case cases[] = {
        {1970, 1, 1, 0},        {1969, 12, 31, -1},     {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
        {1900, 3, 1, -25508},   {2038, 1, 19, 24855},   {1600, 1, 1, -135140}, {9999, 12, 31, 2932896},
        {2024, 12, 31, 20088},  {1, 1, 1, -719162},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
        const CivilDate date = civil_from_days(c.days);
        EXPECT_EQ(date.year, c.year);
        EXPECT_EQ(date.month, c.month);
        EXPECT_EQ(date.day, c.day);
    }
}

// 2023 has no February 29, so day 29 counts as the day after the 28th and equals March 1.
TEST(CivilTime, DayPastTheMonthRollsOver) {
    EXPECT_EQ(days_from_civil(2023, 2, 29), days_from_civil(2023, 3, 1));
    EXPECT_EQ(days_from_civil(2024, 4, 31), days_from_civil(2024, 5, 1));
}

TEST(CivilTime, EveryDayOfFourCenturiesRoundTrips) {
    // One full Gregorian cycle on either side of the epoch.
    const std::int64_t from = days_from_civil(1800, 1, 1);
    const std::int64_t to = days_from_civil(2200, 1, 1);
    // previous starts as the day before the range, so the first iteration already has a
    // predecessor to compare with.
    CivilDate previous = civil_from_days(from - 1);
    for (std::int64_t d = from; d < to; ++d) {
        const CivilDate date = civil_from_days(d);
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), d);
        // Consecutive days: the next day of the month, or the first of the next.
        const bool next_day = date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
        // previous.month % 12 + 1 turns December into 1, so the step into a new year passes. The
        // year itself is not compared here; the round-trip assertion above covers it.
        const bool new_month = date.day == 1 && (date.month == previous.month % 12 + 1);
        ASSERT_TRUE(next_day || new_month) << d;
        previous = date;
    }
}

}  // namespace
}  // namespace vexa
