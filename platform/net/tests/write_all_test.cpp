/*
 * Drives write_all against real pipes in the situations where a single write falls short: a full
 * non-blocking pipe, a blocking write interrupted by signals, and descriptors that cannot be
 * written. The first two fill the pipe beforehand and let a second thread drain it later, then
 * compare everything received with filler plus text. The write end has to be closed before the
 * reader is joined, because the reader runs until end of file.
 */
#include "platform/net/write_all.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe, with -1 marking an end that is closed. Closing an end early is
// therefore harmless to the destructor, and copying is ruled out because two owners would close
// the same descriptors.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    void close_read() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    void set_nonblocking(bool on) const {
        // F_SETFL replaces the whole set of status flags, so the current ones are read first and
        // one bit is changed.
        const int flags = ::fcntl(write_end(), F_GETFL);
        ASSERT_GE(flags, 0);
        ASSERT_EQ(::fcntl(write_end(), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK), 0);
    }
    /// Fills the pipe until it takes no more; returns how much that was.
    std::size_t fill() const {
        // Without this the write that finds the pipe full would block forever. The write end stays
        // non-blocking afterwards, so a test that wants blocking writes has to switch it back.
        set_nonblocking(true);
        std::size_t filled = 0;
        const std::string chunk(4096, '#');
        for (;;) {
            const ssize_t n = ::write(write_end(), chunk.data(), chunk.size());
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        return filled;
    }
    /// Everything until end of file, after `pause` (so that the writer meets a full pipe first).
    std::string read_all(std::chrono::milliseconds pause) const {
        std::this_thread::sleep_for(pause);
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(read_end(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // A read returns 0 once the pipe is empty and its write end is closed; an error also
            // ends the loop with what has arrived so far.
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int fds[2] = {-1, -1};
};

// Bytes that show order: a missing or repeated piece changes the text.
std::string numbered(std::size_t lines) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += std::to_string(i) + '\n';
    return text;
}

TEST(WriteAll, WaitsOnAFullNonBlockingDescriptorInsteadOfDroppingTheRest) {
    Pipe pipe;
    const std::string filler(pipe.fill(), '#');
    const std::string text = numbered(200000);  // about 1.2 MB, many pipe-fulls
    std::string received;
    // The 50 ms pause leaves the pipe full while write_all starts, so its first write meets
    // EAGAIN.
    std::thread reader([&] { received = pipe.read_all(50ms); });
    const auto written = platform::net::write_all(pipe.write_end(), text);
    pipe.close_write();
    // Joined before any ASSERT, since returning from the test with a joinable thread would
    // terminate the program.
    reader.join();
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(received.size(), filler.size() + text.size());
    // Comparing inside EXPECT_TRUE keeps more than a megabyte of text out of a failure message.
    EXPECT_TRUE(received == filler + text);
}

// Does nothing, but has to exist: SIGUSR1 would end the program by default, and an ignored signal
// would not interrupt the write.
extern "C" void ignore_signal(int) {}

// Handles `signal` with `handler` (without SA_RESTART) until the end of the scope.
class SignalHandled {
public:
    SignalHandled(int signal, void (*handler)(int)) : signal_(signal) {
        // The empty braces zero sa_flags, and that is what leaves SA_RESTART off.
        struct sigaction action {};
        action.sa_handler = handler;
        EXPECT_EQ(::sigaction(signal_, &action, &previous_), 0);
    }
    ~SignalHandled() { ::sigaction(signal_, &previous_, nullptr); }
    SignalHandled(const SignalHandled&) = delete;
    SignalHandled& operator=(const SignalHandled&) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
};

TEST(WriteAll, RetriesAWriteInterruptedByASignal) {
    // Without SA_RESTART, a write blocked on a full pipe fails with EINTR when the signal comes.
    const SignalHandled interrupting(SIGUSR1, ignore_signal);

    Pipe pipe;
    const std::string filler(pipe.fill(), '#');
    pipe.set_nonblocking(false);
    const std::string text = numbered(20000);
    // Taken here, on the writing thread; inside the lambda pthread_self would name the reader.
    const pthread_t writer = ::pthread_self();
    std::string received;
    std::thread reader([&] {
        // Nothing is read until all five signals are sent, about 100 ms in. The pipe is full all
        // that time, so an interrupted write has moved no bytes and fails with EINTR instead of
        // returning a short count.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(20ms);
            ::pthread_kill(writer, SIGUSR1);
        }
        received = pipe.read_all(0ms);
    });
    const auto written = platform::net::write_all(pipe.write_end(), text);
    pipe.close_write();
    reader.join();
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_TRUE(received == filler + text);
}

TEST(WriteAll, ReportsWhatTheDescriptorFailedWith) {
    // A closed reader raises SIGPIPE, which would end the test program instead of failing the write.
    const SignalHandled ignored(SIGPIPE, SIG_IGN);

    Pipe no_reader;
    no_reader.close_read();
    // Both ends stay open, so writing to its read end fails for the direction alone.
    Pipe read_only;
    struct Case {
        const char* name;
        int fd;
        int error;
    };
    const Case cases[] = {
        {"the reader is gone", no_reader.write_end(), EPIPE},
        {"the descriptor is not open for writing", read_only.read_end(), EBADF},
        {"no descriptor at all", -1, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = platform::net::write_all(c.fd, "text");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().value(), c.error) << written.error().message();
    }
}

}  // namespace
