/*
 * Converts between RFC 3339 text and 64-bit nanosecond instants, and prints instants in local
 * time. Reading tries a one-pass reader for the common shape first; whatever that refuses is read
 * again from the start through a cursor, which finds the reason for a failure. Both readers finish
 * in the same date arithmetic, so they agree on which dates exist and which fit. RFC 3339 output
 * goes through one wall-clock writer, which expects an instant already shifted by the offset to be
 * shown. Functions that use the process's zone load it once before calling localtime_r.
 */
#include "platform/time/time.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

namespace platform::time {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The header lists these texts as the possible failure reasons, so they are part of the interface.
// Helpers pass them as views of literals, without allocating; parse_rfc3339 copies one into a
// std::string when it fails.
constexpr std::string_view INVALID = "input contains invalid characters";
constexpr std::string_view TOO_SHORT = "premature end of input";
constexpr std::string_view TOO_LONG = "trailing input";
constexpr std::string_view OUT_OF_RANGE = "input is out of range";
constexpr std::string_view IMPOSSIBLE = "no possible date and time matching input";

// Plain comparisons ignore the C locale and are defined for negative char values, which
// std::isdigit is not.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the text that reports the first failure the way the reader's callers expect:
// running out of text is "premature end", a wrong character is "invalid characters".
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const noexcept { return pos_ >= text_.size(); }
    // Neither peek() nor advance() checks for the end: test at_end() first, since reading past the
    // view is undefined.
    char peek() const noexcept { return text_[pos_]; }
    void advance() noexcept { ++pos_; }
    std::string_view rest() const noexcept { return text_.substr(pos_); }
    void skip(std::size_t n) noexcept { pos_ += n; }

    // Exactly `width` digits.
    std::expected<int, std::string_view> digits(int width) {
        // The first fault decides the error: with width 2, "2" is too short while "2x" has an
        // invalid character. The cursor then stays at the fault.
        int value = 0;
        for (int i = 0; i < width; ++i) {
            if (at_end()) return std::unexpected(TOO_SHORT);
            if (!is_digit(peek())) return std::unexpected(INVALID);
            value = value * 10 + (peek() - '0');
            advance();
        }
        return value;
    }

    std::expected<void, std::string_view> literal(char c) {
        if (at_end()) return std::unexpected(TOO_SHORT);
        if (peek() != c) return std::unexpected(INVALID);
        advance();
        return {};
    }

private:
    std::string_view text_;
    // Must not pass text_.size(): rest() is noexcept, and substr would throw there.
    std::size_t pos_ = 0;
};

