#include <utility>

#include <spdlog/spdlog.h>

#include "tools/tapewatch-core/consumer.hpp"
#include "tools/tapewatch/sources.hpp"

namespace tapewatch {
namespace {

// The consumer is moved into the task's frame: the task owns it, and it is released (closing
// its channel) when `run` returns.
SourceTask run_broker(core::AlertConsumer consumer, core::AlertEventSender events, core::ShutdownReceiver shutdown) {
    co_return co_await consumer.run(std::move(events), std::move(shutdown));
}

}  // namespace

boost::asio::awaitable<std::expected<SourceTask, core::Error>> start_broker_source(
    const core::Config& config, core::AlertEventSender events, core::ShutdownReceiver shutdown) {
    auto consumer = co_await core::AlertConsumer::create(config.rabbitmq.url, config.rabbitmq.alerts_exchange,
                                                         "terminal", config.rabbitmq.prefetch_count);
    if (!consumer) co_return std::unexpected(core::Error("Failed to create alert consumer", std::move(consumer.error())));
    spdlog::info("Consumer created for queue: {}", consumer->queue_name());
    co_return run_broker(std::move(*consumer), std::move(events), std::move(shutdown));
}

}  // namespace tapewatch
