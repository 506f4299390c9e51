#include "tools/tapewatch/session.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/select.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/watch.hpp"
#include "platform/net/write_all.hpp"
#include "platform/terminal/key_stream.hpp"
#include "platform/terminal/raw_mode.hpp"
#include "tools/tapewatch-core/events/shutdown_wait.hpp"
#include "tools/tapewatch/commands.hpp"
#include "tools/tapewatch/event_loop.hpp"
#include "tools/tapewatch/logging.hpp"

namespace tapewatch {

namespace asio = boost::asio;

namespace {

// How long the shutdown waits for the source task before leaving it to the runtime.
constexpr std::chrono::milliseconds SOURCE_STOP_GRACE{1000};

// How long the terminal is given at exit to take the last frame and the clear: with the farewell's
// own limit, a terminal that has stopped reading still lets the program end within a second.
constexpr std::chrono::milliseconds OUTPUT_STOP_PATIENCE{500};

// How long a terminal that did not take the clear is given for auto-wrap alone.
constexpr std::chrono::milliseconds WRAP_RESTORE_PATIENCE{100};

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    return asio::make_strand(io);
}

// Registers the signals at once, so that by the time raw mode is switched on SIGTERM and SIGHUP
// are known to be handled here (raw mode then leaves them to this orderly path), and waits for
// the first of them on its own strand.
void start_interrupt_task(const asio::any_io_executor& strand, core::ShutdownSender shutdown) {
    auto signals = std::make_shared<asio::signal_set>(strand);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (ec) {
        spdlog::error("Failed to listen for Ctrl+C: {}", ec.message());
        return;  // the sender is dropped here
    }
    // A polite kill or a closed terminal window stops the program like Ctrl+C, so that the
    // terminal is given back in its normal state.
    boost::system::error_code ignored;
    signals->add(SIGTERM, ignored);
    signals->add(SIGHUP, ignored);
    asio::co_spawn(
        strand,
        [](std::shared_ptr<asio::signal_set> set, core::ShutdownSender tx) -> asio::awaitable<void> {
            auto [error, signal] = co_await set->async_wait(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;  // torn down with the runtime
            spdlog::info("Shutdown signal received");
            tx.send(true);
        }(std::move(signals), std::move(shutdown)),
        asio::detached);
}

// The terminal's width in columns; none when it cannot be read (not a terminal).
std::optional<std::size_t> terminal_columns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return size.ws_col;
}

// Reads the width again on every SIGWINCH, so a window made narrower than the box shows a notice
// instead of wrapped lines, and the box comes back when it is wide enough. Ends when cancelled.
asio::awaitable<void> follow_window_size(asio::signal_set& signals, TerminalDisplay& display, int fd) {
    for (;;) {
        auto [error, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        display.set_columns(terminal_columns(fd));
    }
}

core::Error abnormal_end(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return core::Error("Alert source ended abnormally", core::Error(ex.what()));
    } catch (...) {
        return core::Error("Alert source ended abnormally");
    }
}

std::string joined(const core::Error& error) {
    std::string out;
    for (const auto& m : error.chain()) out += (out.empty() ? "" : ": ") + m;
    return out;
}

}  // namespace

SessionParts SessionParts::terminal(SourceStarter start_source) {
    SessionParts parts;
    parts.display_output = DisplayOutput::terminal();
    parts.err = parts.display_output.err;
    parts.command_log = LOG_PATH;
    parts.size_fd = STDOUT_FILENO;
    parts.restore_wrap = [](std::chrono::milliseconds limit) {
        (void)platform::net::write_within(STDOUT_FILENO, "\x1b[?7h", limit);
    };
    parts.start_source = std::move(start_source);
    return parts;
}

