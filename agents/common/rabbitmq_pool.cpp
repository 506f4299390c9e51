// The connection and its channel slots: creation, health checks, slot replacement and lazy
// reconnection. Nothing runs in the background; recovery happens inside the call that needs a
// channel, at most one connection attempt per call.

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include "agents/common/rabbitmq.hpp"
#include "platform/amqp/uri.hpp"

namespace quorvalis::common {

namespace amqp = platform::amqp;
using boost::asio::awaitable;

// Wraps each channel in a lock of its own, so replacing one slot does not hold up callers that
// drew another. connection_ is built from the member executor_, since the parameter has been moved
// from by then; executor_ must therefore be declared before connection_ in the class.
RabbitMQPool::RabbitMQPool(RabbitMQPoolConfig config, boost::asio::any_io_executor executor,
                           std::shared_ptr<amqp::Connection> connection, std::vector<ChannelHandle> slots)
    : config_(std::move(config)), executor_(std::move(executor)), connection_(executor_, std::move(connection)) {
    channels_.reserve(slots.size());
    for (auto& slot : slots) channels_.push_back(std::make_unique<SlotLock>(executor_, std::move(slot)));
}

RabbitMQPool::~RabbitMQPool() = default;

// Maps a key to a broker index below count, so the same key starts at the same broker while
// different keys spread over the list. An empty key, or a count of 0 that would otherwise be a
// zero divisor, gives 0.
std::size_t starting_broker(std::string_view key, std::size_t count) noexcept {
    if (count == 0 || key.empty()) return 0;
    // FNV-1a: the same on every run, build and machine, unlike std::hash.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : key) {
        // Where char is signed, a byte above 127 would sign-extend and flip the upper bits of the
        // hash; the cast keeps the result the same on every platform.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash % count);
}

// Tries each broker at most once, starting skip places after the current one and wrapping round.
// With n = 3, current = 0 and skip = 1 the order is 1, 2, 0. The list must not be empty, as n is a
// divisor and last is read after the loop. The caller needs sole access to brokers, because
// current is rewritten: create passes a local, reconnect_if_needed holds the write lock.
awaitable<std::expected<std::shared_ptr<amqp::Connection>, amqp::Error>> RabbitMQPool::connect_any(Brokers& brokers,
                                                                                                   std::size_t skip) {
    const std::size_t n = brokers.uris.size();
    // With a single broker there is nothing to rotate, and its error goes back as it is, without
    // the list of failures.
    if (n == 1) co_return co_await amqp::Connection::connect(brokers.uris[0]);
    std::string failures;
    std::optional<amqp::Error> last;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (brokers.current + skip + k) % n;
        auto connected = co_await amqp::Connection::connect(brokers.uris[i]);
        if (connected) {
            brokers.current = i;
            spdlog::info("Connected to RabbitMQ broker {} of {}: {}", i + 1, n, brokers.masked[i]);
            co_return connected;
        }
        spdlog::warn("RabbitMQ broker {} of {} ({}) failed: {}", i + 1, n, brokers.masked[i],
                     connected.error().message());
        failures +=
            fmt::format("{}broker {} of {}: {}", failures.empty() ? "" : "; ", i + 1, n, connected.error().message());
        last = connected.error();
    }
    // The next round starts after the one that failed last.
    brokers.current = (brokers.current + skip + n - 1) % n;
    // The text lists every failure, but kind and reply code come from the last broker tried.
    co_return std::unexpected(
        amqp::Error(last->kind(), fmt::format("no broker answered ({})", failures), last->reply_code()));
}

awaitable<RabbitMQPool::Result<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(RabbitMQPoolConfig config) {
    co_return co_await create(std::move(config), std::string());
}

awaitable<RabbitMQPool::Result<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(RabbitMQPoolConfig config,
                                                                                    std::string connection_name) {
    RabbitMQConnectPolicy policy;
    co_return co_await create(std::move(config), std::move(connection_name), std::move(policy));
}

// Builds the pool all or nothing: broker list, one connection, then pool_size channels. The other
// overloads end up here with an empty name or a default policy.
awaitable<RabbitMQPool::Result<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(RabbitMQPoolConfig config,
                                                                                    std::string connection_name,
                                                                                    RabbitMQConnectPolicy policy) {
    // Without a slot, picking the next one would divide by zero.
    if (config.pool_size == 0)
        co_return std::unexpected(
            QuorvalisError::RabbitMQError("Invalid pool size 0: a RabbitMQ pool needs at least one channel slot"));
    // The password never reaches the log.
    spdlog::info("Connecting to RabbitMQ: {}", amqp::mask_password(config.url));
    auto uris = amqp::parse_uri_list(config.url);
    if (!uris)
        co_return std::unexpected(
            QuorvalisError::RabbitMQError(fmt::format("Failed to connect: {}", uris.error().message()), uris.error()));
    Brokers brokers;
    for (auto& uri : *uris) {
        uri.connection_name = connection_name;
        // A heartbeat set in the URI wins over the policy's default.
        if (!uri.heartbeat) uri.heartbeat = policy.default_heartbeat;
    }
    // Has to come before the move on the next line, which takes away the list whose size is needed
    // here.
    brokers.current = starting_broker(policy.start_key, uris->size());
    brokers.uris = std::move(*uris);
    // connect_any uses one index for both masked and uris, so the two lists must keep the same
    // order and length.
    for (auto item : amqp::split_uri_list(config.url)) brokers.masked.push_back(amqp::mask_password(item));
    auto connected = co_await connect_any(brokers, 0);
    if (!connected)
        co_return std::unexpected(QuorvalisError::RabbitMQError(
            fmt::format("Failed to connect: {}", connected.error().message()), connected.error()));
    auto connection = std::move(*connected);
    spdlog::info("Connected to RabbitMQ");

    std::vector<ChannelHandle> slots;
    slots.reserve(config.pool_size);
    for (std::size_t i = 0; i < config.pool_size; ++i) {
        auto opened = co_await connection->open_channel();
        if (!opened) {
            auto error = QuorvalisError::RabbitMQError(
                fmt::format("Failed to create channel {}: {}", i, opened.error().message()), opened.error());
            // Channels opened so far are closed before the connection that carries them.
            for (auto& slot : slots) co_await slot->close();
            slots.clear();
            co_await connection->close();
            co_return std::unexpected(std::move(error));
        }
        spdlog::debug("Created channel {}", i);
        slots.push_back(std::move(*opened));
    }

    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<RabbitMQPool> pool(
        new RabbitMQPool(std::move(config), std::move(executor), std::move(connection), std::move(slots)));
    // Must be set before the pool is handed out, since a reconnect reads the broker list from
    // here.
    pool->brokers_ = std::move(brokers);
    co_return pool;
}

