#pragma once
// What every sending end of a channel or a watch does alike: it shares the state, counts itself
// among its senders, and the last one to go wakes the waiters so that they see the end.

#include <memory>
#include <mutex>
#include <utility>

namespace platform::async::detail {

/// A counted share of `State`, which has a `mutex` and a `senders` count (starting at 1 for the
/// first share). `Wake` is called with the lock held when the count drops to zero; it may
/// release the lock. Copying adds a sender; a moved-from share counts for nothing.
template <class State, void (State::*Wake)(std::unique_lock<std::mutex>&)>
class SenderCount {
public:
    explicit SenderCount(std::shared_ptr<State> state) : state_(std::move(state)) {}
    SenderCount(const SenderCount& other) : state_(other.state_) { add_ref(); }
    SenderCount(SenderCount&& other) noexcept = default;
    SenderCount& operator=(const SenderCount& other) {
        if (this != &other) {
            release();
            state_ = other.state_;
            add_ref();
        }
        return *this;
    }
    SenderCount& operator=(SenderCount&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SenderCount() { release(); }

    State* operator->() const noexcept { return state_.get(); }
    const std::shared_ptr<State>& shared() const noexcept { return state_; }

private:
    void add_ref() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) (state_.get()->*Wake)(lock);
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

}  // namespace platform::async::detail
