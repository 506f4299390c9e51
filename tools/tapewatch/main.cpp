// tapewatch: a real-time terminal display of trading alerts.
//
// main parses the command line, loads the configuration, applies the overrides, opens the log,
// decides the alert source and prints the start-up lines; tapewatch::run takes it from there, or
// with --check, tapewatch::run_check diagnoses the same set-up instead.

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/rows/row_filter.hpp"
#include "tools/tapewatch/app.hpp"
#include "tools/tapewatch/check.hpp"
#include "tools/tapewatch/completions.hpp"
#include "tools/tapewatch/config_path.hpp"
#include "tools/tapewatch/logging.hpp"
#include "tools/tapewatch/startup.hpp"
#include "tools/tapewatch/stderr.hpp"

namespace {

constexpr const char* VERSION = "0.1.0";
constexpr const char* SHORT_ABOUT = "Tapewatch - Real-time terminal display of trading alerts";
constexpr const char* LONG_ABOUT =
    "Tapewatch - Real-time terminal display of trading alerts\n\n"
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";

// The keys and the command tables, after the options of `--help`.
constexpr const char* LONG_FOOTER =
    "Keys:\n"
    "  q, Q, Esc, Ctrl+C   stop (Ctrl+C in every mode)\n"
    "  Space               pause and browse / back to live\n"
    "  Up k, Down j        browse: move the highlighted row\n"
    "  PgUp, PgDn          browse: a page up / down\n"
    "  Home, End           browse: the newest / oldest row\n"
    "  /                   find a symbol (prefix, any case); Enter goes to the newest match,\n"
    "                      Backspace takes one back, Esc closes the prompt\n"
    "  n, N                browse: next older / newer match\n"
    "  L                   go to the late rows\n"
    "  y                   browse: copy the symbol (OSC 52)\n"
    "  Enter               browse: run [actions] open on the row\n"
    "  ?                   help; any key closes it\n"
    "\n"
    "Commands ([actions] open, [[notify]] command) are argument vectors with {symbol} {type}\n"
    "{tier} {price} {time} {company} ({count} for notify) replaced inside each argument; never\n"
    "run through a shell. [[notify]] rules select by tiers, types, symbols and give bell = N\n"
    "and/or command, at most one command per interval_ms (default 1000).\n";

using tapewatch::write_stderr;

std::string usage_error(std::string_view what) {
    return fmt::format("error: {}\n\nUsage: tapewatch [OPTIONS]\n\nFor more information, try '--help'.\n", what);
}

// `-h` shows the one-line description and `--help` the long one; CLI11 has one help flag, so
// the first of the two on the command line decides which description it prints.
const char* about_for(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg == "--help") return LONG_ABOUT;
        if (arg == "-h") return SHORT_ABOUT;
    }
    return SHORT_ABOUT;
}

// Whether `option` was typed on the command line, as opposed to taken from its environment
// variable: CLI11 counts both alike.
bool typed(const CLI::Option* option, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        for (const auto& name : option->get_lnames()) {
            const std::string flag = "--" + name;
            if (arg == flag || arg.starts_with(flag + "=")) return true;
        }
    }
    return false;
}

// A CLI11 check that runs one of the list readers; its refusal becomes a usage error.
template <class Parse>
CLI::Validator list_check(Parse parse) {
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            auto parsed = parse(text);
            return parsed ? std::string() : parsed.error();
        },
        "", "LIST");
}

}  // namespace

