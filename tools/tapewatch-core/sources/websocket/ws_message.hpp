#pragma once
// One text message of the WebSocket alert feed, turned into what the event loop is sent: shared
// by the live WebSocket source and by the replay of a recorded WebSocket session, so that both
// decode, log and forward the same way.

#include <optional>
#include <string_view>

#include "tools/tapewatch-core/events/alert_event.hpp"
#include "tools/tapewatch-core/sources/websocket/server_message.hpp"

namespace tapewatch::core {

/// What one text message comes to.
struct WsText {
    /// The event for the loop: Row, News, Connected or Disconnected; none for a ping or an
    /// undecodable message.
    std::optional<AlertEvent> event;
    /// An application-level ping, which the live source answers.
    bool ping = false;
};

/// Decodes one text message; an undecodable one is logged at WARN with its text and gives
/// neither an event nor a ping.
WsText decode_ws_text(ServerMessageDecoder& decoder, std::string_view text);

}  // namespace tapewatch::core
