// Exchanges, queues with time-to-live and dead-lettering, bindings, the per-instance queue and
// consuming. Each public operation collects the channels it obtains and closes them all before
// it returns, whatever the outcome.

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "agents/common/rabbitmq.hpp"
#include "platform/amqp/field_table.hpp"

namespace quorvalis::common {

namespace amqp = platform::amqp;
using boost::asio::awaitable;

namespace {

QuorvalisError rabbitmq_error(std::string text) { return QuorvalisError::RabbitMQError(std::move(text)); }
QuorvalisError rabbitmq_error(std::string text, amqp::Error cause) {
    return QuorvalisError::RabbitMQError(std::move(text), std::move(cause));
}
QuorvalisError rabbitmq_error(std::string text, const QuorvalisError& inner) {
    return QuorvalisError::RabbitMQError(std::move(text), inner);
}

bool is_known_exchange(std::string_view exchange) {
    return std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) != KNOWN_EXCHANGES.end();
}

}  // namespace

bool is_inequivalent_arguments(const amqp::Error& error) noexcept {
    // The broker answers 406 both for a queue it holds with other arguments and for an argument
    // it rejects outright ("invalid arg"); only the first is cured by deleting the queue. Its
    // reply text names which, right after the code's name, before any queue name can appear.
    constexpr std::string_view name = "PRECONDITION_FAILED - ";
    std::string_view reason = error.reply_text();
    if (reason.starts_with(name)) reason.remove_prefix(name.size());
    return error.reply_code() == amqp::Error::REPLY_PRECONDITION_FAILED && reason.starts_with("inequivalent arg");
}

