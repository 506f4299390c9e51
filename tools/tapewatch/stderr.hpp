#pragma once
// Fatal texts go straight to file descriptor 2: they are written when the logger, the runtime or
// the C++ streams may already be gone, and must not wait in a buffer that is never flushed.

#include <unistd.h>

#include <string_view>

#include "platform/net/write_all.hpp"

namespace tapewatch {

/// Writes all of `text` to standard error; gives up quietly when the descriptor fails.
inline void write_stderr(std::string_view text) { (void)platform::net::write_all(STDERR_FILENO, text); }

}  // namespace tapewatch
