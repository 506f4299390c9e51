/*
 * Checks that a terminal put into raw mode comes back however the process holding it ends. Each
 * ending plays out in a forked child that enables raw mode on the slave side of a pseudo-terminal;
 * the parent keeps the pair open, reads the settings before the fork and compares them once
 * waitpid has returned. The remaining tests run in the test process itself and look at the raw
 * settings, a second guard beside a live one, and a descriptor that is no terminal.
 */
#include "platform/terminal/raw_mode.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using platform::terminal::RawMode;

// A real pseudo-terminal pair, closed at the end.
struct Pty {
    // -1 means not open, so after a failed openpty the destructor closes nothing.
    int master = -1;
    int slave = -1;
    Pty() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
};

// Compares the four flag words and the control characters rather than the whole struct, so padding
// and line speeds play no part.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// _exit runs no destructors, so a guard alive at this moment gets no chance to restore; status 7
// tells the parent that this handler ran.
extern "C" void exit_seven(int) { ::_exit(7); }

enum class Ending { GuardEnds, UncaughtException, RaiseQuit, RaiseTerm, RaiseHup, TermHandledByProgram };

// Must not return: the child is a copy of the test runner and would go on running tests. It ends
// by a signal or by _exit.
[[noreturn]] void child(int fd, Ending ending) {
    // Installed before raw mode is enabled, so that enable meets a signal the program already
    // handles.
    if (ending == Ending::TermHandledByProgram) std::signal(SIGTERM, exit_seven);
    {
        // The inner scope matters: the guard is destroyed at its closing brace, because the _exit
        // after it would skip the destructor.
        auto raw = RawMode::enable(fd);
        // No case expects status 90, so a failed enable shows up in the parent as a mismatch.
        if (!raw) ::_exit(90);
        // The key stream sets O_NONBLOCK on the shared description; it must come back too.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        switch (ending) {
            case Ending::GuardEnds: break;
            case Ending::UncaughtException:
                // Thrown on a thread of its own, so that nothing (not the test runner) catches it.
                std::thread([] { throw std::runtime_error("boom"); }).join();
                break;
            case Ending::RaiseQuit: ::raise(SIGQUIT); break;
            case Ending::RaiseTerm:
            case Ending::TermHandledByProgram: ::raise(SIGTERM); break;
            case Ending::RaiseHup: ::raise(SIGHUP); break;
        }
    }
    ::_exit(0);
}

TEST(RawMode, TheTerminalComesBackOnEveryWayOut) {
    struct Case {
        const char* name;
        Ending ending;
        int signal;  // 0: exited with `status`
        int status;
        bool restored;
    };
    const std::vector<Case> cases = {
        {"guard ends", Ending::GuardEnds, 0, 0, true},
        {"uncaught exception", Ending::UncaughtException, SIGABRT, 0, true},
        {"SIGQUIT", Ending::RaiseQuit, SIGQUIT, 0, true},
        {"SIGTERM", Ending::RaiseTerm, SIGTERM, 0, true},
        {"SIGHUP", Ending::RaiseHup, SIGHUP, 0, true},
        // A program that stops in order on SIGTERM keeps its handler and restores by itself.
        {"SIGTERM handled by the program", Ending::TermHandledByProgram, 0, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, since the case with its own SIGTERM handler leaves the
        // terminal raw.
        Pty pty;
        termios before{};
        ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
        // Status flags belong to the open file description, which fork shares, so O_NONBLOCK set
        // by the child is visible here.
        const int flags_before = ::fcntl(pty.slave, F_GETFL);

        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) child(pty.slave, c.ending);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        if (c.signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), c.signal) << "the signal must still end the process";
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), c.status);
        }
        termios after{};
        ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
        // Works both ways: where `restored` is false the settings must still differ, which shows
        // that nothing put them back.
        EXPECT_EQ(same_settings(before, after), c.restored);
        if (c.restored) {
            EXPECT_EQ(::fcntl(pty.slave, F_GETFL), flags_before);
        }
    }
}

TEST(RawMode, RawModeIsRawAndOnlyOneAtATime) {
    Pty pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    {
        auto raw = RawMode::enable(pty.slave);
        ASSERT_TRUE(raw.has_value()) << raw.error().message();
        termios now{};
        ASSERT_EQ(::tcgetattr(pty.slave, &now), 0);
        // Keys arrive byte by byte, unechoed, and Ctrl+C is a byte, not a signal.
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
        auto second = RawMode::enable(pty.slave);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().value(), EBUSY);
    }
    // The refused second attempt must not have cost the first guard its saved settings.
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(same_settings(before, after));
}

TEST(RawMode, NotATerminalIsAnError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto raw = RawMode::enable(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().value(), ENOTTY);
    // A failed attempt leaves nothing behind: the next one may succeed.
    Pty pty;
    // The temporary guard ends with this statement, while the pseudo-terminal is still open.
    EXPECT_TRUE(RawMode::enable(pty.slave).has_value());
}

}  // namespace
