#include "tools/tapewatch-core/ws_consumer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <cctype>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/async/select.hpp"
#include "tools/tapewatch-core/recorder.hpp"
#include "tools/tapewatch-core/server_message.hpp"
#include "tools/tapewatch-core/shutdown_wait.hpp"
#include "tools/tapewatch-core/ws_message.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view api_key_name = "api_key=";
constexpr std::string_view text_pong = R"({"type":"Pong"})";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Bytes a request target may carry as they are (RFC 3986 unreserved, sub-delims, ':', '@', '/',
// '?' and '%'); anything else is percent-encoded so a key with blanks or line breaks cannot
// break or extend the request line.
bool target_safe(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The value of the api_key parameter start-up appended (the last one), so that error texts can be
// scrubbed of it whatever a lower layer chose to quote.
std::string api_key_of(std::string_view url) {
    auto query = url.find('?');
    if (query == std::string_view::npos) return {};
    for (auto pos = url.size(); pos > query;) {
        pos = url.rfind(api_key_name, pos - 1);
        if (pos == std::string_view::npos || pos <= query) break;
        if (url[pos - 1] == '?' || url[pos - 1] == '&') return std::string(url.substr(pos + api_key_name.size()));
        if (pos == 0) break;
    }
    return {};
}

std::string scrub(std::string text, std::string_view key) {
    if (key.empty()) return text;
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 3))
        text.replace(pos, key.size(), "***");
    return text;
}

// What the receiving coroutine hands to the dispatching one: one message, or the end of the
// connection with the error text that ends it.
struct Frame {
    enum class Kind { Text, Binary, End } kind = Kind::End;
    std::string payload;
    std::optional<websocket::close_reason> close;  // set when the server sent a Close frame
    std::string end_error;
};

// A small bound keeps a fast server from filling memory while the loop is busy: the receiver
// simply stops reading until the dispatcher catches up.
using FrameChannel = asio::experimental::channel<void(boost::system::error_code, Frame)>;
constexpr std::size_t frame_channel_capacity = 8;

std::string close_debug_form(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none) return "None";
    return fmt::format("CloseFrame {{ code: {}, reason: \"{}\" }}", static_cast<unsigned>(reason.code),
                       std::string_view(reason.reason.data(), reason.reason.size()));
}

bool is_stream_end(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == beast::http::error::end_of_stream;
}

template <class Ws>
asio::awaitable<void> receive_frames(Ws& ws, FrameChannel& frames) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        (void)n;
        Frame frame;
        if (!ec) {
            frame.kind = ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
            frame.payload = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
        } else if (ec == websocket::error::closed) {
            frame.close = ws.reason();
            frame.end_error = "Connection closed by server";
        } else if (is_stream_end(ec)) {
            frame.end_error = "WebSocket stream ended";
        } else {
            frame.end_error = fmt::format("WebSocket receive error: {}", ec.message());
        }
        bool last = frame.kind == Frame::Kind::End;
        auto [send_ec] = co_await frames.async_send(boost::system::error_code{}, std::move(frame), use_tuple);
        if (send_ec || last) co_return;
    }
}

// Ends the receiving half when the dispatcher stops for a reason of its own.
template <class Ws>
void abandon(Ws& ws, FrameChannel& frames) {
    frames.close();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
}

// Sends a Close frame without payload and waits a short while for the server's answer; a server
// that does not answer in time gets its socket closed by the stream's deadline, which ends every
// operation on it whether or not it honours cancellation.
template <class Ws>
asio::awaitable<void> close_politely(Ws& ws) {
    beast::get_lowest_layer(ws).expires_after(WebSocketLimits::close_timeout);
    co_await ws.async_close(websocket::close_reason{}, use_tuple);
}

template <class Ws>
asio::awaitable<std::expected<void, Error>> dispatch_frames(Ws& ws, FrameChannel& frames, AlertEventSender& events,
                                                            ShutdownReceiver& shutdown) {
    ServerMessageDecoder decoder;
    bool watch_open = true;
    for (;;) {
        if (shutdown.current()) {
            spdlog::info("Shutdown signal received, closing WebSocket");
            frames.close();
            co_await close_politely(ws);
            co_return std::expected<void, Error>{};
        }

        std::tuple<boost::system::error_code, Frame> next;
        if (watch_open) {
            auto woke = co_await platform::async::select(frames.async_receive(use_tuple), shutdown.async_changed());
            // A receive that lost the race reports its cancellation as an error; it only counts
            // when it had a frame in hand before the cancellation reached it.
            const bool got_frame =
                woke.template has<0>() && (woke.first == 0 || !std::get<0>(woke.template get<0>()));
            if (!got_frame) {
                // A closed watch can never become true; stop waiting on it so it cannot spin.
                if (woke.template has<1>() && !woke.template get<1>()) watch_open = false;
                continue;
            }
            next = std::move(woke.template get<0>());
        } else {
            next = co_await frames.async_receive(use_tuple);
        }
        auto& [receive_ec, frame] = next;
        if (receive_ec) {
            abandon(ws, frames);
            co_return std::unexpected(Error("WebSocket stream ended"));
        }

        switch (frame.kind) {
        case Frame::Kind::Binary:
            spdlog::debug("Received binary message (ignored)");
            break;
        case Frame::Kind::End:
            if (frame.close)
                spdlog::info("Alert WS: received Close frame from server: {}", close_debug_form(*frame.close));
            co_return std::unexpected(Error(std::move(frame.end_error)));
        case Frame::Kind::Text: {
            record_message(RecordedSource::WebSocket, frame.payload);
            auto message = decode_ws_text(decoder, frame.payload);
            if (message.event) {
                events.send(std::move(*message.event));
            } else if (message.ping) {
                spdlog::info("Received app-level ping, sending text pong");
                ws.text(true);
                // A failed write shows up as a broken connection at the next receive.
                co_await ws.async_write(asio::buffer(text_pong), use_tuple);
            }
            break;
        }
        }
    }
}

