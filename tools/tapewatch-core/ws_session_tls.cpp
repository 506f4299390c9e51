// The session code instantiated for TLS (wss://) connections, and the TLS set-up before it: the
// system's roots, the host name checked, SNI, the handshake under its own deadline. See
// ws_session.hpp.
#include <openssl/ssl.h>

#include <memory>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tools/tapewatch-core/ws_session.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using platform::async::use_tuple;

asio::awaitable<std::expected<TlsConnection, Error>> open_tls(beast::tcp_stream stream,
                                                              const WebSocketEndpoint& endpoint) {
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
    if (auto upgraded = co_await ws_session::upgrade(ws, endpoint, open.response); !upgraded)
        co_return std::unexpected(std::move(upgraded.error()));
    co_return open;
}

asio::awaitable<std::expected<void, Error>> consume_connection(TlsConnection& open, AlertEventSender& events,
                                                               ShutdownReceiver& shutdown) {
    return ws_session::consume_open(open, events, shutdown);
}

}  // namespace tapewatch::core
