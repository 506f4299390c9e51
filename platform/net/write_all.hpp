#pragma once
// The one loop through which the program writes a whole buffer to a file descriptor.

#include <chrono>
#include <expected>
#include <string_view>
#include <system_error>

namespace platform::net {

/// Writes all of `bytes` to `fd`, in order. A write interrupted by a signal is retried. A
/// descriptor in non-blocking mode that is full (EAGAIN: a slow terminal sharing its open file
/// with a non-blocking standard input) is waited on with poll until it takes more, since dropping
/// the rest would leave half an escape sequence or half a line. Fails with the first other
/// error (EIO when write(2) takes nothing). Allocates nothing and takes no lock, so it may be
/// called from a signal handler or while the rest of the program is being torn down.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) noexcept;

/// Writes as much of `bytes` to `fd` as it takes within `limit`, never blocking in write(2): the
/// descriptor is made non-blocking for the call (its flags are put back after). For the last
/// words to a terminal that may have stopped reading: the program must end anyway. Returns
/// whether everything was written.
bool write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) noexcept;

}  // namespace platform::net
