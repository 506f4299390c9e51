#pragma once
// Opening a connection to the WebSocket alert feed: resolve, TCP connect, TLS for wss (the
// system's roots, the host name checked, SNI) and the upgrade, each under its own deadline; and
// the life of the connection once open. Internal to the WebSocket source. What is done on each
// kind of stream is compiled in a file of its own (ws_session_plain.cpp, ws_session_tls.cpp).

#include <expected>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tools/tapewatch-core/alert_event.hpp"
#include "tools/tapewatch-core/error.hpp"
#include "tools/tapewatch-core/ws_url.hpp"

namespace tapewatch::core {

/// An open connection and everything it needs, held by pointer so that an attempt abandoned on
/// shutdown owns what it still touches.
template <class Ws>
struct OpenConnection {
    std::unique_ptr<boost::asio::ssl::context> tls;  // outlives the stream that uses it
    std::unique_ptr<Ws> ws;
    boost::beast::websocket::response_type response;
};
using PlainConnection = OpenConnection<boost::beast::websocket::stream<boost::beast::tcp_stream>>;
using TlsConnection =
    OpenConnection<boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>;
using OpenedConnection = std::variant<PlainConnection, TlsConnection>;

/// Resolve, connect, TLS for wss and the upgrade. Takes everything by value: a shutdown abandons
/// it, and it then ends at its own deadline or with the runtime.
boost::asio::awaitable<std::expected<OpenedConnection, Error>> open_connection(WebSocketEndpoint endpoint);

/// The upgrade on a connected TCP stream, and for wss the TLS handshake before it.
boost::asio::awaitable<std::expected<PlainConnection, Error>> open_plain(boost::beast::tcp_stream stream,
                                                                         const WebSocketEndpoint& endpoint);
boost::asio::awaitable<std::expected<TlsConnection, Error>> open_tls(boost::beast::tcp_stream stream,
                                                                     const WebSocketEndpoint& endpoint);

/// One open connection's life: every text message decoded and forwarded as an AlertEvent,
/// pings answered, an orderly Close on shutdown. Returns success only when it closed the
/// connection because the shutdown signal became true; otherwise why the connection ended.
boost::asio::awaitable<std::expected<void, Error>> consume_connection(PlainConnection& open, AlertEventSender& events,
                                                                      ShutdownReceiver& shutdown);
boost::asio::awaitable<std::expected<void, Error>> consume_connection(TlsConnection& open, AlertEventSender& events,
                                                                      ShutdownReceiver& shutdown);

}  // namespace tapewatch::core
