/*
 * Feeds bytes through a pipe, from the test itself or from a writer thread, and checks which keys,
 * errors and end marker a KeyStream hands to a coroutine. run() supplies the io_context and a time
 * limit, so a stream that never delivers fails the test instead of hanging it. The escape timeout
 * is chosen per test: far longer than the pauses where a sequence must be completed, short where
 * the timeout itself is the subject. Writer threads are joined after run() returns, since they use
 * the test's local pipe.
 */
#include "platform/terminal/key_stream.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/select.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::terminal::EndOfInput;
using platform::terminal::KeyCode;
using platform::terminal::KeyEvent;
using platform::terminal::KeyInput;
using platform::terminal::KeyModifiers;
using platform::terminal::KeyStream;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
        read_end = fds[0];
        write_end = fds[1];
    }
    void write(const std::string& bytes) const {
        ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Gives the reader its end of input once the buffered bytes are read. The -1 keeps the
    // destructor from closing the number again, which by then may belong to another descriptor.
    void close_writer() {
        ::close(write_end);
        write_end = -1;
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
};

// Runs one coroutine to its end on a fresh io_context and rethrows what it threw, so gtest reports
// it. The body is taken by value because a coroutine made from a lambda reaches its captures
// through the lambda object: the parameter lives until run() returns, longer than the context and
// any coroutine frame still suspended in it after a timeout.
template <class Body>
void run(Body body) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run_for(30s);
    ASSERT_TRUE(done) << "the stream never delivered what the test waits for";
    if (failure) std::rethrow_exception(failure);
}

KeyInput key(KeyEvent k) { return k; }

TEST(KeyStream, KeysArriveInOrderAcrossReadsThenTheEndOnce) {
    Pipe pipe;
    std::thread writer([&] {
        // The arrow is split across two writes: the stream must wait for its second half.
        for (const char* piece : {"x\x1b[", "A", "q\x03", "\xc3", "\xa9"}) {
            pipe.write(piece);
            std::this_thread::sleep_for(5ms);
        }
        pipe.close_writer();
    });
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // An escape timeout far longer than the pauses between writes.
        KeyStream keys(ex, pipe.read_end, 10s);
        std::vector<KeyInput> got;
        for (;;) {
            auto item = co_await keys.async_next();
            // Stored before the check, so the end marker is part of what is compared.
            got.push_back(item);
            if (std::holds_alternative<EndOfInput>(item)) break;
        }
        const std::vector<KeyInput> want = {
            key(KeyEvent::character('x')),  key(KeyEvent::key(KeyCode::Up)),
            key(KeyEvent::character('q')),  key(KeyEvent::character('c', KeyModifiers::Control)),
            key(KeyEvent::character(U'é')), EndOfInput{}};
        EXPECT_EQ(got, want);
        // After the end the stream is never ready again: a timer beats it.
        asio::steady_timer t(ex, 20ms);
        auto sel = co_await platform::async::select(keys.async_wait_ready(), t.async_wait(asio::use_awaitable));
        // The index counts select's arguments from 0, so 1 is the timer.
        EXPECT_EQ(sel.first, 1u);
    });
    writer.join();
}

TEST(KeyStream, AnEscapeWithNothingAfterItBecomesEscAfterTheTimeout) {
    Pipe pipe;
    // The pipe holds the byte until the stream reads it. The write end stays open, so it is the
    // timeout and not the end of input that settles the ESC.
    pipe.write("\x1b");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        KeyStream keys(ex, pipe.read_end, 20ms);
        EXPECT_EQ(co_await keys.async_next(), key(KeyEvent::key(KeyCode::Esc)));
    });
}

TEST(KeyStream, RacingTheStreamAgainstATimerLosesNoKey) {
    Pipe pipe;
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    std::thread writer([&] {
        for (char c : text) {
            pipe.write(std::string(1, c));
            std::this_thread::sleep_for(1ms);
        }
        pipe.close_writer();
    });
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        KeyStream keys(ex, pipe.read_end);
        std::string got;
        asio::steady_timer tick(ex);
        bool ended = false;
        while (!ended) {
            // Five times shorter than the writer's pause between letters, so the timer often wins
            // and a wait is given up again and again, with a key possibly arriving at that moment.
            tick.expires_after(200us);
            co_await platform::async::select(keys.async_wait_ready(), tick.async_wait(asio::use_awaitable));
            // Drained whichever side won: one read may bring several keys, and a key that came in
            // just as the timer fired is picked up here too.
            while (auto item = keys.try_next()) {
                if (auto* k = std::get_if<KeyEvent>(&*item)) got += static_cast<char>(k->ch);
                if (std::holds_alternative<EndOfInput>(*item)) ended = true;
            }
        }
        EXPECT_EQ(got, text);
    });
    writer.join();
}

TEST(KeyStream, CancelWaitEndsAWaitRunningBesideTheCallerAndLosesNoKey) {
    // A wait spawned on its own (as a loop that keeps it armed does), ended by cancel_wait: in the
    // plain wait and while an ESC waits for the rest of its sequence.
    // With an ESC pending, what follows completes its sequence: the byte read before is kept.
    struct Case {
        std::string before, after;
        KeyEvent expected;
    };
    for (const auto& [pending, rest, expected] :
         {Case{"", "q", KeyEvent::character('q')}, Case{"\x1b", "[A", KeyEvent::key(KeyCode::Up)}}) {
        SCOPED_TRACE(pending.empty() ? "idle" : "pending escape");
        Pipe pipe;
        pipe.write(pending);
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            KeyStream keys(ex, pipe.read_end, 10s);
            // Reads the ESC now, so the wait below starts with a half-finished sequence; the 10s
            // timeout keeps it from becoming an Esc key during the test.
            if (!pending.empty()) keys.poll();
            bool ended = false;
            asio::co_spawn(ex, keys.async_wait_ready(), [&](std::exception_ptr) { ended = true; });
            asio::steady_timer t(ex, 20ms);
            co_await t.async_wait(asio::use_awaitable);
            EXPECT_FALSE(ended);
            keys.cancel_wait();
            // The cancelled wait needs turns of the executor to finish. Each post yields one, and
            // the bound of 100 turns a wait that never ends into a failure.
            for (int i = 0; i < 100 && !ended; ++i) co_await asio::post(ex, asio::use_awaitable);
            EXPECT_TRUE(ended) << "the wait did not end";
            EXPECT_FALSE(keys.has_next());
            pipe.write(rest);
            EXPECT_EQ(co_await keys.async_next(), key(expected));
        });
    }
}

TEST(KeyStream, ADescriptorThatCannotBeWatchedGivesItsErrorThenTheEnd) {
    // Regular files cannot be polled; /dev/null as standard input is the usual case.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        KeyStream keys(ex, ::fileno(file));
        auto first = co_await keys.async_next();
        EXPECT_TRUE(std::holds_alternative<std::error_code>(first));
        EXPECT_EQ(co_await keys.async_next(), KeyInput(EndOfInput{}));
    });
    std::fclose(file);
}

TEST(KeyStream, TheDescriptorStaysOpenAndBlockingAfterwards) {
    Pipe pipe;
    const int flags = ::fcntl(pipe.read_end, F_GETFL);
    {
        asio::io_context io;
        KeyStream keys(io.get_executor(), pipe.read_end);
        EXPECT_NE(::fcntl(pipe.read_end, F_GETFL) & O_NONBLOCK, 0);
    }
    // Equal flags show both things: on a closed descriptor fcntl would return -1.
    EXPECT_EQ(::fcntl(pipe.read_end, F_GETFL), flags);
}

}  // namespace
