#include "platform/terminal/frame_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace platform::terminal {

namespace asio = boost::asio;

namespace {

// How long a direct write (before `start`, after `stop`) waits for a terminal that takes nothing:
// long enough for any terminal that is merely slow, short enough that a frozen one cannot hold the
// program's exit.
constexpr std::chrono::milliseconds DIRECT_WRITE_PATIENCE{2000};

bool terminal_gone(int error) { return error == EIO || error == EPIPE || error == ENXIO; }

}  // namespace

struct FrameWriter::State : std::enable_shared_from_this<State> {
    int fd;
    // Bytes that must all leave, in order: the rest of the frame in flight, then bells and the
    // like. `sent` of them have left.
    std::string out;
    std::size_t sent = 0;
    // The newest frame, waiting until `out` has left.
    std::string next_frame;
    bool has_frame = false;
    std::size_t skipped = 0;
    std::size_t losses = 0;

    bool started = false;
    bool waiting = false;  // a wait for the terminal to take more is armed
    bool gone = false;     // the terminal went away; output is dropped
    bool error_logged = false;
    int flags_to_restore = -1;  // set when `start` made the descriptor non-blocking
    std::optional<asio::posix::stream_descriptor> watcher;
    std::function<void()> on_gone;

    explicit State(int f) : fd(f) {}

    [[nodiscard]] bool idle() const noexcept { return sent == out.size() && !has_frame; }

    // Forgets everything not yet written.
    void drop() {
        if (sent < out.size() || has_frame) ++losses;
        out.clear();
        sent = 0;
        next_frame.clear();
        has_frame = false;
    }

    // Moves the next frame into `out` once `out` has left. False when nothing is left to write.
    bool refill() {
        if (sent < out.size()) return true;
        out.clear();
        sent = 0;
        if (!has_frame) return false;
        out.swap(next_frame);
        next_frame.clear();
        has_frame = false;
        return true;
    }

    void fail(int error) {
        drop();
        if (terminal_gone(error)) {
            if (gone) return;
            gone = true;
            spdlog::warn("Terminal gone ({}); stopping", std::error_code(error, std::system_category()).message());
            if (on_gone) on_gone();
            return;
        }
        if (!error_logged) {
            error_logged = true;
            spdlog::error("Failed to write to the terminal: {}",
                          std::error_code(error, std::system_category()).message());
        }
    }

    // Writes what the terminal takes now. Returns false when it would have to wait.
    bool write_available() {
        while (!gone && refill()) {
            const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            fail(n < 0 ? errno : EIO);
        }
        return true;
    }

    // Writes everything, waiting on the descriptor up to `limit`. Returns whether all left.
    bool write_waiting(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!write_available()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                fail(errno);
                return false;
            }
        }
        return true;
    }

    void pump() {
        if (!started) {
            if (!write_waiting(DIRECT_WRITE_PATIENCE)) {
                if (!error_logged && !gone) {
                    error_logged = true;
                    spdlog::error("The terminal took nothing for {} ms; output dropped", DIRECT_WRITE_PATIENCE.count());
                }
                drop();
            }
            return;
        }
        if (waiting || write_available()) return;
        waiting = true;
        watcher->async_wait(asio::posix::stream_descriptor::wait_write,
                            [weak = weak_from_this()](const boost::system::error_code& ec) {
                                const auto self = weak.lock();
                                if (!self) return;
                                self->waiting = false;
                                if (ec || !self->started) return;
                                self->pump();
                            });
    }
};

FrameWriter::FrameWriter(int fd) : state_(std::make_shared<State>(fd)) {}

FrameWriter::~FrameWriter() {
    if (state_->started) stop(std::chrono::milliseconds(0));
}

void FrameWriter::write(std::string_view bytes) {
    auto& s = *state_;
    if (s.gone || bytes.empty()) return;
    s.out.append(bytes);
    s.pump();
}

void FrameWriter::write_frame(std::string_view frame) {
    auto& s = *state_;
    if (s.gone) return;
    if (s.has_frame) {
        ++s.skipped;
        ++s.losses;
    }
    s.next_frame.assign(frame);
    s.has_frame = true;
    s.pump();
}

void FrameWriter::start(asio::any_io_executor executor, std::function<void()> on_gone) {
    auto& s = *state_;
    if (s.started) return;
    s.on_gone = std::move(on_gone);
    // The waits watch a duplicate, so the reactor's registration never closes or changes the
    // caller's descriptor (standard output, often the same terminal as the keys' input).
    const int watched = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
    if (watched < 0) {
        spdlog::error("Cannot watch the terminal for output ({}); writing directly",
                      std::error_code(errno, std::system_category()).message());
        return;
    }
    boost::system::error_code ec;
    s.watcher.emplace(executor);
    s.watcher->assign(watched, ec);
    if (ec) {
        ::close(watched);
        s.watcher.reset();
        spdlog::error("Cannot watch the terminal for output ({}); writing directly", ec.message());
        return;
    }
    const int flags = ::fcntl(s.fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) == 0)
        s.flags_to_restore = flags;
    s.started = true;
    s.pump();
}

bool FrameWriter::stop(std::chrono::milliseconds limit) {
    auto& s = *state_;
    if (!s.started) return s.idle();
    s.started = false;
    if (s.watcher) {
        boost::system::error_code ignored;
        s.watcher->cancel(ignored);
        s.watcher->close(ignored);
    }
    const bool done = s.write_waiting(limit);
    if (!done) {
        // A terminal that took nothing for so long is not reading: what is left could only make
        // the next direct write wait on it.
        s.drop();
    }
    if (s.flags_to_restore >= 0) ::fcntl(s.fd, F_SETFL, s.flags_to_restore);
    s.flags_to_restore = -1;
    return done;
}

std::size_t FrameWriter::queued() const noexcept {
    const auto& s = *state_;
    return (s.out.size() - s.sent) + (s.has_frame ? s.next_frame.size() : 0);
}

std::size_t FrameWriter::frames_skipped() const noexcept { return state_->skipped; }

bool FrameWriter::frame_waiting() const noexcept { return state_->has_frame; }

std::size_t FrameWriter::losses() const noexcept { return state_->losses; }

}  // namespace platform::terminal
