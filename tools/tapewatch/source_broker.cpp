#include "tools/tapewatch/sources.hpp"

namespace tapewatch {

boost::asio::awaitable<std::expected<SourceTask, core::Error>> start_broker_source(
    const core::Config&, core::AlertEventSender, core::ShutdownReceiver, boost::asio::any_io_executor) {
    co_return std::unexpected(core::Error("Failed to create alert consumer",
                                          core::Error("the broker source is not built yet")));
}

}  // namespace tapewatch
