#pragma once
// The broker alert source: this terminal's own queue on the alerts fanout exchange, found or
// created once and held by an exclusive consumer, so no other terminal can share it; then, for as
// long as the program runs, on every connect first read back the alerts that expired from the
// queue meanwhile (late alerts, from its dead-letter queue), then consume it, decode every
// delivery as an EvaluatedAlert and hand it to the event loop with the delivery to acknowledge
// once drawn (reject the undecodable ones to the dead-letter queue at once), and after every
// failure wait 5 s and start again, choosing a queue again when another terminal took this one
// meanwhile. Every wait ends as soon as the shutdown signal is true.
//
// Executors: `create` and `run` are awaited by the source's one task, which should run on a
// strand (the consuming step races the delivery stream against the shutdown signal with
// `platform::async::select`). The pool it owns may be used concurrently by the detached
// binding-maintenance task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/common/error.hpp"
#include "agents/common/rabbitmq.hpp"
#include "tools/tapewatch-core/error.hpp"
#include "tools/tapewatch-core/events/alert_event.hpp"
#include "tools/tapewatch-core/sources/broker/late_alerts.hpp"

namespace tapewatch::core {

class BrokerSource {
public:
    static constexpr std::uint64_t MESSAGE_TTL_MS = 5000;
    static constexpr std::uint64_t DLQ_TTL_MS = 60000;
    static constexpr std::uint32_t MAX_ATTEMPTS = quorvalis::common::MAX_QUEUE_CANDIDATES;
    static constexpr std::chrono::seconds RECONNECT_DELAY{5};
    /// While connected, the dead-letter queue is read again at the first quiet moment after this
    /// long: a queue whose leader moves to another node can stall long enough for alerts to expire
    /// into it although this terminal's own connection never dropped.
    static constexpr std::chrono::seconds LATE_PASS_PERIOD{10};
    /// The heartbeat proposed when the URI names none: a dead connection is noticed, by this
    /// terminal and by the broker, within seconds, and the broker lets go of its queue as soon.
    static constexpr std::uint16_t DEFAULT_HEARTBEAT_S = 10;
    /// How often a refused queue is tried again while reclaiming it.
    static constexpr std::chrono::seconds RECLAIM_RETRY{1};

    /// Connects a pool of one channel slot to `broker_url`, naming the connection
    /// `connection_name` ("" lets the pool choose), and keeps the names. Logs only what the pool
    /// logs. Error: "Failed to create RabbitMQ pool" caused by the pool's error.
    static boost::asio::awaitable<std::expected<BrokerSource, Error>> create(std::string broker_url,
                                                                             std::string exchange,
                                                                             std::string terminal_name,
                                                                             std::uint16_t prefetch_count,
                                                                             std::string connection_name = {});

    /// The base of the queue's name on the exchange: the terminal's name.
    [[nodiscard]] std::string queue_name() const;

    /// The source's whole run (once per source): set up the queue, start binding maintenance,
    /// then consume and reconnect until `shutdown` becomes true. Sends Evaluated, Connected,
    /// Disconnected and Error events; a send to an ended loop is dropped silently.
    /// Returns success when it stopped on the shutdown signal, or the error
    /// "Failed to setup fanout consumer queue" caused by the set-up failure.
    boost::asio::awaitable<std::expected<void, Error>> run(AlertEventSender events, ShutdownReceiver shutdown);

    /// Starts the detached task that re-binds the queue `queue` names to this source's exchange
    /// at once and every 5 minutes, re-creating the exchange when it has vanished. Returns at
    /// once. Any thread.
    void start_binding_maintenance(std::shared_ptr<const quorvalis::common::HeldQueue> queue) const;

