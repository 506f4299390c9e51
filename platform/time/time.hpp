#pragma once
// Instants as the system carries them: UTC with nanosecond resolution, read from and written to
// RFC 3339 text, and shown in the process's local time zone.
//
// Every function here is pure and may be called from any thread; the local-time functions read the
// process's time zone (TZ) through localtime_r.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::time {

/// A point in time, UTC, nanosecond resolution.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

/// An instant together with the UTC offset of the zone it is shown in.
struct LocalDateTime {
    Instant instant;
    std::int32_t offset_seconds = 0;  ///< east of UTC is positive

    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

/// `later - earlier`, clamped to the range of `std::chrono::nanoseconds` instead of overflowing:
/// two instants that can each be held may lie more than 292 years apart, and their difference in
/// 64-bit nanoseconds is then undefined behaviour.
[[nodiscard]] std::chrono::nanoseconds saturating_difference(Instant later, Instant earlier) noexcept;

/// Reads RFC 3339 text with a UTC offset and optional fractional seconds (up to nine digits are
/// kept, further digits are ignored). Relaxed: "T", "t" or one space between date and time; spaces
/// before the offset; the offset may be "Z", "z", "+hh:mm", "-hh:mm" or "UTC" in any case; white
/// space after the value is ignored. On failure returns the reason: "input contains invalid
/// characters", "premature end of input", "trailing input", "input is out of range" or
/// "no possible date and time matching input".
[[nodiscard]] std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

/// The shape nearly every timestamp has, "2025-03-14T13:45:12.250Z" or with a "+HH:MM" offset,
/// read in one pass into `out`, the same instant `parse_rfc3339` reads. False for any other form
/// and for any fault, leaving `out` unspecified: `parse_rfc3339` then reads the text and words why.
/// For readers of many timestamps, it spares them the general reader's result and its error text.
[[nodiscard]] bool read_usual_rfc3339(std::string_view text, Instant& out) noexcept;

/// "2025-03-14T13:45:12.250+00:00": offset "+00:00"; fractional digits only when not zero, and then
/// 3, 6 or 9 of them, the fewest that hold the value exactly.
[[nodiscard]] std::string format_rfc3339(Instant instant);

/// The same form with the local offset of `local`, e.g. "2025-03-14T09:45:12.250-04:00".
[[nodiscard]] std::string format_rfc3339(const LocalDateTime& local);

/// "2025-03-14T13:45:12.250000Z": always six fractional digits, for log lines.
[[nodiscard]] std::string format_rfc3339_micros_utc(Instant instant);

/// The process's local UTC offset at `instant` (TZ honoured).
[[nodiscard]] std::int32_t local_offset_seconds(Instant instant);

/// `instant` with the process's local offset at that instant.
[[nodiscard]] LocalDateTime to_local(Instant instant);

/// Formats `instant` in the process's local time zone with a strftime pattern such as "%H:%M:%S"
/// or "%m/%d". One allocation: the result. Results longer than 255 bytes are cut.
[[nodiscard]] std::string format_local(Instant instant, const char* strftime_pattern);

/// Formats with a strftime pattern in the zone of `local` (its offset, not the process's zone).
[[nodiscard]] std::string format_local(const LocalDateTime& local, const char* strftime_pattern);

}  // namespace platform::time
