#include "tools/tapewatch-core/sources/replay/replay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/select.hpp"
#include "platform/async/use_tuple.hpp"
#include "platform/text/utf8.hpp"
#include "tools/tapewatch-core/sources/websocket/server_message.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_message.hpp"
#include "types/alerts/evaluated_alert.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
using platform::async::use_tuple;

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

}  // namespace

std::expected<RecordingReader, Error> RecordingReader::open(const std::filesystem::path& path) {
    auto failed = [&](std::string why) {
        return std::unexpected(Error(fmt::format("Failed to open recording {}", path.string()), Error(std::move(why))));
    };
    // Never blocks: a FIFO without a writer opens at once and is waited on later, together with
    // the keys and the shutdown signal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(std::strerror(err));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return failed("it is a directory");
    }
    return RecordingReader(fd, !S_ISREG(st.st_mode), path.string());
}

RecordingReader::RecordingReader(RecordingReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pipe_(other.pipe_),
      path_(std::move(other.path_)),
      number_(other.number_),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      scanned_(other.scanned_),
      skipping_(other.skipping_),
      ended_(other.ended_),
      recognised_(other.recognised_),
      non_empty_(other.non_empty_),
      refusal_(std::move(other.refusal_)) {}

RecordingReader::~RecordingReader() {
    if (fd_ >= 0) ::close(fd_);
}

RecordingReader::Fill RecordingReader::fill() {
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + READ_CHUNK);
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data() + old_size, READ_CHUNK);
        if (n > 0) {
            buffer_.resize(old_size + static_cast<std::size_t>(n));
            return Fill::Data;
        }
        buffer_.resize(old_size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::Wait;
        if (n < 0) {
            spdlog::error("Failed to read recording {} after line {}: {}", path_, number_, std::strerror(errno));
            return Fill::End;
        }
        if (pipe_) {
            // A FIFO reads as ended while no writer has opened it yet; it has truly ended only
            // once a writer came and went, which poll reports as a hang-up.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) return Fill::Wait;
        }
        return Fill::End;
    }
}

std::optional<RecordingReader::Line> RecordingReader::finish_line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
    ++non_empty_;
    if (!recognised_ && (text.find('\0') != std::string_view::npos || !platform::text::is_valid(text))) {
        refusal_ = fmt::format("it is not a recording: line {} holds binary data", number_);
        ended_ = true;
        return std::nullopt;
    }
    Line line{number_, parse_record_line(text)};
    if (line.message) recognised_ = true;
    if (!recognised_ && non_empty_ >= LINES_TO_RECOGNISE) {
        refusal_ =
            fmt::format("it is not a recording: none of its first {} lines is a recorded message", LINES_TO_RECOGNISE);
        ended_ = true;
        return std::nullopt;
    }
    return line;
}

std::optional<RecordingReader::Line> RecordingReader::next() {
    while (!ended_) {
        const auto newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            ++number_;
            const std::size_t begin = start_;
            start_ = scanned_ = newline + 1;
            // A line is dropped once it is seen to be too long; one that ends in the piece read
            // last is at most a piece longer than the limit when it is seen.
            if (skipping_ || newline - begin > MAX_LINE_BYTES) {
                skipping_ = false;
                ++non_empty_;
                if (!recognised_ && non_empty_ >= LINES_TO_RECOGNISE) {
                    refusal_ = fmt::format("it is not a recording: none of its first {} lines is a recorded message",
                                           LINES_TO_RECOGNISE);
                    ended_ = true;
                    return std::nullopt;
                }
                return Line{number_,
                            std::unexpected(fmt::format("line longer than {} MiB, skipped", MAX_LINE_BYTES >> 20))};
            }
            if (auto line = finish_line(std::string_view(buffer_).substr(begin, newline - begin))) return line;
            continue;
        }
        scanned_ = buffer_.size();
        if (!skipping_ && buffer_.size() - start_ > MAX_LINE_BYTES) {
            // Never held whole: what is read of it is dropped until its line break.
            skipping_ = true;
        }
        if (skipping_) {
            buffer_.clear();
            start_ = scanned_ = 0;
        }
        const std::size_t before = buffer_.size();
        switch (fill()) {
            case Fill::Data:
                // Binary data is refused as soon as it is read, even where no line break comes
                // for megabytes; what a recording holds is text.
                if (const auto nul = buffer_.find('\0', before); !recognised_ && nul != std::string::npos) {
                    const auto breaks = std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                                                   buffer_.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
                    refusal_ = fmt::format("it is not a recording: line {} holds binary data",
                                           number_ + 1 + static_cast<std::size_t>(breaks));
                    ended_ = true;
                    return std::nullopt;
                }
                continue;
            case Fill::Wait: return std::nullopt;
            case Fill::End: break;
        }
        ended_ = true;
        // The last line may lack its line break.
        ++number_;
        if (skipping_ || buffer_.size() - start_ > MAX_LINE_BYTES) {
            skipping_ = false;
            return Line{number_,
                        std::unexpected(fmt::format("line longer than {} MiB, skipped", MAX_LINE_BYTES >> 20))};
        }
        const std::string_view rest = std::string_view(buffer_).substr(start_);
        start_ = scanned_ = buffer_.size();
        if (auto line = finish_line(rest)) return line;
    }
    if (!refusal_ && !recognised_ && non_empty_ > 0) {
        refusal_ = fmt::format("it is not a recording: none of its {} lines is a recorded message", non_empty_);
    }
    return std::nullopt;
}

