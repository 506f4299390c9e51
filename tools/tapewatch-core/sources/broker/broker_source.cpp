#include "tools/tapewatch-core/sources/broker/broker_source.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tools/tapewatch-core/events/shutdown_wait.hpp"
#include "tools/tapewatch-core/recording/recorder.hpp"
#include "types/alerts/evaluated_alert.hpp"

namespace tapewatch::core {
namespace asio = boost::asio;
using quorvalis::common::QuorvalisError;
using quorvalis::common::RabbitMQPool;

namespace {

// Keeps the pool alive for as long as `op` runs: an operation abandoned on shutdown may outlive
// the source.
template <class T>
asio::awaitable<T> holding(std::shared_ptr<RabbitMQPool> /*pool*/, asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<std::expected<BrokerSource, Error>> BrokerSource::create(std::string broker_url, std::string exchange,
                                                                         std::string terminal_name,
                                                                         std::uint16_t prefetch_count,
                                                                         std::string connection_name) {
    // A named config, not a braced temporary: g++ 12 destroys a temporary aggregate inside a
    // co_await expression twice.
    quorvalis::common::RabbitMQPoolConfig config{.url = std::move(broker_url), .pool_size = 1};
    // Terminals of one desk start on different nodes of a cluster, each always on the same one.
    quorvalis::common::RabbitMQConnectPolicy policy;
    policy.default_heartbeat = DEFAULT_HEARTBEAT_S;
    policy.start_key = terminal_name;
    auto pool = co_await RabbitMQPool::create(std::move(config), std::move(connection_name), std::move(policy));
    if (!pool) {
        co_return std::unexpected(Error("Failed to create RabbitMQ pool", Error(std::move(pool.error()))));
    }
    co_return BrokerSource(std::move(exchange), std::move(terminal_name), std::move(*pool), prefetch_count);
}

std::string BrokerSource::queue_name() const { return terminal_name_; }

std::chrono::seconds BrokerSource::reclaim_window(std::uint16_t heartbeat_s) noexcept {
    const auto interval = std::chrono::seconds(heartbeat_s == 0 ? DEFAULT_HEARTBEAT_S : heartbeat_s);
    // The broker drops a connection it has not heard from for two intervals; the third and the
    // margin cover its timer's phase and the time to close the connection's consumers.
    return 3 * interval + std::chrono::seconds(5);
}

void BrokerSource::start_binding_maintenance(std::shared_ptr<const quorvalis::common::HeldQueue> queue) const {
    quorvalis::common::start_binding_maintenance(pool_, std::move(queue), exchange_,
                                                 quorvalis::common::BINDING_MAINTENANCE_PERIOD, settings_);
    spdlog::info("Started periodic binding maintenance task (every 5 minutes)");
}

asio::awaitable<std::expected<void, Error>> BrokerSource::run(AlertEventSender events, ShutdownReceiver shutdown) {
    // Every broker operation below is raced against the shutdown signal: a stalled broker would
    // otherwise hold the program for as long as the client's own deadlines.
    auto claimed =
        co_await unless_shutdown(holding(pool_, pool_->claim_unique_queue(exchange_, queue_name(), settings_,
                                                                          MAX_ATTEMPTS, queue_name(), prefetch_count_)),
                                 shutdown);
    if (!claimed) {
        spdlog::info("Shutdown requested, stopping consumer");
        co_return std::expected<void, Error>{};
    }
    if (!*claimed) {
        co_return std::unexpected(Error("Failed to setup fanout consumer queue", Error(std::move(claimed->error()))));
    }
    std::string name = (*claimed)->name;
    std::optional<platform::amqp::Consumer> ready(std::move((*claimed)->consumer));
    spdlog::info("Consuming from queue: {}", name);
    spdlog::info("Queue {} is a {} queue; the broker deletes it after {}", name,
                 quorvalis::common::queue_type_name(settings_.type),
                 settings_.expires_ms == 0 ? std::string("never") : fmt::format("{}ms unused", settings_.expires_ms));
    auto held_queue = std::make_shared<quorvalis::common::HeldQueue>(name);
    start_binding_maintenance(held_queue);

    // Once every shutdown sender is gone the value can never change again; from then on the
    // source stops waiting on it instead of spinning on a closed watch.
    bool shutdown_closed = false;
    for (;;) {
        if (shutdown.current_and_mark_seen()) {
            spdlog::info("Shutdown requested, stopping consumer");
            co_return std::expected<void, Error>{};
        }
        std::optional<QuorvalisError> failure;
        bool late_pass_done = false;
        if (!ready) {
            auto consumer = co_await unless_shutdown(
                start_consuming(pool_, name, exchange_, queue_name(), prefetch_count_, settings_), shutdown);
            if (!consumer) {
                spdlog::info("Shutdown requested, stopping consumer");
                co_return std::expected<void, Error>{};
            }
            const auto* refusal = *consumer ? nullptr : consumer->error().amqp_error();
            if (refusal != nullptr && quorvalis::common::is_access_refused(*refusal)) {
                // Most often the one holding it is this terminal's own dead connection, which the
                // broker keeps until its heartbeat runs out: wait for that before giving it up.
                const Outcome reclaimed = co_await reclaim(name, ready, events, shutdown);
                if (reclaimed == Outcome::Stopped) co_return std::expected<void, Error>{};
                // Its passes already let the previous connection's channels go, and their late
                // alerts wait on channels of this one.
                late_pass_done = true;
                if (reclaimed == Outcome::Retry) {
                    failure = QuorvalisError::RabbitMQError(fmt::format("Failed to reclaim queue {}", name));
                } else if (!ready) {
                    spdlog::warn("Queue {} is held by another terminal now, choosing a queue again", name);
                    auto again = co_await unless_shutdown(
                        holding(pool_, pool_->claim_unique_queue(exchange_, queue_name(), settings_, MAX_ATTEMPTS,
                                                                 queue_name(), prefetch_count_)),
                        shutdown);
                    if (!again) {
                        spdlog::info("Shutdown requested, stopping consumer");
                        co_return std::expected<void, Error>{};
                    }
                    if (*again) {
                        spdlog::warn("Now consuming from queue {}: queue {} was taken by another terminal",
                                     (*again)->name, name);
                        // What expired from the old queue before it was taken is still this
                        // terminal's: read it before leaving the old queue for good.
                        if (co_await send_late_alerts(name, events, shutdown, false) == Outcome::Stopped)
                            co_return std::expected<void, Error>{};
                        name = (*again)->name;
                        held_queue->set(name);
                        ready.emplace(std::move((*again)->consumer));
                    } else {
                        failure = std::move(again->error());
                    }
                }
            } else if (*consumer) {
                ready.emplace(std::move(**consumer));
            } else {
                failure = std::move(consumer->error());
            }
        }
        if (failure) {
            Error error(std::move(*failure));
            spdlog::error("Failed to connect consumer: {}", error.message());
            events.send(AlertEvent::Error{std::move(error)});
            events.send(AlertEvent::Disconnected{});
        } else {
            // The queue is held (its live alerts wait in the consumer): first what expired from
            // it while nobody consumed it, oldest first, then the live ones.
            if (co_await send_late_alerts(name, events, shutdown, !late_pass_done) == Outcome::Stopped)
                co_return std::expected<void, Error>{};
            events.send(AlertEvent::Connected{});
            spdlog::info("Connected to RabbitMQ, consuming from {}", name);
            auto consumer = std::move(*ready);
            ready.reset();
            if (co_await consume_until_failure(std::move(consumer), name, events, shutdown, shutdown_closed) ==
                Outcome::Stopped) {
                co_return std::expected<void, Error>{};
            }
        }

        switch (co_await pause_unless_shutdown(reconnect_delay_, shutdown)) {
            case PauseEnd::Stopped: co_return std::expected<void, Error>{};
            case PauseEnd::Elapsed: spdlog::info("Reconnecting to RabbitMQ..."); break;
            case PauseEnd::Resumed: break;
        }
    }
}

asio::awaitable<BrokerSource::Outcome> BrokerSource::send_late_alerts(const std::string& queue,
                                                                      AlertEventSender& events,
                                                                      ShutdownReceiver& shutdown, bool first) {
    // The previous connection's channels go now: what the loop has not acknowledged from them
    // goes back to the dead-letter queue and is read again below.
    if (first) late_channels_.clear();
    auto late = co_await unless_shutdown(
        holding(pool_, read_late_alerts(pool_, queue, queue_name(), late_limits_, settings_)), shutdown);
    if (!late) {
        spdlog::info("Shutdown requested, stopping consumer");
        co_return Outcome::Stopped;
    }
    if (!*late) {
        // Live alerts matter more than missed ones: go on without them.
        std::string text = late->error().to_string();
        spdlog::warn("Failed to read late alerts: {}", text);
        co_return Outcome::Done;
    }
    if ((*late)->channel) late_channels_.push_back(std::move((*late)->channel));
    for (auto& alert : (*late)->alerts) events.send(std::move(alert));
    co_return Outcome::Done;
}

asio::awaitable<BrokerSource::Outcome> BrokerSource::reclaim(const std::string& queue,
                                                             std::optional<platform::amqp::Consumer>& ready,
                                                             AlertEventSender& events, ShutdownReceiver& shutdown) {
    const std::chrono::steady_clock::duration window =
        reclaim_window_ ? *reclaim_window_ : reclaim_window(co_await pool_->negotiated_heartbeat());
    const auto until = std::chrono::steady_clock::now() + window;
    spdlog::warn("Queue {} is still held, most likely by this terminal's dead connection; reclaiming it for up to {}s",
                 queue, std::chrono::duration_cast<std::chrono::seconds>(window).count());
    events.send(AlertEvent::Reclaiming{});
    bool first = true;
    while (std::chrono::steady_clock::now() < until) {
        // What expires from the queue meanwhile waits in its dead-letter queue, which the dead
        // connection does not hold: draw it now, before its own time-to-live runs out.
        if (co_await send_late_alerts(queue, events, shutdown, first) == Outcome::Stopped) co_return Outcome::Stopped;
        first = false;
        if (co_await pause_unless_shutdown(RECLAIM_RETRY, shutdown) == PauseEnd::Stopped) co_return Outcome::Stopped;
        auto consumer = co_await unless_shutdown(
            start_consuming(pool_, queue, exchange_, queue_name(), prefetch_count_, settings_), shutdown);
        if (!consumer) co_return Outcome::Stopped;
        if (*consumer) {
            spdlog::info("Reclaimed queue {}", queue);
            ready.emplace(std::move(**consumer));
            co_return Outcome::Done;
        }
        const auto* refusal = consumer->error().amqp_error();
        if (refusal == nullptr || !quorvalis::common::is_access_refused(*refusal)) {
            spdlog::warn("Failed to reclaim queue {}: {}", queue, consumer->error().to_string());
            co_return Outcome::Retry;
        }
    }
    co_return Outcome::Done;
}

asio::awaitable<std::expected<platform::amqp::Consumer, QuorvalisError>> BrokerSource::start_consuming(
    std::shared_ptr<RabbitMQPool> pool, std::string queue, std::string exchange, std::string tag,
    std::uint16_t prefetch_count, quorvalis::common::QueueSettings settings) {
    auto consumer = co_await pool->consume_alone(queue, tag, prefetch_count, settings.type);
    if (consumer) co_return consumer;
    // The queue is not durable: a broker restart (or an operator) removes it, and then no later
    // attempt could ever succeed. Declare it again under the same name, with its dead-letter
    // queue and binding, so the source recovers by itself and binding maintenance keeps
    // watching the right queue.
    // Only basic.consume can be refused with 404: a failed channel or QoS never names a queue.
    if (!consumer.error().is_not_found()) co_return consumer;
    spdlog::warn("Queue {} no longer exists on the broker, declaring it again", queue);
    auto declared = co_await pool->setup_queues(queue, settings);
    if (declared) declared = co_await pool->bind_queue_to_exchange(queue, exchange);
    if (!declared) {
        spdlog::warn("Failed to declare queue {} again: {}", queue, declared.error().to_string());
        co_return consumer;
    }
    co_return co_await pool->consume_alone(queue, tag, prefetch_count, settings.type);
}

asio::awaitable<BrokerSource::Outcome> BrokerSource::consume_until_failure(platform::amqp::Consumer consumer,
                                                                           const std::string& queue,
                                                                           AlertEventSender& events,
                                                                           ShutdownReceiver& shutdown,
                                                                           bool& shutdown_closed) {
    std::optional<platform::amqp::Consumer> held(std::move(consumer));
    // While the source waits for a delivery, a change of the shutdown signal wakes that same wait.
    ShutdownWaker wake_on_shutdown(shutdown, held->waker());
    // The first quiet moment reads what expired while this consumer started, then one every
    // LATE_PASS_PERIOD.
    auto next_late_pass = std::chrono::steady_clock::now();
    using Item = std::expected<std::optional<platform::amqp::Delivery>, platform::amqp::Error>;
    for (;;) {
        Item item;
        if (shutdown_closed) {
            item = co_await held->next();
        } else {
            // The shutdown signal goes first whenever it is ready, also when a delivery is ready
            // at the same moment: an unacknowledged delivery is handed out again by the broker.
            if (shutdown.has_changed()) {
                if (shutdown.current_and_mark_seen()) {
                    spdlog::info("Shutdown signal received");
                    co_return Outcome::Stopped;
                }
                continue;
            }
            // Deliveries that have already arrived are taken without a race: racing costs far
            // more than handling one, and the signal was looked at just above.
            if (auto arrived = held->try_next()) {
                item = std::move(*arrived);
            } else if (const auto now = std::chrono::steady_clock::now(); now >= next_late_pass) {
                next_late_pass = now + LATE_PASS_PERIOD;
                if (co_await send_late_alerts(queue, events, shutdown, false) == Outcome::Stopped)
                    co_return Outcome::Stopped;
                continue;
            } else if (shutdown.is_closed()) {
                // Nothing can stop the source any more: only the stream is waited for.
                shutdown_closed = true;
                continue;
            } else {
                wake_on_shutdown.arm();
                co_await held->wait();
                continue;
            }
        }

        if (!item) {
            spdlog::error("Consumer error: {}", item.error().message());
            events.send(AlertEvent::Error{Error(std::move(item.error()))});
            held.reset();
            events.send(AlertEvent::Disconnected{});
            co_return Outcome::Retry;
        }
        if (!item->has_value()) {
            spdlog::warn("Consumer stream ended");
            held.reset();
            events.send(AlertEvent::Disconnected{});
            co_return Outcome::Retry;
        }
        platform::amqp::Delivery& delivery = **item;
        if (record_message(RecordedSource::Broker, delivery.body)) events.send(AlertEvent::RecordingFailed{});
        // Read where the connection put it: the body is copied once, from the socket's buffer.
        auto decoded = quorvalis::types::EvaluatedAlert::from_json_string(delivery.body);
        if (decoded) {
            // Acknowledged by the loop once the row is kept: until then the broker keeps the
            // alert, and prefetch bounds how many wait here unkept.
            AlertEvent::Evaluated evaluated{std::move(*decoded), Acknowledgement(delivery.take_ack())};
            evaluated.redelivered = delivery.redelivered;
            events.send(std::move(evaluated));
        } else {
            spdlog::error("Failed to parse evaluated alert: {}", decoded.error().message);
            (void)delivery.nack(false);
            events.send(AlertEvent::Rejected{});
        }
    }
}

}  // namespace tapewatch::core