// Declares `var` in the caller's scope, so it cannot be wrapped in a block and must not be the
// unbraced body of an `if`. It evaluates `expr` once and returns from the enclosing function on
// error.
#define TW_TIME_TRY(var, expr)                                                    \
    auto var##_result = (expr);                                                   \
    if (!var##_result) return std::unexpected(std::string(var##_result.error())); \
    auto var = *var##_result

#define TW_TIME_EXPECT(expr)                                          \
    do {                                                              \
        auto tw_r = (expr);                                           \
        if (!tw_r) return std::unexpected(std::string(tw_r.error())); \
    } while (false)

// An earlier error passes through unchanged, so a missing or non-digit character is reported as
// such and not as a range fault.
std::expected<int, std::string_view> in_range(std::expected<int, std::string_view> v, int lo, int hi) {
    if (v && (*v < lo || *v > hi)) return std::unexpected(OUT_OF_RANGE);
    return v;
}

// Seconds east of UTC.
std::expected<int, std::string_view> read_offset(Cursor& c) {
    if (c.at_end()) return std::unexpected(TOO_SHORT);
    const char first = c.peek();
    if (first == 'Z' || first == 'z') {
        c.advance();
        return 0;
    }
    if (first == 'U' || first == 'u') {
        const std::string_view rest = c.rest();
        // Starts at 1 because the first letter has already matched. "UT" is too short, "UTX" is
        // invalid.
        for (std::size_t i = 1; i < 3; ++i) {
            if (i >= rest.size()) return std::unexpected(TOO_SHORT);
            if (lower(rest[i]) != "utc"[i]) return std::unexpected(INVALID);
        }
        c.skip(3);
        return 0;
    }
    if (first != '+' && first != '-') return std::unexpected(INVALID);
    c.advance();
    auto hours = in_range(c.digits(2), 0, 23);
    if (!hours) return std::unexpected(hours.error());
    // The colon is optional: "+05:30" and "+0530" both give 5 * 3600 + 30 * 60 = 19800.
    if (!c.at_end() && c.peek() == ':') c.advance();
    auto minutes = in_range(c.digits(2), 0, 59);
    if (!minutes) return std::unexpected(minutes.error());
    const int offset = *hours * 3600 + *minutes * 60;
    // The sign applies to hours and minutes together: "-04:30" is -16200, not -4 hours plus 30
    // minutes.
    return first == '-' ? -offset : offset;
}

// Fills the buffer from the right, so 45 at width 3 becomes "045". Digits beyond `width` are
// dropped, `value` must not be negative, and `width` is at most 20, the buffer size.
void append_digits(std::string& out, std::int64_t value, int width) {
    std::array<char, 20> buf{};
    for (int i = width - 1; i >= 0; --i) {
        buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf.data(), static_cast<std::size_t>(width));
}

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]" of the wall-clock value `wall`.
void append_wall(std::string& out, Instant wall, bool always_micros) {
    // Rounds down, not towards zero, so the time of day is not negative before 1970: one
    // nanosecond before the epoch is 1969-12-31 at 23:59:59.999999999.
    const auto day = std::chrono::floor<days>(wall);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss<nanoseconds> hms{wall - day};
    append_digits(out, static_cast<int>(ymd.year()), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(ymd.month()), 2);
    out += '-';
    append_digits(out, static_cast<unsigned>(ymd.day()), 2);
    out += 'T';
    append_digits(out, hms.hours().count(), 2);
    out += ':';
    append_digits(out, hms.minutes().count(), 2);
    out += ':';
    append_digits(out, hms.seconds().count(), 2);
    const std::int64_t nanos = hms.subseconds().count();
    if (always_micros) {
        out += '.';
        // Cuts rather than rounds: 999'999'999 ns prints as .999999, so there is no carry into the
        // seconds.
        append_digits(out, nanos / 1000, 6);
    } else if (nanos != 0) {
        out += '.';
        // The coarsest unit is tested first, because whole milliseconds are whole microseconds
        // too. 250'000'000 prints as 250, 250'500'000 as 250500.
        if (nanos % 1'000'000 == 0)
            append_digits(out, nanos / 1'000'000, 3);
        else if (nanos % 1'000 == 0)
            append_digits(out, nanos / 1'000, 6);
        else
            append_digits(out, nanos, 9);
    }
}

void append_offset(std::string& out, std::int32_t offset_seconds) {
    out += offset_seconds < 0 ? '-' : '+';
    // The sign is taken off before dividing, so -16200 gives 4 and 270 % 60 = 30, printed as
    // "-04:30". Seconds within the offset are not printed.
    const std::int32_t magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    append_digits(out, magnitude / 3600, 2);
    out += ':';
    append_digits(out, (magnitude / 60) % 60, 2);
}

// POSIX does not require localtime_r to read TZ itself, so tzset must have run before it.
// call_once makes concurrent first callers wait until that is done.
void ensure_tzset() {
    static std::once_flag once;
    std::call_once(once, [] { ::tzset(); });
}

std::string format_tm(const std::tm& tm, const char* pattern) {
    std::array<char, 256> buf{};
    // The count is 0 when the text and its terminating null do not fit in the buffer, so the
    // result is then empty.
    const std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &tm);
    return std::string(buf.data(), n);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, for years 1 to 9999, with
// unsigned divisions by constants only, which compile to multiplications: std::chrono's conversion
// divides at run time, which costs more than the rest of reading a timestamp.
constexpr std::int64_t days_from_civil(unsigned year, unsigned month, unsigned day) noexcept {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before. For 2000-03-01, y is 2000, era 5 and day_of_era 0, so the result is 5 *
    // 146'097 - 719'468 = 11'017. Year 0 would wrap here in January and February.
    const unsigned y = year - (month <= 2 ? 1U : 0U);
    const unsigned era = y / 400;
    const unsigned year_of_era = y - era * 400;
    // The factor 153 / 5 spreads the 31- and 30-day months from March on: April starts at 155 / 5
    // = 31, May at 308 / 5 = 61.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return std::int64_t{era} * 146'097 + std::int64_t{day_of_era} - 719'468;
}
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11'017 &&
              days_from_civil(1, 1, 1) == -719'162);

constexpr int days_in_month(int year, int month) noexcept {
    const auto y = static_cast<unsigned>(year);
    if (month == 2) return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28;
    // Odd months up to July have 31 days; from August the shift adds 1 and flips the pattern.
    // August gives 8 + 1 = 9, odd, so 31; September gives 10, so 30.
    return 30 + ((month + (month >> 3)) & 1);
}

enum class DateFault { None, Impossible, OutOfRange };

// The instant of a date (year 0 to 9999) and time of day read at a UTC offset (seconds east), into
// `out`, or why there is none: the date does not exist, or the instant is beyond what 64-bit
// nanoseconds since 1970 hold (about the years 1677 to 2262). Fields other than the date are
// already in range. Both readers use it; the one-pass reader inlines it, and it writes to `out`
// rather than returning an optional: a result assembled in memory byte by byte costs a stalled
// load where it is read at once.
[[gnu::always_inline]] inline DateFault instant_at(int year, int month, int day, int hour, int minute, int second,
                                                   std::int64_t nanos, int offset, Instant& out) noexcept {
    // Faults are rare here; said so, or the compiler takes the path past all the checks for a cold
    // one and divides with the slow instruction to save bytes.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) [[unlikely]]
        return DateFault::Impossible;
    // Must come before days_from_civil, whose unsigned year would wrap for year 0.
    if (year < 1) [[unlikely]]
        return DateFault::OutOfRange;  // long before 1677
    // The offset is subtracted because the fields are local time: 09:45:12 at -04:00 becomes
    // 13:45:12 UTC. A second of 60 simply carries into the next minute.
    const std::int64_t total_seconds =
        days_from_civil(static_cast<unsigned>(year), static_cast<unsigned>(month), static_cast<unsigned>(day)) *
            86'400 +
        std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset;
    // One second below the largest whole second, 9'223'372'036, so that the multiplication and up
    // to 999'999'999 added nanoseconds cannot overflow.
    constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (total_seconds > max_seconds || total_seconds < -max_seconds) [[unlikely]]
        return DateFault::OutOfRange;
    // The fraction counts forward before 1970 as well: 23:59:59.250 on 1969-12-31 is -1 s + 250 ms
    // = -750'000'000 ns.
    out = Instant{nanoseconds{total_seconds * 1'000'000'000 + nanos}};
    return DateFault::None;
}

std::expected<Instant, std::string_view> instant_of(int year, int month, int day, int hour, int minute, int second,
                                                    std::int64_t nanos, int offset) noexcept {
    Instant out;
    // Turns the fault into its message. `out` is returned only in the None case, the one in which
    // instant_at has written it.
    switch (instant_at(year, month, day, hour, minute, second, nanos, offset, out)) {
        case DateFault::Impossible: return std::unexpected(IMPOSSIBLE);
        case DateFault::OutOfRange: return std::unexpected(OUT_OF_RANGE);
        case DateFault::None: break;
    }
    return out;
}

}  // namespace

bool read_usual_rfc3339(std::string_view t, Instant& out) noexcept {
    const std::size_t n = t.size();
    // Twenty characters is the shortest form: 19 for date and time, then "Z". The length test
    // comes first because the others index into the text.
    if (n < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') [[unlikely]]
        return false;
    bool digits_ok = true;
    // The subtraction is unsigned, so one comparison catches characters on both sides of the
    // digits: '/' wraps to a huge value and ':' gives 10. Faults only gather in digits_ok, without
    // a branch, so the numbers mean nothing until it has been tested.
    const auto two = [&](std::size_t at) {
        const unsigned hi = static_cast<unsigned char>(t[at]) - '0';
        const unsigned lo = static_cast<unsigned char>(t[at + 1]) - '0';
        digits_ok &= (hi < 10) & (lo < 10);
        return static_cast<int>(hi * 10 + lo);
    };
    const int year = two(0) * 100 + two(2);
    const int month = two(5);
    const int day = two(8);
    const int hour = two(11);
    const int minute = two(14);
    const int second = two(17);
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (t[i] == '.') {
        int digits = 0;
        for (++i; i < n && is_digit(t[i]) && digits < 9; ++i, ++digits) nanos = nanos * 10 + (t[i] - '0');
        // A tenth digit is left to the general reader, which skips the surplus.
        if (digits == 0 || (i < n && is_digit(t[i]))) [[unlikely]]
            return false;
        // Scales to nanoseconds: ".25" leaves 25 after two digits, and seven more steps make it
        // 250'000'000.
        for (; digits < 9; ++digits) nanos *= 10;
    }
    int offset = 0;
    // The length comparison also guards t[i], since a fraction may run to the end of the text. The
    // zone must end the text exactly; trailing white space goes to the general reader.
    if (i + 1 == n && t[i] == 'Z') {
        offset = 0;
    } else if (i + 6 == n && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
        const int offset_hours = two(i + 1);
        const int offset_minutes = two(i + 4);
        if (offset_hours > 23 || offset_minutes > 59) [[unlikely]]
            return false;
        offset = offset_hours * 3600 + offset_minutes * 60;
        if (t[i] == '-') offset = -offset;
    } else [[unlikely]] {
        return false;
    }
    // Has to follow the last use of `two` and precede instant_at, which relies on the time fields
    // being in range. Month and day are checked there.
    if (!digits_ok || hour > 23 || minute > 59 || second > 60) [[unlikely]]
        return false;
    return instant_at(year, month, day, hour, minute, second, nanos, offset, out) == DateFault::None;
}

std::expected<Instant, std::string> parse_rfc3339(std::string_view text) {
    if (Instant usual; read_usual_rfc3339(text, usual)) return usual;
    Cursor c(text);
    TW_TIME_TRY(year, c.digits(4));
    TW_TIME_EXPECT(c.literal('-'));
    TW_TIME_TRY(month, in_range(c.digits(2), 1, 12));
    TW_TIME_EXPECT(c.literal('-'));
    // Checks only 1 to 31: day 32 is out of range here, while February 30 passes and is reported
    // by instant_of as impossible.
    TW_TIME_TRY(day, in_range(c.digits(2), 1, 31));
    if (c.at_end()) return std::unexpected(std::string(TOO_SHORT));
    if (const char sep = c.peek(); sep == 'T' || sep == 't' || sep == ' ')
        c.advance();
    else
        return std::unexpected(std::string(INVALID));
    TW_TIME_TRY(hour, in_range(c.digits(2), 0, 23));
    TW_TIME_EXPECT(c.literal(':'));
    TW_TIME_TRY(minute, in_range(c.digits(2), 0, 59));
    TW_TIME_EXPECT(c.literal(':'));
    // 60 is a leap second; it is held as the first second of the next minute.
    TW_TIME_TRY(second, in_range(c.digits(2), 0, 60));
    std::int64_t nanos = 0;
    if (!c.at_end() && c.peek() == '.') {
        c.advance();
        if (c.at_end()) return std::unexpected(std::string(TOO_SHORT));
        if (!is_digit(c.peek())) return std::unexpected(std::string(INVALID));
        int digits = 0;
        while (!c.at_end() && is_digit(c.peek())) {
            // Digits after the ninth are consumed but not added, which keeps nanos below one
            // second.
            if (digits < 9) {
                nanos = nanos * 10 + (c.peek() - '0');
                ++digits;
            }
            c.advance();
        }
        for (; digits < 9; ++digits) nanos *= 10;
    }
    while (!c.at_end() && c.peek() == ' ') c.advance();
    // The offset is required: text that ends after the seconds fails here as too short.
    TW_TIME_TRY(offset, read_offset(c));
    while (!c.at_end() && is_space(c.peek())) c.advance();
    if (!c.at_end()) return std::unexpected(std::string(TOO_LONG));

    const auto instant = instant_of(year, month, day, hour, minute, second, nanos, offset);
    if (!instant) return std::unexpected(std::string(instant.error()));
    return *instant;
}

std::string format_rfc3339(Instant instant) {
    std::string out;
    // The longest result: 19 characters of date and time, 10 of fraction and 6 of offset.
    out.reserve(35);
    append_wall(out, instant, false);
    out += "+00:00";
    return out;
}

std::string format_rfc3339(const LocalDateTime& local) {
    std::string out;
    out.reserve(35);
    // Shifting the instant makes the UTC calendar in append_wall show the zone's own date and
    // time.
    append_wall(out, local.instant + seconds{local.offset_seconds}, false);
    append_offset(out, local.offset_seconds);
    return out;
}

std::string format_rfc3339_micros_utc(Instant instant) {
    std::string out;
    out.reserve(27);
    append_wall(out, instant, true);
    out += 'Z';
    return out;
}

std::chrono::nanoseconds saturating_difference(Instant later, Instant earlier) noexcept {
    using Rep = std::chrono::nanoseconds::rep;
    Rep out = 0;
    if (!__builtin_sub_overflow(later.time_since_epoch().count(), earlier.time_since_epoch().count(), &out))
        return std::chrono::nanoseconds(out);
    // Overflow happens only when the operands have opposite signs, so `later`'s sign says which
    // end of the range the true difference lies beyond.
    return later.time_since_epoch().count() < 0 ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
}

std::int32_t local_offset_seconds(Instant instant) {
    ensure_tzset();
    // Rounds down so that half a second before the epoch belongs to second -1, not 0.
    const std::time_t t = std::chrono::floor<seconds>(instant).time_since_epoch().count();
    std::tm tm{};
    // A time that localtime_r cannot convert is treated as UTC.
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

LocalDateTime to_local(Instant instant) { return LocalDateTime{instant, local_offset_seconds(instant)}; }

std::string format_local(Instant instant, const char* strftime_pattern) {
    ensure_tzset();
    const std::time_t t = std::chrono::floor<seconds>(instant).time_since_epoch().count();
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return {};
    return format_tm(tm, strftime_pattern);
}

std::string format_local(const LocalDateTime& local, const char* strftime_pattern) {
    // The offset is added by hand and gmtime_r used, so the process's zone plays no part and tzset
    // is not needed.
    const std::time_t t = std::chrono::floor<seconds>(local.instant).time_since_epoch().count() + local.offset_seconds;
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) return {};
    // gmtime_r describes UTC, so the real offset is put in for patterns such as %z.
    tm.tm_gmtoff = local.offset_seconds;
    tm.tm_zone = "";
    return format_tm(tm, strftime_pattern);
}

}  // namespace platform::time
