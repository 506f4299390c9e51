#pragma once
// The replay source: plays a recording (see recorder.hpp) back through the decoding of the live
// source each message came from, keeping the recorded spacing divided by a speed factor. It
// contacts nothing; it sends Replaying first and ReplayDone at the end, then waits for the
// shutdown signal so that the last picture stays on the screen until the user stops.
//
// `ReplaySource::run` runs in the one source task, on the loop's strand; it reads the file there
// (a regular file, read in small pieces between sends).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/tapewatch-core/alert_event.hpp"
#include "tools/tapewatch-core/error.hpp"
#include "tools/tapewatch-core/recorder.hpp"

namespace tapewatch::core {

/// Reads a recording line by line.
class RecordingReader {
public:
    /// One line read: its 1-based number and the message, or why the line is not one.
    struct Line {
        std::size_t number = 0;
        std::expected<RecordedMessage, std::string> message;
    };

    /// Opens `path` for reading. The error is "Failed to open recording {path}" with the
    /// system's text as its cause.
    static std::expected<RecordingReader, Error> open(const std::filesystem::path& path);

    /// The next non-empty line, or none at the end of the file. A read error ends the file with
    /// an ERROR in the log.
    std::optional<Line> next();

    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    RecordingReader(std::unique_ptr<std::ifstream> in, std::string path) : in_(std::move(in)), path_(std::move(path)) {}
    std::unique_ptr<std::ifstream> in_;
    std::string path_;
    std::size_t number_ = 0;
    std::string buffer_;
};

/// How long after the first message `recorded_offset` (its time minus the first message's)
/// is played at `speed`; zero for speed 0 (as fast as possible) and for times that go back.
std::chrono::steady_clock::duration replay_delay(std::chrono::nanoseconds recorded_offset, double speed);

class ReplaySource {
public:
    ReplaySource(RecordingReader reader, double speed) : reader_(std::move(reader)), speed_(speed) {}

    /// Plays the whole recording, then waits for the shutdown signal. Returns early when the
    /// signal becomes true. A bad line is logged at ERROR with its number and skipped; a broker
    /// message that does not decode is logged at ERROR as on the live path. Recorded WebSocket
    /// status messages are not forwarded: the source's state stays "replay".
    boost::asio::awaitable<void> run(AlertEventSender events, ShutdownReceiver shutdown);

private:
    RecordingReader reader_;
    double speed_;
};

}  // namespace tapewatch::core
