/*
 * Checks reading and writing of RFC 3339 text, local time and clamped differences against instants
 * built from calendar fields. Two readers go through the same table: the general one must give the
 * value or the reason for refusing, while the one-pass reader may decline a text but must agree on
 * whatever it takes. The writer is then used to feed the readers, so that text and instant are
 * checked in both directions. The local-time test sets the zone of the whole process; the other
 * tests expect results that do not depend on it.
 */
#include "platform/time/time.hpp"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace {

using platform::time::Instant;
using namespace std::chrono;

// Summed in seconds before going to nanoseconds: the day alone, in nanoseconds, overflows for
// the earliest instants that can be held (1677-09-21).
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
    // 1677-09-21 00:12:45 comes to -9223372035 s, which fits in 64-bit nanoseconds; midnight of
    // that day lies 765 s earlier and does not.
    const seconds since_epoch =
        sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s};
    // `ns` counts forward even before 1970: 23:59:59 on 1969-12-31 is -1 s, and 999'000'000 more
    // makes it -1 ms.
    return Instant{nanoseconds{since_epoch.count() * 1'000'000'000 + ns}};
}

// An empty `error` marks a text that must be accepted, and the test loop branches on that.
struct ParseCase {
    std::string text;
    Instant expected;   // when error is empty
    std::string error;  // the reader's reason
};

// The reasons are compared word for word. A field outside its own limits (month 13, hour 24, day
// 00) is out of range, and so is an instant that 64-bit nanoseconds cannot hold, such as one in
// the year 9999. Fields that are each fine but name no day, such as 30 February or 29 February
// 2100, give "no possible date and time" instead. Text that stops early and text that goes on too
// long have reasons of their own.
TEST(Rfc3339Reader, AcceptsTheRelaxedFormsAndRejectsWithTheReason) {
    // Offsets are subtracted to reach UTC: 13:45:12+05:30 is 08:15:12, and 13:45:12+23:59 is
    // 13:46:12 on the day before. Second 60 is accepted and lands on the next second, so 23:59:60
    // on 2016-12-31 is midnight of 2017-01-01. Fraction digits after the ninth are read but do not
    // change the value.
    const ParseCase cases[] = {
        {"2025-03-14T13:45:12.250Z", at(2025, 3, 14, 13, 45, 12, 250'000'000), ""},
        {"2025-03-14T09:45:12-04:00", at(2025, 3, 14, 13, 45, 12), ""},
        {"2025-03-14t13:45:12z", at(2025, 3, 14, 13, 45, 12), ""},
        {"2025-03-14 13:45:12Z", at(2025, 3, 14, 13, 45, 12), ""},
        {"2025-03-14 13:45:12 UTC", at(2025, 3, 14, 13, 45, 12), ""},
        {"2025-03-14T13:45:12 utc", at(2025, 3, 14, 13, 45, 12), ""},
        {"2025-03-14T13:45:12  +05:30", at(2025, 3, 14, 8, 15, 12), ""},
        {"2025-03-14T13:45:12+0530", at(2025, 3, 14, 8, 15, 12), ""},
        {"2025-03-14T13:45:12Z \t\n", at(2025, 3, 14, 13, 45, 12), ""},
        {"2025-03-14T13:45:12.123456789Z", at(2025, 3, 14, 13, 45, 12, 123'456'789), ""},
        {"2025-03-14T13:45:12.1234567891234Z", at(2025, 3, 14, 13, 45, 12, 123'456'789), ""},
        {"2025-03-14T13:45:12.5+01:00", at(2025, 3, 14, 12, 45, 12, 500'000'000), ""},
        {"2025-03-14T00:30:00+01:00", at(2025, 3, 13, 23, 30, 0), ""},
        {"1969-12-31T23:59:59.999Z", at(1969, 12, 31, 23, 59, 59, 999'000'000), ""},
        {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0), ""},
        {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0), ""},
        {"2025-03-14", {}, "premature end of input"},
        {"", {}, "premature end of input"},
        {"2025-03-14T13:45:12", {}, "premature end of input"},
        {"2025-03-14T13:45:12.", {}, "premature end of input"},
        {"2025-03-14T13:45:12.Z", {}, "input contains invalid characters"},
        {"1710423912", {}, "input contains invalid characters"},
        {"2025/03/14T13:45:12Z", {}, "input contains invalid characters"},
        {"2025-03-14X13:45:12Z", {}, "input contains invalid characters"},
        {"2025-03-14T13:45:12+5:00", {}, "input contains invalid characters"},
        {"2025-03-14T13:45:12 UTX", {}, "input contains invalid characters"},
        {"2025-03-14T13:45:12Zjunk", {}, "trailing input"},
        {"2025-03-14T13:45:12Z x", {}, "trailing input"},
        {"2025-13-14T13:45:12Z", {}, "input is out of range"},
        {"2025-03-14T24:00:00Z", {}, "input is out of range"},
        {"2025-03-14T13:60:00Z", {}, "input is out of range"},
        {"2025-03-14T13:45:12+24:00", {}, "input is out of range"},
        {"9999-12-31T23:59:59Z", {}, "input is out of range"},
        {"2025-02-30T00:00:00Z", {}, "no possible date and time matching input"},
        {"2025-04-31T00:00:00Z", {}, "no possible date and time matching input"},
        // Edges of the usual shape, read in one pass, against the forms and faults next to it.
        {"2024-02-29T12:00:00.000000001-00:00", at(2024, 2, 29, 12, 0, 0, 1), ""},
        {"2025-03-14T13:45:12.1234567890Z", at(2025, 3, 14, 13, 45, 12, 123'456'789), ""},
        {"2025-03-14T13:45:12+23:59", at(2025, 3, 13, 13, 46, 12), ""},
        {"2262-04-11T23:47:15Z", at(2262, 4, 11, 23, 47, 15), ""},
        {"1677-09-21T00:12:45Z", at(1677, 9, 21, 0, 12, 45), ""},
        {"2262-04-11T23:47:16Z", {}, "input is out of range"},
        {"1677-09-21T00:12:43Z", {}, "input is out of range"},
        {"2025-03-14T13:45:12-23:60", {}, "input is out of range"},
        {"2025-00-14T13:45:12Z", {}, "input is out of range"},
        {"2025-03-00T13:45:12Z", {}, "input is out of range"},
        {"2025-03-14T13:45:61Z", {}, "input is out of range"},
        {"2025-03-1aT13:45:12Z", {}, "input contains invalid characters"},
        {"2025-03-14T13:4 :12Z", {}, "input contains invalid characters"},
        {"2025-03-14T13:45:12.25+01:0", {}, "premature end of input"},
        {"2025-03-14T13:45:12.25+01:000", {}, "trailing input"},
        {"2000-02-29T00:00:00Z", at(2000, 2, 29, 0, 0, 0), ""},
        {"2025-12-31T23:59:59.999999999+00:00", at(2025, 12, 31, 23, 59, 59, 999'999'999), ""},
        {"2025-01-31T00:00:00Z", at(2025, 1, 31, 0, 0, 0), ""},
        {"2025-07-31T00:00:00Z", at(2025, 7, 31, 0, 0, 0), ""},
        {"2025-08-31T00:00:00Z", at(2025, 8, 31, 0, 0, 0), ""},
        {"2100-02-29T00:00:00Z", {}, "no possible date and time matching input"},
        {"2025-06-31T00:00:00Z", {}, "no possible date and time matching input"},
        {"2025-11-31T00:00:00Z", {}, "no possible date and time matching input"},
        {"0000-01-01T00:00:00Z", {}, "input is out of range"},
    };
    // The shapes the one-pass reader is for are its own to read.
    for (const char* usual : {"2025-03-14T13:45:12.250Z", "2025-03-14T09:45:12-04:00", "2016-12-31T23:59:60.5+00:00"}) {
        Instant out{};
        // Needed because the table below lets the one-pass reader decline a valid text: without
        // these checks it could refuse everything and still pass.
        EXPECT_TRUE(platform::time::read_usual_rfc3339(usual, out)) << usual;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = platform::time::parse_rfc3339(c.text);
        // The one-pass reader of the usual shape takes nothing the general one refuses, and reads
        // what it takes the same.
        Instant usual{};
        const bool read_usual = platform::time::read_usual_rfc3339(c.text, usual);
        if (c.error.empty()) {
            // The message is evaluated only when the assertion fails, so error() is not called on
            // a result that holds a value.
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.expected);
            // Declining is no failure here, since callers can turn to the general reader; a wrong
            // value is.
            if (read_usual) {
                EXPECT_EQ(usual, c.expected);
            }
        } else {
            ASSERT_FALSE(result.has_value()) << platform::time::format_rfc3339(*result);
            EXPECT_EQ(result.error(), c.error);
            // Taking a faulty text would hide the reason the general reader gives for it.
            EXPECT_FALSE(read_usual);
        }
    }
}

