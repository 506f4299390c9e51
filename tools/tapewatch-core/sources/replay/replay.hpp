#pragma once
// The replay source: plays a recording (see recorder.hpp) back through the decoding of the live
// source each message came from, keeping the recorded spacing divided by a speed factor. It
// contacts nothing; it sends Replaying first and ReplayDone at the end, then waits for the
// shutdown signal so that the last picture stays on the screen until the user stops.
//
// `ReplaySource::run` runs in the one source task, on the loop's strand; it reads the file there
// (a regular file or a pipe, read in small pieces between sends; a pipe is waited on together
// with the shutdown signal, so that a FIFO without a writer never holds the program).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/tapewatch-core/error.hpp"
#include "tools/tapewatch-core/events/alert_event.hpp"
#include "tools/tapewatch-core/recording/recorder.hpp"

namespace tapewatch::core {

/// Reads a recording line by line, from a regular file or a pipe, never blocking: a pipe with
/// nothing to read (or no writer yet) is waited on by the caller (see `fd`). A line longer than
/// the largest message a source accepts is skipped without being held whole. A file that is not
/// a recording is refused early: binary data before the first recorded message, or no recorded
/// message among the first lines.
class RecordingReader {
public:
    /// The longest line kept: the largest message the sources accept.
    static constexpr std::size_t MAX_LINE_BYTES = 16u << 20;
    /// A file without one recorded message among this many non-empty lines is not a recording.
    static constexpr std::size_t LINES_TO_RECOGNISE = 100;

    /// One line read: its 1-based number and the message, or why the line is not one.
    struct Line {
        std::size_t number = 0;
        std::expected<RecordedMessage, std::string> message;
    };

    /// Opens `path` for reading without waiting for a writer. The error is "Failed to open
    /// recording {path}" with the system's text (or "it is a directory") as its cause.
    static std::expected<RecordingReader, Error> open(const std::filesystem::path& path);

    RecordingReader(RecordingReader&& other) noexcept;
    RecordingReader& operator=(RecordingReader&&) = delete;
    RecordingReader(const RecordingReader&) = delete;
    ~RecordingReader();

    /// The next non-empty line; none when the file has ended (`at_end`), when it was refused
    /// (`refusal`), or when a pipe has nothing to read yet: then wait until `fd` is readable and
    /// ask again. A read error ends the file with an ERROR in the log.
    std::optional<Line> next();

    [[nodiscard]] bool at_end() const noexcept { return ended_; }
    /// Why the file is not a recording, once that is known; the reader has ended then.
    [[nodiscard]] const std::optional<std::string>& refusal() const noexcept { return refusal_; }
    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    RecordingReader(int fd, bool pipe, std::string path) : fd_(fd), pipe_(pipe), path_(std::move(path)) {}
    enum class Fill { Data, Wait, End };
    Fill fill();
    std::optional<Line> finish_line(std::string_view text);

    int fd_ = -1;
    bool pipe_ = false;
    std::string path_;
    std::size_t number_ = 0;
    std::string buffer_;  // bytes read, not yet taken as lines, from start_ on
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;  // no line break in buffer_[start_, scanned_)
    bool skipping_ = false;    // inside a line too long to keep, until its line break
    bool ended_ = false;
    bool recognised_ = false;  // a recorded message has been read
    std::size_t non_empty_ = 0;
    std::optional<std::string> refusal_;
};

/// How long after the first message `recorded_offset` (its time minus the first message's)
/// is played at `speed`; zero for speed 0 (as fast as possible) and for times that go back.
std::chrono::steady_clock::duration replay_delay(std::chrono::nanoseconds recorded_offset, double speed);

class ReplaySource {
public:
    ReplaySource(RecordingReader reader, double speed) : reader_(std::move(reader)), speed_(speed) {}

    /// Plays the whole recording, then waits for the shutdown signal. Returns early when the
    /// signal becomes true. A file that is not a recording ends the run with the error
    /// "Failed to replay {path}" caused by why, at once. A bad line is logged at ERROR with its
    /// number and skipped; a broker message that does not decode is logged at ERROR as on the
    /// live path. Recorded WebSocket status messages are not forwarded: the source's state stays
    /// "replay".
    boost::asio::awaitable<std::expected<void, Error>> run(AlertEventSender events, ShutdownReceiver shutdown);

private:
    RecordingReader reader_;
    double speed_;
};

}  // namespace tapewatch::core
