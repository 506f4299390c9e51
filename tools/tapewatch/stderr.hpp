#pragma once
// Fatal texts go straight to file descriptor 2: they are written when the logger, the runtime or
// the C++ streams may already be gone, and must not wait in a buffer that is never flushed.

#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace tapewatch {

/// Writes all of `text` to standard error; gives up quietly when the descriptor fails.
inline void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace tapewatch
