/*
 * Turns an endpoint into an open WebSocket connection: it resolves the name, connects TCP, then
 * moves the connected stream into open_plain or open_tls according to the endpoint's tls flag. The
 * first step that fails ends the coroutine with an Error naming that step, and the later ones are
 * not tried.
 */
#include "tools/tapewatch-core/ws_connection.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>

#include "platform/async/use_tuple.hpp"
#include "tools/tapewatch-core/websocket_source.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using platform::async::use_tuple;

asio::awaitable<std::expected<OpenedConnection, Error>> open_connection(WebSocketEndpoint endpoint) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_ec, addresses] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
    if (resolve_ec)
        co_return std::unexpected(Error(fmt::format("Failed to resolve {}: {}", endpoint.host, resolve_ec.message())));

    beast::tcp_stream stream(executor);
    // Has to be set before the connect starts, as it governs operations begun after it. When it
    // passes, the connect completes with beast::error::timeout, tested ahead of the general case
    // to get its own text.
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
        // The connect deadline would otherwise stay armed and cut off later reads and writes on
        // this stream.
        stream.expires_never();
        auto open = co_await open_plain(std::move(stream), endpoint);
        if (!open) co_return std::unexpected(std::move(open.error()));
        co_return OpenedConnection(std::move(*open));
    }
    auto open = co_await open_tls(std::move(stream), endpoint);
    if (!open) co_return std::unexpected(std::move(open.error()));
    co_return OpenedConnection(std::move(*open));
}

}  // namespace tapewatch::core
