// Exchanges, queues with time-to-live and dead-lettering, bindings, the per-instance queue and
// consuming. Each public operation collects the channels it obtains and closes them all before
// it returns, whatever the outcome.

#include <algorithm>
#include <optional>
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

bool is_access_refused(const amqp::Error& error) noexcept { return error.reply_code() == 403; }

std::string candidate_queue_name(std::string_view exchange, std::string_view base_name, std::uint32_t index) {
    if (index == 0) return fmt::format("{}.{}", exchange, base_name);
    return fmt::format("{}.{}-{}", exchange, base_name, index);
}

bool is_inequivalent_arguments(const amqp::Error& error) noexcept {
    // The broker answers 406 both for a queue it holds with other arguments and for an argument
    // it rejects outright ("invalid arg"); only the first is cured by deleting the queue. Its
    // reply text names which, right after the code's name, before any queue name can appear.
    constexpr std::string_view name = "PRECONDITION_FAILED - ";
    std::string_view reason = error.reply_text();
    if (reason.starts_with(name)) reason.remove_prefix(name.size());
    return error.reply_code() == amqp::Error::REPLY_PRECONDITION_FAILED && reason.starts_with("inequivalent arg");
}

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

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::bind(Held& held, const std::string& queue,
                                                         const std::string& exchange) {
    if (!is_known_exchange(exchange))
        co_return std::unexpected(rabbitmq_error(fmt::format(
            "Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist (common/src/rabbitmq). "
            "Known exchanges: {}",
            exchange, fmt::join(KNOWN_EXCHANGES, ", "))));
    if (auto declared = co_await declare_fanout(held, exchange); !declared)
        co_return std::unexpected(std::move(declared.error()));

    if (auto bound = co_await bind_once(held, queue, exchange); !bound)
        co_return std::unexpected(std::move(bound.error()));
    spdlog::info("Bound queue {} to exchange {}", queue, exchange);
    co_return Result<void>{};
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::bind_once(Held& held, const std::string& queue,
                                                              const std::string& exchange, std::string_view when) {
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    held.push_back(*channel);
    auto bound = co_await (*channel)->queue_bind(queue, exchange, "");
    if (!bound)
        co_return std::unexpected(rabbitmq_error(
            fmt::format("Failed to bind queue {} to exchange {}{}: {}", queue, exchange, when, bound.error().message()),
            bound.error()));
    co_return Result<void>{};
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::bind_queue_to_exchange(std::string queue, std::string exchange) {
    Held held;
    auto result = co_await bind(held, queue, exchange);
    co_await close_all(held);
    co_return result;
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::declare_or_migrate(Held& held, ChannelHandle channel,
                                                                       const std::string& name,
                                                                       const amqp::QueueDeclareOptions& options,
                                                                       const QueueWording& words,
                                                                       std::uint64_t ttl_ms) {
    auto declared = co_await channel->queue_declare(name, options);
    if (declared) {
        spdlog::info("Declared {}: {} ({}: {}ms)", words.noun, name, words.ttl, ttl_ms);
        co_return Result<void>{};
    }
    if (!is_inequivalent_arguments(declared.error()))
        co_return std::unexpected(
            rabbitmq_error(fmt::format("Failed to declare {} {}: {}", words.noun, name, declared.error().message()),
                           declared.error()));

    spdlog::warn("{} {} exists with different arguments, deleting and recreating...", words.title, name);
    // The refusal closed the channel; the migration needs a fresh one.
    auto migration = co_await create_channel_internal();
    if (!migration)
        co_return std::unexpected(rabbitmq_error(fmt::format("Failed to create migration channel{}: {}",
                                                             words.migration_channel, migration.error().to_string()),
                                                 migration.error()));
    held.push_back(*migration);
    if (auto deleted = co_await (*migration)->queue_delete(name, false, false); !deleted)
        co_return std::unexpected(rabbitmq_error(
            fmt::format("Failed to delete {} {} during migration: {}", words.noun, name, deleted.error().message()),
            deleted.error()));
    spdlog::info("Deleted {}: {}", words.noun, name);
    if (auto recreated = co_await (*migration)->queue_declare(name, options); !recreated)
        co_return std::unexpected(
            rabbitmq_error(fmt::format("Failed to recreate {} {}: {}", words.noun, name, recreated.error().message()),
                           recreated.error()));
    spdlog::info("Recreated {}: {} with {}: {}ms", words.noun, name, words.ttl, ttl_ms);
    co_return Result<void>{};
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::declare_queues(Held& held, const std::string& queue_name,
                                                                   const std::string& dlq_name,
                                                                   std::uint64_t message_ttl_ms,
                                                                   std::uint64_t dlq_ttl_ms) {
    static constexpr QueueWording QUEUE{"queue", "Queue", "message TTL", ""};
    static constexpr QueueWording DLQ{"DLQ", "DLQ", "TTL", " for DLQ"};

    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    held.push_back(*channel);
    if (auto declared = co_await declare_or_migrate(
            held, *channel, queue_name, main_queue_options(dlq_name, message_ttl_ms), QUEUE, message_ttl_ms);
        !declared)
        co_return std::unexpected(std::move(declared.error()));

    auto dlq_channel = co_await create_channel_internal();
    if (!dlq_channel)
        co_return std::unexpected(rabbitmq_error(
            fmt::format("Failed to create DLQ channel: {}", dlq_channel.error().to_string()), dlq_channel.error()));
    held.push_back(*dlq_channel);
    co_return co_await declare_or_migrate(held, *dlq_channel, dlq_name, dlq_options(dlq_ttl_ms), DLQ, dlq_ttl_ms);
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

awaitable<std::expected<std::string, QuorvalisError>> choose_queue(std::string exchange, std::string base_name,
                                                                   std::uint32_t max_attempts, QueueChoiceSteps steps) {
    for (std::uint32_t index = 0; index < max_attempts; ++index) {
        const std::string queue_name = candidate_queue_name(exchange, base_name, index);
        const std::string candidate = index == 0 ? base_name : fmt::format("{}-{}", base_name, index);

        auto probe = co_await steps.probe(queue_name);
        if (probe && *probe > 0) {
            spdlog::debug("Queue '{}' has {} active consumers, trying next", queue_name, *probe);
            continue;
        }
        if (probe) {
            spdlog::info("Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ config is current",
                         queue_name, *probe);
        } else if (!probe.error().is_not_found()) {
            const std::string* text = probe.error().message();
            co_return std::unexpected(rabbitmq_error(
                fmt::format("Failed to check queue '{}': {}", queue_name, text ? *text : probe.error().to_string()),
                probe.error()));
        }

        if (auto prepared = co_await steps.prepare(queue_name); !prepared)
            co_return std::unexpected(std::move(prepared.error()));
        // The probe and the consume are two steps: another instance may take the queue between
        // them. Only the exclusive consume decides who holds it.
        auto consumed = co_await steps.consume(queue_name);
        if (!consumed) {
            const amqp::Error* cause = consumed.error().amqp_error();
            if (cause != nullptr && is_access_refused(*cause)) {
                spdlog::info("Queue '{}' was taken by another consumer, trying next", queue_name);
                continue;
            }
            co_return std::unexpected(std::move(consumed.error()));
        }
        if (!probe) spdlog::info("Created new queue '{}' for consumer '{}'", queue_name, candidate);
        co_return queue_name;
    }
    co_return std::unexpected(rabbitmq_error(
        fmt::format("Could not find available queue after {} attempts (base: {})", max_attempts, base_name)));
}

awaitable<RabbitMQPool::Result<ClaimedQueue>> RabbitMQPool::claim_unique_queue(
    std::string exchange, std::string base_name, std::uint64_t message_ttl_ms, std::uint64_t dlq_ttl_ms,
    std::uint32_t max_attempts, std::string consumer_tag, std::uint16_t prefetch_count) {
    {
        Held held;
        auto declared = co_await declare_fanout(held, exchange);
        co_await close_all(held);
        if (!declared) co_return std::unexpected(std::move(declared.error()));
    }

    std::optional<amqp::Consumer> consumer;
    // Probes share one channel for as long as the broker leaves it open (a queue that is not
    // there closes it): going past many held queues then costs one round trip each.
    Held probing;
    QueueChoiceSteps steps;
    steps.probe = [&, this](const std::string& queue) -> awaitable<std::expected<std::uint32_t, QuorvalisError>> {
        if (probing.empty() || !probing.front()->is_connected()) {
            co_await close_all(probing);
            auto channel = co_await get_healthy_channel();
            if (!channel) co_return std::unexpected(std::move(channel.error()));
            probing.push_back(*channel);
        }
        amqp::QueueDeclareOptions passive;
        passive.passive = true;
        auto probe = co_await probing.front()->queue_declare(queue, std::move(passive));
        if (!probe) co_return std::unexpected(rabbitmq_error(probe.error().message(), probe.error()));
        co_return probe->consumer_count;
    };
    steps.prepare = [&, this](const std::string& queue) -> awaitable<std::expected<void, QuorvalisError>> {
        Held held;
        auto prepared = co_await declare_queues(held, queue, queue + ".dlq", message_ttl_ms, dlq_ttl_ms);
        co_await close_all(held);
        if (prepared) prepared = co_await bind(held, queue, exchange);
        co_await close_all(held);
        co_return prepared;
    };
    steps.consume = [&, this](const std::string& queue) -> awaitable<std::expected<void, QuorvalisError>> {
        auto started = co_await consume(queue, consumer_tag, prefetch_count, true);
        if (!started) co_return std::unexpected(std::move(started.error()));
        consumer.emplace(std::move(*started));
        co_return std::expected<void, QuorvalisError>{};
    };

    auto chosen = co_await choose_queue(exchange, base_name, max_attempts, std::move(steps));
    co_await close_all(probing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    co_return ClaimedQueue{std::move(*chosen), std::move(*consumer)};
}

awaitable<RabbitMQPool::Result<amqp::Consumer>> RabbitMQPool::consume(std::string queue, std::string consumer_tag,
                                                                      std::uint16_t prefetch_count, bool exclusive) {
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
    options.exclusive = exclusive;
    auto consumer = co_await (*channel)->basic_consume(queue, std::move(options));
    if (!consumer) {
        auto error =
            rabbitmq_error(fmt::format("Failed to start consuming: {}", consumer.error().message()), consumer.error());
        co_await close_all(held);
        co_return std::unexpected(std::move(error));
    }
    spdlog::info("Started consuming from queue: {} (prefetch: {}{})", queue, prefetch_count,
                 exclusive ? ", exclusive" : "");
    co_return std::move(*consumer);
}

}  // namespace quorvalis::common
