/*
 * Merges the command line into the loaded configuration and derives from it which source runs,
 * where logs and recordings go, and the text printed first. The functions keep no state of their
 * own and meet only in the configuration, the arguments and the source choice. Overrides have to
 * be applied before the rest is asked, because the log file, broker settings and record file are
 * then read from the configuration alone. The WebSocket URL, API key and replay options are not
 * merged; they are looked up in the arguments when the source is chosen.
 */
#include "tools/tapewatch/startup.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/amqp/uri.hpp"
#include "tools/tapewatch-core/rows/row_filter.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_url.hpp"
#include "tools/tapewatch/logging.hpp"

namespace tapewatch {

namespace {

// Returns a reference to one of its arguments, so both must outlive the result; here they are
// fields of the arguments and the configuration. Presence decides, not content: an empty key on
// the command line still hides the one in the file.
const std::optional<std::string>& pick(const std::optional<std::string>& option,
                                       const std::optional<std::string>& file) {
    return option ? option : file;
}

}  // namespace

// The URL is checked first, so when both settings are empty only the URL is reported.
std::string broker_settings_problem(const core::Config& config) {
    if (config.rabbitmq.url.empty())
        return "no broker to connect to: set `rabbitmq.url` in the configuration file, RABBITMQ_URL or "
               "--rabbitmq-url";
    if (config.rabbitmq.alerts_exchange.empty())
        return "no exchange to consume from: set `rabbitmq.alerts_exchange` in the configuration file "
               "(\"quorvalis.alerts.evaluated\" is the alerts exchange of a standard set-up)";
    return {};
}

// LOG_PATH is used only when the file name is absent; one that is set to an empty string is
// returned as it is.
std::string log_path(const core::Config& config) { return config.logging.file.value_or(LOG_PATH); }

void apply_overrides(core::Config& config, const Args& args) {
    if (args.log) config.logging.file = *args.log;
    if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
    if (args.terminal_name) config.rabbitmq.terminal_name = *args.terminal_name;
    // A text that does not parse leaves the configured queue type in place.
    if (args.queue_type)
        config.rabbitmq.queue_type = core::parse_queue_type(*args.queue_type).value_or(config.rabbitmq.queue_type);
    if (args.tier) config.display.min_tier = *args.tier;
    if (args.lines) config.display.display_lines = *args.lines;
    // The flag can only switch to the standard mode; without it the mode from the file stays.
    if (args.standard) config.display.display_mode = core::DisplayMode::Standard;
    if (args.symbols) config.display.symbols = core::parse_symbols(*args.symbols).value_or(std::vector<std::string>{});
    if (args.types) config.display.types = *args.types;
    if (args.record) config.display.record_file = *args.record;
}

SourceChoice decide_source(const core::Config& config, const Args& args) {
    if (args.replay) {
        SourceChoice choice;
        choice.kind = SourceChoice::Kind::Replay;
        choice.replay_file = *args.replay;
        choice.speed = args.speed;
        return choice;
    }
    const auto& url = pick(args.websocket_url, config.connection.websocket_url);
    if (!url) return SourceChoice{};
    const auto& key = pick(args.api_key, config.connection.api_key);
    SourceChoice choice;
    choice.kind = SourceChoice::Kind::WebSocket;
    choice.websocket_url = *url;
    if (key && !key->empty()) {
        // The separator depends on whether the URL already has a query: "host/feed" becomes
        // "host/feed?api_key=K", and "host/feed?v=1" becomes "host/feed?v=1&api_key=K".
        choice.websocket_url += (url->find('?') != std::string::npos) ? "&api_key=" : "?api_key=";
        choice.websocket_url += *key;
    }
    return choice;
}

std::expected<std::shared_ptr<core::Recorder>, core::Error> open_recorder(const core::Config& config,
                                                                          const Args& args) {
    const auto& path = config.display.record_file;
    // A null pointer inside a successful result means that nothing is to be recorded, and
    // InstalledRecorder then installs nothing. The error branch is left for a recording file that
    // could not be opened.
    if (args.replay || !path || path->empty()) return std::shared_ptr<core::Recorder>{};
    auto recorder = core::Recorder::open(*path);
    if (!recorder) return std::unexpected(std::move(recorder.error()));
    spdlog::info("Recording received messages to {}", *path);
    return std::shared_ptr<core::Recorder>(std::move(*recorder));
}

std::string startup_lines(const core::Config& config, const Args& args, const SourceChoice& source) {
    std::string out = "Starting Tapewatch\n";
    out += fmt::format("Config: {}\n", args.config);
    if (source.kind == SourceChoice::Kind::Replay) {
        // Exact comparison works here because 1.0 and 0.0 are represented exactly; a speed such as
        // 0.5 falls through to the last form.
        if (source.speed == 1.0)
            out += fmt::format("Connection: Replay ({})\n", source.replay_file);
        else if (source.speed == 0.0)
            out += fmt::format("Connection: Replay ({}, as fast as possible)\n", source.replay_file);
        else
            out += fmt::format("Connection: Replay ({}, speed {})\n", source.replay_file, source.speed);
    } else if (source.kind == SourceChoice::Kind::Broker) {
        out += fmt::format("Connection: RabbitMQ ({})\n", platform::amqp::mask_password(config.rabbitmq.url));
        out += fmt::format("Terminal: {}\n", config.rabbitmq.terminal_name);
        out += fmt::format("Queue type: {}\n", quorvalis::common::queue_type_name(config.rabbitmq.queue_type));
    } else {
        const bool has_key = args.api_key.has_value() || config.connection.api_key.has_value();
        if (has_key) {
            // The key was appended to the query, so everything from the first '?' is cut off
            // before printing. Without a '?' the search gives npos, and substr keeps the whole
            // URL.
            const auto query = source.websocket_url.find('?');
            out += fmt::format("Connection: WebSocket ({} (with auth))\n",
                               core::mask_websocket_url(std::string_view(source.websocket_url).substr(0, query)));
        } else {
            out += fmt::format("Connection: WebSocket ({})\n", core::mask_websocket_url(source.websocket_url));
        }
    }
    // Said before the box appears, so that an empty box is not taken for a quiet market.
    if (const auto filter = core::RowFilter::from_config(config).describe(); !filter.empty())
        out += fmt::format("Filter: {}\n", filter);
    out += "\n";
    return out;
}

}  // namespace tapewatch