template <class Ws>
asio::awaitable<std::expected<void, Error>> consume(Ws& ws, AlertEventSender& events, ShutdownReceiver& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    FrameChannel frames(executor, frame_channel_capacity);
    // Both halves end together: the receiver on the end of the connection, the dispatcher on that
    // end or on shutdown (whose Close makes the receiver's read finish).
    co_return co_await (receive_frames(ws, frames) && dispatch_frames(ws, frames, events, shutdown));
}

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
        if (kind == websocket::frame_type::ping) spdlog::info("Received WS ping, sending WS pong");
        else if (kind == websocket::frame_type::pong) spdlog::debug("Received WebSocket pong");
    });
}

template <class Ws>
asio::awaitable<std::expected<void, Error>> upgrade(Ws& ws, const WebSocketEndpoint& endpoint,
                                                    websocket::response_type& response) {
    configure(ws);
    auto [ec] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, use_tuple);
    if (!ec) co_return std::expected<void, Error>{};
    if (ec == beast::error::timeout)
        co_return std::unexpected(Error(fmt::format("WebSocket upgrade timed out after {} s",
                                                    WebSocketLimits::handshake_timeout.count())));
    // Only a declined upgrade comes with a response worth quoting; on any other failure the
    // response is a placeholder, not something the server said.
    if (ec == websocket::error::upgrade_declined)
        co_return std::unexpected(Error(fmt::format("WebSocket handshake failed: HTTP {} {}", response.result_int(),
                                                    std::string(response.reason()))));
    co_return std::unexpected(Error(fmt::format("WebSocket handshake failed: {}", ec.message())));
}

// An open connection and everything it needs, held by pointer so that an attempt abandoned on
// shutdown owns what it still touches.
template <class Ws>
struct OpenConnection {
    std::unique_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    std::unique_ptr<Ws> ws;
    websocket::response_type response;
};
using PlainConnection = OpenConnection<websocket::stream<beast::tcp_stream>>;
using TlsConnection = OpenConnection<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;
using Opened = std::variant<PlainConnection, TlsConnection>;

// Resolve, connect, TLS for wss and the upgrade. Takes everything by value: a shutdown abandons
// it, and it then ends at its own deadline or with the runtime.
asio::awaitable<std::expected<Opened, Error>> open_connection(WebSocketEndpoint endpoint) {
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
        co_return std::unexpected(Error(
            fmt::format("Failed to connect to {}:{}: {}", endpoint.host, endpoint.port, connect_ec.message())));
    (void)peer;

    if (!endpoint.tls) {
        stream.expires_never();
        PlainConnection open;
        open.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
        if (auto upgraded = co_await upgrade(*open.ws, endpoint, open.response); !upgraded)
            co_return std::unexpected(std::move(upgraded.error()));
        co_return Opened(std::move(open));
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
    co_return Opened(std::move(open));
}

template <class Ws>
asio::awaitable<std::expected<void, Error>> consume_open(OpenConnection<Ws>& open, AlertEventSender& events,
                                                         ShutdownReceiver& shutdown) {
    auto& ws = *open.ws;
    bool keepalive = WebSocketConsumer::set_tcp_keepalive(beast::get_lowest_layer(ws).socket());
    spdlog::info("WebSocket connected (status: {} {}, TCP keepalive: {})", open.response.result_int(),
                 std::string(open.response.reason()), keepalive ? "enabled" : "unavailable");
    events.send(AlertEvent::Connected{});
    co_return co_await consume(ws, events, shutdown);
}

}  // namespace

