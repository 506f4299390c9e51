#pragma once
// The loop over the redraw timer, the alert events and the keys, and what one event or one key
// does to the display. The session (tools/tapewatch/session.hpp) prepares what the loop needs and
// shuts down after it; tests drive the loop in-process with a captured display, a pipe for keys
// and a scripted channel.
//
// Everything here runs in coroutines on one strand of the program's io_context, or on its own
// executor when one thread runs it (the program); the display is used from there only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/terminal/key_stream.hpp"
#include "platform/terminal/keys.hpp"
#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/events/alert_event.hpp"
#include "tools/tapewatch/display.hpp"
#include "tools/tapewatch/key_dispatch.hpp"

namespace tapewatch {

/// What became of one event.
enum class EventOutcome {
    Kept,       ///< an alert whose row is now among the kept rows
    Filtered,   ///< an alert a filter turned away
    Duplicate,  ///< a redelivered alert whose row was already kept
    Rejected,   ///< a message the source could not decode
    Other,      ///< news or a change of the source's state
};

/// Applies one event to the display: Evaluated becomes a row (unless it is a redelivery of a row
/// already kept), Row is added as it is, News with breaking news is attached to the symbol's rows
/// (first article only); Connected, Disconnected, Error, Replaying and ReplayDone set the source
/// state the footer shows; RecordingFailed turns the footer's REC into REC FAILED.
EventOutcome handle_event(TerminalDisplay& display, core::AlertEvent event);

/// What the session did with what it received, summed up in the log at exit.
struct SessionCounts {
    std::uint64_t received = 0;  ///< alerts and undecodable messages taken from the source
    std::uint64_t kept = 0;
    std::uint64_t filtered = 0;
    std::uint64_t rejected = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t late = 0;  ///< kept alerts that expired unseen while the terminal was away
    std::uint64_t acknowledged = 0;

    void count(EventOutcome outcome, bool late_alert);
    /// "Session: 3 received, 2 kept, 1 filtered, 0 rejected, 0 duplicates, 3 acknowledged", with
    /// ", N late" before the acknowledged count when there were any.
    [[nodiscard]] std::string summary() const;
};

/// Why the loop ended.
enum class LoopEnd {
    StopKey,      ///< a stop key was pressed; the shutdown signal has been set
    SourceEnded,  ///< the channel closed: the source task has finished
};

/// The loop's inputs; it owns none of them.
struct LoopInputs {
    core::AlertEventReceiver& events;
    const core::ShutdownSender& shutdown;
    platform::terminal::KeyStream& keys;
    std::chrono::milliseconds period;
    /// Where the loop counts what it did; none when not wanted.
    SessionCounts* counts = nullptr;
};

/// Waits on the redraw timer (first tick at once, then every `period`), the events and the keys;
/// when several are ready, the one handled is picked at random so none starves the others. The
/// events already waiting are handled together (up to 256): each row is kept and its delivery
/// acknowledged, and then one frame of the newest state is drawn. The display never makes the
/// loop wait: a terminal slower than the alerts skips frames, not alerts.
/// Returns on a stop key (after setting the shutdown signal) or when the channel has closed.
boost::asio::awaitable<LoopEnd> run_event_loop(TerminalDisplay& display, LoopInputs inputs);

}  // namespace tapewatch
