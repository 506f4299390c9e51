#pragma once
// Raw mode for the controlling terminal, with the guarantee that the saved settings come back on
// every way out of the process: the guard's end or `disable()`, an uncaught exception
// (std::terminate), and the fatal signals SIGTERM, SIGHUP and SIGQUIT when nobody else handles
// them. The terminal's file status flags (O_NONBLOCK, which the key stream sets) are saved and
// restored with it, since the open file description is shared with the shell.
//
// Call from one thread; one RawMode may be active at a time in the process.

#include <expected>
#include <system_error>

namespace platform::terminal {

class RawMode {
public:
    /// Saves the settings of terminal `fd` and switches it to raw mode: no echo, no line
    /// editing, no signals from keys (Ctrl+C arrives as a byte), no output processing, reads
    /// return each byte as it comes. Fails when `fd` is not a terminal (ENOTTY), when raw mode is
    /// already on (EBUSY), or with the error of tcgetattr/tcsetattr.
    ///
    /// For SIGTERM, SIGHUP and SIGQUIT whose action is the default one at this point, a handler
    /// is installed that restores the terminal and then lets the signal take its default effect;
    /// signals the program handles itself (for an orderly stop) are left alone.
    static std::expected<RawMode, std::error_code> enable(int fd = 0);

    RawMode(RawMode&& other) noexcept : active_(other.active_) { other.active_ = false; }
    RawMode& operator=(RawMode&&) = delete;
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    ~RawMode() { disable(); }

    /// Puts the saved settings and flags back and removes the handlers. Idempotent; a failure to
    /// restore is ignored (there is nothing better to do on the way out).
    void disable() noexcept;

private:
    RawMode() = default;
    bool active_ = false;
};

/// Restores the terminal saved by an active RawMode, if any. Async-signal-safe (tcsetattr and
/// fcntl only); safe to call more than once.
void restore_terminal_now() noexcept;

}  // namespace platform::terminal
