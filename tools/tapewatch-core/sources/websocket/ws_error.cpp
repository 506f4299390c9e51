/*
 * Sorts a WebSocketError by its step and code, and renders the text shown for it. The three
 * predicates only compare stored values, and `to_string` uses them to choose between wordings
 * within a step.
 */
#include "tools/tapewatch-core/sources/websocket/ws_error.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace tapewatch::core {

namespace beast = boost::beast;

bool WebSocketError::timed_out() const noexcept { return code == beast::error::timeout; }

bool WebSocketError::closed_by_server() const noexcept {
    return step == Step::Receive && code == beast::websocket::error::closed;
}

bool WebSocketError::stream_ended() const noexcept {
    if (step != Step::Receive) return false;
    // No code at all counts as an end too: `dispatch_frames` reports that when the frame channel
    // fails instead of delivering a frame.
    return !code || code == boost::asio::error::eof || code == boost::asio::ssl::error::stream_truncated ||
           code == beast::http::error::end_of_stream;
}

std::string WebSocketError::to_string() const {
    switch (step) {
        case Step::ParseUrl: return fmt::format("Invalid WebSocket URL: {}", detail);
        case Step::Resolve: return fmt::format("Failed to resolve {}: {}", host, code.message());
        // The same step has two wordings: Beast's timeout code gives "Connecting to h:80 timed out
        // after 10 s", any other code its own message.
        case Step::Connect:
            if (timed_out())
                return fmt::format("Connecting to {}:{} timed out after {} s", host, port, deadline.count());
            return fmt::format("Failed to connect to {}:{}: {}", host, port, code.message());
        case Step::LoadTrust: return fmt::format("Failed to load trusted certificates: {}", code.message());
        case Step::SetServerName: return "TLS setup failed: could not set the server name";
        case Step::ExpectPeerName:
            return fmt::format("TLS setup failed: could not expect the name {} in the certificate", host);
        case Step::TlsHandshake:
            if (timed_out())
                return fmt::format("TLS handshake with {}:{} timed out after {} s", host, port, deadline.count());
            return fmt::format("TLS handshake failed: {}", code.message());
        case Step::Upgrade:
            // The timeout is tested first, as it has no HTTP answer to quote. A declined upgrade
            // with status 401 reads "HTTP 401" followed by the server's reason phrase.
            if (timed_out()) return fmt::format("WebSocket upgrade timed out after {} s", deadline.count());
            // Only a declined upgrade comes with a response worth quoting.
            if (code == beast::websocket::error::upgrade_declined)
                return fmt::format("WebSocket handshake failed: HTTP {} {}", http_status, http_reason);
            return fmt::format("WebSocket handshake failed: {}", code.message());
        case Step::Receive:
            // A Close frame is told apart from a bare end of stream; what is left, such as a
            // connection reset, shows its code's message.
            if (closed_by_server()) return "Connection closed by server";
            if (stream_ended()) return "WebSocket stream ended";
            return fmt::format("WebSocket receive error: {}", code.message());
        case Step::Failure: return fmt::format("WebSocket failure: {}", detail);
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new step lacks a case.
    return "WebSocket error";
}

}  // namespace tapewatch::core
