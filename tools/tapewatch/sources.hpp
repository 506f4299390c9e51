#pragma once
// How the program starts its alert source. Each starter builds the source (for the broker this
// connects, and may fail) and returns the task to spawn; the event loop spawns it on its own
// strand and waits for it at shutdown. Creation errors come back before the terminal enters raw mode.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/error.hpp"
#include "tools/tapewatch-core/events/alert_event.hpp"

namespace tapewatch {

/// How a source's run ended: success when it stopped on the shutdown signal, otherwise the error
/// that ended it (the program then exits with status 1 after restoring the terminal).
using SourceResult = std::expected<void, core::Error>;
/// The source's whole run, not started yet.
using SourceTask = boost::asio::awaitable<SourceResult>;

/// Builds the broker source from `config.rabbitmq` and logs its creation. The error is the full
/// chain starting with "Failed to create alert consumer".
boost::asio::awaitable<std::expected<SourceTask, core::Error>> start_broker_source(const core::Config& config,
                                                                                   core::AlertEventSender events,
                                                                                   core::ShutdownReceiver shutdown);

/// Builds the WebSocket source for `url` (API key already appended; never logged as is).
boost::asio::awaitable<std::expected<SourceTask, core::Error>> start_websocket_source(std::string url,
                                                                                      core::AlertEventSender events,
                                                                                      core::ShutdownReceiver shutdown);

/// Opens the recording at `path` (the error is "Failed to start replay" with the opening error
/// as its cause) and returns the task that plays it at `speed`.
boost::asio::awaitable<std::expected<SourceTask, core::Error>> start_replay_source(std::string path, double speed,
                                                                                   core::AlertEventSender events,
                                                                                   core::ShutdownReceiver shutdown);

}  // namespace tapewatch
