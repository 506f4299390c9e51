#include "tools/tapewatch-core/sources/websocket/websocket_source.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tools/tapewatch-core/events/shutdown_wait.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_connection.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_url.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;

WebSocketSource WebSocketSource::create(std::string url) { return WebSocketSource(std::move(url)); }

asio::awaitable<std::expected<void, Error>> WebSocketSource::connect_and_consume(AlertEventSender& events,
                                                                                 ShutdownReceiver& shutdown) const {
    spdlog::info("Connecting to WebSocket: {}", mask_websocket_url(redact_api_key(url_)));
    auto endpoint = parse_websocket_url(url_);
    if (!endpoint) co_return std::unexpected(Error(fmt::format("Invalid WebSocket URL: {}", endpoint.error())));
    std::expected<void, Error> outcome;
    try {
        // Opening is raced against the shutdown signal and abandoned when it wins: a peer that
        // never answers would otherwise hold the program until the attempt's deadline.
        auto opened = co_await unless_shutdown(open_connection(*endpoint), shutdown);
        if (!opened) {
            spdlog::info("Shutdown signal received, abandoning the connection attempt");
            co_return std::expected<void, Error>{};
        }
        if (!*opened) {
            outcome = std::unexpected(std::move(opened->error()));
        } else {
            outcome = co_await consume_connection(**opened, events, shutdown);
        }
    } catch (const std::exception& e) {
        outcome = std::unexpected(Error(fmt::format("WebSocket failure: {}", e.what())));
    }
    if (!outcome) {
        co_return std::unexpected(Error(scrub_api_key(outcome.error().message(), url_)));
    }
    co_return outcome;
}

asio::awaitable<void> WebSocketSource::run(AlertEventSender events, ShutdownReceiver shutdown) const {
    for (;;) {
        if (shutdown.current()) {
            spdlog::info("Shutdown requested, stopping WebSocket consumer");
            co_return;
        }
        auto outcome = co_await connect_and_consume(events, shutdown);
        if (outcome) co_return;
        spdlog::error("WebSocket error: {}", outcome.error().message());
        events.send(AlertEvent::Disconnected{});

        switch (co_await pause_unless_shutdown(WebSocketLimits::reconnect_pause, shutdown)) {
            case PauseEnd::Stopped: co_return;
            case PauseEnd::Resumed: continue;
            case PauseEnd::Elapsed: break;
        }
        spdlog::info("Reconnecting to WebSocket...");
    }
}

}  // namespace tapewatch::core