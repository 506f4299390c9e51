#pragma once
// The program's log: /tmp/tapewatch.log unless `--log` or `[logging] file` names another file;
// appended, one line per event, threshold INFO, control characters replaced as on the screen.
// Libraries log through spdlog's default logger and so end up here without knowing it.

#include <string>

namespace tapewatch {

inline constexpr const char* LOG_PATH = "/tmp/tapewatch.log";

/// Replaces spdlog's default logger (which would print on the terminal) with one that drops
/// everything. Call first thing in main, before anything can log.
void silence_logging();

/// Opens `path` for appending and installs it as the default logger at INFO. Returns false (and
/// leaves logging off) when the file cannot be used: missing folder, no permission, or a path
/// that is not a regular file, such as a planted symlink, FIFO or directory.
/// `colour` selects ANSI-coloured lines.
bool install_file_logging(const std::string& path, bool colour);

/// Whether lines are coloured: unless NO_COLOR is set to a non-empty value.
bool colour_from_environment();

}  // namespace tapewatch
