#pragma once
// What an alert source hands to the event loop, and the two channels that join them: the
// unbounded AlertEvent channel (sources send, the loop receives) and the shutdown signal (a
// watch of bool, false until the program stops).

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/channel.hpp"
#include "platform/async/watch.hpp"
#include "tools/tapewatch-core/formatter.hpp"
#include "types/alerts/evaluated_alert.hpp"
#include "types/news/news_context.hpp"

namespace tapewatch::core {

/// One event from an alert source. Moved through the channel; the loop owns it once received.
struct AlertEvent {
    /// An evaluated alert decoded from the broker.
    struct Evaluated {
        quorvalis::types::EvaluatedAlert alert;
    };
    /// An alert that arrived already formatted as a row (WebSocket source).
    struct Row {
        AlertRow row;
    };
    /// News context for one symbol (WebSocket source).
    struct News {
        quorvalis::types::NewsContext context;
    };
    /// The source is connected.
    struct Connected {
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    /// The source lost its connection.
    struct Disconnected {
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    /// The display text of an error the source met.
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    /// A recording is being played back instead of a live source.
    struct Replaying {
        friend bool operator==(const Replaying&, const Replaying&) = default;
    };
    /// The recording has been played to its end; nothing more will arrive.
    struct ReplayDone {
        friend bool operator==(const ReplayDone&, const ReplayDone&) = default;
    };

    using Variant = std::variant<Evaluated, Row, News, Connected, Disconnected, Error, Replaying, ReplayDone>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    AlertEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design, events read as their variant

    Variant value;
};

/// The sending end of the AlertEvent channel; sending never waits and is dropped silently once
/// the loop has ended. Any thread.
using AlertEventSender = platform::async::Sender<AlertEvent>;
/// The loop's end of the AlertEvent channel.
using AlertEventReceiver = platform::async::Receiver<AlertEvent>;
/// Sets the shutdown signal (true once the program stops).
using ShutdownSender = platform::async::WatchSender<bool>;
/// Reads the shutdown signal and waits for it to change.
using ShutdownReceiver = platform::async::WatchReceiver<bool>;

}  // namespace tapewatch::core
