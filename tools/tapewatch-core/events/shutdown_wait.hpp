#pragma once
// The ways a source waits while the program may be stopping, shared by the sources so that every
// wait of theirs ends within a scheduling delay of the shutdown signal: the fixed pause between
// attempts; any other operation (resolving, connecting, handshakes, broker RPCs), which is raced
// against the signal and abandoned when the signal wins; and a wait of the source's own that the
// signal ends by waking it.
//
// Executors: await both from the source's task (a strand); the abandoned operation keeps running
// on that executor until it ends by itself or the runtime is torn down.

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/select.hpp"
#include "tools/tapewatch-core/events/alert_event.hpp"

namespace tapewatch::core {

/// How a pause ended.
enum class PauseEnd {
    Elapsed,  ///< the whole delay passed
    Stopped,  ///< the shutdown signal became true
    Resumed,  ///< the signal changed but is still false: go on at once
};

/// Waits `delay` or until the shutdown signal changes, whichever comes first; when both are ready
/// the one taken is picked at random, so neither is favoured for good. Once every sender of the
/// signal is gone only the delay counts.
boost::asio::awaitable<PauseEnd> pause_unless_shutdown(std::chrono::steady_clock::duration delay,
                                                       ShutdownReceiver& shutdown);

namespace detail {
template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> op,
                                      platform::async::Sender<std::expected<T, std::exception_ptr>> out) {
    try {
        out.send(co_await std::move(op));
    } catch (...) {
        out.send(std::unexpected(std::current_exception()));
    }
}
}  // namespace detail

/// Runs `op` as a task of its own on the caller's executor and returns its result, or nullopt as
/// soon as the shutdown signal is true (also when it already is). The race does not rely on `op`
/// honouring cancellation (broker RPCs, for one, do not): on shutdown `op` is left to finish by
/// itself or with the runtime, so it must own everything it uses (arguments by value, shared
/// state held through them). An exception from `op` is rethrown here.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_shutdown(boost::asio::awaitable<T> op, ShutdownReceiver& shutdown) {
    namespace asio = boost::asio;
    constexpr auto quietly = asio::as_tuple(asio::use_awaitable);
    if (shutdown.current_and_mark_seen()) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = platform::async::make_channel<std::expected<T, std::exception_ptr>>(executor);
    asio::co_spawn(executor, detail::run_into(std::move(op), std::move(tx)), asio::detached);
    for (;;) {
        auto done = rx.try_receive();
        if (done) {
            if (!*done) std::rethrow_exception(done->error());
            co_return std::move(**done);
        }
        // The task was destroyed without an answer: the runtime is being torn down.
        if (done.error() == platform::async::Unavailable::Closed)
            throw boost::system::system_error(asio::error::operation_aborted);
        // A value seen here is acted on by the callers, which only ever look at the value: a
        // change back to false is simply passed over.
        if (shutdown.has_changed() && shutdown.current_and_mark_seen()) co_return std::nullopt;
        if (shutdown.is_closed() && !shutdown.has_changed()) {
            co_await rx.async_wait_ready(quietly);
            continue;
        }
        // Both sides only wait, so the loser really ends when cancelled.
        co_await platform::async::select(rx.async_wait_ready(quietly), shutdown.async_wait_ready(quietly));
    }
}

/// Calls `wake` (from the signal's executor) when the shutdown signal changes, so that a source
/// waiting on something of its own that `wake` ends (a consumer's wait, say) needs one wait per
/// quiet moment instead of a race of two. Armed before each wait; a wait still armed when this
/// goes is cancelled. Once every sender is gone the signal is ready for good: do not arm then.
class ShutdownWaker {
public:
    ShutdownWaker(ShutdownReceiver& shutdown, std::function<void()> wake)
        : shutdown_(shutdown), wake_(std::move(wake)), armed_(std::make_shared<std::atomic<bool>>(false)) {}
    ShutdownWaker(const ShutdownWaker&) = delete;
    ShutdownWaker& operator=(const ShutdownWaker&) = delete;
    ~ShutdownWaker() { stop_.emit(boost::asio::cancellation_type::all); }

    void arm() {
        if (armed_->exchange(true)) return;
        shutdown_.async_wait_ready(boost::asio::bind_cancellation_slot(
            stop_.slot(), [wake = wake_, armed = armed_](boost::system::error_code ec, auto) {
                armed->store(false);
                if (!ec) wake();
            }));
    }

private:
    ShutdownReceiver& shutdown_;
    std::function<void()> wake_;
    std::shared_ptr<std::atomic<bool>> armed_;
    boost::asio::cancellation_signal stop_;
};

}  // namespace tapewatch::core
