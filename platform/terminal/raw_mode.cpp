#include "platform/terminal/raw_mode.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace platform::terminal {

namespace {

// What a signal handler needs, in plain globals: written before g_armed is set, read after it
// is taken, so the handler never sees a half-written state.
struct termios g_saved {};
int g_fd = -1;
int g_flags = 0;
std::atomic<bool> g_armed{false};
std::atomic<bool> g_active{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler relies on a lock-free flag");

constexpr int FATAL_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[std::size(FATAL_SIGNALS)]{};
bool g_installed[std::size(FATAL_SIGNALS)] = {};
std::terminate_handler g_previous_terminate = nullptr;

extern "C" void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    restore_terminal_now();
    // SA_RESETHAND has put the default action back: raising again ends the process the way the
    // signal asked for, once this handler returns.
    ::raise(sig);
    errno = saved_errno;
}

[[noreturn]] void on_terminate() {
    restore_terminal_now();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

void install_handlers() {
    for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
        g_installed[i] = false;
        struct sigaction current {};
        if (::sigaction(FATAL_SIGNALS[i], nullptr, &current) != 0) continue;
        const bool is_default = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
        if (!is_default) continue;  // someone stops the program in order on this one
        struct sigaction ours {};
        ours.sa_handler = on_fatal_signal;
        sigemptyset(&ours.sa_mask);
        ours.sa_flags = SA_RESETHAND;
        if (::sigaction(FATAL_SIGNALS[i], &ours, &g_previous[i]) == 0) g_installed[i] = true;
    }
    g_previous_terminate = std::set_terminate(on_terminate);
}

void remove_handlers() {
    std::set_terminate(g_previous_terminate);
    for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
        if (!g_installed[i]) continue;
        struct sigaction current {};
        // Only put the old action back where ours is still in place.
        if (::sigaction(FATAL_SIGNALS[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == on_fatal_signal)
            ::sigaction(FATAL_SIGNALS[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
}

}  // namespace

void restore_terminal_now() noexcept {
    if (!g_armed.exchange(false, std::memory_order_acq_rel)) return;
    ::tcsetattr(g_fd, TCSANOW, &g_saved);
    if (g_flags >= 0) ::fcntl(g_fd, F_SETFL, g_flags);
}

std::expected<RawMode, std::error_code> RawMode::enable(int fd) {
    if (g_active.exchange(true)) return std::unexpected(std::error_code(EBUSY, std::generic_category()));
    struct termios saved {};
    if (::tcgetattr(fd, &saved) != 0) {
        const int err = errno;
        g_active = false;
        return std::unexpected(std::error_code(err, std::system_category()));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    struct termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    g_saved = saved;
    g_fd = fd;
    g_flags = flags;  // -1: unknown, left alone on restore
    // Armed before the switch: a signal arriving in between restores settings that are still
    // the saved ones, which is harmless.
    g_armed.store(true, std::memory_order_release);
    install_handlers();
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        const int err = errno;
        g_armed = false;
        remove_handlers();
        g_active = false;
        return std::unexpected(std::error_code(err, std::system_category()));
    }
    RawMode mode;
    mode.active_ = true;
    return mode;
}

void RawMode::disable() noexcept {
    if (!active_) return;
    active_ = false;
    // Restore first: a signal that comes after this finds nothing armed and simply ends the
    // process; one that comes before restores the terminal itself.
    restore_terminal_now();
    remove_handlers();
    g_active = false;
}

}  // namespace platform::terminal
