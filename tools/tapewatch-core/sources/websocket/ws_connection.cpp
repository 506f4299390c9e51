/*
 * Opens one connection to the feed in a fixed order: resolve, TCP connect, for wss the TLS set-up
 * and handshake, then `upgrade`. The first step that fails ends the coroutine with an Error that
 * `failed` builds from the step, its code and the endpoint; an error from `upgrade` is passed on
 * as it is. Both kinds of stream end up inside a WsTransport, so the caller gets the same
 * OpenConnection either way.
 */
#include "tools/tapewatch-core/sources/websocket/ws_connection.hpp"

#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/async/use_tuple.hpp"
#include "platform/net/tls_client.hpp"
#include "tools/tapewatch-core/sources/websocket/websocket_source.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using platform::async::use_tuple;

namespace {

// The connect and the TLS handshake share one deadline length.
Error failed(WebSocketError::Step step, boost::system::error_code code, const WebSocketEndpoint& endpoint) {
    WebSocketError error{.step = step, .code = code, .host = endpoint.host, .port = endpoint.port};
    // Only these two steps take the deadline from here, for the text of a timeout ("timed out
    // after 10 s"); for the others it stays 0.
    if (step == WebSocketError::Step::Connect || step == WebSocketError::Step::TlsHandshake)
        error.deadline = WebSocketLimits::connect_timeout;
    return Error(std::move(error));
}

}  // namespace

asio::awaitable<std::expected<OpenConnection, Error>> open_connection(WebSocketEndpoint endpoint) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_ec, addresses] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
    if (resolve_ec) co_return std::unexpected(failed(WebSocketError::Step::Resolve, resolve_ec, endpoint));

    beast::tcp_stream stream(executor);
    // Set before the connect starts, and one 10 s span covers the attempts on all the resolved
    // addresses together.
    stream.expires_after(WebSocketLimits::connect_timeout);
    auto [connect_ec, peer] = co_await stream.async_connect(addresses, use_tuple);
    if (connect_ec) co_return std::unexpected(failed(WebSocketError::Step::Connect, connect_ec, endpoint));
    (void)peer;

    if (!endpoint.tls) {
        // The connect's deadline would otherwise stay armed and cut off reads and writes 10 s
        // after it was set; from here on the WebSocket stream applies its own timeouts.
        stream.expires_never();
        OpenConnection open;
        open.ws = std::make_unique<WsStream>(WsTransport::plain(std::move(stream)));
        if (auto upgraded = co_await upgrade(*open.ws, endpoint, open.response); !upgraded)
            co_return std::unexpected(std::move(upgraded.error()));
        co_return open;
    }

    OpenConnection open;
    // The system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured), the peer verified.
    const platform::net::TlsClientOptions trust_the_system;
    auto context = platform::net::make_tls_client_context(trust_the_system);
    if (!context) {
        co_return std::unexpected(failed(WebSocketError::Step::LoadTrust, context.error().error, endpoint));
    }
    // On the heap before the stream is made from it, so the context keeps its address when `open`
    // is moved to the caller. `ws` is declared after `tls` and so is destroyed first.
    open.tls = std::make_unique<asio::ssl::context>(std::move(*context));

    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *open.tls);
    // Has to come before the handshake, which sends the server name and checks the certificate
    // against the expected one.
    if (auto named = platform::net::expect_peer_name(tls_stream.native_handle(), endpoint.host, true, true); !named) {
        const auto step = named.error().step == platform::net::TlsSetupStep::ServerName
                              ? WebSocketError::Step::SetServerName
                              : WebSocketError::Step::ExpectPeerName;
        co_return std::unexpected(failed(step, named.error().error, endpoint));
    }
    // The TLS handshake has a deadline of its own, apart from the connect's.
    beast::get_lowest_layer(tls_stream).expires_after(WebSocketLimits::connect_timeout);
    auto [tls_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_ec) co_return std::unexpected(failed(WebSocketError::Step::TlsHandshake, tls_ec, endpoint));
    beast::get_lowest_layer(tls_stream).expires_never();
    open.ws = std::make_unique<WsStream>(WsTransport::tls(std::move(tls_stream)));
    if (auto upgraded = co_await upgrade(*open.ws, endpoint, open.response); !upgraded)
        co_return std::unexpected(std::move(upgraded.error()));
    co_return open;
}

}  // namespace tapewatch::core
