#pragma once
// The envelope of every text message the WebSocket alert feed sends: "type" names the variant
// and "data" holds its payload, in either order, other keys ignored; or the two-element array
// form [type, data].

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/decode.hpp"
#include "tools/tapewatch-core/rows/alert_row.hpp"
#include "types/news/news_context.hpp"

namespace tapewatch::core {

/// "Alert": a row the server formatted; its keys sit directly inside "data".
struct AlertRowWrapper {
    AlertRow row;
    friend bool operator==(const AlertRowWrapper&, const AlertRowWrapper&) = default;
};

/// "Status": whether the server reports itself connected to its own feed.
struct StatusMessage {
    bool connected = false;
    friend bool operator==(const StatusMessage&, const StatusMessage&) = default;
};

/// "Ping": an application-level ping, answered with the text {"type":"Pong"}.
struct PingMessage {
    friend bool operator==(const PingMessage&, const PingMessage&) = default;
};

using ServerMessage = std::variant<AlertRowWrapper, quorvalis::types::NewsContext, StatusMessage, PingMessage>;

/// Decodes server messages, reusing its parser's buffers. One per thread (the WebSocket
/// source keeps one for its connection).
class ServerMessageDecoder {
public:
    /// One text frame's whole text as a ServerMessage, or the reason it is not one ("missing
    /// field `type`", "unknown variant `X`, expected one of `Alert`, `NewsContext`, `Status`,
    /// `Ping`", a syntax error with its position, or the payload's own decode error).
    std::expected<ServerMessage, std::string> decode(std::string_view text);

private:
    platform::json::Parser parser_;
};

/// The same with a decoder private to the calling thread.
std::expected<ServerMessage, std::string> decode_server_message(std::string_view text);

}  // namespace tapewatch::core
