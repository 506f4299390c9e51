#include "tools/tapewatch-core/ws_connection.hpp"

#include <openssl/ssl.h>

#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/async/use_tuple.hpp"
#include "tools/tapewatch-core/websocket_source.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using platform::async::use_tuple;

namespace {

void configure(auto& ws) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        // Only the five headers of the opening handshake go out; the key travels in the query.
        request.erase(beast::http::field::user_agent);
    }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = WebSocketLimits::handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(WebSocketLimits::max_message_bytes);
    ws.control_callback([](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping)
            spdlog::info("Received WS ping, sending WS pong");
        else if (kind == websocket::frame_type::pong)
            spdlog::debug("Received WebSocket pong");
    });
}

template <class Ws>
asio::awaitable<std::expected<void, Error>> upgrade(Ws& ws, const WebSocketEndpoint& endpoint,
                                                    websocket::response_type& response) {
    configure(ws);
    auto [ec] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, use_tuple);
    if (!ec) co_return std::expected<void, Error>{};
    if (ec == beast::error::timeout)
        co_return std::unexpected(
            Error(fmt::format("WebSocket upgrade timed out after {} s", WebSocketLimits::handshake_timeout.count())));
    // Only a declined upgrade comes with a response worth quoting; on any other failure the
    // response is a placeholder, not something the server said.
    if (ec == websocket::error::upgrade_declined)
        co_return std::unexpected(Error(fmt::format("WebSocket handshake failed: HTTP {} {}", response.result_int(),
                                                    std::string(response.reason()))));
    co_return std::unexpected(Error(fmt::format("WebSocket handshake failed: {}", ec.message())));
}

}  // namespace

asio::awaitable<std::expected<OpenedConnection, Error>> open_connection(WebSocketEndpoint endpoint) {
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
        PlainConnection open;
        open.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
        if (auto upgraded = co_await upgrade(*open.ws, endpoint, open.response); !upgraded)
            co_return std::unexpected(std::move(upgraded.error()));
        co_return OpenedConnection(std::move(open));
    }

    TlsConnection open;
    open.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    auto& context = *open.tls;
    boost::system::error_code ctx_ec;
    // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR are honoured by OpenSSL here.
    context.set_default_verify_paths(ctx_ec);
    if (ctx_ec)
        co_return std::unexpected(Error(fmt::format("Failed to load trusted certificates: {}", ctx_ec.message())));
    context.set_verify_mode(asio::ssl::verify_peer, ctx_ec);
    context.set_verify_callback(asio::ssl::host_name_verification(endpoint.host), ctx_ec);

    open.ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream), context);
    auto& ws = *open.ws;
    boost::system::error_code address_ec;
    asio::ip::make_address(endpoint.host, address_ec);
    // SNI carries names only, never literal addresses.
    if (address_ec && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), endpoint.host.c_str()))
        co_return std::unexpected(Error("TLS setup failed: could not set the server name"));
    // The TLS handshake has a deadline of its own, apart from the connect's.
    beast::get_lowest_layer(ws).expires_after(WebSocketLimits::connect_timeout);
    auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_ec == beast::error::timeout)
        co_return std::unexpected(Error(fmt::format("TLS handshake with {}:{} timed out after {} s", endpoint.host,
                                                    endpoint.port, WebSocketLimits::connect_timeout.count())));
    if (tls_ec) co_return std::unexpected(Error(fmt::format("TLS handshake failed: {}", tls_ec.message())));
    beast::get_lowest_layer(ws).expires_never();
    if (auto upgraded = co_await upgrade(ws, endpoint, open.response); !upgraded)
        co_return std::unexpected(std::move(upgraded.error()));
    co_return OpenedConnection(std::move(open));
}

}  // namespace tapewatch::core