int main(int argc, char** argv) {
    tapewatch::silence_logging();
    // A closed terminal or pipe must surface as a failed write, which the display ignores, not
    // kill the program before it can restore the terminal settings.
    ::signal(SIGPIPE, SIG_IGN);

    tapewatch::Args args;
    CLI::App app(about_for(argc, argv), "tapewatch");
    if (about_for(argc, argv) == LONG_ABOUT) app.footer(LONG_FOOTER);
    app.set_version_flag("-V,--version", std::string("tapewatch ") + VERSION, "Print version");
    app.get_formatter()->column_width(40);
    app.add_option("-c,--config", args.config, "Path to configuration file")
        ->option_text("<CONFIG>")
        ->envname("QUORVALIS_CONFIG")
        ->capture_default_str();
    auto* rabbitmq_url = app.add_option("--rabbitmq-url", args.rabbitmq_url, "RabbitMQ URL (overrides config file)")
                             ->option_text("<RABBITMQ_URL>")
                             ->envname("RABBITMQ_URL");
    app.add_option("--terminal-name", args.terminal_name,
                   "This terminal's name: the base of its queue's name and part of its broker connection's name "
                   "(overrides config file)")
        ->option_text("<NAME>")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                auto checked = tapewatch::core::check_terminal_name(text);
                return checked ? std::string() : checked.error();
            },
            "", "NAME"));
    app.add_option("--queue-type", args.queue_type,
                   "Type of this terminal's queue: classic or quorum (replicated over a cluster) "
                   "(overrides config file)")
        ->option_text("<TYPE>")
        ->check(CLI::IsMember({"classic", "quorum"}));
    auto* websocket_url =
        app.add_option("--websocket-url", args.websocket_url,
                       "WebSocket URL (overrides RabbitMQ connection) e.g., ws://localhost:8080/api/ws/alerts")
            ->option_text("<WEBSOCKET_URL>")
            ->envname("WEBSOCKET_URL");
    app.add_option("--api-key", args.api_key, "API key for WebSocket authentication")
        ->option_text("<API_KEY>")
        ->envname("API_KEY");
    app.add_option("-t,--tier", args.tier, "Minimum quality tier to display (A, B, or C)")->option_text("<TIER>");
    app.add_option("-n,--lines", args.lines, "Number of alert lines to display")
        ->option_text("<LINES>")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--standard", args.standard, "Use standard display mode (2 lines per alert with company info)");
    app.add_option("--symbols", args.symbols,
                   "Only show these symbols, separated by commas or spaces, any case (e.g., AAPL,msft)")
        ->option_text("<SYMBOLS>")
        ->check(list_check(tapewatch::core::parse_symbols));
    app.add_option("--types", args.types,
                   "Only show these alert types: letters from H L V T B, any case, together or comma-separated "
                   "(e.g., HL or h,l)")
        ->option_text("<TYPES>")
        ->check(list_check(tapewatch::core::parse_alert_types));
    auto* record = app.add_option("--record", args.record, "Append every message the source receives to this file")
                       ->option_text("<FILE>");
    auto* replay =
        app.add_option("--replay", args.replay, "Play a recording made with --record instead of connecting to a source")
            ->option_text("<FILE>");
    app.add_option("--speed", args.speed,
                   "Replay pace: the recorded spacing divided by this, 1 by default (0: as fast as possible)")
        ->option_text("<SPEED>")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                const double speed = std::strtod(text.c_str(), nullptr);
                return std::isfinite(speed) && speed >= 0.0 ? "" : "must be a non-negative number";
            },
            "", "SPEED"))
        ->needs(replay);
    replay->excludes(record);
    app.add_option("--log", args.log, "Append the log to this file instead of /tmp/tapewatch.log")
        ->option_text("<FILE>");
    app.add_flag("--check", args.check,
                 "Check the set-up a run would use (log, source, brokers, heartbeat, exchange, queue, dead-letter "
                 "queue) and exit, 0 when all pass; creates and consumes nothing");
    std::string completions;
    // Not for users: installing writes the shell completions with it, from this very option table.
    app.add_option("--completions", completions, "")->check(CLI::IsMember({"bash", "zsh", "fish"}))->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::fputs((app.version() + "\n").c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        write_stderr(usage_error(e.what()));
        return 2;
    }
    if (!completions.empty()) {
        std::fputs(tapewatch::completion_script(app, completions).c_str(), stdout);
        return 0;
    }
    // A replay contacts nothing: a source typed beside it is a mistake worth saying so, while one
    // that only sits in the environment (a desk's shell exporting RABBITMQ_URL) is simply unused.
    if (args.replay) {
        for (const auto* source : {rabbitmq_url, websocket_url}) {
            if (typed(source, argc, argv)) {
                write_stderr(usage_error(fmt::format("{} excludes --replay", source->get_name())));
                return 2;
            }
        }
        args.rabbitmq_url.reset();
        args.websocket_url.reset();
    }

    const bool config_given = app.count("--config") > 0;
    args.config = tapewatch::resolve_config_path(args.config, config_given);
    // A replay uses only the display keys: with no file anywhere it runs on their defaults. A
    // file the user named must still exist.
    std::error_code ec;
    const bool no_file = !config_given && !std::filesystem::exists(args.config, ec) && !ec;
    auto loaded = args.replay && no_file
                      ? std::expected<tapewatch::core::Config, tapewatch::core::Error>(tapewatch::core::Config{})
                      : tapewatch::core::Config::from_file(args.config);
    if (args.replay && no_file) args.config = "none (display defaults)";
    if (!loaded) {
        auto error = std::move(loaded.error()).context("Failed to load config from " + args.config);
        write_stderr(error.report());
        return 1;
    }
    tapewatch::core::Config config = std::move(*loaded);
    tapewatch::apply_overrides(config, args);

    tapewatch::SourceChoice source = tapewatch::decide_source(config, args);
    const std::string broker_problem =
        source.kind == tapewatch::SourceChoice::Kind::Broker ? tapewatch::broker_settings_problem(config) : "";
    if (args.check) return tapewatch::run_check(config, source, tapewatch::log_path(config), broker_problem);
    if (!broker_problem.empty()) {
        write_stderr(
            tapewatch::core::Error("Failed to load config from " + args.config, tapewatch::core::Error(broker_problem))
                .report());
        return 1;
    }

    tapewatch::install_file_logging(tapewatch::log_path(config), tapewatch::colour_from_environment());

    // The recorder stays installed until the program has stopped; releasing it writes the rest.
    auto recorder = tapewatch::open_recorder(config, args);
    if (!recorder) {
        write_stderr(recorder.error().report());
        return 1;
    }
    const tapewatch::InstalledRecorder recording(std::move(*recorder));

    write_stderr(tapewatch::startup_lines(config, args, source));

    return tapewatch::run(std::move(config), std::move(source));
}
