#pragma once
// The program after start-up: the preparation (display, channels, interrupt task, source, raw
// mode, keys), the event loop, and the orderly shutdown. Tests drive a whole session in-process
// with a captured display, a pipe for keys and a scripted source.
//
// Everything here runs in coroutines on one strand of the program's io_context, or on its own
// executor when one thread runs it (the program); the display is used from there only.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/error.hpp"
#include "tools/tapewatch-core/events/alert_event.hpp"
#include "tools/tapewatch/display.hpp"
#include "tools/tapewatch/sources.hpp"

namespace tapewatch {

/// Starts the chosen source: given the channel's sender and a shutdown receiver; returns the task
/// or the creation error.
using SourceStarter = std::function<boost::asio::awaitable<std::expected<SourceTask, core::Error>>(
    core::AlertEventSender, core::ShutdownReceiver)>;

/// What a session needs from outside; `terminal()` is the real program's.
struct SessionParts {
    DisplayOutput display_output;
    /// Standard error: the farewell and error reports. Never blocks for long: the program must
    /// end even when the terminal has stopped reading.
    std::function<void(std::string_view)> err;
    /// Switches the terminal's auto-wrap back on within a limit, when the clear (which does that
    /// too) could not be written; none in tests.
    std::function<void(std::chrono::milliseconds)> restore_wrap = {};
    /// Where the output of the commands the trader configured goes.
    std::string command_log = "/dev/null";
    /// The terminal whose width decides between the box and the narrow notice, read again on
    /// SIGWINCH; none (tests) keeps the box.
    int size_fd = -1;
    /// Keys are read from here; raw mode is switched on it when `raw_mode` is set.
    int key_fd = 0;
    bool raw_mode = true;
    /// Register SIGINT, SIGTERM and SIGHUP for the interrupt task.
    bool listen_for_signals = true;
    SourceStarter start_source;

    static SessionParts terminal(SourceStarter start_source);
};

/// Preparation, loop and shutdown, in the program's order; returns the exit status: 0 after an
/// orderly stop, 1 when preparation failed (error chain printed, terminal never in raw mode) or
/// when the source ended with an error or abnormally (reported after the terminal is restored
/// and the farewell printed). Run on a strand (or a context run by one thread); `config` must outlive the io_context's
/// threads, since a source left running after a failed preparation may still read it.
boost::asio::awaitable<int> run_session(const core::Config& config, SessionParts parts);

}  // namespace tapewatch
