#pragma once
// "Whichever of these is ready first": runs several awaitables at once on the caller's executor,
// and when the first one completes cancels the others (terminal cancellation) and waits for them.
//
// Nothing is lost in the race: a losing branch that had already finished before the cancellation
// reached it reports its value too, so a caller that took an item can still handle it. Branches
// that only wait (timers, `Receiver::async_wait_ready`, `WatchReceiver::async_changed`, the key
// stream's readiness) never take anything when cancelled.
//
// Run the caller on a strand (or a single-threaded context): the branches share its executor, and
// Asio delivers their cancellation through it.

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::async {

/// What a branch yields: its value, std::monostate for awaitable<void>.
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class... Ts>
struct Selected {
    /// Index of the branch that completed first.
    std::size_t first = 0;
    /// Per branch, its value when it completed normally (always for `first`).
    std::tuple<std::optional<SelectValue<Ts>>...> values;

    template <std::size_t I>
    [[nodiscard]] bool has() const {
        return std::get<I>(values).has_value();
    }
    template <std::size_t I>
    [[nodiscard]] auto& get() {
        return *std::get<I>(values);
    }
};

namespace detail {

inline boost::asio::awaitable<std::monostate> as_value(boost::asio::awaitable<void> op) {
    co_await std::move(op);
    co_return std::monostate{};
}

// A branch as a deferred operation completing with (exception_ptr, value). A branch that already
// yields a value is spawned as it is: one coroutine frame fewer on a path that runs per wait.
template <class T>
auto spawn_branch(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        return boost::asio::co_spawn(executor, as_value(std::move(op)), boost::asio::deferred);
    } else {
        return boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred);
    }
}

inline bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

/// Awaits the first of `ops` to complete (launched in argument order; when several are ready at
/// once the earlier argument usually completes first). The first branch's exception, if any, is
/// rethrown; a losing branch's exception other than its cancellation is rethrown as well, after
/// all branches have ended. Branch value types must be default-constructible.
template <class... Ts>
boost::asio::awaitable<Selected<Ts...>> select(boost::asio::awaitable<Ts>... ops) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto results = co_await asio::experimental::make_parallel_group(detail::spawn_branch(executor, std::move(ops))...)
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    Selected<Ts...> out;
    out.first = std::get<0>(results)[0];
    std::exception_ptr first_error;
    std::exception_ptr other_error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                auto& error = std::get<1 + 2 * I>(results);
                if (!error) {
                    std::get<I>(out.values).emplace(std::move(std::get<2 + 2 * I>(results)));
                } else if (I == out.first) {
                    first_error = error;
                } else if (!other_error && !detail::is_cancellation(error)) {
                    other_error = error;
                }
            }(),
            ...);
    }(std::index_sequence_for<Ts...>{});
    if (first_error) std::rethrow_exception(first_error);
    if (other_error) std::rethrow_exception(other_error);
    co_return out;
}

}  // namespace platform::async
