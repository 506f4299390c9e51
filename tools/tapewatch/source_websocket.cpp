#include "tools/tapewatch/sources.hpp"

namespace tapewatch {

boost::asio::awaitable<std::expected<SourceTask, core::Error>> start_websocket_source(
    std::string, core::AlertEventSender, core::ShutdownReceiver, boost::asio::any_io_executor) {
    co_return std::unexpected(core::Error("the WebSocket source is not built yet"));
}

}  // namespace tapewatch