    /// The pause between a failed or ended consumption and the next attempt; RECONNECT_DELAY
    /// unless a test shortens it.
    void set_reconnect_delay(std::chrono::steady_clock::duration delay) noexcept { reconnect_delay_ = delay; }
    /// Bounds of the late-alert pass on every connect; the defaults unless a test changes them.
    void set_late_pass_limits(LatePassLimits limits) noexcept { late_limits_ = limits; }
    /// The type of the queues this source declares, and how long the broker keeps them unused
    /// (0: for ever). Classic and kept for ever unless set.
    void set_queue_type(quorvalis::common::QueueType type, std::uint64_t expires_ms) noexcept {
        settings_.type = type;
        settings_.expires_ms = expires_ms;
    }
    /// How long a queue refused on reconnect is tried again before it counts as another
    /// terminal's: three heartbeat intervals and a margin, by when the broker has dropped any
    /// dead connection of this terminal. `heartbeat_s` 0 (off) counts as DEFAULT_HEARTBEAT_S.
    [[nodiscard]] static std::chrono::seconds reclaim_window(std::uint16_t heartbeat_s) noexcept;
    /// Replaces `reclaim_window` of the negotiated heartbeat; for tests.
    void set_reclaim_window(std::chrono::steady_clock::duration window) noexcept { reclaim_window_ = window; }

private:
    BrokerSource(std::string exchange, std::string terminal_name, std::shared_ptr<quorvalis::common::RabbitMQPool> pool,
                 std::uint16_t prefetch_count)
        : exchange_(std::move(exchange)),
          terminal_name_(std::move(terminal_name)),
          pool_(std::move(pool)),
          prefetch_count_(prefetch_count) {}

    enum class Outcome { Stopped, Retry, Done };

    // Owns everything it uses: on shutdown it is abandoned and may outlive the source.
    static boost::asio::awaitable<std::expected<platform::amqp::Consumer, quorvalis::common::QuorvalisError>>
    start_consuming(std::shared_ptr<quorvalis::common::RabbitMQPool> pool, std::string queue, std::string exchange,
                    std::string tag, std::uint16_t prefetch_count, quorvalis::common::QueueSettings settings);
    /// Reads the late alerts of `queue` and hands them to the loop, oldest first. A failure is
    /// logged and sent as an Error event; live consumption goes on either way. `first`: the
    /// first pass of a connection, which lets the previous connection's channels go.
    boost::asio::awaitable<Outcome> send_late_alerts(const std::string& queue, AlertEventSender& events,
                                                     ShutdownReceiver& shutdown, bool first);
    /// `queue`, held by this terminal until its connection failed, was refused with 403 on
    /// reconnect: tries it again until `reclaim_window` has passed, reading its late alerts
    /// meanwhile. Sets `ready` when the queue is back; leaves it empty when another terminal
    /// holds it.
    boost::asio::awaitable<Outcome> reclaim(const std::string& queue, std::optional<platform::amqp::Consumer>& ready,
                                            AlertEventSender& events, ShutdownReceiver& shutdown);
    /// Consumes until the stream fails or the program stops. Once the queue's backlog is drained
    /// it reads `queue`'s late alerts once more: what waited there at the edge of its time-to-live
    /// expired while the first pass ran.
    boost::asio::awaitable<Outcome> consume_until_failure(platform::amqp::Consumer consumer, const std::string& queue,
                                                          AlertEventSender& events, ShutdownReceiver& shutdown,
                                                          bool& shutdown_closed);

    std::string exchange_;
    std::string terminal_name_;
    std::shared_ptr<quorvalis::common::RabbitMQPool> pool_;
    std::uint16_t prefetch_count_ = 0;
    std::chrono::steady_clock::duration reconnect_delay_ = RECONNECT_DELAY;
    LatePassLimits late_limits_;
    std::optional<std::chrono::steady_clock::duration> reclaim_window_;
    quorvalis::common::QueueSettings settings_{.type = quorvalis::common::QueueType::Classic,
                                               .message_ttl_ms = MESSAGE_TTL_MS,
                                               .dlq_ttl_ms = DLQ_TTL_MS,
                                               .expires_ms = 0};
    // The channels this connection's late alerts were delivered on, open until the next
    // connection's first pass so the loop can still acknowledge them.
    std::vector<std::shared_ptr<platform::amqp::Channel>> late_channels_;
};

}  // namespace tapewatch::core
