#pragma once
// The one waiting mechanism behind the channel, the watch and the lock: an asynchronous operation
// that could not finish at once is parked, type-erased, in its primitive's list under the
// primitive's mutex, and later completed by whoever makes it ready, or removed by its own
// cancellation slot. Completion always goes through the handler's executor (never inline under
// the mutex), and a parked operation counts as outstanding work so that io_context::run does
// not return while a coroutine waits here.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace platform::async::detail {

namespace asio = boost::asio;

/// A parked operation: its handler and the (work-tracking) executor it completes on.
template <class Value>
class Parked {
public:
    using Signature = void(boost::system::error_code, Value);

    template <class Handler>
    Parked(Handler&& handler, const asio::any_io_executor& fallback)
        : executor_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler, fallback)),
                                 asio::execution::outstanding_work.tracked)),
          handler_(std::forward<Handler>(handler)) {}

    /// Hands `value` to the operation; the handler runs later on its own executor.
    void complete(boost::system::error_code ec, Value value) && {
        auto executor = std::move(executor_);
        asio::post(executor, [handler = std::move(handler_), ec, value = std::move(value)]() mutable {
            std::move(handler)(ec, std::move(value));
        });
    }

private:
    asio::any_io_executor executor_;
    asio::any_completion_handler<Signature> handler_;
};

struct NoTag {};

/// Parked operations in arrival order, each with an id its cancellation slot refers to.
/// Every call is made under the owning primitive's mutex.
template <class Value, class Tag = NoTag>
class ParkedList {
public:
    struct Entry {
        std::uint64_t id;
        Parked<Value> op;
        Tag tag;
    };

    std::uint64_t push(Parked<Value> op, Tag tag = {}) {
        const auto id = next_id_++;
        entries_.push_back(Entry{id, std::move(op), std::move(tag)});
        return id;
    }

    std::optional<Entry> take(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                Entry e = std::move(*it);
                entries_.erase(it);
                return e;
            }
        }
        return std::nullopt;
    }

    std::optional<Entry> take_front() {
        if (entries_.empty()) return std::nullopt;
        Entry e = std::move(entries_.front());
        entries_.pop_front();
        return e;
    }

    [[nodiscard]] const Entry* front() const { return entries_.empty() ? nullptr : &entries_.front(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    [[nodiscard]] std::list<Entry> take_all() { return std::exchange(entries_, {}); }

private:
    std::list<Entry> entries_;
    std::uint64_t next_id_ = 0;
};

/// Installed in a parked operation's cancellation slot: asks the primitive to drop the operation
/// and complete it with operation_aborted, unless it was already completed. Any cancellation type
/// is honoured: a parked operation has taken nothing yet, so aborting it loses nothing.
template <class State>
struct CancelParked {
    std::weak_ptr<State> state;
    std::uint64_t id;

    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto s = state.lock()) s->cancel_parked(id);
    }
};

/// The initiation shared by the primitives. Under `state->mutex`, `try_now()` returns the value
/// when the operation can finish at once (it then completes through the executor like any other);
/// otherwise the handler is parked with `park(Parked)` which returns its id, and the slot is armed.
template <class Value, class State, class TryNow, class Park, class Token>
auto async_park(std::shared_ptr<State> state, asio::any_io_executor fallback, TryNow try_now, Park park,
                Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, Value)>(
        [](auto handler, std::shared_ptr<State> st, asio::any_io_executor fb, TryNow now, Park pk) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(st->mutex);
            if (std::optional<Value> ready = now()) {
                lock.unlock();
                Parked<Value>(std::move(handler), fb).complete({}, std::move(*ready));
                return;
            }
            const std::uint64_t id = pk(Parked<Value>(std::move(handler), fb));
            // Armed under the mutex: a completer must take the mutex first, so the coroutine
            // cannot resume and reuse this slot before the handler is in place.
            if (slot.is_connected()) slot.template emplace<CancelParked<State>>(st, id);
        },
        token, std::move(state), std::move(fallback), std::move(try_now), std::move(park));
}

}  // namespace platform::async::detail