namespace {

// The broker keeps TTLs as signed 64-bit integers ("l"); the interface speaks unsigned.
amqp::QueueDeclareOptions main_queue_options(const std::string& dlq_name, std::uint64_t message_ttl_ms) {
    amqp::QueueDeclareOptions options;
    options.arguments.set("x-dead-letter-exchange", std::string());
    options.arguments.set("x-dead-letter-routing-key", dlq_name);
    options.arguments.set("x-message-ttl", static_cast<std::int64_t>(message_ttl_ms));
    return options;
}

amqp::QueueDeclareOptions dlq_options(std::uint64_t dlq_ttl_ms) {
    amqp::QueueDeclareOptions options;
    options.arguments.set("x-message-ttl", static_cast<std::int64_t>(dlq_ttl_ms));
    return options;
}

amqp::ExchangeDeclareOptions fanout_options() {
    amqp::ExchangeDeclareOptions options;
    options.durable = true;
    return options;
}

}  // namespace

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::declare_fanout(Held& held, const std::string& exchange) {
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    held.push_back(*channel);
    auto declared = co_await (*channel)->exchange_declare(exchange, "fanout", fanout_options());
    if (!declared)
        co_return std::unexpected(rabbitmq_error(
            fmt::format("Failed to declare fanout exchange {}: {}", exchange, declared.error().message()),
            declared.error()));
    spdlog::info("Declared fanout exchange: {}", exchange);
    co_return Result<void>{};
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::setup_fanout_exchange(std::string exchange) {
    Held held;
    auto result = co_await declare_fanout(held, exchange);
    co_await close_all(held);
    co_return result;
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::bind(Held& held, const std::string& queue,
                                                         const std::string& exchange) {
    if (!is_known_exchange(exchange))
        co_return std::unexpected(rabbitmq_error(fmt::format(
            "Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist (common/src/rabbitmq). "
            "Known exchanges: {}",
            exchange, fmt::join(KNOWN_EXCHANGES, ", "))));
    if (auto declared = co_await declare_fanout(held, exchange); !declared)
        co_return std::unexpected(std::move(declared.error()));

    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    held.push_back(*channel);
    auto bound = co_await (*channel)->queue_bind(queue, exchange, "");
    if (!bound)
        co_return std::unexpected(rabbitmq_error(
            fmt::format("Failed to bind queue {} to exchange {}: {}", queue, exchange, bound.error().message()),
            bound.error()));
    spdlog::info("Bound queue {} to exchange {}", queue, exchange);
    co_return Result<void>{};
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::bind_queue_to_exchange(std::string queue, std::string exchange) {
    Held held;
    auto result = co_await bind(held, queue, exchange);
    co_await close_all(held);
    co_return result;
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::declare_queues(Held& held, const std::string& queue_name,
                                                                   const std::string& dlq_name,
                                                                   std::uint64_t message_ttl_ms,
                                                                   std::uint64_t dlq_ttl_ms) {
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    held.push_back(*channel);

    auto declared = co_await (*channel)->queue_declare(queue_name, main_queue_options(dlq_name, message_ttl_ms));
    if (declared) {
        spdlog::info("Declared queue: {} (message TTL: {}ms)", queue_name, message_ttl_ms);
    } else if (is_inequivalent_arguments(declared.error())) {
        spdlog::warn("Queue {} exists with different arguments, deleting and recreating...", queue_name);
        // The refusal closed the first channel; the migration needs a fresh one.
        auto migration = co_await create_channel_internal();
        if (!migration)
            co_return std::unexpected(
                rabbitmq_error(fmt::format("Failed to create migration channel: {}", migration.error().to_string()),
                               migration.error()));
        held.push_back(*migration);
        if (auto deleted = co_await (*migration)->queue_delete(queue_name, false, false); !deleted)
            co_return std::unexpected(rabbitmq_error(
                fmt::format("Failed to delete queue {} during migration: {}", queue_name, deleted.error().message()),
                deleted.error()));
        spdlog::info("Deleted queue: {}", queue_name);
        if (auto recreated =
                co_await (*migration)->queue_declare(queue_name, main_queue_options(dlq_name, message_ttl_ms));
            !recreated)
            co_return std::unexpected(
                rabbitmq_error(fmt::format("Failed to recreate queue {}: {}", queue_name, recreated.error().message()),
                               recreated.error()));
        spdlog::info("Recreated queue: {} with message TTL: {}ms", queue_name, message_ttl_ms);
    } else {
        co_return std::unexpected(rabbitmq_error(
            fmt::format("Failed to declare queue {}: {}", queue_name, declared.error().message()), declared.error()));
    }

    auto dlq_channel = co_await create_channel_internal();
    if (!dlq_channel)
        co_return std::unexpected(rabbitmq_error(
            fmt::format("Failed to create DLQ channel: {}", dlq_channel.error().to_string()), dlq_channel.error()));
    held.push_back(*dlq_channel);

    auto dlq_declared = co_await (*dlq_channel)->queue_declare(dlq_name, dlq_options(dlq_ttl_ms));
    if (dlq_declared) {
        spdlog::info("Declared DLQ: {} (TTL: {}ms)", dlq_name, dlq_ttl_ms);
    } else if (is_inequivalent_arguments(dlq_declared.error())) {
        spdlog::warn("DLQ {} exists with different arguments, deleting and recreating...", dlq_name);
        auto migration = co_await create_channel_internal();
        if (!migration)
            co_return std::unexpected(rabbitmq_error(
                fmt::format("Failed to create migration channel for DLQ: {}", migration.error().to_string()),
                migration.error()));
        held.push_back(*migration);
        if (auto deleted = co_await (*migration)->queue_delete(dlq_name, false, false); !deleted)
            co_return std::unexpected(rabbitmq_error(
                fmt::format("Failed to delete DLQ {} during migration: {}", dlq_name, deleted.error().message()),
                deleted.error()));
        spdlog::info("Deleted DLQ: {}", dlq_name);
        if (auto recreated = co_await (*migration)->queue_declare(dlq_name, dlq_options(dlq_ttl_ms)); !recreated)
            co_return std::unexpected(
                rabbitmq_error(fmt::format("Failed to recreate DLQ {}: {}", dlq_name, recreated.error().message()),
                               recreated.error()));
        spdlog::info("Recreated DLQ: {} with TTL: {}ms", dlq_name, dlq_ttl_ms);
    } else {
        co_return std::unexpected(
            rabbitmq_error(fmt::format("Failed to declare DLQ {}: {}", dlq_name, dlq_declared.error().message()),
                           dlq_declared.error()));
    }
    co_return Result<void>{};
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::setup_queues_with_message_ttl(std::string queue_name,
                                                                                  std::string dlq_name,
                                                                                  std::uint64_t message_ttl_ms,
                                                                                  std::uint64_t dlq_ttl_ms) {
    Held held;
    auto result = co_await declare_queues(held, queue_name, dlq_name, message_ttl_ms, dlq_ttl_ms);
    co_await close_all(held);
    co_return result;
}

awaitable<RabbitMQPool::Result<std::string>> RabbitMQPool::find_unique_queue(Held& held, const std::string& exchange,
                                                                             const std::string& base_name,
                                                                             std::uint64_t message_ttl_ms,
                                                                             std::uint64_t dlq_ttl_ms,
                                                                             std::uint32_t max_attempts) {
    if (auto declared = co_await declare_fanout(held, exchange); !declared)
        co_return std::unexpected(std::move(declared.error()));
    co_await close_all(held);

    for (std::uint32_t attempt = 1; attempt <= max_attempts; ++attempt) {
        const std::string candidate = attempt == 1 ? base_name : fmt::format("{}-{}", base_name, attempt - 1);
        const std::string queue_name = fmt::format("{}.{}", exchange, candidate);
        const std::string dlq_name = queue_name + ".dlq";

        auto channel = co_await get_healthy_channel();
        if (!channel) co_return std::unexpected(std::move(channel.error()));
        held.push_back(*channel);
        amqp::QueueDeclareOptions passive;
        passive.passive = true;
        auto probe = co_await (*channel)->queue_declare(queue_name, std::move(passive));
        // The probe's channel is done with, whatever comes next.
        co_await close_all(held);

        if (probe && probe->consumer_count > 0) {
            spdlog::debug("Queue '{}' has {} active consumers, trying next", queue_name, probe->consumer_count);
            continue;
        }
        if (probe) {
            spdlog::info("Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ config is current",
                         queue_name, probe->consumer_count);
        } else if (!probe.error().is_not_found()) {
            co_return std::unexpected(rabbitmq_error(
                fmt::format("Failed to check queue '{}': {}", queue_name, probe.error().message()), probe.error()));
        }

        if (auto queues = co_await declare_queues(held, queue_name, dlq_name, message_ttl_ms, dlq_ttl_ms); !queues)
            co_return std::unexpected(std::move(queues.error()));
        co_await close_all(held);
        if (auto bound = co_await bind(held, queue_name, exchange); !bound)
            co_return std::unexpected(std::move(bound.error()));
        if (!probe)
            spdlog::info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue_name, candidate,
                         message_ttl_ms);
        co_return queue_name;
    }
    co_return std::unexpected(rabbitmq_error(
        fmt::format("Could not find available queue after {} attempts (base: {})", max_attempts, base_name)));
}

awaitable<RabbitMQPool::Result<std::string>> RabbitMQPool::setup_fanout_with_unique_queue_ttl(
    std::string exchange, std::string base_name, std::uint64_t message_ttl_ms, std::uint64_t dlq_ttl_ms,
    std::uint32_t max_attempts) {
    Held held;
    auto result = co_await find_unique_queue(held, exchange, base_name, message_ttl_ms, dlq_ttl_ms, max_attempts);
    co_await close_all(held);
    co_return result;
}

awaitable<RabbitMQPool::Result<amqp::Consumer>> RabbitMQPool::consume(std::string queue, std::string consumer_tag,
                                                                      std::uint16_t prefetch_count) {
    auto channel = co_await create_channel_internal();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    Held held{*channel};

    if (auto qos = co_await (*channel)->basic_qos(prefetch_count, false); !qos) {
        auto error = rabbitmq_error(fmt::format("Failed to set QoS: {}", qos.error().message()), qos.error());
        co_await close_all(held);
        co_return std::unexpected(std::move(error));
    }
    amqp::ConsumeOptions options;
    options.consumer_tag = consumer_tag;
    options.no_ack = false;
    auto consumer = co_await (*channel)->basic_consume(queue, std::move(options));
    if (!consumer) {
        auto error =
            rabbitmq_error(fmt::format("Failed to start consuming: {}", consumer.error().message()), consumer.error());
        co_await close_all(held);
        co_return std::unexpected(std::move(error));
    }
    spdlog::info("Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
    co_return std::move(*consumer);
}

}  // namespace quorvalis::common
