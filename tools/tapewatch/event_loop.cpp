#include "tools/tapewatch/event_loop.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/channel.hpp"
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

// What wakes the loop when nothing is ready. Each input keeps one wait armed across the loop's
// sleeps and rings the bell when it completes; the loop arms again only what has completed.
// Racing fresh waits on every sleep (three coroutines started, two cancelled again) cost more
// than the alert that woke it, at the rates a desk sees all day.
//
// Everything runs on the loop's executor (one thread, or a strand): the completions are bound to
// it, so the state needs no lock.
class Wakeups {
public:
    explicit Wakeups(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
        state_->executor = std::move(executor);
    }
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;

    void arm_timer(asio::steady_timer& timer, std::chrono::steady_clock::time_point at) {
        if (state_->timer_armed && state_->timer_at == at) return;
        // A wait for another time is replaced; it completes cancelled and is only counted.
        timer.expires_at(at);
        state_->timer_armed = true;
        state_->timer_at = at;
        const auto generation = ++state_->timer_generation;
        ++state_->outstanding;
        timer.async_wait(asio::bind_executor(state_->executor, [st = state_, generation](boost::system::error_code) {
            if (generation == st->timer_generation) st->timer_armed = false;
            st->completed();
        }));
    }

    void arm_events(core::AlertEventReceiver& events) {
        if (state_->events_armed) return;
        state_->events_armed = true;
        ++state_->outstanding;
        state_->events = &events;
        // Like the key wait, ended by the receiver's own cancel_wait rather than a slot that the
        // next wait would replace while the previous handler still refers to it.
        events.async_wait_ready(asio::bind_executor(state_->executor, [st = state_](boost::system::error_code, bool) {
            st->events_armed = false;
            st->completed();
        }));
    }

    void arm_keys(platform::terminal::KeyStream& keys) {
        if (state_->keys_armed) return;
        state_->keys_armed = true;
        ++state_->outstanding;
        state_->keys = &keys;
        // Ended by the stream's own cancel_wait, not a cancellation slot: one slot reused by each
        // next wait would be replaced while the finished wait may still refer to it.
        asio::co_spawn(state_->executor, keys.async_wait_ready(),
                       asio::bind_executor(state_->executor, [st = state_](std::exception_ptr) {
                           st->keys_armed = false;
                           st->completed();
                       }));
    }

    /// Returns once a wait has completed since the last return (at once if one has).
    asio::awaitable<void> sleep() {
        if (!state_->rung) {
            // A plain pointer: g++ 12 may destroy a temporary of a co_await expression twice, so
            // nothing in it may own anything (the state outlives the wait anyway).
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [st = state_.get()](auto handler) { st->sleeper.emplace(std::move(handler)); }, asio::use_awaitable);
        }
        state_->rung = false;
    }

    /// Cancels the armed waits and returns once every one has completed. The caller cancels the
    /// timer itself.
    asio::awaitable<void> disarm() {
        if (state_->events_armed) state_->events->cancel_wait();
        if (state_->keys_armed) state_->keys->cancel_wait();
        while (state_->outstanding > 0) co_await sleep();
    }

private:
    struct State {
        bool rung = false;
        std::optional<asio::any_completion_handler<void()>> sleeper;
        std::size_t outstanding = 0;  // waits started and not yet completed
        bool timer_armed = false;
        std::chrono::steady_clock::time_point timer_at{};
        std::uint64_t timer_generation = 0;
        bool events_armed = false;
        bool keys_armed = false;
        platform::terminal::KeyStream* keys = nullptr;
        core::AlertEventReceiver* events = nullptr;

        asio::any_io_executor executor;  // the loop's: every completion runs there

        void completed() {
            --outstanding;
            rung = true;
            if (!sleeper) return;
            auto handler = std::move(*sleeper);
            sleeper.reset();
            // Resumed from the queue, not from inside the completion: that may be the end of
            // another coroutine (the key wait), which must not run the loop on its way out.
            asio::post(executor, std::move(handler));
        }
    };

    std::shared_ptr<State> state_;
};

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
    Wakeups wakeups(executor);
    // Ends every wait still armed, and waits for them: each refers to the key stream and the
    // channel, which the caller may destroy as soon as the loop has returned.
    auto finish = [&](LoopEnd end) -> asio::awaitable<LoopEnd> {
        timer.cancel();
        co_await wakeups.disarm();
        co_return end;
    };

    for (;;) {
        std::array<Input, 3> ready{};
        std::size_t count = 0;
        if (next_tick <= Clock::now()) ready[count++] = Input::Timer;
        const bool events_ready = in.events.is_ready();
        if (events_ready) ready[count++] = Input::Events;
        // What the key wait read is already decoded. While events keep the loop from waiting,
        // the keys are also read every few milliseconds, so a flood cannot hide them.
        if (in.keys.has_next()) {
            ready[count++] = Input::Keys;
        } else if (const auto now = Clock::now(); events_ready && now - last_key_poll >= KEY_POLL_WHILE_BUSY) {
            last_key_poll = now;
            if (in.keys.poll()) ready[count++] = Input::Keys;
        }

        if (count == 0) {
            // Only the waits that completed since the last sleep are armed again; the others
            // are still armed.
            wakeups.arm_timer(timer, next_tick);
            wakeups.arm_events(in.events);
            wakeups.arm_keys(in.keys);
            co_await wakeups.sleep();
            // While the loop sleeps the armed key wait sees every key: reading the keys is only
            // needed once events keep it from sleeping (a read per alert at a low rate found none).
            last_key_poll = Clock::now();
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
                if (closed) co_return co_await finish(LoopEnd::SourceEnded);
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
                    co_return co_await finish(LoopEnd::StopKey);
                }
                display.apply(command);
                break;
            }
        }
    }
}

}  // namespace tapewatch
