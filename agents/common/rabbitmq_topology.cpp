// Exchanges, queues with time-to-live and dead-lettering, bindings, the per-instance queue and
// consuming. Each public operation collects the channels it obtains and closes them all before
// it returns, whatever the outcome.

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

std::string_view queue_type_name(QueueType type) noexcept { return type == QueueType::Quorum ? "quorum" : "classic"; }

namespace {

// The broker keeps TTLs and expiries as signed 64-bit integers ("l"); the interface speaks
// unsigned.
void set_common(amqp::QueueDeclareOptions& options, const QueueSettings& settings, std::uint64_t expires_ms) {
    if (settings.type == QueueType::Quorum) {
        options.durable = true;
        options.arguments.set("x-queue-type", std::string("quorum"));
        // The leader starts on the node this client is connected to: terminals that start on
        // different nodes spread their queues' leaders over the cluster.
        options.arguments.set("x-queue-leader-locator", std::string("client-local"));
    }
    if (expires_ms != 0) options.arguments.set("x-expires", static_cast<std::int64_t>(expires_ms));
}

}  // namespace

WantedQueues wanted_queues(const std::string& queue, const QueueSettings& settings, std::string dlq) {
    WantedQueues wanted;
    wanted.queue.name = queue;
    wanted.dlq.name = dlq.empty() ? queue + ".dlq" : std::move(dlq);
    wanted.parking.name = queue + ".dlq.unreadable";

    auto& main = wanted.queue.options;
    set_common(main, settings, settings.expires_ms);
    main.arguments.set("x-dead-letter-exchange", std::string());
    main.arguments.set("x-dead-letter-routing-key", wanted.dlq.name);
    main.arguments.set("x-message-ttl", static_cast<std::int64_t>(settings.message_ttl_ms));
    if (settings.type == QueueType::Quorum) {
        // A quorum queue keeps what it dead-letters until the dead-letter queue has confirmed it,
        // so an expiry while the dead-letter queue's leader moves loses nothing. The broker
        // takes that only with publishes refused, never dropped, when the queue is full (it has
        // no length limit, so it never is).
        main.arguments.set("x-dead-letter-strategy", std::string("at-least-once"));
        main.arguments.set("x-overflow", std::string("reject-publish"));
    }

    auto& dead = wanted.dlq.options;
    set_common(dead, settings, settings.expires_ms);
    dead.arguments.set("x-message-ttl", static_cast<std::int64_t>(settings.dlq_ttl_ms));
    // What the reader of the dead-letter queue refuses (and what the client refuses for its
    // size) goes to the parking queue instead of into the void. Messages that expire unread go
    // there too; the parking queue's length limit keeps those from piling up.
    dead.arguments.set("x-dead-letter-exchange", std::string());
    dead.arguments.set("x-dead-letter-routing-key", wanted.parking.name);
    if (settings.type == QueueType::Quorum) {
        dead.arguments.set("x-dead-letter-strategy", std::string("at-least-once"));
        dead.arguments.set("x-overflow", std::string("reject-publish"));
    }

    // Kept for the operator at least as long as what it holds.
    set_common(wanted.parking.options, settings,
               settings.expires_ms == 0 ? 0 : std::max(settings.expires_ms, PARKING_TTL_MS));
    wanted.parking.options.arguments.set("x-message-ttl", static_cast<std::int64_t>(PARKING_TTL_MS));
    // The oldest go first when it is full.
    wanted.parking.options.arguments.set("x-max-length", static_cast<std::int64_t>(PARKING_MAX_LENGTH));
    return wanted;
}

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

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::declare_queues(Held& held, const WantedQueues& wanted,
                                                                   const QueueSettings& settings) {
    static constexpr QueueWording QUEUE{"queue", "Queue", "message TTL", ""};
    static constexpr QueueWording DLQ{"DLQ", "DLQ", "TTL", " for DLQ"};

    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    held.push_back(*channel);
    if (auto declared = co_await declare_or_migrate(held, *channel, wanted.queue.name, wanted.queue.options, QUEUE,
                                                    settings.message_ttl_ms);
        !declared)
        co_return std::unexpected(std::move(declared.error()));

    auto dlq_channel = co_await create_channel_internal();
    if (!dlq_channel)
        co_return std::unexpected(rabbitmq_error(
            fmt::format("Failed to create DLQ channel: {}", dlq_channel.error().to_string()), dlq_channel.error()));
    held.push_back(*dlq_channel);
    if (auto declared = co_await declare_or_migrate(held, *dlq_channel, wanted.dlq.name, wanted.dlq.options, DLQ,
                                                    settings.dlq_ttl_ms);
        !declared)
        co_return declared;
    // The dead-letter queue hands on what expires in it unread. Its target must exist before
    // then: a quorum queue would hold those messages for good, neither readable nor expired
    // (it dead-letters at least once), and a classic one would drop them.
    // A channel of its own: a migration of the dead-letter queue leaves the one above closed.
    static constexpr QueueWording PARKING{"parking queue", "Parking queue", "message TTL", " for parking queue"};
    auto parking_channel = co_await create_channel_internal();
    if (!parking_channel)
        co_return std::unexpected(rabbitmq_error(
            fmt::format("Failed to create parking queue channel: {}", parking_channel.error().to_string()),
            parking_channel.error()));
    held.push_back(*parking_channel);
    co_return co_await declare_or_migrate(held, *parking_channel, wanted.parking.name, wanted.parking.options, PARKING,
                                          PARKING_TTL_MS);
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::setup_queues_with_message_ttl(std::string queue_name,
                                                                                  std::string dlq_name,
                                                                                  std::uint64_t message_ttl_ms,
                                                                                  std::uint64_t dlq_ttl_ms) {
    QueueSettings settings;
    settings.message_ttl_ms = message_ttl_ms;
    settings.dlq_ttl_ms = dlq_ttl_ms;
    Held held;
    // Named, not a temporary: g++ 12 destroys an aggregate temporary inside co_await twice.
    const WantedQueues wanted = wanted_queues(queue_name, settings, std::move(dlq_name));
    auto result = co_await declare_queues(held, wanted, settings);
    co_await close_all(held);
    co_return result;
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::setup_queues(std::string queue_name, QueueSettings settings) {
    Held held;
    const WantedQueues wanted = wanted_queues(queue_name, settings);
    auto result = co_await declare_queues(held, wanted, settings);
    co_await close_all(held);
    co_return result;
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::declare_queue(WantedQueue queue) {
    static constexpr QueueWording QUEUE{"queue", "Queue", "message TTL", ""};
    Held held;
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    held.push_back(*channel);
    const auto* ttl = queue.options.arguments.find("x-message-ttl");
    const auto* ttl_value = ttl != nullptr ? ttl->get_if<std::int64_t>() : nullptr;
    auto result = co_await declare_or_migrate(held, *channel, queue.name, queue.options, QUEUE,
                                              ttl_value != nullptr ? static_cast<std::uint64_t>(*ttl_value) : 0);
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
        if (!probe)
            spdlog::info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue_name, candidate,
                         steps.message_ttl_ms);
        co_return queue_name;
    }
    co_return std::unexpected(rabbitmq_error(
        fmt::format("Could not find available queue after {} attempts (base: {})", max_attempts, base_name)));
}

awaitable<RabbitMQPool::Result<ClaimedQueue>> RabbitMQPool::claim_unique_queue(
    std::string exchange, std::string base_name, std::uint64_t message_ttl_ms, std::uint64_t dlq_ttl_ms,
    std::uint32_t max_attempts, std::string consumer_tag, std::uint16_t prefetch_count) {
    QueueSettings settings;
    settings.message_ttl_ms = message_ttl_ms;
    settings.dlq_ttl_ms = dlq_ttl_ms;
    co_return co_await claim_unique_queue(std::move(exchange), std::move(base_name), settings, max_attempts,
                                          std::move(consumer_tag), prefetch_count);
}

awaitable<RabbitMQPool::Result<ClaimedQueue>> RabbitMQPool::claim_unique_queue(
    std::string exchange, std::string base_name, QueueSettings settings, std::uint32_t max_attempts,
    std::string consumer_tag, std::uint16_t prefetch_count) {
    {
        Held held;
        auto declared = co_await declare_fanout(held, exchange);
        co_await close_all(held);
        if (!declared) co_return std::unexpected(std::move(declared.error()));
    }

    std::optional<amqp::Consumer> consumer;
    Held probing;  // the probes' channel
    QueueChoiceSteps steps;
    steps.probe = [&, this](const std::string& queue) { return consumers_of(probing, queue); };
    steps.prepare = [&, this](const std::string& queue) -> awaitable<std::expected<void, QuorvalisError>> {
        Held held;
        const WantedQueues wanted = wanted_queues(queue, settings);
        auto prepared = co_await declare_queues(held, wanted, settings);
        co_await close_all(held);
        if (prepared) prepared = co_await bind(held, queue, exchange);
        co_await close_all(held);
        co_return prepared;
    };
    steps.consume = [&, this](const std::string& queue) -> awaitable<std::expected<void, QuorvalisError>> {
        auto started = co_await consume_alone(queue, consumer_tag, prefetch_count, settings.type);
        if (!started) co_return std::unexpected(std::move(started.error()));
        consumer.emplace(std::move(*started));
        co_return std::expected<void, QuorvalisError>{};
    };

    steps.message_ttl_ms = settings.message_ttl_ms;
    auto chosen = co_await choose_queue(exchange, base_name, max_attempts, std::move(steps));
    co_await close_all(probing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    co_return ClaimedQueue{std::move(*chosen), std::move(*consumer)};
}

namespace {

// How long two terminals that met on one queue wait before deciding, at random within these
// bounds: the first to decide steps back, and the other then finds the queue its own. The spread
// is wide against the few milliseconds a probe and a close take, so both rarely decide at once.
constexpr std::chrono::milliseconds CONTEST_MIN{50};
constexpr std::chrono::milliseconds CONTEST_MAX{600};
// When both did step back, the queue is left without a consumer: they take it again and draw
// anew, up to this many times, before one reports it taken.
constexpr int CONTEST_ROUNDS = 4;
// How long a terminal that stepped back lets the other's close reach the queue before looking
// whether the queue was left without a consumer.
constexpr std::chrono::milliseconds SETTLE{150};

awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

std::chrono::milliseconds contest_delay() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> pick(CONTEST_MIN.count(), CONTEST_MAX.count());
    return std::chrono::milliseconds(pick(rng));
}

}  // namespace

awaitable<RabbitMQPool::Result<std::uint32_t>> RabbitMQPool::consumers_of(Held& held, const std::string& queue) {
    // One channel for as long as the broker leaves it open (a queue that is not there closes it):
    // going past many held queues then costs one round trip each.
    if (held.empty() || !held.front()->is_connected()) {
        co_await close_all(held);
        auto channel = co_await get_healthy_channel();
        if (!channel) co_return std::unexpected(std::move(channel.error()));
        held.push_back(*channel);
    }
    amqp::QueueDeclareOptions passive;
    passive.passive = true;
    auto found = co_await held.front()->queue_declare(queue, std::move(passive));
    if (!found) co_return std::unexpected(rabbitmq_error(found.error().message(), found.error()));
    co_return found->consumer_count;
}

awaitable<RabbitMQPool::Result<amqp::Consumer>> RabbitMQPool::consume_alone(std::string queue, std::string consumer_tag,
                                                                            std::uint16_t prefetch_count,
                                                                            QueueType type) {
    if (type != QueueType::Quorum) co_return co_await consume(queue, consumer_tag, prefetch_count, true);
    // The broker lets a second consumer into a quorum queue beside an exclusive one. Another
    // consumer seen beside this one is a terminal that holds the queue, or one that took it at
    // the same moment, and then both see each other: each waits a random while, and the first to
    // look again while the other is still there steps back.
    Held probing;
    std::uint32_t others = 0;
    for (int round = 0; round < CONTEST_ROUNDS; ++round) {
        auto started = co_await consume(queue, consumer_tag, prefetch_count, true);
        if (!started) {
            co_await close_all(probing);
            co_return started;
        }
        auto seen = co_await consumers_of(probing, queue);
        if (seen && *seen > 1) {
            co_await sleep_for(contest_delay());
            seen = co_await consumers_of(probing, queue);
        }
        // A count the broker does not give leaves the queue with this consumer, as when alone.
        if (!seen || *seen <= 1) {
            co_await close_all(probing);
            co_return started;
        }
        others = *seen - 1;
        co_await started->channel()->close();
        co_await sleep_for(SETTLE);
        if (auto left = co_await consumers_of(probing, queue); !left || *left != 0) break;
        spdlog::debug("Queue '{}' was left without a consumer by both who met on it, taking it again", queue);
    }
    co_await close_all(probing);
    spdlog::info("Queue '{}' has {} consumers besides this one", queue, others);
    co_return std::unexpected(
        rabbitmq_error("Failed to start consuming: another consumer holds the queue",
                       amqp::Error(amqp::ErrorKind::ChannelClosed, "another consumer holds the queue", 403)));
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
    spdlog::info("Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
    if (exclusive) spdlog::info("Consumer {} holds queue {} exclusively", consumer_tag, queue);
    co_return std::move(*consumer);
}

}  // namespace quorvalis::common
