/*
 * Turns a recording back into alert events at their recorded pace. `RecordingReader` hands out
 * numbered lines one at a time; `ReplaySource::run` waits until each is due, decodes it according
 * to its source and sends the event on. Due times are all measured from one start on the steady
 * clock, so a late message does not delay those after it. The shutdown signal is checked before
 * each line, during waits and after the last message.
 */
#include "tools/tapewatch-core/replay.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/select.hpp"
#include "platform/async/use_tuple.hpp"
#include "tools/tapewatch-core/server_message.hpp"
#include "tools/tapewatch-core/ws_message.hpp"
#include "types/alerts/evaluated_alert.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
using platform::async::use_tuple;

std::expected<RecordingReader, Error> RecordingReader::open(const std::filesystem::path& path) {
    auto failed = [&](std::string why) {
        return std::unexpected(Error(fmt::format("Failed to open recording {}", path.string()), Error(std::move(why))));
    };
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return failed(ec.message());
    // Linux lets a directory be opened for reading and fails only the reads, so it is refused
    // before the open.
    if (std::filesystem::is_directory(status)) return failed("it is a directory");
    // The stream reports only that it failed, so the reason is taken from errno. Clearing it first
    // keeps an older error from being shown as this one.
    errno = 0;
    auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!in->is_open()) return failed(errno != 0 ? std::strerror(errno) : "cannot be read");
    return RecordingReader(std::move(in), path.string());
}

std::optional<RecordingReader::Line> RecordingReader::next() {
    while (std::getline(*in_, buffer_)) {
        // Blank lines are counted before they are skipped, so the number matches what an editor
        // shows: a message, a blank line and a message give 1 and 3.
        ++number_;
        // getline removes only the newline, so a file with CRLF line ends leaves this behind.
        if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
        if (buffer_.find_first_not_of(" \t") == std::string::npos) continue;
        return Line{number_, parse_record_line(buffer_)};
    }
    // The loop ends both at the end of the file and on a read error; only bad() tells them apart.
    if (in_->bad()) spdlog::error("Failed to read recording {} after line {}", path_, number_);
    return std::nullopt;
}

// Ten recorded seconds become 2.5 s at speed 4 and 20 s at speed 0.5. A negative, infinite or NaN
// speed gives no delay, like 0.
std::chrono::steady_clock::duration replay_delay(std::chrono::nanoseconds recorded_offset, double speed) {
    if (speed <= 0.0 || !std::isfinite(speed) || recorded_offset.count() <= 0) return {};
    const double scaled = static_cast<double>(recorded_offset.count()) / speed;
    // A week is far beyond any recording; the cap keeps the conversion defined for tiny speeds.
    constexpr double cap = 7.0 * 24 * 3600 * 1e9;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(scaled, cap))));
}

asio::awaitable<void> ReplaySource::run(AlertEventSender events, ShutdownReceiver shutdown) {
    auto executor = co_await asio::this_coro::executor;
    spdlog::info("Replaying {}", reader_.path());
    events.send(AlertEvent::Replaying{});

    ServerMessageDecoder decoder;
    asio::steady_timer timer(executor);
    std::optional<platform::time::Instant> first_time;
    const auto started = std::chrono::steady_clock::now();
    // Turns false once async_changed reports false; from then on the signal is no longer awaited
    // and only the timer paces the replay.
    bool watch_open = true;
    std::size_t played = 0;
    std::size_t skipped = 0;
    constexpr std::size_t YIELD_EVERY = 16;
    // Counts messages that were already due; at speed 0 the 16th, 32nd and so on give way to other
    // work.
    std::size_t since_yield = 0;

    while (auto line = reader_.next()) {
        if (shutdown.current()) co_return;
        // Comes before first_time is set, so a bad first line never becomes the zero point of the
        // replay.
        if (!line->message) {
            spdlog::error("Recording {} line {}: {}", reader_.path(), line->number, line->message.error());
            ++skipped;
            continue;
        }
        RecordedMessage& recorded = *line->message;
        if (!first_time) first_time = recorded.time;
        // With a first message at 13:45:12 and speed 2, one from 13:45:22 is due 5 s after the
        // start.
        const auto due = started + replay_delay(recorded.time - *first_time, speed_);
        if (due > std::chrono::steady_clock::now()) {
            timer.expires_at(due);
            if (watch_open) {
                // Whichever finishes first wakes the replay: index 1 is the shutdown signal,
                // otherwise the timer has run out.
                auto woke = co_await platform::async::select(timer.async_wait(use_tuple), shutdown.async_changed());
                if (woke.first == 1) {
                    if (!woke.get<1>())
                        watch_open = false;
                    else if (shutdown.current())
                        co_return;
                    // Woken early: the message is still due at its time.
                    if (std::chrono::steady_clock::now() < due) co_await timer.async_wait(use_tuple);
                }
            } else {
                co_await timer.async_wait(use_tuple);
            }
        } else if (++since_yield == YIELD_EVERY) {
            // Without a pause the loop on the same strand still gets its turn every few messages,
            // so keys and redraws are served while a recording is played as fast as possible;
            // yielding after every one would cost a dispatch per alert.
            since_yield = 0;
            co_await asio::post(executor, asio::use_awaitable);
        }

        // Counted before decoding, so a message that fails to decode below is still played;
        // `skipped` holds only lines that could not be parsed.
        ++played;
        if (recorded.source == RecordedSource::Broker) {
            auto decoded = quorvalis::types::EvaluatedAlert::from_json_bytes(std::string_view(recorded.message));
            if (decoded)
                events.send(AlertEvent::Evaluated{std::move(*decoded)});
            else
                spdlog::error("Failed to parse evaluated alert: {}", decoded.error().message);
        } else {
            auto message = decode_ws_text(decoder, recorded.message);
            if (message.event && !std::holds_alternative<AlertEvent::Connected>(message.event->value) &&
                !std::holds_alternative<AlertEvent::Disconnected>(message.event->value))
                events.send(std::move(*message.event));
        }
    }

    spdlog::info("Replay finished: {} messages played, {} lines skipped", played, skipped);
    events.send(AlertEvent::ReplayDone{});
    // The source must not end here: its end closes the channel, and the loop would stop with it.
    while (watch_open && !shutdown.current()) watch_open = co_await shutdown.async_changed();
}

}  // namespace tapewatch::core
