#pragma once

// A multi-threaded runtime like the program's, for tests that start work from the test thread
// and wait for its results there (several operations at once, background tasks that outlive one
// awaitable).

#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tapewatch::test {

// Results need not be default-constructible, which rules out asio::use_future.
template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> op, std::promise<T>& promise) {
    try {
        promise.set_value(co_await std::move(op));
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}

class Runtime {
public:
    Runtime() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }

    /// Runs `op` on the runtime and waits for its result (or rethrows what it threw).
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        std::promise<T> promise;
        auto future = promise.get_future();
        boost::asio::co_spawn(context_, fulfil(std::move(op), promise), boost::asio::detached);
        return future.get();
    }

    /// `n` operations made by `make`, all started before any is awaited.
    template <class Make>
    auto run_all(int n, Make make) {
        using T = typename decltype(make())::value_type;
        std::vector<std::promise<T>> promises(static_cast<std::size_t>(n));
        for (auto& promise : promises) boost::asio::co_spawn(context_, fulfil(make(), promise), boost::asio::detached);
        std::vector<T> results;
        for (auto& promise : promises) results.push_back(promise.get_future().get());
        return results;
    }

private:
    boost::asio::io_context context_{2};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
        boost::asio::make_work_guard(context_);
    std::vector<std::thread> threads_;
};

}  // namespace tapewatch::test
