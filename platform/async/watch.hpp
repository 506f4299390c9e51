#pragma once
// A single-value broadcast: senders replace the value, every receiver can read the newest value
// and wait until it changes. Receivers only ever see the latest value; intermediate values may be
// skipped. The program's shutdown signal is a watch of bool.
//
// Thread safety: senders and receivers may be used from any thread; one receiver object belongs
// to one coroutine at a time (copy it to share).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/detail/parked.hpp"
#include "platform/async/detail/sender_count.hpp"

namespace platform::async {

namespace detail {

template <class T>
struct WatchState {
    WatchState(boost::asio::any_io_executor ex, T initial) : executor(std::move(ex)), value(std::move(initial)) {}

    std::mutex mutex;
    boost::asio::any_io_executor executor;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    // Each waiter completes with the version it saw, or with nullopt when no sender is left.
    ParkedList<std::optional<std::uint64_t>> waiters;

    void wake_all_locked(std::unique_lock<std::mutex>& lock) {
        auto all = waiters.take_all();
        const bool closed = senders == 0;
        const auto v = version;
        lock.unlock();
        for (auto& w : all) std::move(w.op).complete({}, closed ? std::nullopt : std::optional(v));
    }

    void cancel_parked(std::uint64_t id) {
        std::unique_lock lock(mutex);
        auto waiter = waiters.take(id);
        lock.unlock();
        if (waiter) std::move(waiter->op).complete(boost::asio::error::operation_aborted, std::nullopt);
    }
};

}  // namespace detail

template <class T>
class WatchReceiver;

/// Sets the value. Copies are further senders; receivers see "closed" once all are gone.
template <class T>
class WatchSender {
public:
    /// Replaces the value and wakes every waiting receiver. Harmless when no receiver is left.
    void send(T value) const {
        std::unique_lock lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all_locked(lock);
    }

    /// A new receiver that has seen the current value.
    [[nodiscard]] WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_.shared(), state_->version);
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(boost::asio::any_io_executor, U);

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    detail::SenderCount<detail::WatchState<T>, &detail::WatchState<T>::wake_all_locked> state_;
};

/// Reads the value and waits for changes. Copies carry what this one has seen.
template <class T>
class WatchReceiver {
public:
    /// The newest value (marks nothing as seen).
    [[nodiscard]] T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    /// The newest value, marked as seen.
    T current_and_mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    /// True when a value was sent since this receiver last saw one.
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    /// Waits until a value this receiver has not seen was sent, marks it seen and returns true;
    /// returns false once every sender is gone and nothing unseen is left (the value can then
    /// never change again: callers must not loop on it). Cancel-safe: the change is only marked
    /// seen when the caller resumes, so a cancelled wait leaves it to the next one.
    boost::asio::awaitable<bool> async_changed() {
        auto st = state_;
        const auto seen = seen_;
        std::optional<std::uint64_t> version = co_await detail::async_park<std::optional<std::uint64_t>>(
            st, st->executor,
            [raw = st.get(), seen]() -> std::optional<std::optional<std::uint64_t>> {
                if (raw->version != seen) return std::optional(raw->version);
                if (raw->senders == 0) return std::optional<std::uint64_t>();
                return std::nullopt;
            },
            [raw = st.get()](detail::Parked<std::optional<std::uint64_t>> op) {
                return raw->waiters.push(std::move(op));
            },
            boost::asio::use_awaitable);
        if (!version) co_return false;
        seen_ = *version;
        co_return true;
    }

    /// True once every sender is gone: the value can no longer change.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    /// Only waits: completes once `has_changed()` or `is_closed()` holds, marking nothing as
    /// seen. Meant as one side of a race where every side only waits; with a token such as
    /// `as_tuple(use_awaitable)` a cancelled wait ends without an exception.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_wait_ready(Token&& token = {}) {
        auto st = state_;
        return detail::async_park<std::optional<std::uint64_t>>(
            st, st->executor,
            [raw = st.get(), seen = seen_]() -> std::optional<std::optional<std::uint64_t>> {
                if (raw->version != seen || raw->senders == 0) return std::optional(raw->version);
                return std::nullopt;
            },
            [raw = st.get()](detail::Parked<std::optional<std::uint64_t>> op) {
                return raw->waiters.push(std::move(op));
            },
            std::forward<Token>(token));
    }

    /// Waits until `pred(value)` holds and returns that value, or nullopt when every sender is
    /// gone while it does not hold.
    template <class Pred>
    boost::asio::awaitable<std::optional<T>> async_wait_for(Pred pred) {
        for (;;) {
            T value = current_and_mark_seen();
            if (pred(value)) co_return value;
            if (!co_await async_changed()) {
                value = current();
                if (pred(value)) co_return value;
                co_return std::nullopt;
            }
        }
    }

private:
    template <class U>
    friend class WatchSender;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(boost::asio::any_io_executor, U);

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

/// A watch holding `initial`, with one sender and one receiver that has seen `initial`.
/// `executor` completes waits whose handler has no executor of its own.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(boost::asio::any_io_executor executor, T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(executor), std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace platform::async
