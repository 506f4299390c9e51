#include <utility>

#include <spdlog/spdlog.h>

#include "tools/tapewatch-core/sources/websocket/websocket_source.hpp"
#include "tools/tapewatch/sources.hpp"

namespace tapewatch {
namespace {

// The task owns the source and the sender; both go when `run` returns, which closes the
// channel and lets the loop see the source's end.
SourceTask run_websocket(core::WebSocketSource source, core::AlertEventSender events, core::ShutdownReceiver shutdown) {
    co_await source.run(std::move(events), std::move(shutdown));
    co_return SourceResult{};
}

}  // namespace

boost::asio::awaitable<std::expected<SourceTask, core::Error>> start_websocket_source(std::string url,
                                                                                      core::AlertEventSender events,
                                                                                      core::ShutdownReceiver shutdown) {
    // Building the source cannot fail; connection problems are the task's to log and retry.
    auto source = core::WebSocketSource::create(std::move(url));
    spdlog::info("Using WebSocket consumer");
    co_return run_websocket(std::move(source), std::move(events), std::move(shutdown));
}

}  // namespace tapewatch
