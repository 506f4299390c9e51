// The connection and its channel slots: creation, health checks, slot replacement and lazy
// reconnection. Nothing runs in the background; recovery happens inside the call that needs a
// channel, at most one connection attempt per call.

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/common/rabbitmq.hpp"
#include "platform/amqp/uri.hpp"

// g++ 12 takes the coroutine frame's allocation through Asio's awaitable_frame_base operator new
// and its release for a mismatched pair; the warning is spurious there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvalis::common {

namespace amqp = platform::amqp;
using boost::asio::awaitable;

RabbitMQPool::RabbitMQPool(RabbitMQPoolConfig config, boost::asio::any_io_executor executor,
                           std::shared_ptr<amqp::Connection> connection, std::vector<ChannelHandle> slots)
    : config_(std::move(config)), executor_(std::move(executor)), connection_(executor_, std::move(connection)) {
    channels_.reserve(slots.size());
    for (auto& slot : slots) channels_.push_back(std::make_unique<SlotLock>(executor_, std::move(slot)));
}

RabbitMQPool::~RabbitMQPool() = default;

awaitable<RabbitMQPool::Result<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(RabbitMQPoolConfig config) {
    // The password never reaches the log.
    spdlog::info("Connecting to RabbitMQ: {}", amqp::mask_password(config.url));
    auto connected = co_await amqp::Connection::connect(config.url);
    if (!connected)
        co_return std::unexpected(
            QuorvalisError::RabbitMQError(fmt::format("Failed to connect: {}", connected.error().message())));
    auto connection = std::move(*connected);
    spdlog::info("Connected to RabbitMQ");

    std::vector<ChannelHandle> slots;
    slots.reserve(config.pool_size);
    for (std::size_t i = 0; i < config.pool_size; ++i) {
        auto opened = co_await connection->open_channel();
        if (!opened) {
            auto error = QuorvalisError::RabbitMQError(
                fmt::format("Failed to create channel {}: {}", i, opened.error().message()));
            for (auto& slot : slots) co_await slot->close();
            slots.clear();
            co_await connection->close();
            co_return std::unexpected(std::move(error));
        }
        spdlog::debug("Created channel {}", i);
        slots.push_back(std::move(*opened));
    }

    auto executor = co_await boost::asio::this_coro::executor;
    co_return std::shared_ptr<RabbitMQPool>(
        new RabbitMQPool(std::move(config), std::move(executor), std::move(connection), std::move(slots)));
}

std::size_t RabbitMQPool::next_channel_index() noexcept {
    const auto value = next_index_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::size_t>(value % channels_.size());
}

awaitable<RabbitMQPool::Result<RabbitMQPool::ChannelHandle>> RabbitMQPool::get_healthy_channel() {
    const std::size_t i = next_channel_index();
    SlotLock& slot = *channels_[i];

    {
        auto read = co_await slot.async_read();
        if (*read && (*read)->is_connected()) co_return co_await create_channel_internal();
    }

    auto write = co_await slot.async_write();
    // Another task may have replaced the slot while this one waited for the write lock.
    if (*write && (*write)->is_connected()) co_return co_await create_channel_internal();

    auto replacement = co_await create_channel_internal();
    if (!replacement)
        co_return std::unexpected(QuorvalisError::RabbitMQError(
            fmt::format("Failed to create replacement channel for slot {}: {}", i, replacement.error().to_string())));
    spdlog::warn("Replaced closed channel in pool slot {} with new channel", i);
    *write = std::move(*replacement);
    // The caller gets a channel of its own, never the one the slot keeps.
    co_return co_await create_channel_internal();
}

awaitable<RabbitMQPool::Result<RabbitMQPool::ChannelHandle>> RabbitMQPool::create_channel_internal() {
    if (auto reconnected = co_await reconnect_if_needed(); !reconnected)
        co_return std::unexpected(std::move(reconnected.error()));

    auto read = co_await connection_.async_read();
    auto opened = co_await (*read)->open_channel();
    read.unlock();
    if (!opened)
        co_return std::unexpected(
            QuorvalisError::RabbitMQError(fmt::format("Failed to create channel: {}", opened.error().message())));
    co_return std::move(*opened);
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::reconnect_if_needed() {
    {
        auto read = co_await connection_.async_read();
        if ((*read)->is_connected()) co_return Result<void>{};
    }

    auto write = co_await connection_.async_write();
    // Of several tasks that found the connection dead, only the first reconnects.
    if ((*write)->is_connected()) co_return Result<void>{};

    spdlog::warn("RabbitMQ connection is dead, attempting to reconnect...");
    auto connected = co_await amqp::Connection::connect(config_.url);
    if (!connected)
        co_return std::unexpected(QuorvalisError::RabbitMQError(
            fmt::format("Failed to reconnect to RabbitMQ: {}", connected.error().message())));
    *write = std::move(*connected);
    spdlog::info("Successfully reconnected to RabbitMQ");
    co_return Result<void>{};
}

awaitable<void> RabbitMQPool::close_all(Held& held) {
    for (auto& channel : held)
        if (channel && channel->is_connected()) co_await channel->close();
    held.clear();
}

}  // namespace quorvalis::common
