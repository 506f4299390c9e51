/*
 * Drives a FrameWriter against a small pipe, a pipe without a reader and a closed pty, checking
 * both the bytes that come out and the writer's own counters. Bytes stay in the pipe until a test
 * calls take() or take_all(), so each test decides when the terminal is full. What did not fit
 * goes out later, as take_all() alternates between running the io_context and reading. The context
 * is declared before the writer in each test, so it outlives the writer that uses its executor.
 */
#include "platform/terminal/frame_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::terminal::FrameWriter;

// A pipe as small as Linux makes one (one page), standing in for a terminal that takes little at
// a time; the test reads it when it chooses to.
struct SlowTerminal {
    int read_end = -1;
    int write_end = -1;
    SlowTerminal() {
        int fds[2];
        if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
        read_end = fds[0];
        write_end = fds[1];
        ::fcntl(write_end, F_SETPIPE_SZ, 4096);
        ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);
    }
    ~SlowTerminal() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    // Reads what is there now.
    std::string take() const {
        // The read end is non-blocking, so an empty pipe gives -1 here instead of hanging the
        // test; that and end of file (0) both end the loop. A full buffer just means another
        // round.
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(read_end, buffer, sizeof buffer);
            if (n <= 0) return got;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Reads, letting the writer run, until nothing more arrives.
    std::string take_all(asio::io_context& io) const {
        std::string got;
        // Twenty empty rounds in a row end the loop, and new bytes start the count again, so a
        // short pause between two chunks is not taken for the end.
        for (int quiet = 0; quiet < 20;) {
            io.run_for(5ms);
            const std::string more = take();
            quiet = more.empty() ? quiet + 1 : 0;
            got += more;
        }
        return got;
    }
};

std::string frame(char c, std::size_t size = 3000) { return std::string(size, c); }

TEST(FrameWriter, ASlowTerminalGetsTheBellsInOrderAndOnlyTheNewestFrame) {
    SlowTerminal terminal;
    asio::io_context io;
    FrameWriter writer(terminal.write_end);
    writer.start(io.get_executor(), [] {});
    // More than the terminal can take: the first frame is in flight when the others come.
    const std::string first = frame('a', 20000);
    writer.write_frame(first);
    writer.write("\a");
    writer.write_frame(frame('b'));
    writer.write("\a");
    writer.write_frame(frame('c'));
    writer.write_frame(frame('d'));
    EXPECT_GT(writer.queued(), 0U) << "the calls returned although the terminal could not take it all";
    // c replaced the waiting b and d replaced c, which makes two; a was already in flight and is
    // not counted.
    EXPECT_EQ(writer.frames_skipped(), 2U);
    // A frame drawn as changes from d would be wrong on a screen that never got b or c.
    EXPECT_EQ(writer.losses(), 2U);
    EXPECT_TRUE(writer.frame_waiting()) << "d has not begun: the next frame replaces it";
    EXPECT_EQ(terminal.take_all(io), first + "\a\a" + frame('d'))
        << "the frame in flight whole, the bells in order, then the newest frame; b and c never";
    EXPECT_EQ(writer.queued(), 0U);
}

TEST(FrameWriter, AnIdleTerminalGetsEachFrameAtOnce) {
    SlowTerminal terminal;
    asio::io_context io;
    FrameWriter writer(terminal.write_end);
    writer.start(io.get_executor(), [] {});
    for (const char c : {'x', 'y'}) {
        writer.write_frame(frame(c, 100));
        EXPECT_EQ(terminal.take(), frame(c, 100)) << "written without the executor running";
    }
    EXPECT_EQ(writer.frames_skipped(), 0U);
    EXPECT_EQ(writer.losses(), 0U);
    EXPECT_FALSE(writer.frame_waiting());
}

TEST(FrameWriter, StopWaitsForTheRestAndPutsBlockingModeBack) {
    SlowTerminal terminal;
    const int flags = ::fcntl(terminal.write_end, F_GETFL);
    ASSERT_EQ(flags & O_NONBLOCK, 0);
    asio::io_context io;
    FrameWriter writer(terminal.write_end);
    writer.start(io.get_executor(), [] {});
    EXPECT_NE(::fcntl(terminal.write_end, F_GETFL) & O_NONBLOCK, 0);
    writer.write_frame(frame('a', 10000));
    EXPECT_FALSE(writer.stop(50ms)) << "nobody read: the rest could not leave";
    EXPECT_EQ(::fcntl(terminal.write_end, F_GETFL), flags);
    EXPECT_EQ(writer.queued(), 0U) << "the rest is dropped, so no later write waits on it";
    EXPECT_EQ(writer.losses(), 1U) << "the screen no longer shows what was given";
    // How much the pipe took is not fixed, so what came out is compared with as many a's: a prefix
    // of the frame, with nothing else mixed in.
    const std::string taken = terminal.take();
    EXPECT_EQ(taken, frame('a', taken.size()));
    // Written directly again, in order.
    writer.write("\x1b[?7h");
    EXPECT_EQ(terminal.take(), "\x1b[?7h");
}

TEST(FrameWriter, AGoneTerminalIsReportedOnceAndOutputDropped) {
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process before
    // write() can return EPIPE. The setting stays for the rest of the process.
    std::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        bool pty;
    };
    for (const Case c : {Case{"a pipe whose reader closed (EPIPE)", false}, Case{"a closed pty (EIO)", true}}) {
        SCOPED_TRACE(c.name);
        int out = -1;
        if (c.pty) {
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(master, 0);
            ASSERT_EQ(::grantpt(master), 0);
            ASSERT_EQ(::unlockpt(master), 0);
            // Only the slave side stays open: once the master is closed, writes to it fail.
            // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
            out = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
            ASSERT_GE(out, 0);
            ::close(master);
        } else {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            ::close(fds[0]);
            out = fds[1];
        }
        asio::io_context io;
        int gone = 0;
        {
            FrameWriter writer(out);
            writer.start(io.get_executor(), [&gone] { ++gone; });
            writer.write_frame(frame('a', 100));
            writer.write("\a");
            writer.write_frame(frame('b', 100));
            io.run_for(10ms);
            EXPECT_EQ(writer.queued(), 0U);
        }
        // Checked after the writer is destroyed, so a second report from its destructor would
        // count too; three writes to the gone terminal give one call.
        EXPECT_EQ(gone, 1);
        ::close(out);
    }
}

}  // namespace
