/*
 * Presents a channel's queued deliveries as a stream. try_next() makes the decisions: queued
 * deliveries first, then at most one error, then the end. next() repeats it and sleeps on
 * delivery_signal in between, while wait() sleeps at most once and leaves the looking to the
 * caller. The queue and the end flags are read under the connection's mutex. A moved-from consumer
 * has no channel and behaves as a stream that has ended.
 */
#include "platform/amqp/consumer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/amqp/channel.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/amqp/detail/completion.hpp"
#include "platform/amqp/detail/connection_impl.hpp"

namespace platform::amqp {
namespace asio = boost::asio;
using detail::use_tuple;

Consumer::Consumer(std::shared_ptr<Channel> channel, std::string consumer_tag)
    : channel_(std::move(channel)), consumer_tag_(std::move(consumer_tag)) {}
Consumer::Consumer(Consumer&&) noexcept = default;
Consumer& Consumer::operator=(Consumer&& other) noexcept {
    if (this != &other) {
        // The old subscription moves into a local whose destructor cancels it at the end of this
        // block, after the new members are in place.
        Consumer dropped(std::move(*this));
        channel_ = std::move(other.channel_);
        consumer_tag_ = std::move(other.consumer_tag_);
    }
    return *this;
}

Consumer::~Consumer() {
    if (!channel_) return;
    auto& impl = channel_->connection_->impl_;
    auto& state = channel_->state_;
    // The lock is declared in the body, so it is released before channel_ is destroyed; dropping
    // the last channel reference never happens with the mutex held.
    std::unique_lock lock(impl->mutex);
    state->consuming = false;
    state->deliveries.clear();
    // When the channel outlives us, stop the broker sending to nobody.
    if (state->open && impl->core.basic_cancel(state->id, consumer_tag_)) impl->wake_writer(lock);
}

const std::string& Consumer::consumer_tag() const noexcept { return consumer_tag_; }
const std::shared_ptr<Channel>& Consumer::channel() const noexcept { return channel_; }

asio::awaitable<std::expected<std::optional<Delivery>, Error>> Consumer::next() {
    if (!channel_) co_return std::optional<Delivery>{};
    auto& impl = channel_->connection_->impl_;
    auto& state = channel_->state_;
    // The flag is copied out under the lock because a mutex must not be held across co_await: the
    // coroutine may resume on another thread.
    bool flush = false;
    {
        std::lock_guard lock(impl->mutex);
        flush = impl->write_pending();
    }
    if (flush) {
        // The previous delivery's ack is queued and the writer is due: let it run first, so the
        // broker gets the ack (and refills the prefetch window) while we handle the next one.
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, use_tuple);
    }
    for (;;) {
        // The queue is looked at before each sleep. The signal's channel stores one pending
        // wake-up, so one sent between this check and the receive is not lost, and a stale one
        // costs only an extra turn of the loop.
        if (auto item = try_next()) co_return std::move(*item);
        auto [ec] = co_await state->delivery_signal.async_receive(use_tuple);
        // Nothing has been taken from the queue at this point, so cancelling leaves the deliveries
        // for the next call.
        if (ec) co_return std::unexpected(Error(ErrorKind::Closed, "waiting for a delivery was cancelled"));
    }
}

asio::awaitable<void> Consumer::wait() {
    if (!channel_) co_return;
    auto& impl = channel_->connection_->impl_;
    auto& state = channel_->state_;
    {
        std::lock_guard lock(impl->mutex);
        // These are the conditions under which try_next() has an item; sleeping despite them could
        // miss a signal that was already used up.
        if (!state->deliveries.empty() || state->cancelled || state->error) co_return;
    }
    co_await state->delivery_signal.async_receive(use_tuple);
}

std::function<void()> Consumer::waker() const {
    if (!channel_) return [] {};
    return [state = channel_->state_] { state->delivery_signal.try_send(boost::system::error_code{}); };
}

std::optional<std::expected<std::optional<Delivery>, Error>> Consumer::try_next() {
    using Item = std::expected<std::optional<Delivery>, Error>;
    // The two levels of optional differ: a filled outer one with an empty inner one means the
    // stream has ended, an empty outer one means nothing is ready yet.
    if (!channel_) return Item{std::optional<Delivery>{}};
    auto& impl = channel_->connection_->impl_;
    auto& state = channel_->state_;
    std::lock_guard lock(impl->mutex);
    if (!state->deliveries.empty()) {
        std::optional<Delivery> delivery(std::move(state->deliveries.front()));
        state->deliveries.pop_front();
        return Item{std::move(delivery)};
    }
    if (state->cancelled || state->error) {
        // Our own close ends the stream quietly; the broker's close or a lost connection is
        // reported once, then the stream ends.
        const bool report =
            state->error && !state->end_reported && !state->closed_by_us && state->error->kind() != ErrorKind::Closed;
        // Set on a quiet end too. After a broker's close the first call returns the error and the
        // second returns the end.
        state->end_reported = true;
        if (report) return Item{std::unexpected(*state->error)};
        return Item{std::optional<Delivery>{}};
    }
    return std::nullopt;
}

}  // namespace platform::amqp
