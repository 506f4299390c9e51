// The session code instantiated for plain (ws://) connections; see ws_session.hpp.
#include <memory>
#include <utility>

#include "tools/tapewatch-core/ws_session.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Turns a TCP stream into a WebSocket connection by running the upgrade over it, then lets the
// session code consume that connection. The endpoint is held by reference across the suspension,
// so it must outlive the awaitable.
asio::awaitable<std::expected<PlainConnection, Error>> open_plain(beast::tcp_stream stream,
                                                                  const WebSocketEndpoint& endpoint) {
    PlainConnection open;
    open.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
    // On failure the local connection is destroyed on return, closing its socket, and the caller
    // gets only the error.
    if (auto upgraded = co_await ws_session::upgrade(*open.ws, endpoint, open.response); !upgraded)
        co_return std::unexpected(std::move(upgraded.error()));
    co_return open;
}

asio::awaitable<std::expected<void, Error>> consume_connection(PlainConnection& open, AlertEventSender& events,
                                                               ShutdownReceiver& shutdown) {
    // Not a coroutine itself: it hands back the session's awaitable, so all three referenced
    // arguments must live until that finishes.
    return ws_session::consume_open(open, events, shutdown);
}

}  // namespace tapewatch::core