asio::awaitable<int> run_session(const core::Config& config, SessionParts parts) {
    auto executor = co_await asio::this_coro::executor;

    // Kept before the output moves into the display: the session starts and stops it.
    const auto writer = parts.display_output.writer;
    TerminalDisplay display(config, std::move(parts.display_output));
    display.print_header();

    auto [events_tx, events_rx] = platform::async::make_channel<core::AlertEvent>(executor);
    auto [shutdown_tx, shutdown_rx] = platform::async::make_watch(executor, false);

    if (parts.listen_for_signals) start_interrupt_task(new_strand(executor), shutdown_tx);

    // The loop keeps no sender: the channel closes exactly when the source lets go of it.
    // The source shares the loop's strand: each event it sends is then taken by the loop on the
    // same thread, right after the source yields, instead of waking another thread per alert.
    // The source's connection is opened from this strand too (a broker connection's own strand
    // runs inside it); nothing on it may block, which is why the terminal is written through a
    // writer that never waits.
    const auto source_strand = executor;
    // Creating the source may wait on a broker that does not answer: Ctrl+C or SIGTERM ends that
    // wait at once, and the attempt is left to the runtime.
    auto watch = shutdown_rx;
    auto starting =
        co_await core::unless_shutdown(parts.start_source(std::move(events_tx), std::move(shutdown_rx)), watch);
    if (!starting) {
        spdlog::info("Shutdown requested while starting the alert source");
        display.clear();
        parts.err("\nTapewatch stopped\n");
        co_return 0;
    }
    auto& started = *starting;
    if (!started) {
        parts.err(started.error().report());
        co_return 1;
    }
    auto source = platform::async::spawn(source_strand, std::move(*started));

    std::optional<platform::terminal::RawMode> raw;
    if (parts.raw_mode) {
        auto enabled = platform::terminal::RawMode::enable(parts.key_fd);
        if (!enabled) {
            // The source task is left running; it ends with the runtime.
            parts.err(core::Error("Failed to enable raw mode", core::Error(enabled.error().message())).report());
            co_return 1;
        }
        raw.emplace(std::move(*enabled));
    }

    platform::async::TaskResult<SourceResult> ended;
    SessionCounts counts;
    {
        // Declared after the display, so it goes first: its reaper may still tell the display.
        CommandRunner runner(executor, parts.command_log,
                             [&display](std::string failure) { display.notice(std::move(failure)); });
        display.notifier().set_runner(
            [&runner](const std::vector<std::string>& argv) { return runner.run(argv, "NOTIFY").has_value(); });
        display.set_open_action([&runner, &display, &open = config.actions.open](const core::AlertRow& row) {
            if (open.empty()) {
                display.notice("NO OPEN ACTION: SET [actions] open", tapewatch::Tone::Yellow);
                return;
            }
            if (auto ran = runner.run(expand_placeholders(open, row), "OPEN"); !ran) display.notice(ran.error());
        });
        platform::terminal::KeyStream keys(executor, parts.key_fd);
        // Started after the key stream, which may already have made the terminal non-blocking,
        // and after raw mode, whose saved settings must not include that.
        if (writer) {
            // A closed window stops the program as SIGHUP does.
            writer->start(executor, [tx = shutdown_tx] { tx.send(true); });
        }
        std::optional<asio::signal_set> resized;
        if (parts.size_fd >= 0) {
            display.set_columns(terminal_columns(parts.size_fd));
            resized.emplace(executor, SIGWINCH);
            asio::co_spawn(executor, follow_window_size(*resized, display, parts.size_fd), asio::detached);
        }
        co_await run_event_loop(display,
                                LoopInputs{events_rx, shutdown_tx, keys,
                                           std::chrono::milliseconds(config.display.update_interval_ms), &counts});
        if (resized) resized->cancel();
        // Stopping: no more redraws, no more keys, until the source has ended, but not for
        // longer than the grace period: every wait of a source ends on the shutdown signal, and
        // one that does not anyway must not keep the terminal in raw mode.
        asio::steady_timer grace(executor, SOURCE_STOP_GRACE);
        auto joined = co_await platform::async::select(source.async_join(),
                                                       grace.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (joined.has<0>()) {
            ended = std::move(joined.get<0>());
        } else {
            spdlog::warn("Alert source did not stop within {} ms; leaving it to end with the program",
                         SOURCE_STOP_GRACE.count());
            ended = SourceResult{};
        }
        // Cleared while the writer still waits without blocking: a terminal that has stopped
        // reading gets a bounded chance, and the farewell below must come after the clear.
        display.clear();
        if (writer && !writer->stop(OUTPUT_STOP_PATIENCE)) {
            spdlog::warn("The terminal did not take the last frame within {} ms", OUTPUT_STOP_PATIENCE.count());
            // The clear switched auto-wrap back on; it was dropped, so that switch is tried alone.
            if (parts.restore_wrap) parts.restore_wrap(WRAP_RESTORE_PATIENCE);
        }
        // The runner ends with this block; nothing may reach it afterwards.
        display.set_open_action({});
        display.notifier().set_runner({});
    }

    if (raw) raw->disable();
    spdlog::info("{}", counts.summary());
    parts.err("\nTapewatch stopped\n");

    std::optional<core::Error> failure;
    if (!ended)
        failure = abnormal_end(ended.error());
    else if (!*ended)
        failure = ended->error();
    if (!failure) co_return 0;
    // A source that gave up is a failure, not a normal stop: say so after the terminal is back.
    parts.err(failure->report());
    spdlog::error("Alert source failed: {}", joined(*failure));
    co_return 1;
}

}  // namespace tapewatch
