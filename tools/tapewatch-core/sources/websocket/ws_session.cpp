// What is done on an open WebSocket connection: the opening handshake, then a receiving half
// that reads frames and a dispatching half that decodes them, answers pings and closes on
// shutdown. The one place where Beast's WebSocket stream is expanded (over WsTransport, whatever
// the kind of stream beneath).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/async/select.hpp"
#include "platform/async/use_tuple.hpp"
#include "platform/net/tcp_options.hpp"
#include "tools/tapewatch-core/recording/recorder.hpp"
#include "tools/tapewatch-core/sources/websocket/server_message.hpp"
#include "tools/tapewatch-core/sources/websocket/websocket_source.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_connection.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_message.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using platform::async::use_tuple;

namespace {

void configure(WsStream& ws) {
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

asio::awaitable<std::expected<void, Error>> upgrade_stream(WsStream& ws, const WebSocketEndpoint& endpoint,
                                                           websocket::response_type& response) {
    configure(ws);
    auto [ec] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, use_tuple);
    if (!ec) co_return std::expected<void, Error>{};
    WebSocketError error{.step = WebSocketError::Step::Upgrade,
                         .code = ec,
                         .host = endpoint.host,
                         .port = endpoint.port,
                         .deadline = WebSocketLimits::handshake_timeout};
    // Only a declined upgrade comes with a response worth keeping; on any other failure the
    // response is a placeholder, not something the server said.
    if (ec == websocket::error::upgrade_declined) {
        error.http_status = response.result_int();
        error.http_reason = std::string(response.reason());
    }
    co_return std::unexpected(Error(std::move(error)));
}

constexpr std::string_view text_pong = R"({"type":"Pong"})";

// What the receiving coroutine hands to the dispatching one: one message, or the end of the
// connection with the error code that ends it.
struct Frame {
    enum class Kind { Text, Binary, End } kind = Kind::End;
    std::string payload;
    std::optional<websocket::close_reason> close;  // set when the server sent a Close frame
    boost::system::error_code end;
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

asio::awaitable<void> receive_frames(WsStream& ws, FrameChannel& frames) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        (void)n;
        Frame frame;
        if (!ec) {
            frame.kind = ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
            frame.payload = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
        } else {
            if (ec == websocket::error::closed) frame.close = ws.reason();
            frame.end = ec;
        }
        bool last = frame.kind == Frame::Kind::End;
        auto [send_ec] = co_await frames.async_send(boost::system::error_code{}, std::move(frame), use_tuple);
        if (send_ec || last) co_return;
    }
}

// Ends every operation on the stream, whether or not it honours cancellation.
void close_socket(WsStream& ws) {
    boost::system::error_code ignored;
    ws.next_layer().tcp().socket().close(ignored);
}

// Ends the receiving half when the dispatcher stops for a reason of its own.
void abandon(WsStream& ws, FrameChannel& frames) {
    frames.close();
    close_socket(ws);
}

// Sends a Close frame without payload and waits a short while for the server's answer. The
// answer is read by the receiving half's read, already pending, which a deadline set now on the
// stream would not cover (Beast applies it to operations started later): a server that neither
// answers nor hangs up would hold the stop until the closing handshake's own timeout. So a timer
// of our own closes the socket at the deadline, which ends the close (its write too) and that
// read at once.
asio::awaitable<void> close_politely(WsStream& ws) {
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(WebSocketLimits::close_timeout);
    auto closed = std::make_shared<bool>(false);
    deadline.async_wait([&ws, closed](boost::system::error_code ec) {
        if (!ec && !*closed) close_socket(ws);
    });
    co_await ws.async_close(websocket::close_reason{}, use_tuple);
    *closed = true;
    deadline.cancel();
}

asio::awaitable<std::expected<void, Error>> dispatch_frames(WsStream& ws, FrameChannel& frames,
                                                            AlertEventSender& events, ShutdownReceiver& shutdown) {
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
            const bool got_frame = woke.has<0>() && (woke.first == 0 || !std::get<0>(woke.get<0>()));
            if (!got_frame) {
                // A closed watch can never become true; stop waiting on it so it cannot spin.
                if (woke.has<1>() && !woke.get<1>()) watch_open = false;
                continue;
            }
            next = std::move(woke.get<0>());
        } else {
            next = co_await frames.async_receive(use_tuple);
        }
        auto& [receive_ec, frame] = next;
        if (receive_ec) {
            abandon(ws, frames);
            co_return std::unexpected(Error(WebSocketError{.step = WebSocketError::Step::Receive}));
        }

        switch (frame.kind) {
            case Frame::Kind::Binary: spdlog::debug("Received binary message (ignored)"); break;
            case Frame::Kind::End:
                if (frame.close)
                    spdlog::info("Alert WS: received Close frame from server: {}", close_debug_form(*frame.close));
                co_return std::unexpected(
                    Error(WebSocketError{.step = WebSocketError::Step::Receive, .code = frame.end}));
            case Frame::Kind::Text: {
                if (record_message(RecordedSource::WebSocket, frame.payload))
                    events.send(AlertEvent::RecordingFailed{});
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

asio::awaitable<std::expected<void, Error>> consume(WsStream& ws, AlertEventSender& events,
                                                    ShutdownReceiver& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    FrameChannel frames(executor, frame_channel_capacity);
    // Both halves end together: the receiver on the end of the connection, the dispatcher on that
    // end or on shutdown (whose Close makes the receiver's read finish).
    co_return co_await (receive_frames(ws, frames) && dispatch_frames(ws, frames, events, shutdown));
}

}  // namespace

asio::awaitable<std::expected<void, Error>> upgrade(WsStream& ws, const WebSocketEndpoint& endpoint,
                                                    websocket::response_type& response) {
    return upgrade_stream(ws, endpoint, response);
}

asio::awaitable<std::expected<void, Error>> consume_connection(OpenConnection& open, AlertEventSender& events,
                                                               ShutdownReceiver& shutdown) {
    auto& ws = *open.ws;
    bool keepalive = platform::net::tune_tcp_socket(ws.next_layer().tcp().socket());
    spdlog::info("WebSocket connected (status: {} {}, TCP keepalive: {})", open.response.result_int(),
                 std::string(open.response.reason()), keepalive ? "enabled" : "unavailable");
    events.send(AlertEvent::Connected{});
    co_return co_await consume(ws, events, shutdown);
}

}  // namespace tapewatch::core
