#pragma once

// Runs an awaitable to completion on a fresh io_context in a test.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tapewatch::test {

/// Runs `task` on its own io_context and returns its result; rethrows what it throws and throws
/// when it has not finished within `timeout`. Keep the AMQP objects inside the task: the
/// io_context ends with this call (it gets a short moment to let background closes finish).
template <typename T>
T run_awaitable(boost::asio::awaitable<T> task,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(60)) {
    boost::asio::io_context io;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr failure;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            failure = e;
            done = true;
            result = true;
        });
    } else {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            done = true;
            if (!e) result.emplace(std::move(value));
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (io.run_one_until(deadline) == 0 && io.stopped()) break;
    }
    // Background work (a connection's polite close) gets a moment to finish.
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    if (!done) throw std::runtime_error("the test's asynchronous task did not finish in time");
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tapewatch::test
