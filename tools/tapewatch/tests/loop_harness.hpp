/*
 * Builds displays that write into strings and runs a coroutine to completion on two threads. The
 * objects refer to each other without owning: capture() keeps a reference to its Captured, and a
 * key reader uses the Pipe's descriptor. Both must therefore be declared before, and outlive,
 * whatever uses them.
 */
#pragma once
// What the event loop's tests and the session's tests share: a real display whose output is
// captured, a pipe for keys, and a multi-threaded context to run a coroutine to its end.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/rows/alert_row.hpp"
#include "tools/tapewatch/display.hpp"

namespace tapewatch::test {

struct Captured {
    std::string out;
    std::string err;
    std::atomic<bool> drawn{false};  // read from other threads
};

inline tapewatch::core::Config test_config() {
    tapewatch::core::Config config;
    config.display.min_tier = "C";
    config.display.update_interval_ms = 3'600'000;  // no tick but the first one
    return config;
}

inline tapewatch::DisplayOutput capture(Captured& into) {
    tapewatch::DisplayOutput output;
    output.out = [&into](std::string_view s) {
        // The text is appended before the flag is set, so a thread that sees drawn knows a write
        // has happened.
        into.out.append(s);
        into.drawn = true;
    };
    output.err = [&into](std::string_view s) { into.err.append(s); };
    // A fixed clock keeps the output independent of when the test runs.
    output.now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(482'000)); };
    return output;
}

// Tier B passes both the minimum of C above and a minimum of B.
inline core::AlertRow row(const std::string& symbol) {
    core::AlertRow r;
    r.symbol = symbol;
    r.tier = quorvalis::types::QualityTier::B;
    r.tier_display = "B";
    r.alert_type_display = "HOD";
    return r;
}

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
        if (::write(write_end, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ADD_FAILURE() << "write";
    }
    ~Pipe() {
        ::close(read_end);
        ::close(write_end);
    }
};

template <class T>
T run_on_pool(std::function<boost::asio::awaitable<T>(boost::asio::any_io_executor)> body) {
    boost::asio::io_context io;
    std::atomic<bool> done{false};
    T result{};
    std::exception_ptr failure;
    // T needs a default value, which is returned on a timeout. The handler stores the outcome
    // first and stops the context last, which releases both threads.
    boost::asio::co_spawn(boost::asio::make_strand(io), body(boost::asio::make_strand(io)),
                          [&](std::exception_ptr e, T value) {
                              failure = e;
                              result = std::move(value);
                              done = true;
                              io.stop();
                          });
    std::thread helper([&] { io.run_for(std::chrono::seconds(30)); });
    io.run_for(std::chrono::seconds(30));
    // After the join no other thread can touch result or failure, so both can be read without a
    // lock.
    helper.join();
    EXPECT_TRUE(done) << "did not finish";
    if (failure) std::rethrow_exception(failure);
    return result;
}

}  // namespace tapewatch::test
