/*
 * Appends received messages to a file as JSON lines and parses such lines back. A receiving thread
 * formats its line and queues it under the mutex; a single writer thread takes the whole queue and
 * writes it with the mutex released, so a slow disk does not hold up the receivers. A write error
 * or too large a backlog ends the recording for good, and record_message() passes that on once.
 * The free functions reach the current recorder through one process-wide atomic pointer.
 */
#include "tools/tapewatch-core/recording/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/json/decode.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"
#include "platform/net/write_all.hpp"
#include "platform/text/utf8.hpp"

namespace tapewatch::core {

namespace json = platform::json;

namespace {

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for every three bytes begun: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter: a plain char of 0x80 or more may be negative and would set all the
        // higher bits of `v`.
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(BASE64_ALPHABET[(v >> shift) & 0x3F]);
    }
    // One leftover byte gives two digits and "==", two give three digits and "=". "M" (0x4D)
    // becomes digits 19 and 16, so "TQ==".
    if (const auto rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(BASE64_ALPHABET[(v >> 18) & 0x3F]);
        out.push_back(BASE64_ALPHABET[(v >> 12) & 0x3F]);
        out.push_back(rest == 2 ? BASE64_ALPHABET[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("base64 message whose length is not a multiple of 4"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            std::uint32_t digit = 0;
            // Padding only at the very end, and at most two of it.
            if (c == '=' && i + 4 == text.size() && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++padding;
            } else {
                const auto at = BASE64_ALPHABET.find(c);
                // A '=' in any other place ends up here as well, since it is not in the alphabet:
                // "T===" and "TQ=A" are both refused.
                if (at == std::string_view::npos || padding > 0)
                    return std::unexpected(std::string("invalid base64 in message"));
                digit = static_cast<std::uint32_t>(at);
            }
            // Padding shifts in a zero digit, so the real bytes keep their places whatever the
            // padding: "TQ==" leaves 0x4D in bits 16 to 23 and only that byte is output.
            v = (v << 6) | digit;
        }
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

// A recording line as written. The encoding is there only for a message that is not UTF-8; null
// is refused as any other non-string is.
struct RecordLine {
    std::string time;
    std::string source;
    std::string message;
    std::optional<std::string> encoding;
};

// Reads into the string inside the optional, so a member that is present must be a string. Only an
// absent one leaves `encoding` empty, which parse_record_line() takes as plain text.
json::Status read_present_text(const json::Value& value, std::optional<std::string>& out) {
    return json::read_into(value, out.emplace());
}

constexpr json::FieldTable<RecordLine, 4> RECORD_LINE_FIELDS{{{
    PLATFORM_JSON_FIELD(RecordLine, time, json::Presence::Required),
    PLATFORM_JSON_FIELD(RecordLine, source, json::Presence::Required),
    PLATFORM_JSON_FIELD(RecordLine, message, json::Presence::Required),
    PLATFORM_JSON_FIELD_INTO(RecordLine, encoding, json::Presence::Optional, read_present_text),
}}};

// The pointer is atomic so that a receiving thread can take its own reference while another thread
// installs a different recorder.
std::atomic<std::shared_ptr<Recorder>>& installed() {
    static std::atomic<std::shared_ptr<Recorder>> recorder;
    return recorder;
}

}  // namespace

std::string_view recorded_source_name(RecordedSource source) {
    return source == RecordedSource::Broker ? "broker" : "websocket";
}

std::string format_record_line(const RecordedMessage& message) {
    std::string line;
    // A guess that leaves an eighth for escapes and 96 bytes for the fixed parts; base64 grows by
    // a third and may reallocate.
    line.reserve(message.message.size() + message.message.size() / 8 + 96);
    line += R"({"time":")";
    line += platform::time::format_rfc3339_micros_utc(message.time);
    line += R"(","source":")";
    line += recorded_source_name(message.source);
    line += '"';
    // A JSON string can only carry valid Unicode text, so other bytes go as base64 and are marked
    // as such for parse_record_line() to restore exactly.
    if (platform::text::is_valid(message.message)) {
        line += R"(,"message":)";
        json::append_string(line, message.message);
    } else {
        line += R"(,"encoding":"base64","message":")";
        line += base64_encode(message.message);
        line += '"';
    }
    line += '}';
    return line;
}

std::expected<RecordedMessage, std::string> parse_record_line(std::string_view line) {
    thread_local json::Parser parser;
    auto root = parser.parse(line);
    if (!root) return std::unexpected(root.error().message);
    auto fields = json::read_record(*root, RECORD_LINE_FIELDS, "a recorded message object");
    if (!fields) return std::unexpected(fields.error().message);
    auto& [time, source, text, encoding] = *fields;

    RecordedMessage out;
    auto instant = platform::time::parse_rfc3339(time);
    if (!instant) return std::unexpected(fmt::format("invalid time {}: {}", json::quoted(time), instant.error()));
    out.time = *instant;
    if (source == "broker")
        out.source = RecordedSource::Broker;
    else if (source == "websocket")
        out.source = RecordedSource::WebSocket;
    else
        return std::unexpected(
            fmt::format("unknown source {}, expected \"broker\" or \"websocket\"", json::quoted(source)));
    // An encoding other than base64 is an error rather than plain text, so encoded data is never
    // replayed as if it were the message.
    if (!encoding) {
        out.message = std::move(text);
    } else if (*encoding == "base64") {
        auto bytes = base64_decode(text);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        out.message = std::move(*bytes);
    } else {
        return std::unexpected(fmt::format("unknown encoding {}, expected \"base64\"", json::quoted(*encoding)));
    }
    return out;
}

std::expected<std::unique_ptr<Recorder>, Error> Recorder::open(const std::filesystem::path& path) {
    auto failed = [&](std::string why) {
        return std::unexpected(
            Error(fmt::format("Failed to open recording file {}", path.string()), Error(std::move(why))));
    };
    // Never follow a planted symlink, never block on a FIFO, keep other users out of what the
    // feed carried, and only ever append to a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return failed("it is a symbolic link");
        // A FIFO without a reader answers a non-blocking open for writing with ENXIO.
        if (err == ENXIO) return failed("not a regular file");
        return failed(std::strerror(err));
    }
    struct stat st {};
    // Checks the open descriptor, not the path, so the file tested is the one written to. This
    // also catches a FIFO that has a reader, which opens without error.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed("not a regular file");
    }
    // Non-blocking mode was wanted only for the open; it is cleared before the writer thread
    // starts using the descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::unique_ptr<Recorder>(new Recorder(fd, path.string()));
}

