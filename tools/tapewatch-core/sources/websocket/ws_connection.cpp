#include "tools/tapewatch-core/sources/websocket/ws_connection.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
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

asio::awaitable<std::expected<OpenConnection, Error>> open_connection(WebSocketEndpoint endpoint) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_ec, addresses] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
    if (resolve_ec)
        co_return std::unexpected(Error(fmt::format("Failed to resolve {}: {}", endpoint.host, resolve_ec.message())));

    beast::tcp_stream stream(executor);
    stream.expires_after(WebSocketLimits::connect_timeout);
    auto [connect_ec, peer] = co_await stream.async_connect(addresses, use_tuple);
    if (connect_ec == beast::error::timeout)
        co_return std::unexpected(Error(fmt::format("Connecting to {}:{} timed out after {} s", endpoint.host,
                                                    endpoint.port, WebSocketLimits::connect_timeout.count())));
    if (connect_ec)
        co_return std::unexpected(
            Error(fmt::format("Failed to connect to {}:{}: {}", endpoint.host, endpoint.port, connect_ec.message())));
    (void)peer;

    if (!endpoint.tls) {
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
        co_return std::unexpected(
            Error(fmt::format("Failed to load trusted certificates: {}", context.error().error.message())));
    }
    open.tls = std::make_unique<asio::ssl::context>(std::move(*context));

    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *open.tls);
    if (auto named = platform::net::expect_peer_name(tls_stream.native_handle(), endpoint.host, true, true); !named) {
        if (named.error().step == platform::net::TlsSetupStep::ServerName)
            co_return std::unexpected(Error("TLS setup failed: could not set the server name"));
        co_return std::unexpected(
            Error(fmt::format("TLS setup failed: could not expect the name {} in the certificate", endpoint.host)));
    }
    // The TLS handshake has a deadline of its own, apart from the connect's.
    beast::get_lowest_layer(tls_stream).expires_after(WebSocketLimits::connect_timeout);
    auto [tls_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_ec == beast::error::timeout)
        co_return std::unexpected(Error(fmt::format("TLS handshake with {}:{} timed out after {} s", endpoint.host,
                                                    endpoint.port, WebSocketLimits::connect_timeout.count())));
    if (tls_ec) co_return std::unexpected(Error(fmt::format("TLS handshake failed: {}", tls_ec.message())));
    beast::get_lowest_layer(tls_stream).expires_never();
    open.ws = std::make_unique<WsStream>(WsTransport::tls(std::move(tls_stream)));
    if (auto upgraded = co_await upgrade(*open.ws, endpoint, open.response); !upgraded)
        co_return std::unexpected(std::move(upgraded.error()));
    co_return open;
}

}  // namespace tapewatch::core
