#pragma once
// Opening a connection to the WebSocket alert feed: resolve, TCP connect, TLS for wss (the
// system's roots, the host name checked, SNI) and the upgrade, each under its own deadline; and
// the life of the connection once open. Internal to the WebSocket source. Whatever the kind of
// stream, the WebSocket runs over one transport type (ws_transport.hpp), and everything done on
// it is compiled in one file (ws_session.cpp).

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tools/tapewatch-core/error.hpp"
#include "tools/tapewatch-core/events/alert_event.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_transport.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_url.hpp"

namespace tapewatch::core {

using WsStream = boost::beast::websocket::stream<WsTransport>;

/// An open connection and everything it needs, held by pointer so that an attempt abandoned on
/// shutdown owns what it still touches.
struct OpenConnection {
    std::unique_ptr<boost::asio::ssl::context> tls;  // outlives the stream that uses it
    std::unique_ptr<WsStream> ws;
    boost::beast::websocket::response_type response;
};

/// Resolve, connect, TLS for wss and the upgrade. Takes everything by value: a shutdown abandons
/// it, and it then ends at its own deadline or with the runtime.
boost::asio::awaitable<std::expected<OpenConnection, Error>> open_connection(WebSocketEndpoint endpoint);

/// The opening handshake on a connected transport, under the handshake deadline.
boost::asio::awaitable<std::expected<void, Error>> upgrade(WsStream& ws, const WebSocketEndpoint& endpoint,
                                                           boost::beast::websocket::response_type& response);

/// One open connection's life: every text message decoded and forwarded as an AlertEvent,
/// pings answered, an orderly Close on shutdown. Returns success only when it closed the
/// connection because the shutdown signal became true; otherwise why the connection ended.
boost::asio::awaitable<std::expected<void, Error>> consume_connection(OpenConnection& open, AlertEventSender& events,
                                                                      ShutdownReceiver& shutdown);

}  // namespace tapewatch::core