std::chrono::steady_clock::duration replay_delay(std::chrono::nanoseconds recorded_offset, double speed) {
    if (speed <= 0.0 || !std::isfinite(speed) || recorded_offset.count() <= 0) return {};
    const double scaled = static_cast<double>(recorded_offset.count()) / speed;
    // A week is far beyond any recording; the cap keeps the conversion defined for tiny speeds.
    constexpr double cap = 7.0 * 24 * 3600 * 1e9;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(scaled, cap))));
}

asio::awaitable<std::expected<void, Error>> ReplaySource::run(AlertEventSender events, ShutdownReceiver shutdown) {
    auto executor = co_await asio::this_coro::executor;
    spdlog::info("Replaying {}", reader_.path());
    events.send(AlertEvent::Replaying{});

    ServerMessageDecoder decoder;
    asio::steady_timer timer(executor);
    std::optional<platform::time::Instant> first_time;
    const auto started = std::chrono::steady_clock::now();
    bool watch_open = true;
    std::size_t played = 0;
    std::size_t skipped = 0;
    constexpr std::size_t YIELD_EVERY = 16;
    std::size_t since_yield = 0;

    // A pipe is waited on through a descriptor of its own, closed with it.
    std::optional<asio::posix::stream_descriptor> pipe;
    for (;;) {
        auto line = reader_.next();
        if (shutdown.current()) co_return std::expected<void, Error>{};
        if (!line) {
            if (reader_.at_end()) break;
            if (!pipe) pipe.emplace(executor, ::dup(reader_.fd()));
            if (watch_open) {
                auto woke = co_await platform::async::select(
                    pipe->async_wait(asio::posix::stream_descriptor::wait_read, use_tuple), shutdown.async_changed());
                if (woke.first == 1 && !woke.get<1>()) watch_open = false;
            } else {
                co_await pipe->async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
            }
            continue;
        }
        if (!line->message) {
            spdlog::error("Recording {} line {}: {}", reader_.path(), line->number, line->message.error());
            ++skipped;
            continue;
        }
        RecordedMessage& recorded = *line->message;
        if (!first_time) first_time = recorded.time;
        const auto due =
            started + replay_delay(platform::time::saturating_difference(recorded.time, *first_time), speed_);
        if (due > std::chrono::steady_clock::now()) {
            timer.expires_at(due);
            if (watch_open) {
                auto woke = co_await platform::async::select(timer.async_wait(use_tuple), shutdown.async_changed());
                if (woke.first == 1) {
                    if (!woke.get<1>())
                        watch_open = false;
                    else if (shutdown.current())
                        co_return std::expected<void, Error>{};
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

    if (const auto& why = reader_.refusal()) {
        spdlog::error("Refusing to replay {}: {}", reader_.path(), *why);
        co_return std::unexpected(Error(fmt::format("Failed to replay {}", reader_.path()), Error(*why)));
    }
    spdlog::info("Replay finished: {} messages played, {} lines skipped", played, skipped);
    events.send(AlertEvent::ReplayDone{});
    // The source must not end here: its end closes the channel, and the loop would stop with it.
    while (watch_open && !shutdown.current()) watch_open = co_await shutdown.async_changed();
    co_return std::expected<void, Error>{};
}

}  // namespace tapewatch::core
