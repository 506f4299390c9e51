#pragma once
// Late alerts: the alerts that expired from a terminal's queue while nobody consumed it. The
// queue dead-letters them to its own dead-letter queue, where they wait (for that queue's
// time-to-live) until the terminal comes back and reads them, before its live alerts.
//
// Executors: `read_late_alerts` is awaited by the broker source's task; it owns everything it
// uses, so it may be abandoned on shutdown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/common/error.hpp"
#include "agents/common/rabbitmq.hpp"
#include "platform/amqp/channel.hpp"
#include "platform/amqp/message.hpp"
#include "tools/tapewatch-core/events/alert_event.hpp"

namespace tapewatch::core {

/// Whether a dead-lettered message died last because its time-to-live ran out in `queue`: the
/// newest entry of its `x-death` header (the first) names that queue with reason `expired`. A
/// message rejected there, or dead-lettered elsewhere, is not a late alert.
[[nodiscard]] bool expired_from(const platform::amqp::Properties& properties, std::string_view queue);

/// Bounds of one pass over a dead-letter queue, so that a huge one cannot hold up the start.
struct LatePassLimits {
    /// At most this many messages are taken from the dead-letter queue in one pass.
    std::uint16_t max_messages = 2000;
    /// The pass ends when this has passed since it began, and when nothing arrived for `idle`.
    std::chrono::milliseconds max_duration{3000};
    std::chrono::milliseconds idle{1000};
};

/// What one pass found.
struct LateAlerts {
    /// Oldest first, each marked late and carrying its dead-letter delivery's acknowledgement.
    std::vector<AlertEvent::Evaluated> alerts;
    /// The channel the alerts were delivered on: it must stay open until they are acknowledged,
    /// or the broker puts them back into the dead-letter queue.
    std::shared_ptr<platform::amqp::Channel> channel;
    /// Messages that had arrived when the pass ended early, given back to the dead-letter queue.
    std::size_t left = 0;
    /// Messages moved to the parking queue: not expired from this queue, not an alert this
    /// program can read, or too large to take.
    std::size_t parked = 0;
};

/// Reads `queue`'s dead-letter queue ("{queue}.dlq") once, oldest first: the messages that expired
/// from `queue` and decode as alerts become late alerts; every other one is rejected, and so
/// moved by the broker to the parking queue "{queue}.dlq.unreadable" (declared as `settings`
/// want it), where it is kept for the operator and never blocks the ones behind it; they are
/// counted in one line per pass. What arrived after the pass ended is given back. A missing or
/// empty dead-letter queue gives no alerts. Errors: "Failed to read dead-letter queue {}: {}",
/// those of declaring the parking queue.
boost::asio::awaitable<std::expected<LateAlerts, quorvalis::common::QuorvalisError>> read_late_alerts(
    std::shared_ptr<quorvalis::common::RabbitMQPool> pool, std::string queue, std::string consumer_tag,
    LatePassLimits limits = {}, quorvalis::common::QueueSettings settings = {});

}  // namespace tapewatch::core
