#pragma once
// An unbounded multi-producer, single-consumer channel. Sending never waits (a slow consumer lets
// items pile up instead of slowing the producers); the receiver learns that the channel is closed
// once every sender is gone and every item sent before has been taken.
//
// Thread safety: senders may be used from any thread, concurrently. The receiver belongs to one
// coroutine at a time.

#include <cstddef>
#include <deque>
#include <expected>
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

/// Why `try_receive` gave no item.
enum class Unavailable {
    Empty,   ///< nothing queued yet, senders remain
    Closed,  ///< nothing queued and no sender remains: nothing will ever come
};

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

    std::mutex mutex;
    boost::asio::any_io_executor executor;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // At most one: the receiver's readiness wait.
    ParkedList<bool> waiters;

    [[nodiscard]] bool ready_locked() const { return !items.empty() || senders == 0; }

    void wake_locked(std::unique_lock<std::mutex>& lock) {
        auto waiter = waiters.take_front();
        lock.unlock();
        if (waiter) std::move(waiter->op).complete({}, true);
    }

    void cancel_parked(std::uint64_t id) {
        std::unique_lock lock(mutex);
        auto waiter = waiters.take(id);
        lock.unlock();
        if (waiter) std::move(waiter->op).complete(boost::asio::error::operation_aborted, false);
    }
};

}  // namespace detail

template <class T>
class Receiver;

/// A producing end. Copies are further producers; the channel closes when the last one is
/// destroyed. Any thread.
template <class T>
class Sender {
public:
    /// Queues `item` and never waits. Returns false, dropping the item, when the receiver is gone.
    bool send(T item) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(item));
        state_->wake_locked(lock);
        return true;
    }

    /// True once the receiver is gone (nothing sent from now on is read).
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(boost::asio::any_io_executor executor);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    detail::SenderCount<detail::ChannelState<T>, &detail::ChannelState<T>::wake_locked> state_;
};

/// The consuming end. One coroutine uses it at a time; movable, not copyable. Destroying it drops
/// what is queued and makes later sends return false.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    /// The next item at once, or why there is none.
    std::expected<T, Unavailable> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            return item;
        }
        return std::unexpected(state_->senders == 0 ? Unavailable::Closed : Unavailable::Empty);
    }

    /// Completes once `try_receive` would give an item or report Closed. Takes nothing, so
    /// cancelling it (for instance as the losing branch of `select`) loses nothing.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_wait_ready(Token&& token = {}) {
        auto st = state_;
        return detail::async_park<bool>(
            st, st->executor,
            [raw = st.get()]() -> std::optional<bool> {
                if (raw->ready_locked()) return true;
                return std::nullopt;
            },
            [raw = st.get()](detail::Parked<bool> op) { return raw->waiters.push(std::move(op)); },
            std::forward<Token>(token));
    }

    /// The next item, or nullopt once the channel is closed and drained. Cancelling it may lose
    /// an item it has already taken; combine `async_wait_ready` and `try_receive` where a wait is
    /// raced against other inputs.
    boost::asio::awaitable<std::optional<T>> async_receive() {
        for (;;) {
            auto got = try_receive();
            if (got) co_return std::move(*got);
            if (got.error() == Unavailable::Closed) co_return std::nullopt;
            co_await async_wait_ready();
        }
    }

    /// Ends a pending `async_wait_ready` at once, as cancelled. For a caller that keeps that wait
    /// running beside its own work and must end it without a cancellation slot of its own.
    void cancel_wait() {
        std::unique_lock lock(state_->mutex);
        auto waiting = state_->waiters.take_all();
        lock.unlock();
        for (auto& w : waiting) std::move(w.op).complete(boost::asio::error::operation_aborted, false);
    }

    /// True when `try_receive` would give an item or report Closed.
    [[nodiscard]] bool is_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->ready_locked();
    }

    /// Items queued now.
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(boost::asio::any_io_executor executor);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A new channel with one sender and its receiver. `executor` completes waits whose handler has
/// no executor of its own (coroutines always have one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::move(executor));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::async