// The one-pass reader counts days itself: every day the instants can hold reads back as written.
TEST(Rfc3339Reader, ReadsEveryDayOfTheRangeBackAsWritten) {
    // Whole years from 1678 through 2261, a little over 213,000 days, which keeps every sum below
    // clear of the ends of the 64-bit range.
    for (auto day = sys_days{year{1678} / 1 / 1}; day < sys_days{year{2262} / 1 / 1}; day += days{1}) {
        // A time late in the day catches rounding towards zero before 1970:
        // 1969-12-31T23:00:59.250 is -3540.75 s, and dividing that by a day must give day -1, not
        // day 0.
        const Instant instant = Instant{day} + hours{23} + seconds{59} + milliseconds{250};
        const std::string text = platform::time::format_rfc3339(instant);
        Instant read{};
        // ASSERT stops at the first bad day; a fault in the day count would otherwise be reported
        // thousands of times.
        ASSERT_TRUE(platform::time::read_usual_rfc3339(text, read)) << text;
        ASSERT_EQ(read, instant) << text;
    }
}

TEST(Rfc3339Writer, WritesPlusZeroOffsetAndTheFewestExactFractionGroups) {
    // The RFC 3339 form writes the fraction in groups of three digits, as many as the value needs:
    // none for a whole second, .250, .250100, and .000000001 for a single nanosecond. The other
    // form has six digits whatever the value, so that same nanosecond shows as .000000.
    const struct {
        Instant instant;
        std::string rfc3339;
        std::string micros_utc;
    } cases[] = {
        {at(2025, 3, 14, 13, 45, 12), "2025-03-14T13:45:12+00:00", "2025-03-14T13:45:12.000000Z"},
        {at(2025, 3, 14, 13, 45, 12, 250'000'000), "2025-03-14T13:45:12.250+00:00", "2025-03-14T13:45:12.250000Z"},
        {at(2025, 3, 14, 13, 45, 12, 250'100'000), "2025-03-14T13:45:12.250100+00:00", "2025-03-14T13:45:12.250100Z"},
        {at(2025, 3, 14, 13, 45, 12, 1), "2025-03-14T13:45:12.000000001+00:00", "2025-03-14T13:45:12.000000Z"},
        {at(1969, 12, 31, 23, 59, 59, 999'000'000), "1969-12-31T23:59:59.999+00:00", "1969-12-31T23:59:59.999000Z"},
        {at(2000, 1, 1, 0, 0, 0), "2000-01-01T00:00:00+00:00", "2000-01-01T00:00:00.000000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rfc3339);
        EXPECT_EQ(platform::time::format_rfc3339(c.instant), c.rfc3339);
        EXPECT_EQ(platform::time::format_rfc3339_micros_utc(c.instant), c.micros_utc);
        // What the writer writes, the reader reads back to the same instant.
        EXPECT_EQ(platform::time::parse_rfc3339(c.rfc3339), c.instant);
    }
}

TEST(LocalTime, FollowsTheProcessZoneAcrossDaylightSaving) {
    // A POSIX rule needs no zone database: US Eastern, DST from the second Sunday of March.
    ASSERT_EQ(::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1), 0);
    ::tzset();
    // The last two rows are one second apart: 06:59:59 UTC is 01:59:59 at -5 h and 07:00:00 UTC is
    // 03:00:00 at -4 h, so no local time has the hour 02. The January row also moves the date:
    // 03:04:05 UTC on the 2nd is 22:04:05 on the 1st.
    const struct {
        Instant instant;
        std::int32_t offset;
        std::string clock;
        std::string date;
        std::string rfc3339;
    } cases[] = {
        {at(2025, 3, 14, 13, 45, 12, 250'000'000), -4 * 3600, "09:45:12", "03/14", "2025-03-14T09:45:12.250-04:00"},
        {at(2025, 1, 2, 3, 4, 5), -5 * 3600, "22:04:05", "01/01", "2025-01-01T22:04:05-05:00"},
        {at(2025, 3, 9, 6, 59, 59), -5 * 3600, "01:59:59", "03/09", "2025-03-09T01:59:59-05:00"},
        {at(2025, 3, 9, 7, 0, 0), -4 * 3600, "03:00:00", "03/09", "2025-03-09T03:00:00-04:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rfc3339);
        EXPECT_EQ(platform::time::local_offset_seconds(c.instant), c.offset);
        EXPECT_EQ(platform::time::format_local(c.instant, "%H:%M:%S"), c.clock);
        EXPECT_EQ(platform::time::format_local(c.instant, "%m/%d"), c.date);
        const auto local = platform::time::to_local(c.instant);
        // The converted value carries its offset, so this prints -04:00 or -05:00 where an Instant
        // prints +00:00.
        EXPECT_EQ(platform::time::format_rfc3339(local), c.rfc3339);
        EXPECT_EQ(platform::time::format_local(local, "%H:%M:%S"), c.clock);
        // The written offset leads back to the same instant, on both sides of the change.
        EXPECT_EQ(platform::time::parse_rfc3339(c.rfc3339), c.instant);
    }
}

TEST(SaturatingDifference, ClampsInsteadOfOverflowing) {
    using platform::time::saturating_difference;
    // The limits of the result type, and what a difference that does not fit is clamped to.
    constexpr auto MAX = nanoseconds::max();
    constexpr auto MIN = nanoseconds::min();
    // Both ends of a pair are instants the reader accepts; 500 years apart is beyond 64-bit ns.
    const Instant early = *platform::time::parse_rfc3339("1700-01-01T00:00:00Z");
    const Instant late = *platform::time::parse_rfc3339("2200-01-01T00:00:00Z");
    const Instant now = at(2025, 3, 14, 13, 45, 12);
    // The field names give the argument order, not the order in time: the negative rows pass the
    // earlier instant as `later`.
    struct Case {
        const char* name;
        Instant later;
        Instant earlier;
        nanoseconds expected;
    };
    // 500 years are about 1.58e19 ns against a limit of about 9.22e18, so those rows clamp. The
    // last three land on a limit without passing it: -1 minus the largest value is exactly the
    // smallest one. A check that is off by one, or that negates the smallest value, would go wrong
    // there.
    const Case cases[] = {
        {"ordinary", now, now - 5s, nanoseconds(5s)},
        {"negative", now - 5s, now, -nanoseconds(5s)},
        {"same", now, now, 0ns},
        {"far apart forwards", late, early, MAX},
        {"far apart backwards", early, late, MIN},
        {"extremes forwards", Instant::max(), Instant::min(), MAX},
        {"extremes backwards", Instant::min(), Instant::max(), MIN},
        {"exactly the largest", Instant::max(), Instant{0ns}, MAX},
        {"one short of the smallest", Instant{-1ns}, Instant::max(), MIN},
        {"min minus zero", Instant::min(), Instant{0ns}, MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(saturating_difference(c.later, c.earlier), c.expected);
    }
}

}  // namespace
