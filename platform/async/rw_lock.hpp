#pragma once
// An asynchronous reader-writer lock around a value, served strictly in arrival order: a writer
// that waits holds back every reader that comes after it (no writer starvation), and consecutive
// readers share the lock. Guards release on destruction.
//
// Thread safety: lock and guards may be used from any thread. A guard may be held across
// co_await and destroyed on another thread than the one that acquired it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/detail/parked.hpp"

namespace platform::async {

namespace detail {

template <class T>
struct RwLockState;

/// Ownership of one granted acquisition; releasing it hands the lock on. Travels inside the
/// completion so that a grant whose waiter is gone is released, not leaked.
template <class T>
class LockGrant {
public:
    LockGrant() = default;
    LockGrant(std::shared_ptr<RwLockState<T>> state, bool writer) : state_(std::move(state)), writer_(writer) {}
    LockGrant(LockGrant&& other) noexcept : state_(std::move(other.state_)), writer_(other.writer_) {}
    LockGrant& operator=(LockGrant&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            writer_ = other.writer_;
        }
        return *this;
    }
    LockGrant(const LockGrant&) = delete;
    LockGrant& operator=(const LockGrant&) = delete;
    ~LockGrant() { release(); }

    void release() {
        if (auto s = std::move(state_)) s->release(writer_);
    }
    [[nodiscard]] RwLockState<T>* state() const noexcept { return state_.get(); }

private:
    std::shared_ptr<RwLockState<T>> state_;
    bool writer_ = false;
};

template <class T>
struct RwLockState : std::enable_shared_from_this<RwLockState<T>> {
    template <class... Args>
    explicit RwLockState(boost::asio::any_io_executor ex, Args&&... args)
        : executor(std::move(ex)), value(std::forward<Args>(args)...) {}

    std::mutex mutex;
    boost::asio::any_io_executor executor;
    T value;
    std::size_t readers = 0;
    bool writer = false;
    // Tag: true for a writer.
    ParkedList<LockGrant<T>, bool> waiters;

    [[nodiscard]] bool can_enter_locked(bool as_writer) const {
        if (!waiters.empty()) return false;  // arrival order: nobody overtakes a waiter
        return as_writer ? (!writer && readers == 0) : !writer;
    }

    void enter_locked(bool as_writer) {
        if (as_writer)
            writer = true;
        else
            ++readers;
    }

    // Takes every waiter at the front that may enter now, in order.
    std::list<typename ParkedList<LockGrant<T>, bool>::Entry> admit_locked() {
        std::list<typename ParkedList<LockGrant<T>, bool>::Entry> admitted;
        while (const auto* front = waiters.front()) {
            const bool as_writer = front->tag;
            if (as_writer ? (writer || readers > 0) : writer) break;
            enter_locked(as_writer);
            admitted.push_back(std::move(*waiters.take_front()));
            if (as_writer) break;
        }
        return admitted;
    }

    void complete_admitted(std::list<typename ParkedList<LockGrant<T>, bool>::Entry> admitted) {
        for (auto& e : admitted) std::move(e.op).complete({}, LockGrant<T>(this->shared_from_this(), e.tag));
    }

    void release(bool as_writer) {
        std::unique_lock lock(mutex);
        if (as_writer)
            writer = false;
        else
            --readers;
        auto admitted = admit_locked();
        lock.unlock();
        complete_admitted(std::move(admitted));
    }

    void cancel_parked(std::uint64_t id) {
        std::unique_lock lock(mutex);
        auto waiter = waiters.take(id);
        // A cancelled writer at the front may have been holding back readers.
        auto admitted = admit_locked();
        lock.unlock();
        if (waiter) std::move(waiter->op).complete(boost::asio::error::operation_aborted, LockGrant<T>());
        complete_admitted(std::move(admitted));
    }

    void abort_all() {
        std::unique_lock lock(mutex);
        auto all = waiters.take_all();
        lock.unlock();
        for (auto& e : all) std::move(e.op).complete(boost::asio::error::operation_aborted, LockGrant<T>());
    }
};

}  // namespace detail

/// Shared access to the value while it lives.
template <class T>
class ReadGuard {
public:
    /// An empty guard, holding nothing.
    ReadGuard() = default;
    /// False for an empty or unlocked guard.
    explicit operator bool() const noexcept { return grant_.state() != nullptr; }
    const T& operator*() const noexcept { return grant_.state()->value; }
    const T* operator->() const noexcept { return &grant_.state()->value; }
    /// Gives the lock up before the guard's end.
    void unlock() { grant_.release(); }

private:
    template <class U>
    friend class RwLock;
    explicit ReadGuard(detail::LockGrant<T> grant) : grant_(std::move(grant)) {}
    detail::LockGrant<T> grant_;
};

/// Exclusive access to the value while it lives.
template <class T>
class WriteGuard {
public:
    /// An empty guard, holding nothing.
    WriteGuard() = default;
    /// False for an empty or unlocked guard.
    explicit operator bool() const noexcept { return grant_.state() != nullptr; }
    T& operator*() const noexcept { return grant_.state()->value; }
    T* operator->() const noexcept { return &grant_.state()->value; }
    /// Gives the lock up before the guard's end.
    void unlock() { grant_.release(); }

private:
    template <class U>
    friend class RwLock;
    explicit WriteGuard(detail::LockGrant<T> grant) : grant_(std::move(grant)) {}
    detail::LockGrant<T> grant_;
};

template <class T>
class RwLock {
public:
    /// The value is built from `args`. `executor` completes waits whose handler has no executor
    /// of its own.
    template <class... Args>
    explicit RwLock(boost::asio::any_io_executor executor, Args&&... args)
        : state_(std::make_shared<detail::RwLockState<T>>(std::move(executor), std::forward<Args>(args)...)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;
    /// Waiters still queued complete with operation_aborted; guards stay valid.
    ~RwLock() {
        if (state_) state_->abort_all();
    }

    /// Shared access, after every earlier waiter has had its turn. Cancelling a wait that has not
    /// been granted yet removes it from the queue; a grant that arrives regardless is released.
    boost::asio::awaitable<ReadGuard<T>> async_read() { co_return ReadGuard<T>(co_await acquire(false)); }

    /// Exclusive access, after every earlier waiter has had its turn. Cancellation as above.
    boost::asio::awaitable<WriteGuard<T>> async_write() { co_return WriteGuard<T>(co_await acquire(true)); }

    /// Shared access if it can be had at once without overtaking a waiter.
    std::optional<ReadGuard<T>> try_read() {
        if (auto g = try_acquire(false)) return ReadGuard<T>(std::move(*g));
        return std::nullopt;
    }

private:
    std::optional<detail::LockGrant<T>> try_acquire(bool as_writer) {
        std::lock_guard lock(state_->mutex);
        if (!state_->can_enter_locked(as_writer)) return std::nullopt;
        state_->enter_locked(as_writer);
        return detail::LockGrant<T>(state_, as_writer);
    }

    auto acquire(bool as_writer) {
        auto st = state_;
        return detail::async_park<detail::LockGrant<T>>(
            st, st->executor,
            [st, as_writer]() -> std::optional<detail::LockGrant<T>> {
                if (!st->can_enter_locked(as_writer)) return std::nullopt;
                st->enter_locked(as_writer);
                return detail::LockGrant<T>(st, as_writer);
            },
            [raw = st.get(), as_writer](detail::Parked<detail::LockGrant<T>> op) {
                return raw->waiters.push(std::move(op), as_writer);
            },
            boost::asio::use_awaitable);
    }

    std::shared_ptr<detail::RwLockState<T>> state_;
};

}  // namespace platform::async
