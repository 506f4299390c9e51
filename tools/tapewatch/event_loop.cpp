#include "tools/tapewatch/event_loop.hpp"

#include <array>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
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
#include "platform/terminal/raw_mode.hpp"
#include "platform/time/time.hpp"
#include "platform/util/overloaded.hpp"
#include "tools/tapewatch-core/events/shutdown_wait.hpp"

namespace tapewatch {

namespace asio = boost::asio;
using platform::terminal::KeyCode;
using platform::terminal::KeyEvent;
using platform::terminal::KeyEventKind;
using platform::terminal::KeyModifiers;

namespace {

// How long the shutdown waits for the source task before leaving it to the runtime.
constexpr std::chrono::milliseconds SOURCE_STOP_GRACE{1000};

// How often keys are read while events keep the loop busy: short enough that `q` feels instant.
constexpr std::chrono::milliseconds KEY_POLL_WHILE_BUSY{2};

// The most events taken before the loop looks at its other inputs: bounds how long the keys and
// the timer wait behind a backlog (well under a millisecond).
constexpr std::size_t MAX_EVENTS_PER_BATCH = 256;

// How long the terminal is given at exit to take the last frame and the clear.
constexpr std::chrono::milliseconds OUTPUT_STOP_PATIENCE{1000};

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

enum class Input { Timer, Events, Keys };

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

bool is_stop_key(const KeyEvent& key) {
    if (key.kind != KeyEventKind::Press) return false;
    if (key.code == KeyCode::Esc) return true;
    if (key.code != KeyCode::Char) return false;
    if (key.ch == U'q' || key.ch == U'Q') return true;
    return key.ch == U'c' && platform::terminal::has(key.modifiers, KeyModifiers::Control);
}

bool is_pause_key(const KeyEvent& key) {
    return key.kind == KeyEventKind::Press && key.code == KeyCode::Char && key.ch == U' ' &&
           !platform::terminal::has(key.modifiers, KeyModifiers::Control) &&
           !platform::terminal::has(key.modifiers, KeyModifiers::Alt);
}

std::optional<ScrollMove> scroll_move(const KeyEvent& key) {
    if (key.kind == KeyEventKind::Release) return std::nullopt;
    switch (key.code) {
        case KeyCode::Up: return ScrollMove::LineUp;
        case KeyCode::Down: return ScrollMove::LineDown;
        case KeyCode::PageUp: return ScrollMove::PageUp;
        case KeyCode::PageDown: return ScrollMove::PageDown;
        case KeyCode::Home: return ScrollMove::Oldest;
        case KeyCode::Char:
            if (key.modifiers != KeyModifiers::None) return std::nullopt;
            if (key.ch == U'k') return ScrollMove::LineUp;
            if (key.ch == U'j') return ScrollMove::LineDown;
            return std::nullopt;
        default: return std::nullopt;
    }
}

bool is_live_key(const KeyEvent& key) { return key.kind != KeyEventKind::Release && key.code == KeyCode::End; }

EventOutcome handle_event(TerminalDisplay& display, core::AlertEvent event) {
    return std::visit(
        platform::util::Overloaded{
            [&](core::AlertEvent::Evaluated& e) {
                auto row = core::AlertRow::from_evaluated(e.alert);
                row.late = e.late;
                // An alert whose first delivery was kept but whose ack was lost with the
                // connection comes back redelivered, or from the dead-letter queue once its time
                // ran out meanwhile: it must not ring or show twice.
                if ((e.redelivered || e.late) && display.keeps_alert(row)) return EventOutcome::Duplicate;
                return display.add_alert(std::move(row)) ? EventOutcome::Kept : EventOutcome::Filtered;
            },
            [&](core::AlertEvent::Row& r) {
                return display.add_alert(std::move(r.row)) ? EventOutcome::Kept : EventOutcome::Filtered;
            },
            [&](core::AlertEvent::News& n) {
                const auto& context = n.context;
                if (!context.has_breaking_news) return EventOutcome::Other;
                if (context.articles.empty()) {
                    display.update_news_context(context.symbol, "Breaking news available", std::nullopt,
                                                context.keywords, context.news_sentiment);
                    return EventOutcome::Other;
                }
                const auto& first = context.articles.front();
                display.update_news_context(context.symbol, first.headline,
                                            platform::time::format_rfc3339(first.article_time), context.keywords,
                                            context.news_sentiment);
                return EventOutcome::Other;
            },
            [&](core::AlertEvent::Rejected&) { return EventOutcome::Rejected; },
            // The footer tells the trader when no alert can arrive.
            [&](core::AlertEvent::Connected&) {
                display.set_source_state(SourceState::Live);
                return EventOutcome::Other;
            },
            [&](core::AlertEvent::Disconnected&) {
                display.set_source_state(SourceState::Offline);
                return EventOutcome::Other;
            },
            [&](core::AlertEvent::Error&) {
                display.set_source_state(SourceState::Offline);
                return EventOutcome::Other;
            },
            [&](core::AlertEvent::Replaying&) {
                display.set_source_state(SourceState::Replay);
                return EventOutcome::Other;
            },
            [&](core::AlertEvent::ReplayDone&) {
                display.set_source_state(SourceState::ReplayDone);
                return EventOutcome::Other;
            },
            [&](core::AlertEvent::RecordingFailed&) {
                display.set_recording(RecordingState::Failed);
                return EventOutcome::Other;
            },
        },
        event.value);
}

void SessionCounts::count(EventOutcome outcome, bool late_alert) {
    switch (outcome) {
        case EventOutcome::Kept:
            ++received;
            ++kept;
            if (late_alert) ++late;
            break;
        case EventOutcome::Filtered:
            ++received;
            ++filtered;
            break;
        case EventOutcome::Duplicate:
            ++received;
            ++duplicates;
            break;
        case EventOutcome::Rejected:
            ++received;
            ++rejected;
            break;
        case EventOutcome::Other: break;
    }
}

std::string SessionCounts::summary() const {
    std::string late_part = late > 0 ? fmt::format(", {} late", late) : std::string();
    return fmt::format("Session: {} received, {} kept, {} filtered, {} rejected, {} duplicates{}, {} acknowledged",
                       received, kept, filtered, rejected, duplicates, late_part, acknowledged);
}

asio::awaitable<LoopEnd> run_event_loop(TerminalDisplay& display, LoopInputs in) {
    using Clock = std::chrono::steady_clock;
    auto executor = co_await asio::this_coro::executor;
    const auto period = std::max(in.period, std::chrono::milliseconds(1));
    asio::steady_timer timer(executor);
    auto next_tick = Clock::now();  // the first tick comes at once
    auto last_key_poll = Clock::time_point{};
    std::minstd_rand random(std::random_device{}());
    SessionCounts unwanted;
    SessionCounts& counts = in.counts != nullptr ? *in.counts : unwanted;

    for (;;) {
        std::array<Input, 3> ready{};
        std::size_t count = 0;
        if (next_tick <= Clock::now()) ready[count++] = Input::Timer;
        const bool events_ready = in.events.is_ready();
        if (events_ready) ready[count++] = Input::Events;
        // Reading the keys here, not only when idle, keeps a flood of events from hiding them;
        // during a flood they are read every few milliseconds rather than once per event.
        if (const auto now = Clock::now(); !events_ready || now - last_key_poll >= KEY_POLL_WHILE_BUSY) {
            last_key_poll = now;
            if (in.keys.poll()) ready[count++] = Input::Keys;
        }

        if (count == 0) {
            timer.expires_at(next_tick);
            // Each branch only waits (and ends quietly when cancelled); what it waited for is
            // taken below.
            co_await platform::async::select(timer.async_wait(asio::as_tuple(asio::use_awaitable)),
                                             in.events.async_wait_ready(asio::as_tuple(asio::use_awaitable)),
                                             in.keys.async_wait_ready());
            continue;
        }

        const Input pick = ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(random)];
        switch (pick) {
            case Input::Timer: {
                display.render();
                next_tick += period;
                // Behind schedule: skip the missed ticks instead of bursting.
                if (const auto now = Clock::now(); next_tick <= now) next_tick = now + period;
                break;
            }
            case Input::Events: {
                // Every event already waiting is taken at the broker's pace: its row is kept and
                // its delivery acknowledged at once, and the batch ends in one frame of the newest
                // state. The terminal takes frames at its own pace; a slow one skips frames and
                // nothing waits for it. Acks settled together leave as one basic.ack.
                display.hold_output();
                bool closed = false;
                for (std::size_t taken = 0; taken < MAX_EVENTS_PER_BATCH; ++taken) {
                    auto event = in.events.try_receive();
                    if (!event) {
                        closed = event.error() == platform::async::Unavailable::Closed;
                        break;
                    }
                    auto ack = event->acknowledgement();
                    const auto* evaluated = std::get_if<core::AlertEvent::Evaluated>(&event->value);
                    const bool late = evaluated != nullptr && evaluated->late;
                    const EventOutcome outcome = handle_event(display, std::move(*event));
                    counts.count(outcome, late);
                    if (ack.pending() && ack.settle()) ++counts.acknowledged;
                }
                display.release_output();
                if (closed) co_return LoopEnd::SourceEnded;
                break;
            }
            case Input::Keys: {
                // Errors and the end of the key stream are ignored; only presses are looked at.
                auto item = in.keys.try_next();
                if (!item) break;
                const auto* key = std::get_if<KeyEvent>(&*item);
                if (key == nullptr) break;
                if (is_stop_key(*key)) {
                    in.shutdown.send(true);
                    co_return LoopEnd::StopKey;
                }
                if (is_pause_key(*key)) {
                    display.toggle_pause();
                } else if (is_live_key(*key)) {
                    if (display.paused()) display.toggle_pause();
                } else if (const auto move = scroll_move(*key)) {
                    display.scroll(*move);
                }
                break;
            }
        }
    }
}

SessionParts SessionParts::terminal(SourceStarter start_source) {
    SessionParts parts;
    parts.display_output = DisplayOutput::terminal();
    parts.err = parts.display_output.err;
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
        platform::terminal::KeyStream keys(executor, parts.key_fd);
        // Started after the key stream, which may already have made the terminal non-blocking,
        // and after raw mode, whose saved settings must not include that.
        if (writer) {
            // A closed window stops the program as SIGHUP does.
            writer->start(executor, [tx = shutdown_tx] { tx.send(true); });
        }
        co_await run_event_loop(display,
                                LoopInputs{events_rx, shutdown_tx, keys,
                                           std::chrono::milliseconds(config.display.update_interval_ms), &counts});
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
        if (writer && !writer->stop(OUTPUT_STOP_PATIENCE))
            spdlog::warn("The terminal did not take the last frame within {} ms", OUTPUT_STOP_PATIENCE.count());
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
