#pragma once
// What an alert source hands to the event loop, and the two channels that join them: the
// unbounded AlertEvent channel (sources send, the loop receives) and the shutdown signal (a
// watch of bool, false until the program stops).

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/amqp/message.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/watch.hpp"
#include "tools/tapewatch-core/error.hpp"
#include "tools/tapewatch-core/rows/alert_row.hpp"
#include "types/alerts/evaluated_alert.hpp"
#include "types/news/news_context.hpp"

namespace tapewatch::core {

/// What the loop settles once an alert's row is kept (or a filter has turned it away, or it was a
/// redelivery of a row already kept): the broker delivery the alert came from. A delivery is
/// acknowledged only then, so one still waiting in the channel when the program stops stays
/// unacknowledged and the broker hands it out again. Default-constructed it holds nothing to acknowledge (replayed
/// alerts, tests). It keeps only the delivery's channel and tag (no allocation per alert); copies
/// name the one delivery, which the channel acknowledges at most once.
///
/// Consecutive handles of one consumer carry rising delivery tags on one channel: those settled
/// before the connection's writer next runs (one wake-up of the loop) leave as a single
/// basic.ack with `multiple` on the last tag.
class Acknowledgement {
public:
    Acknowledgement() = default;
    explicit Acknowledgement(platform::amqp::DeliveryAck delivery) : delivery_(std::move(delivery)) {}

    /// True while there is a delivery left to acknowledge.
    [[nodiscard]] bool pending() const noexcept { return static_cast<bool>(delivery_); }

    /// basic.ack for the delivery, then holds nothing. A failure (the channel has closed
    /// meanwhile, so the broker hands the alert out again) is logged at ERROR as
    /// "Failed to ack message: {}". Returns whether an ack was sent. Call it from the loop's thread.
    bool settle();

private:
    platform::amqp::DeliveryAck delivery_;
};

/// One event from an alert source. Moved through the channel; the loop owns it once received.
struct AlertEvent {
    /// An evaluated alert, with what acknowledges it once kept (nothing for replayed alerts).
    struct Evaluated {
        Evaluated() = default;
        Evaluated(quorvalis::types::EvaluatedAlert a, Acknowledgement done = {},  // NOLINT: reads as its alert
                  bool is_late = false)
            : alert(std::move(a)), ack(std::move(done)), late(is_late) {}
        quorvalis::types::EvaluatedAlert alert;
        Acknowledgement ack;
        /// The broker handed it out before (its ack was lost with a connection): when its row is
        /// already kept it is acknowledged without a second row.
        bool redelivered = false;
        /// It expired from the terminal's queue while nobody consumed it and was read back from
        /// the dead-letter queue; `ack` settles that dead-letter delivery.
        bool late = false;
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
    /// The source is connected but waits for the broker to let go of its queue, which a dead
    /// connection of its own still holds; late alerts may arrive meanwhile. Ends with Connected.
    struct Reclaiming {
        friend bool operator==(const Reclaiming&, const Reclaiming&) = default;
    };
    /// A message the source could not decode and rejected (to the dead-letter queue); only
    /// counted.
    struct Rejected {
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    /// An error the source met, as the value it arrived as. The loop only needs to know that
    /// the source is offline; the source has logged the text already.
    struct Error {
        explicit Error(core::Error e) : error(std::move(e)) {}
        /// An error known only by its text.
        explicit Error(std::string text) : error(std::move(text)) {}
        core::Error error;
    };
    /// A recording is being played back instead of a live source.
    struct Replaying {
        friend bool operator==(const Replaying&, const Replaying&) = default;
    };
    /// The recording has been played to its end; nothing more will arrive.
    struct ReplayDone {
        friend bool operator==(const ReplayDone&, const ReplayDone&) = default;
    };

    /// The recording of received messages has stopped (see record_message); sent once.
    struct RecordingFailed {
        friend bool operator==(const RecordingFailed&, const RecordingFailed&) = default;
    };

    using Variant = std::variant<Evaluated, Row, News, Connected, Disconnected, Error, Replaying, ReplayDone, Rejected,
                                 RecordingFailed, Reclaiming>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    AlertEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design, events read as their variant

    Variant value;

    /// The acknowledgement an Evaluated event carries (a copy sharing its delivery); nothing for
    /// the other kinds. Taken before the event is handed to the display.
    [[nodiscard]] Acknowledgement acknowledgement() const {
        const auto* evaluated = std::get_if<Evaluated>(&value);
        return evaluated != nullptr ? evaluated->ack : Acknowledgement{};
    }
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
