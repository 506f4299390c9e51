#include "tools/tapewatch-core/events/shutdown_wait.hpp"

#include <random>

#include <boost/asio/steady_timer.hpp>

namespace tapewatch::core {
namespace asio = boost::asio;

namespace {

bool coin_flip() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1u) != 0;
}

}  // namespace

asio::awaitable<PauseEnd> pause_unless_shutdown(std::chrono::steady_clock::duration delay, ShutdownReceiver& shutdown) {
    constexpr auto quietly = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    for (;;) {
        if (shutdown.is_closed() && !shutdown.has_changed()) {
            // No sender is left: the value can never change again, and waiting on it would spin.
            co_await timer.async_wait(quietly);
            co_return PauseEnd::Elapsed;
        }
        auto ready = co_await platform::async::select(timer.async_wait(quietly), shutdown.async_wait_ready(quietly));
        // A timer cancelled because the signal won still completes, with operation_aborted; only
        // a timer that really expired counts as the pause being over.
        const bool elapsed = ready.has<0>() && !std::get<0>(ready.get<0>());
        const bool changed = shutdown.has_changed();
        if (elapsed && (!changed || coin_flip())) co_return PauseEnd::Elapsed;
        if (changed) co_return shutdown.current_and_mark_seen() ? PauseEnd::Stopped : PauseEnd::Resumed;
        // The signal closed without a change: the next round waits for the timer alone, which
        // keeps its expiry.
    }
}

}  // namespace tapewatch::core
