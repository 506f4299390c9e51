#pragma once
// Start-up decisions that do not touch the terminal: the command line's overrides, the choice
// of source and the lines printed before the display takes over.

#include <cstddef>
#include <optional>
#include <string>

#include "tools/tapewatch-core/config.hpp"
#include "tools/tapewatch/app.hpp"

namespace tapewatch {

/// The parsed command line.
struct Args {
    std::string config = "tapewatch.toml";
    std::optional<std::string> rabbitmq_url;
    std::optional<std::string> websocket_url;
    std::optional<std::string> api_key;
    std::optional<std::string> tier;
    std::optional<std::size_t> lines;
    bool standard = false;
};

/// Applies the options that replace configuration values (only those given).
void apply_overrides(core::Config& config, const Args& args);

/// The source to run: WebSocket when a URL is given on the command line or in the file, with
/// the API key appended as `?api_key=` or `&api_key=`; else the broker.
SourceChoice decide_source(const core::Config& config, const Args& args);

/// The lines printed on standard error before the display starts. Never contains the API key.
std::string startup_lines(const core::Config& config, const Args& args, const SourceChoice& source);

}  // namespace tapewatch
