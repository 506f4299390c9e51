#include "tools/tapewatch-core/sources/broker/late_alerts.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/amqp/consumer.hpp"
#include "platform/async/select.hpp"
#include "tools/tapewatch-core/recording/recorder.hpp"
#include "types/alerts/evaluated_alert.hpp"

namespace tapewatch::core {
namespace asio = boost::asio;
namespace amqp = platform::amqp;
using quorvalis::common::QuorvalisError;

bool expired_from(const amqp::Properties& properties, std::string_view queue) {
    if (!properties.headers) return false;
    const amqp::FieldValue* deaths = properties.headers->find("x-death");
    const auto* list = deaths != nullptr ? deaths->get_if<amqp::FieldArray>() : nullptr;
    if (list == nullptr || list->empty()) return false;
    const auto* newest = list->front().get_if<amqp::FieldTable>();
    if (newest == nullptr) return false;
    const auto text = [&](std::string_view key) -> std::string_view {
        const amqp::FieldValue* value = newest->find(key);
        const auto* s = value != nullptr ? value->get_if<std::string>() : nullptr;
        return s != nullptr ? std::string_view(*s) : std::string_view();
    };
    return text("reason") == "expired" && text("queue") == queue;
}

asio::awaitable<std::expected<LateAlerts, QuorvalisError>> read_late_alerts(
    std::shared_ptr<quorvalis::common::RabbitMQPool> pool, std::string queue, std::string consumer_tag,
    LatePassLimits limits, quorvalis::common::QueueSettings settings) {
    const auto wanted = quorvalis::common::wanted_queues(queue, settings);
    const std::string& dlq = wanted.dlq.name;
    auto failed = [&](const amqp::Error& error) {
        return std::unexpected(QuorvalisError::RabbitMQError(
            fmt::format("Failed to read dead-letter queue {}: {}", dlq, error.message()), error));
    };
    LateAlerts out;
    auto channel = co_await pool->create_channel_internal();
    if (!channel) co_return std::unexpected(std::move(channel.error()));

    amqp::QueueDeclareOptions passive;
    passive.passive = true;
    auto depth = co_await (*channel)->queue_declare(dlq, std::move(passive));
    if (!depth) {
        if (depth.error().is_not_found()) co_return out;
        co_return failed(depth.error());
    }
    if (depth->message_count == 0) co_return out;
    // What is refused below goes there; it must exist before the first refusal.
    quorvalis::common::WantedQueue parking_queue = wanted.parking;
    if (auto parking = co_await pool->declare_queue(std::move(parking_queue)); !parking)
        co_return std::unexpected(std::move(parking.error()));

    // Alerts are acknowledged only once drawn, so they hold the window; what is refused is
    // settled at once and makes room for the next.
    const auto window = static_cast<std::uint16_t>(std::min<std::uint32_t>(depth->message_count, limits.max_messages));
    if (auto qos = co_await (*channel)->basic_qos(window, false); !qos) co_return failed(qos.error());
    amqp::ConsumeOptions options;
    options.consumer_tag = consumer_tag + "-late";
    options.exclusive = true;
    auto consumer = co_await (*channel)->basic_consume(dlq, std::move(options));
    if (!consumer) co_return failed(consumer.error());

    auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limits.max_duration;
    std::size_t unreadable = 0;
    while (out.alerts.size() < window && std::chrono::steady_clock::now() < deadline) {
        std::expected<std::optional<amqp::Delivery>, amqp::Error> item;
        if (auto ready = consumer->try_next()) {
            item = std::move(*ready);
        } else {
            asio::steady_timer timer(executor, std::min(deadline, std::chrono::steady_clock::now() + limits.idle));
            auto raced = co_await platform::async::select(consumer->next(),
                                                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (!raced.has<0>()) break;  // nothing more came in time
            item = std::move(raced.get<0>());
        }
        if (!item || !item->has_value()) break;
        amqp::Delivery& delivery = **item;
        if (expired_from(delivery.properties, queue)) {
            record_message(RecordedSource::Broker, delivery.body);
            auto decoded = quorvalis::types::EvaluatedAlert::from_json_string(delivery.body);
            if (decoded) {
                out.alerts.emplace_back(std::move(*decoded), Acknowledgement(delivery.take_ack()), true);
                continue;
            }
        }
        // Not a late alert of this queue, or not one this program can read: the broker moves it
        // to the parking queue, once, and it never stands in front of the ones behind it again.
        (void)delivery.nack(false);
        ++unreadable;
    }
    // A pass that ends early gives back what has arrived but was not taken; cancelled first,
    // the consumer would get it straight back.
    std::size_t given_back = 0;
    while (auto more = consumer->try_next()) {
        auto& arrived = *more;
        if (!arrived || !arrived->has_value()) break;
        (void)(**arrived).nack(true);
        ++given_back;
    }
    consumer = std::unexpected(amqp::Error(amqp::ErrorKind::Closed, "late pass over"));
    out.left = given_back;
    out.parked = unreadable;
    // Without alerts to acknowledge the channel goes now, and with it anything still in flight.
    if (!out.alerts.empty()) out.channel = std::move(*channel);
    spdlog::info("Read {} late alerts from {} ({} left there)", out.alerts.size(), dlq, out.left);
    if (unreadable != 0)
        spdlog::warn("Moved {} unreadable messages from {} to {}", unreadable, dlq, wanted.parking.name);
    co_return out;
}

}  // namespace tapewatch::core