// Picks slots in turn: with 3 slots, counter value 4 gives slot 1. Relaxed order is enough because
// the counter guards no other data. create refuses a pool without slots, so the divisor is not 0.
std::size_t RabbitMQPool::next_channel_index() noexcept {
    const auto value = next_index_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::size_t>(value % channels_.size());
}

// The slot's channel only serves as a health probe; the caller must close the channel it receives,
// usually through close_all.
awaitable<RabbitMQPool::Result<RabbitMQPool::ChannelHandle>> RabbitMQPool::get_healthy_channel() {
    const std::size_t i = next_channel_index();
    SlotLock& slot = *channels_[i];

    {
        auto read = co_await slot.async_read();
        // The slot's lock is still held while the connection's lock is taken inside the call. Code
        // that took them in the opposite order could deadlock.
        if (*read && (*read)->is_connected()) co_return co_await create_channel_internal();
    }

    // The read lock ended with the block above; still holding it here would make this task wait
    // for itself.
    auto write = co_await slot.async_write();
    // Another task may have replaced the slot while this one waited for the write lock.
    if (*write && (*write)->is_connected()) co_return co_await create_channel_internal();

    // On failure the slot keeps its closed channel, and the next caller that draws it tries again.
    auto replacement = co_await create_channel_internal();
    if (!replacement)
        co_return std::unexpected(QuorvalisError::RabbitMQError(
            fmt::format("Failed to create replacement channel for slot {}: {}", i, replacement.error().to_string()),
            replacement.error()));
    spdlog::warn("Replaced closed channel in pool slot {} with new channel", i);
    *write = std::move(*replacement);
    // The caller gets a channel of its own, never the one the slot keeps.
    co_return co_await create_channel_internal();
}

awaitable<RabbitMQPool::Result<RabbitMQPool::ChannelHandle>> RabbitMQPool::create_channel_internal() {
    if (auto reconnected = co_await reconnect_if_needed(); !reconnected)
        co_return std::unexpected(std::move(reconnected.error()));

    // A shared lock lets several tasks open channels at once, yet keeps a reconnect from swapping
    // the connection meanwhile. If the connection dies after the check above, the open fails and
    // the error is returned without a retry.
    auto read = co_await connection_.async_read();
    auto opened = co_await (*read)->open_channel();
    read.unlock();
    if (!opened)
        co_return std::unexpected(QuorvalisError::RabbitMQError(
            fmt::format("Failed to create channel: {}", opened.error().message()), opened.error()));
    co_return std::move(*opened);
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::reconnect_if_needed() {
    {
        auto read = co_await connection_.async_read();
        if ((*read)->is_connected()) co_return Result<void>{};
    }

    // Held through the whole connection attempt, so other tasks wait for its outcome. If it fails,
    // connection_ keeps the dead connection and the next waiter makes its own attempt.
    auto write = co_await connection_.async_write();
    // Of several tasks that found the connection dead, only the first reconnects.
    if ((*write)->is_connected()) co_return Result<void>{};

    spdlog::warn("RabbitMQ connection is dead, attempting to reconnect...");
    // The broker in use failed: with several, start with the next one.
    auto connected = co_await connect_any(brokers_, 1);
    if (!connected)
        co_return std::unexpected(QuorvalisError::RabbitMQError(
            fmt::format("Failed to reconnect to RabbitMQ: {}", connected.error().message()), connected.error()));
    *write = std::move(*connected);
    // The slots still hold channels of the old connection; get_healthy_channel replaces them one
    // by one as they are drawn and found closed.
    spdlog::info("Successfully reconnected to RabbitMQ");
    co_return Result<void>{};
}

awaitable<std::uint16_t> RabbitMQPool::negotiated_heartbeat() {
    auto read = co_await connection_.async_read();
    co_return (*read)->heartbeat_seconds();
}

// Skips null entries and channels already closed, for instance by a refused declare. The list ends
// up empty, so it can be filled again and a second call does nothing.
awaitable<void> RabbitMQPool::close_all(Held& held) {
    for (auto& channel : held)
        if (channel && channel->is_connected()) co_await channel->close();
    held.clear();
}

}  // namespace quorvalis::common
