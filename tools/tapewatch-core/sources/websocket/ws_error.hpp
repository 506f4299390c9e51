#pragma once
// A WebSocket failure as it arrived: the step that failed, Asio's or Beast's error code with its
// category, and what the step was about (host and port, never the URL, whose query carries the
// API key). The text shown to the trader is rendered from these values only when it is shown.
//
// A plain copyable value; any thread.

#include <chrono>
#include <string>

#include <boost/system/error_code.hpp>

namespace tapewatch::core {

struct WebSocketError {
    /// What was being done when the failure came.
    enum class Step {
        ParseUrl,        ///< splitting the configured URL; `detail` says what is wrong with it
        Resolve,         ///< resolving `host`
        Connect,         ///< the TCP connect to `host`:`port`
        LoadTrust,       ///< loading the system's trusted roots
        SetServerName,   ///< setting `host` as the TLS server name
        ExpectPeerName,  ///< setting `host` as the name the certificate must carry
        TlsHandshake,    ///< the TLS handshake with `host`:`port`
        Upgrade,         ///< the WebSocket opening handshake; a declined one has `http_status`
        Receive,         ///< reading frames from an open connection
        Failure,         ///< an exception thrown beneath the source; `detail` holds its text
    };

    Step step = Step::Failure;
    /// Empty when the step failed without one (a TLS set-up OpenSSL refused silently, a URL).
    boost::system::error_code code{};
    std::string host{};
    std::string port{};
    /// The deadline a timed-out step had (`code` is Beast's timeout then).
    std::chrono::seconds deadline{0};
    /// The status and reason phrase of a declined upgrade, as the server sent them.
    unsigned http_status = 0;
    std::string http_reason{};
    /// The URL's fault (ParseUrl) or the exception's text (Failure).
    std::string detail{};

    /// The step's deadline passed.
    [[nodiscard]] bool timed_out() const noexcept;
    /// The server closed the connection with a Close frame.
    [[nodiscard]] bool closed_by_server() const noexcept;
    /// The stream ended without a Close frame (EOF, truncated TLS stream, no code at all).
    [[nodiscard]] bool stream_ended() const noexcept;

    /// The display text, e.g. "Failed to connect to h:80: Connection refused".
    [[nodiscard]] std::string to_string() const;
};

}  // namespace tapewatch::core
