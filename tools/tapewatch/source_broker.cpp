#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/amqp/uri.hpp"
#include "tools/tapewatch-core/sources/broker/broker_source.hpp"
#include "tools/tapewatch/sources.hpp"

namespace tapewatch {
namespace {

// The source is moved into the task's frame: the task owns it, and it is released (closing
// its channel) when `run` returns.
SourceTask run_broker(core::BrokerSource source, core::AlertEventSender events, core::ShutdownReceiver shutdown) {
    co_return co_await source.run(std::move(events), std::move(shutdown));
}

}  // namespace

boost::asio::awaitable<std::expected<SourceTask, core::Error>> start_broker_source(const core::Config& config,
                                                                                   core::AlertEventSender events,
                                                                                   core::ShutdownReceiver shutdown) {
    // The broker lists connections by name: with the terminal's name in it an operator can tell
    // which terminal is which ("tapewatch@host desk-3").
    auto source = co_await core::BrokerSource::create(
        config.rabbitmq.url, config.rabbitmq.alerts_exchange, config.rabbitmq.terminal_name,
        config.rabbitmq.prefetch_count,
        fmt::format("{} {}", platform::amqp::default_connection_name(), config.rabbitmq.terminal_name));
    if (!source) co_return std::unexpected(core::Error("Failed to create alert consumer", std::move(source.error())));
    source->set_queue_type(config.rabbitmq.queue_type, config.rabbitmq.queue_expires_ms);
    spdlog::info("Consumer created for queue: {}", source->queue_name());
    co_return run_broker(std::move(*source), std::move(events), std::move(shutdown));
}

}  // namespace tapewatch
