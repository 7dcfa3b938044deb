#pragma once
// Proleptic Gregorian dates <-> days since 1970-01-01, for every year a signed
// 64-bit count of seconds can reach. Written out once for every reader and
// writer of UTC texts: Windows has no timegm, and gmtime's range depends on
// the C library.

#include <cstdint>

namespace vexa {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
};

// Days since 1970-01-01 (negative before it). `month` must be 1..12; a `day`
// past the end of its month rolls over into the next, as timegm does.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The date `days` days after 1970-01-01.
CivilDate civil_from_days(std::int64_t days);

}  // namespace vexa