// Takes over `fd` without the checks open() makes; the destructor closes it, so the caller must
// not.
std::unique_ptr<Recorder> Recorder::adopt(int fd, std::string name) {
    return std::unique_ptr<Recorder>(new Recorder(fd, std::move(name)));
}

Recorder::Recorder(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    // Started in the body, not the initialiser list, so every member the thread uses is already
    // constructed.
    writer_ = std::thread([this] { write_loop(); });
}

Recorder::~Recorder() {
    {
        // Set under the mutex so the writer cannot miss it between testing its condition and going
        // to sleep. The join then lets it write what is still queued, and only after that is the
        // descriptor closed.
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    writer_.join();
    ::close(fd_);
}

void Recorder::record(RecordedSource source, std::string_view message) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // Formatted before locking to keep the critical section short. Two threads may therefore queue
    // their lines in a different order from their times.
    std::string line = format_record_line(RecordedMessage{now, source, std::string(message)});
    line.push_back('\n');
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // Bytes the writer has taken but not finished still count, otherwise a stalled disk would
        // allow almost twice the limit. The line that would exceed it is dropped and recording
        // stops.
        if (pending_.size() + in_flight_ + line.size() > MAX_PENDING_BYTES) {
            stop_recording(fmt::format("more than {} MiB waiting to be written", MAX_PENDING_BYTES >> 20));
            return;
        }
        pending_ += line;
    }
    wake_.notify_one();
}

void Recorder::flush() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, as the writer empties it before writing. A stop also ends the
    // wait, so returning does not prove the lines were written.
    drained_.wait(lock, [&] { return stopped_ || (pending_.empty() && in_flight_ == 0); });
}

bool Recorder::recording() const {
    std::lock_guard lock(mutex_);
    return !stopped_;
}

bool Recorder::take_stop_report() {
    std::lock_guard lock(mutex_);
    if (!stopped_ || stop_reported_) return false;
    stop_reported_ = true;
    return true;
}

// Call with `mutex_` held. The first reason wins; queued lines are discarded, and waiting flush()
// calls are released.
void Recorder::stop_recording(const std::string& reason) {
    if (stopped_) return;
    stopped_ = true;
    pending_.clear();
    spdlog::error("Recording to {} stopped: {}", name_, reason);
    drained_.notify_all();
}

void Recorder::write_loop() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return closing_ || stopped_ || !pending_.empty(); });
        // Closing alone does not end the loop while lines are queued: they are written first, and
        // the next round returns.
        if (stopped_ || pending_.empty()) {
            if (closing_ || stopped_) return;
            continue;
        }
        batch.clear();
        // Swapping hands the queue over without copying, so the lock is held only briefly.
        batch.swap(pending_);
        in_flight_ = batch.size();
        lock.unlock();

        const auto written = platform::net::write_all(fd_, batch);

        lock.lock();
        in_flight_ = 0;
        // Needs the mutex, hence after relocking. Receivers learn of the failure with their next
        // record_message() call.
        if (!written) stop_recording(written.error().message());
        drained_.notify_all();
    }
}

// Null turns recording off. The previous recorder is destroyed, joining its writer, by whichever
// thread drops the last reference.
void install_recorder(std::shared_ptr<Recorder> recorder) { installed().store(std::move(recorder)); }

bool record_message(RecordedSource source, std::string_view message) {
    // This reference keeps the recorder alive through the call even if it is replaced meanwhile.
    auto recorder = installed().load();
    if (!recorder) return false;
    recorder->record(source, message);
    return recorder->take_stop_report();
}

// Only looks at the state, so the one-time stop report stays available to record_message().
RecordingStatus recording_status() {
    auto recorder = installed().load();
    if (!recorder) return RecordingStatus::None;
    return recorder->recording() ? RecordingStatus::Recording : RecordingStatus::Stopped;
}

}  // namespace tapewatch::core
