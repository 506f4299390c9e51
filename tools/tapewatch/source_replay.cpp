/*
 * Opens the recording before any task exists, so a failed open comes back as a creation error, and
 * hands the reader to a coroutine that plays it once spawned.
 */
#include <utility>

#include <spdlog/spdlog.h>

#include "tools/tapewatch-core/sources/replay/replay.hpp"
#include "tools/tapewatch/sources.hpp"

namespace tapewatch {
namespace {

// Everything is taken by value: the coroutine frame then owns the source and both channel ends,
// and references would dangle after the starter returns.
SourceTask run_replay(core::ReplaySource source, core::AlertEventSender events, core::ShutdownReceiver shutdown) {
    co_return co_await source.run(std::move(events), std::move(shutdown));
}

}  // namespace

boost::asio::awaitable<std::expected<SourceTask, core::Error>> start_replay_source(std::string path, double speed,
                                                                                   core::AlertEventSender events,
                                                                                   core::ShutdownReceiver shutdown) {
    auto reader = core::RecordingReader::open(path);
    if (!reader) co_return std::unexpected(core::Error("Failed to start replay", std::move(reader.error())));
    co_return run_replay(core::ReplaySource(std::move(*reader), speed), std::move(events), std::move(shutdown));
}

}  // namespace tapewatch