std::expected<WebSocketEndpoint, std::string> parse_websocket_url(std::string_view url) {
    WebSocketEndpoint endpoint;
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected("relative URL without a base");
    auto scheme = url.substr(0, scheme_end);
    std::string_view default_port;
    if (iequals(scheme, "ws")) {
        default_port = "80";
    } else if (iequals(scheme, "wss")) {
        endpoint.tls = true;
        default_port = "443";
    } else {
        return std::unexpected(fmt::format("unsupported URL scheme '{}', expected ws or wss", scheme));
    }
    auto rest = url.substr(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?");
    auto authority = rest.substr(0, authority_end);
    auto path_and_query = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected("credentials in the URL are not supported");

    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address in URL");
        endpoint.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid port in URL");
            port = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        endpoint.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (endpoint.host.empty()) return std::unexpected("empty host in URL");
    if (port.empty()) port = default_port;
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0)
        return std::unexpected("invalid port in URL");
    endpoint.port = std::string(port);

    bool ipv6 = endpoint.host.find(':') != std::string::npos;
    endpoint.host_header = ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
    if (endpoint.port != default_port) endpoint.host_header += ":" + endpoint.port;

    if (path_and_query.empty() || path_and_query.front() == '?') endpoint.target = "/";
    for (unsigned char c : path_and_query) {
        if (target_safe(c)) endpoint.target.push_back(static_cast<char>(c));
        else endpoint.target += fmt::format("%{:02X}", c);
    }
    return endpoint;
}

std::string redact_api_key(std::string_view url) {
    auto query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    std::string base(url.substr(0, query));
    auto params = url.substr(query + 1);

    // The appended key runs to the end of the URL; cut it off first.
    std::string_view appended_cut = params;
    for (std::size_t pos = params.size(); pos > 0;) {
        auto found = params.rfind(api_key_name, pos - 1);
        if (found == std::string_view::npos) break;
        if (found == 0 || params[found - 1] == '&') {
            appended_cut = params.substr(0, found == 0 ? 0 : found - 1);
            break;
        }
        if (found == 0) break;
        pos = found;
    }

    // Any further api_key parameters the configured URL itself carried.
    std::string kept;
    std::size_t start = 0;
    while (start <= appended_cut.size() && !appended_cut.empty()) {
        auto end = appended_cut.find('&', start);
        auto param = appended_cut.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!param.starts_with(api_key_name) && !param.empty()) {
            if (!kept.empty()) kept.push_back('&');
            kept += param;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!kept.empty()) base += "?" + kept;
    return base;
}

WebSocketConsumer WebSocketConsumer::create(std::string url) { return WebSocketConsumer(std::move(url)); }

bool WebSocketConsumer::set_tcp_keepalive(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);  // best effort: latency only
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) return false;
    int idle = 30;
    int interval = 10;
    auto fd = socket.native_handle();
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
        return false;
    return true;
}

asio::awaitable<std::expected<void, Error>> WebSocketConsumer::connect_and_consume(AlertEventSender& events,
                                                                                   ShutdownReceiver& shutdown) const {
    spdlog::info("Connecting to WebSocket: {}", redact_api_key(url_));
    auto endpoint = parse_websocket_url(url_);
    if (!endpoint) co_return std::unexpected(Error(fmt::format("Invalid WebSocket URL: {}", endpoint.error())));
    std::expected<void, Error> outcome;
    try {
        // Opening is raced against the shutdown signal and abandoned when it wins: a peer that
        // never answers would otherwise hold the program until the attempt's deadline.
        auto opened = co_await unless_shutdown(open_connection(*endpoint), shutdown);
        if (!opened) {
            spdlog::info("Shutdown signal received, abandoning the connection attempt");
            co_return std::expected<void, Error>{};
        }
        if (!*opened) {
            outcome = std::unexpected(std::move(opened->error()));
        } else {
            outcome = co_await std::visit([&](auto& open) { return consume_open(open, events, shutdown); }, **opened);
        }
    } catch (const std::exception& e) {
        outcome = std::unexpected(Error(fmt::format("WebSocket failure: {}", e.what())));
    }
    if (!outcome) {
        auto key = api_key_of(url_);
        co_return std::unexpected(Error(scrub(outcome.error().message(), key)));
    }
    co_return outcome;
}

asio::awaitable<void> WebSocketConsumer::run(AlertEventSender events, ShutdownReceiver shutdown) const {
    for (;;) {
        if (shutdown.current()) {
            spdlog::info("Shutdown requested, stopping WebSocket consumer");
            co_return;
        }
        auto outcome = co_await connect_and_consume(events, shutdown);
        if (outcome) co_return;
        spdlog::error("WebSocket error: {}", outcome.error().message());
        events.send(AlertEvent::Disconnected{});

        switch (co_await pause_unless_shutdown(WebSocketLimits::reconnect_pause, shutdown)) {
            case PauseEnd::Stopped:
                co_return;
            case PauseEnd::Resumed:
                continue;
            case PauseEnd::Elapsed:
                break;
        }
        spdlog::info("Reconnecting to WebSocket...");
    }
}

}  // namespace tapewatch::core
