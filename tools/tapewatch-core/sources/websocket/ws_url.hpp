#pragma once
// The alert feed's URL: split into what the connection needs and what may be shown, since the API
// key travels in its query. Plain functions; any thread may call them.

#include <expected>
#include <string>
#include <string_view>

namespace tapewatch::core {

/// Where a ws:// or wss:// URL points, split the way the connection needs it.
struct WebSocketEndpoint {
    bool tls = false;
    /// Host name or address as written (IPv6 without brackets), used for DNS, SNI and the
    /// certificate's name check.
    std::string host;
    std::string port;
    /// The Host header: host, plus ":port" when the port is not the scheme's default.
    std::string host_header;
    /// Path and query as sent in the request line; bytes a request target may not carry
    /// (controls, blanks, non-ASCII, quotes and the like) are percent-encoded.
    std::string target;

    friend bool operator==(const WebSocketEndpoint&, const WebSocketEndpoint&) = default;
};

/// Splits a ws or wss URL; the error text says what is wrong with it (it never quotes the URL,
/// which carries the API key).
std::expected<WebSocketEndpoint, std::string> parse_websocket_url(std::string_view url);

/// The URL with every api_key query parameter removed together with its separator, so that it
/// can be logged. The key start-up appends is taken to run to the end of the URL, since it is
/// appended verbatim and may itself contain '&'.
std::string redact_api_key(std::string_view url);

/// The URL as it may be shown: the password rule of every URI (platform::amqp::mask_password,
/// "<unparseable URI>" included), then the value of every api_key parameter replaced by "***";
/// the last one runs to the end of the URL, since start-up appends the key verbatim.
std::string mask_websocket_url(std::string_view url);

/// A configured feed URL taken apart once, where it is built into a source: the text that may be
/// shown, with every key masked, and where the connection goes, the key only in its target. Nothing
/// else keeps the URL, so no log line or error text can quote the key.
struct WebSocketUrl {
    /// `mask_websocket_url(redact_api_key(url))`.
    std::string shown;
    /// What `parse_websocket_url` made of it.
    std::expected<WebSocketEndpoint, std::string> endpoint;
};
WebSocketUrl split_websocket_url(std::string_view url);

}  // namespace tapewatch::core
