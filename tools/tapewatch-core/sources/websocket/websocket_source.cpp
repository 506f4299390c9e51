/*
 * Keeps a WebSocket feed running: open a connection, consume it, and after an error report the
 * disconnect, pause and try again. The outcome of one attempt steers the loop, where success means
 * stop and an error means reconnect. Shutdown is observed before each attempt, while opening and
 * during the pause.
 */
#include "tools/tapewatch-core/sources/websocket/websocket_source.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "tools/tapewatch-core/events/shutdown_wait.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_connection.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_url.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;

// A malformed URL does not fail here; its error stays in the split result until a connection is
// attempted.
WebSocketSource WebSocketSource::create(std::string url) { return WebSocketSource(split_websocket_url(url)); }

asio::awaitable<std::expected<void, Error>> WebSocketSource::connect_and_consume(AlertEventSender& events,
                                                                                 ShutdownReceiver& shutdown) const {
    spdlog::info("Connecting to WebSocket: {}", url_.shown);
    const auto& endpoint = url_.endpoint;
    if (!endpoint)
        co_return std::unexpected(
            Error(WebSocketError{.step = WebSocketError::Step::ParseUrl, .detail = endpoint.error()}));
    try {
        // Opening is raced against the shutdown signal and abandoned when it wins: a peer that
        // never answers would otherwise hold the program until the attempt's deadline.
        auto opened = co_await unless_shutdown(open_connection(*endpoint), shutdown);
        // Two layers: an empty outer result means shutdown won the race, while an inner error
        // means opening failed. Shutdown returns success so that run() ends instead of
        // reconnecting.
        if (!opened) {
            spdlog::info("Shutdown signal received, abandoning the connection attempt");
            co_return std::expected<void, Error>{};
        }
        if (!*opened) co_return std::unexpected(std::move(opened->error()));
        co_return co_await consume_connection(**opened, events, shutdown);
    } catch (const std::exception& e) {
        // Turning exceptions into an Error keeps them from ending the retry loop in run().
        co_return std::unexpected(Error(WebSocketError{.step = WebSocketError::Step::Failure, .detail = e.what()}));
    }
}

// The sender and receiver are taken by value so they live in the coroutine frame across
// suspensions; the source itself must outlive the coroutine.
asio::awaitable<void> WebSocketSource::run(AlertEventSender events, ShutdownReceiver shutdown) const {
    for (;;) {
        if (shutdown.current()) {
            spdlog::info("Shutdown requested, stopping WebSocket consumer");
            co_return;
        }
        auto outcome = co_await connect_and_consume(events, shutdown);
        if (outcome) co_return;
        spdlog::error("WebSocket error: {}", outcome.error().message());
        // Sent before the pause, and also when the attempt never got as far as a connection.
        events.send(AlertEvent::Disconnected{});

        switch (co_await pause_unless_shutdown(WebSocketLimits::reconnect_pause, shutdown)) {
            case PauseEnd::Stopped: co_return;
            case PauseEnd::Resumed: continue;
            // Leaves only the switch, so the loop goes round again; Resumed does too, just without
            // the log line.
            case PauseEnd::Elapsed: break;
        }
        spdlog::info("Reconnecting to WebSocket...");
    }
}

}  // namespace tapewatch::core
