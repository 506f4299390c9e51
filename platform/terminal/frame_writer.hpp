#pragma once
// Output to a terminal that never makes its caller wait. A terminal emulator takes bytes at its
// own pace, far slower than a program can produce frames; this writer keeps the program's pace
// and lets the terminal skip frames instead:
//
// - bytes given to `write` leave in order (the bell, escape sequences that change state);
// - a frame given to `write_frame` replaces the frame queued behind the one in flight, so a slow
//   terminal is handed the newest frame as soon as it has taken the rest and the frames in between
//   are never written;
// - a frame is never cut: once its first byte has left, the rest of it follows before anything
//   else, so the cursor movements of the next frame always match the screen.
//
// Until `start` it writes directly, waiting when the terminal is full (the header before the loop
// runs). Between `start` and `stop` the descriptor is non-blocking and what the terminal cannot
// take at once waits here, sent from the executor when the terminal can take more. No call is
// thread-safe: use it from the executor given to `start` only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

namespace platform::terminal {

class FrameWriter {
public:
    /// Writes to `fd`, which stays open and owned by the caller.
    explicit FrameWriter(int fd);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    /// Bytes that must all arrive, in order, before any frame given after them.
    void write(std::string_view bytes);
    /// A whole frame: replaces any frame not yet begun.
    void write_frame(std::string_view frame);

    /// From here on never waits: the descriptor is made non-blocking (if it is not already) and
    /// waits on it run on `executor`. `on_gone` is called once when the terminal has gone away (a
    /// write fails with EIO, EPIPE or ENXIO: the window was closed); from then on output is
    /// dropped. Any other write error is logged once and the output it concerned dropped.
    void start(boost::asio::any_io_executor executor, std::function<void()> on_gone);
    /// Gives the terminal up to `limit` to take what is queued, waiting for it, then writes
    /// directly again and puts the descriptor's blocking mode back as `start` found it. Returns
    /// whether everything was written; what was not is dropped.
    bool stop(std::chrono::milliseconds limit);

    /// Bytes accepted but not yet taken by the terminal.
    [[nodiscard]] std::size_t queued() const noexcept;
    /// Frames replaced before their first byte left.
    [[nodiscard]] std::size_t frames_skipped() const noexcept;
    /// Whether a frame is waiting that has not begun to leave: the next frame will replace it.
    [[nodiscard]] bool frame_waiting() const noexcept;
    /// Times accepted output was dropped unwritten (a failed write, a terminal that took nothing,
    /// a frame replaced before it began): after any, the screen may not show what was given.
    [[nodiscard]] std::size_t losses() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::terminal
