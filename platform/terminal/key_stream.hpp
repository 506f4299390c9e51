#pragma once
// An asynchronous stream of key events read from a file descriptor (standard input by default).
//
// Readiness and taking are separate, so the stream can be raced against other inputs without
// losing keys: `async_wait_ready` only waits (bytes it has read are decoded and kept), and
// `try_next` takes. Belongs to one coroutine, on the executor given at construction.

#include <chrono>
#include <deque>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/terminal/keys.hpp"

namespace platform::terminal {

/// The input has ended (end of file, or after a read error). Nothing follows it.
struct EndOfInput {
    friend bool operator==(const EndOfInput&, const EndOfInput&) = default;
};

/// One item of the stream: a key, a read error (followed by the end), or the end.
using KeyInput = std::variant<KeyEvent, std::error_code, EndOfInput>;

class KeyStream {
public:
    /// How long an ESC may wait for the rest of a sequence before it counts as Esc alone.
    static constexpr std::chrono::milliseconds DEFAULT_ESCAPE_TIMEOUT{50};

    /// Watches `fd` on `executor` and sets it non-blocking (its file status flags are put back
    /// when the stream ends). Never fails: a descriptor that cannot be watched yields its error
    /// and then the end. The descriptor is not closed.
    explicit KeyStream(boost::asio::any_io_executor executor, int fd = 0,
                       std::chrono::milliseconds escape_timeout = DEFAULT_ESCAPE_TIMEOUT);
    KeyStream(const KeyStream&) = delete;
    KeyStream& operator=(const KeyStream&) = delete;
    ~KeyStream();

    /// Completes once `try_next` has an item, or when cancelled (without throwing: check
    /// `try_next`). After the end has been taken it only completes when cancelled. Cancel-safe:
    /// nothing is taken, and bytes already read stay decoded.
    boost::asio::awaitable<void> async_wait_ready();

    /// Reads what has arrived without waiting (and turns an ESC whose time is up into Esc);
    /// true when `try_next` has an item. Lets a busy caller see keys without awaiting.
    bool poll();

    /// Ends a pending `async_wait_ready` at once (it completes as cancelled). For a caller that
    /// keeps a wait running beside its own work and must end it before the stream goes.
    void cancel_wait();

    /// True when `try_next` has an item, without reading: what a completed `async_wait_ready`
    /// read is already decoded, so a caller woken by it needs no further system call.
    [[nodiscard]] bool has_next() const noexcept { return !ready_.empty(); }

    /// The next item if one is ready.
    std::optional<KeyInput> try_next();

    /// The next item, waiting for it. After the end it waits forever (until cancelled).
    boost::asio::awaitable<KeyInput> async_next();

private:
    void read_available();
    void finish(std::optional<std::error_code> error);

    boost::asio::posix::stream_descriptor descriptor_;
    boost::asio::steady_timer timer_;
    int fd_;
    int saved_flags_ = -1;
    std::chrono::milliseconds escape_timeout_;
    std::chrono::steady_clock::time_point pending_since_{};
    KeyDecoder decoder_;
    std::deque<KeyInput> ready_;
    bool finished_ = false;  // the end is queued or taken: read no more
};

}  // namespace platform::terminal
