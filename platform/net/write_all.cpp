/*
 * Writes a whole buffer to a descriptor, carrying on after short writes, signals and a full
 * non-blocking descriptor. One function waits without limit and returns the error; the other gives
 * up when a full descriptor outlasts the limit and tells just whether everything went out.
 */
#include "platform/net/write_all.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform::net {

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            // If 4 of 10 bytes were taken, the view now covers the last 6.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A return of 0 sets no errno, so EIO is reported in its place.
        if (n == 0) return std::unexpected(std::error_code(EIO, std::system_category()));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            // An error on the descriptor also wakes poll; the next write then reports it.
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return {};
}

bool write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    // A blocking write could outlast the limit, so the descriptor is non-blocking during the loop.
    if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Rounds up, so that 0.4 ms left becomes a wait of 1 ms instead of an early end.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, static_cast<int>(left));
            continue;
        }
        // Breaks rather than returns, so the caller's flags are put back below.
        break;
    }
    if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags);
    return bytes.empty();
}

}  // namespace platform::net
