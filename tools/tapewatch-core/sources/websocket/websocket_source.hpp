#pragma once
// The WebSocket alert source: one connection at a time to the alert feed, each text message
// decoded as a ServerMessage and forwarded to the event loop as an AlertEvent, pings answered at
// both levels, a fixed 5 s pause after every failure, and an orderly Close on shutdown. This unit
// is the reconnect loop; the URL and its key are handled in ws_url, opening the connection (TCP,
// TLS, upgrade) in ws_connection, and the frame pump of an open one in ws_session.
//
// Everything here runs on the runtime's executor inside the one source task; the source keeps
// no state between calls besides its URL, so `run` and `connect_and_consume` may be awaited from
// any coroutine of that executor (one at a time).

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tools/tapewatch-core/error.hpp"
#include "tools/tapewatch-core/events/alert_event.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_url.hpp"

namespace tapewatch::core {

/// Limits that keep a misbehaving server from stalling or bloating the source.
struct WebSocketLimits {
    /// Largest message accepted; a bigger one ends the connection (close code 1009).
    static constexpr std::size_t max_message_bytes = 1 << 20;
    /// Deadline for the TCP connect, and separately for the TLS handshake. A shutdown ends any
    /// of these waits at once.
    static constexpr std::chrono::seconds connect_timeout{10};
    /// Deadline for the WebSocket opening handshake.
    static constexpr std::chrono::seconds handshake_timeout{10};
    /// How long the Close on shutdown may wait for the server's answer before the socket is
    /// simply closed: short, since the program is stopping and the terminal waits for it.
    static constexpr std::chrono::milliseconds close_timeout{500};
    /// The fixed pause between a failed or ended connection and the next attempt.
    static constexpr std::chrono::seconds reconnect_pause{5};
};

class WebSocketSource {
public:
    /// A source for `url` (ws or wss, API key already in the query). Connects nothing.
    static WebSocketSource create(std::string url);

    /// The source task's whole life: connect, consume, and after every failure log it, send
    /// AlertEvent::Disconnected and wait 5 s (or until the shutdown signal changes). Returns
    /// once the shutdown signal is true; drops `events` then.
    boost::asio::awaitable<void> run(AlertEventSender events, ShutdownReceiver shutdown) const;

    /// One connection's life. Returns success only when it closed the connection because the
    /// shutdown signal became true; otherwise an error saying why the connection ended.
    boost::asio::awaitable<std::expected<void, Error>> connect_and_consume(AlertEventSender& events,
                                                                           ShutdownReceiver& shutdown) const;

private:
    explicit WebSocketSource(WebSocketUrl url) : url_(std::move(url)) {}
    WebSocketUrl url_;
};

}  // namespace tapewatch::core
