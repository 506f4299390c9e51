#pragma once
// The hand-over from start-up to the running program: the loaded configuration (overrides
// applied) and the alert source start-up chose.

#include <string>

#include "tools/tapewatch-core/config/config.hpp"

namespace tapewatch {

/// Which alert source runs: the broker (from `config.rabbitmq`), the WebSocket API or a
/// recording played back.
struct SourceChoice {
    enum class Kind { Broker, WebSocket, Replay };
    Kind kind = Kind::Broker;
    /// The URL to connect to, API key appended; only for Kind::WebSocket. Never printed or logged.
    std::string websocket_url;
    /// The recording and the pace (recorded spacing divided by it; 0: no waiting); Kind::Replay.
    std::string replay_file;
    double speed = 1.0;
};

/// Runs the program after start-up: the runtime, the display, the alert source and the event
/// loop, until it stops. Returns the process exit status. Called once, from main's thread.
int run(core::Config config, SourceChoice source);

}  // namespace tapewatch
