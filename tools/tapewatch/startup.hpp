#pragma once
// Start-up decisions that do not touch the terminal: the command line's overrides, the choice
// of source and the lines printed before the display takes over.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/recording/recorder.hpp"
#include "tools/tapewatch/app.hpp"

namespace tapewatch {

/// The parsed command line.
struct Args {
    std::string config = "tapewatch.toml";
    std::optional<std::string> rabbitmq_url;
    /// Replaces `[rabbitmq] terminal_name`; checked by the parser already.
    std::optional<std::string> terminal_name;
    /// Replaces `[rabbitmq] queue_type`; "classic" or "quorum", checked by the parser already.
    std::optional<std::string> queue_type;
    std::optional<std::string> websocket_url;
    std::optional<std::string> api_key;
    std::optional<std::string> tier;
    std::optional<std::size_t> lines;
    bool standard = false;
    /// Replace `[display] symbols` and `[display] types`; checked by the parser already.
    std::optional<std::string> symbols;
    std::optional<std::string> types;
    /// Replaces `[display] record_file`.
    std::optional<std::string> record;
    /// Play this recording instead of a live source, at `speed` times the recorded pace.
    std::optional<std::string> replay;
    double speed = 1.0;
    /// Replaces `[logging] file`.
    std::optional<std::string> log;
    /// Diagnose the set-up instead of running.
    bool check = false;
};

/// Applies the options that replace configuration values (only those given).
void apply_overrides(core::Config& config, const Args& args);

/// The source to run: the recording when `--replay` is given; else WebSocket when a URL is given on the command line or
/// in the file, with the API key appended as `?api_key=` or `&api_key=`; else the broker.
SourceChoice decide_source(const core::Config& config, const Args& args);

/// What keeps the broker source from starting with these settings, named after the key to set
/// (an empty exchange or URL, as a file without a `[rabbitmq]` table leaves them); empty when
/// nothing does.
std::string broker_settings_problem(const core::Config& config);

/// The log file: `--log`, else `[logging] file`, else LOG_PATH.
std::string log_path(const core::Config& config);

/// The lines printed on standard error before the display starts. Never contains the API key.
std::string startup_lines(const core::Config& config, const Args& args, const SourceChoice& source);

/// Opens the recording file `[display] record_file` names (after overrides) for a live source;
/// none when it is absent or empty, or when a recording is being replayed.
std::expected<std::shared_ptr<core::Recorder>, core::Error> open_recorder(const core::Config& config, const Args& args);

/// Keeps a recorder installed for the sources while it lives.
class InstalledRecorder {
public:
    explicit InstalledRecorder(std::shared_ptr<core::Recorder> recorder) : active_(recorder != nullptr) {
        if (active_) core::install_recorder(std::move(recorder));
    }
    ~InstalledRecorder() {
        if (active_) core::install_recorder(nullptr);
    }
    InstalledRecorder(const InstalledRecorder&) = delete;
    InstalledRecorder& operator=(const InstalledRecorder&) = delete;

private:
    bool active_;
};

}  // namespace tapewatch
