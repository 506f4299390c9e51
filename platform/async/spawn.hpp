#pragma once
// Spawning a coroutine as a task whose end can be awaited: a join handle.
//
// Thread safety: `spawn` may be called from any thread; a JoinHandle belongs to one coroutine.

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/channel.hpp"

namespace platform::async {

/// How a task ended: its value (std::monostate for void), or the exception that ended it. A task
/// destroyed before it finished (its context was torn down) ends with operation_aborted.
template <class T>
using TaskResult = std::expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>;

template <class T>
class JoinHandle {
public:
    /// Waits for the task to end. Once only.
    boost::asio::awaitable<TaskResult<T>> async_join() {
        auto result = co_await done_.async_receive();
        if (result) co_return std::move(*result);
        co_return std::unexpected(
            std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
    }

private:
    template <class U>
    friend JoinHandle<U> spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<U> task);
    explicit JoinHandle(Receiver<TaskResult<T>> done) : done_(std::move(done)) {}

    Receiver<TaskResult<T>> done_;
};

/// Starts `task` on `executor` (a strand, so that the task's own operations are serialised).
template <class T>
JoinHandle<T> spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    auto [tx, rx] = make_channel<TaskResult<T>>(executor);
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(executor, std::move(task), [tx = std::move(tx)](std::exception_ptr e) {
            if (e)
                tx.send(std::unexpected(e));
            else
                tx.send(std::monostate{});
        });
    } else {
        boost::asio::co_spawn(executor, std::move(task), [tx = std::move(tx)](std::exception_ptr e, T value) {
            if (e)
                tx.send(std::unexpected(e));
            else
                tx.send(std::move(value));
        });
    }
    return JoinHandle<T>(std::move(rx));
}

}  // namespace platform::async
