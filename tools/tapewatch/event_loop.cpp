#include "tools/tapewatch/event_loop.hpp"

#include <array>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/select.hpp"
#include "platform/async/watch.hpp"
#include "platform/time/time.hpp"
#include "platform/util/overloaded.hpp"

namespace tapewatch {

namespace asio = boost::asio;
using platform::terminal::KeyEvent;

namespace {

// How often keys are read while events keep the loop busy: short enough that `q` feels instant.
constexpr std::chrono::milliseconds KEY_POLL_WHILE_BUSY{2};

// The most events taken before the loop looks at its other inputs: bounds how long the keys and
// the timer wait behind a backlog (well under a millisecond).
constexpr std::size_t MAX_EVENTS_PER_BATCH = 256;

enum class Input { Timer, Events, Keys };

}  // namespace

EventOutcome handle_event(TerminalDisplay& display, core::AlertEvent event) {
    return std::visit(platform::util::Overloaded{
                          [&](core::AlertEvent::Evaluated& e) {
                              auto row = core::AlertRow::from_evaluated(std::move(e.alert));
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
                                                          platform::time::format_rfc3339(first.article_time),
                                                          context.keywords, context.news_sentiment);
                              return EventOutcome::Other;
                          },
                          [&](core::AlertEvent::Rejected&) { return EventOutcome::Rejected; },
                          // The footer tells the trader when no alert can arrive.
                          [&](core::AlertEvent::Connected&) {
                              display.set_source_state(SourceState::Live);
                              return EventOutcome::Other;
                          },
                          [&](core::AlertEvent::Reclaiming&) {
                              display.set_source_state(SourceState::Reclaiming);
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
                // What a key does depends on the mode: in the find prompt q is a letter.
                const KeyCommand command = dispatch(display.mode(), *key);
                if (command.command == Command::Stop) {
                    in.shutdown.send(true);
                    co_return LoopEnd::StopKey;
                }
                display.apply(command);
                break;
            }
        }
    }
}

}  // namespace tapewatch
