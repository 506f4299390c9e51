#pragma once
// Recording what a live source receives, one JSON line per message, so that a session can be
// played back later through the same decoding and display path:
//
//     {"time":"2025-03-14T13:45:12.250000Z","source":"broker","message":"{\"enriched_alert\":...}"}
//
// `time` is the receive time, UTC with six fractional digits; `source` is "broker" or
// "websocket"; `message` is the message as a JSON string. A message that is not valid UTF-8
// cannot be a JSON string as it is: it is written in standard base64 instead and the line says
// so with "encoding":"base64", so every byte survives the round trip and the file stays valid
// UTF-8 that any JSON tool reads.
//
// The sources call `record_message` where a message arrives, before decoding it. Writing happens
// on a thread of the recorder's own, so a slow or failing disk never holds up a source or the
// display; the first failure is logged at ERROR and ends the recording.

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/time/time.hpp"
#include "tools/tapewatch-core/error.hpp"

namespace tapewatch::core {

/// Which live source a recorded message came from.
enum class RecordedSource { Broker, WebSocket };

/// "broker" or "websocket".
std::string_view recorded_source_name(RecordedSource source);

/// One message of a recording.
struct RecordedMessage {
    platform::time::Instant time;
    RecordedSource source = RecordedSource::Broker;
    std::string message;

    friend bool operator==(const RecordedMessage&, const RecordedMessage&) = default;
};

/// The line for one message, without the line break.
std::string format_record_line(const RecordedMessage& message);

/// Reads one line of a recording (without its line break); the error says what is wrong with it.
std::expected<RecordedMessage, std::string> parse_record_line(std::string_view line);

/// Appends record lines to one file. `record` may be called from any thread and never waits for
/// the disk.
class Recorder {
public:
    /// More than this much waiting to be written means the disk cannot keep up: the recording
    /// stops rather than grow without bound.
    static constexpr std::size_t MAX_PENDING_BYTES = 64u << 20;

    /// Opens `path` for appending, created with mode 0600; refuses a symbolic link and anything
    /// but a regular file. The error is "Failed to open recording file {path}" with the system's
    /// text as its cause.
    static std::expected<std::unique_ptr<Recorder>, Error> open(const std::filesystem::path& path);
    /// Takes over a descriptor opened for writing (for tests: a pipe, /dev/full). `name` is used
    /// in the log.
    static std::unique_ptr<Recorder> adopt(int fd, std::string name);

    /// Writes everything still queued (unless the recording has stopped) and closes the file.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// Queues one message received now.
    void record(RecordedSource source, std::string_view message);

    /// Waits until everything queued so far has been written or dropped (tests, shutdown).
    void flush();

    /// False once a write has failed and the recording has stopped.
    [[nodiscard]] bool recording() const;

    /// True on the first call after the recording stopped, false before and after: the stop is
    /// reported once.
    bool take_stop_report();

private:
    Recorder(int fd, std::string name);
    void write_loop();
    void stop_recording(const std::string& reason);  // caller holds mutex_

    int fd_;
    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::string pending_;
    std::size_t in_flight_ = 0;
    bool stopped_ = false;
    bool stop_reported_ = false;
    bool closing_ = false;
    std::thread writer_;
};

/// Whether the sources' messages are being recorded.
enum class RecordingStatus {
    None,       ///< no recorder installed
    Recording,  ///< the installed recorder is writing
    Stopped,    ///< the installed recorder has stopped after a failure
};

/// Makes `recorder` the one the sources write to (null: stop recording). The previous one is
/// released, which writes what it still holds.
void install_recorder(std::shared_ptr<Recorder> recorder);

/// Hands one received message to the installed recorder; nothing when none is installed.
/// True exactly once per recorder: on the first call that finds its recording stopped (a write
/// failed on the writer thread since the last call, or this message overflowed the backlog), so
/// that the calling source can tell the trader.
bool record_message(RecordedSource source, std::string_view message);

/// The installed recorder's state. Any thread.
RecordingStatus recording_status();

}  // namespace tapewatch::core
