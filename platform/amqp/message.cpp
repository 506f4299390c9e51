// Delivery and DeliveryAck, declared in message.hpp: settling a delivery queues its frame on the
// connection's writer.

#include "platform/amqp/message.hpp"

#include <fmt/format.h>

#include "platform/amqp/detail/connection_impl.hpp"

namespace platform::amqp {

// Both ways of settling a delivery end in settle_delivery(), which queues the ack or nack in the
// core under the connection mutex and wakes the writer. Delivery adds its own settled_ flag on
// top, while DeliveryAck keeps no such record.
std::expected<void, Error> Delivery::ack() { return settle(true, false); }
std::expected<void, Error> Delivery::nack(bool requeue) { return settle(false, requeue); }

std::expected<void, Error> Delivery::settle(bool ack, bool requeue) {
    if (!channel_) return std::unexpected(Error(ErrorKind::Closed, "this delivery has no channel"));
    if (settled_) {
        return std::unexpected(
            Error(ErrorKind::Closed, fmt::format("delivery {} was already acknowledged", delivery_tag)));
    }
    DeliveryAck handle(channel_, delivery_tag);
    auto sent = ack ? handle.ack() : handle.nack(requeue);
    // Set only on success, so a failed attempt does not mark the delivery as settled.
    if (sent) settled_ = true;
    return sent;
}

DeliveryAck Delivery::take_ack() {
    if (!channel_ || settled_) return {};
    // Marked settled although nothing has been sent yet: the duty passes to the returned handle.
    settled_ = true;
    return DeliveryAck(std::move(channel_), delivery_tag);
}

namespace {

std::expected<void, Error> settle_delivery(const std::shared_ptr<detail::ChannelState>& state, std::uint64_t tag,
                                           bool ack, bool requeue) {
    if (!state) return std::unexpected(Error(ErrorKind::Closed, "this delivery has no channel"));
    // Holds the connection for this call; declared before the lock, it is released after the mutex
    // is unlocked.
    auto impl = state->connection.lock();
    if (!impl) return std::unexpected(Error(ErrorKind::Closed, "connection is closed"));
    std::unique_lock lock(impl->mutex);
    // dispatch() and end_all() clear this flag under the same mutex, so the channel cannot end
    // between the check and the queuing.
    if (!state->open) return std::unexpected(impl->error_of(*state));
    auto sent = ack ? impl->core.basic_ack(state->id, tag) : impl->core.basic_nack(state->id, tag, requeue);
    if (!sent) return sent;
    impl->wake_writer(lock);
    return {};
}

}  // namespace

std::expected<void, Error> DeliveryAck::ack() const { return settle_delivery(channel_, delivery_tag_, true, false); }
std::expected<void, Error> DeliveryAck::nack(bool requeue) const {
    return settle_delivery(channel_, delivery_tag_, false, requeue);
}

}  // namespace platform::amqp
