/*
 * Decodes one text message and maps the variant it holds, by type, to the event to forward or to
 * the ping flag. Nothing is sent from here; the caller acts on the result.
 */
#include "tools/tapewatch-core/sources/websocket/ws_message.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

namespace tapewatch::core {

WsText decode_ws_text(ServerMessageDecoder& decoder, std::string_view text) {
    auto message = decoder.decode(text);
    if (!message) {
        spdlog::warn("Failed to parse WebSocket message: {} - {}", message.error(), text);
        // Both fields stay empty, so `dispatch_frames` goes on to the next frame and the
        // connection survives.
        return {};
    }
    return std::visit(
        [&](auto&& payload) -> WsText {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, AlertRowWrapper>) {
                return {AlertEvent::Row{std::move(payload.row)}};
            } else if constexpr (std::is_same_v<T, quorvalis::types::NewsContext>) {
                spdlog::debug("Received NewsContext for {}", payload.symbol);
                return {AlertEvent::News{std::move(payload)}};
            } else if constexpr (std::is_same_v<T, StatusMessage>) {
                spdlog::debug("Received status: connected={}", payload.connected);
                if (payload.connected) return {AlertEvent::Connected{}};
                return {AlertEvent::Disconnected{}};
            } else {
                // Every type not named above lands here, so a new message type without its own
                // branch would be answered with a pong.
                return {std::nullopt, true};
            }
        },
        std::move(*message));
}

}  // namespace tapewatch::core
