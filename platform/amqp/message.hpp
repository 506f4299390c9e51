#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/amqp/error.hpp"
#include "platform/amqp/field_table.hpp"

namespace platform::amqp {

namespace detail {
class ChannelState;
}

/// Basic-class message properties; unset optionals are not sent. Not an aggregate on purpose (see
/// the note in options.hpp about g++ 12 and braced temporaries in co_await expressions).
struct Properties {
    Properties() {}
    std::optional<std::string> content_type;
    std::optional<std::string> content_encoding;
    std::optional<FieldTable> headers;
    std::optional<std::uint8_t> delivery_mode;  ///< 2 = persistent
    std::optional<std::uint8_t> priority;
    std::optional<std::string> correlation_id;
    std::optional<std::string> reply_to;
    std::optional<std::string> expiration;
    std::optional<std::string> message_id;
    std::optional<std::uint64_t> timestamp;
    std::optional<std::string> type;
    std::optional<std::string> user_id;
    std::optional<std::string> app_id;

    friend bool operator==(const Properties&, const Properties&) = default;
};

/// Settles one delivery without keeping the message: its channel and tag, nothing else, so it
/// costs no allocation and copies cheaply. Copies name the same delivery, and the channel takes
/// one settlement per delivery: a second ack or nack fails. Any thread, never waits.
class DeliveryAck {
public:
    DeliveryAck() = default;

    /// True when it names a delivery.
    explicit operator bool() const noexcept { return channel_ != nullptr; }
    std::uint64_t delivery_tag() const noexcept { return delivery_tag_; }

    /// basic.ack. Consecutive acks queued before the connection's writer runs leave as one frame
    /// (basic.ack with `multiple`) when nothing before them on the channel is left unsettled.
    std::expected<void, Error> ack() const;
    /// basic.nack (multiple false); without requeue the broker dead-letters it.
    std::expected<void, Error> nack(bool requeue) const;

private:
    friend class Delivery;
    DeliveryAck(std::shared_ptr<detail::ChannelState> channel, std::uint64_t tag)
        : channel_(std::move(channel)), delivery_tag_(tag) {}
    std::shared_ptr<detail::ChannelState> channel_;
    std::uint64_t delivery_tag_ = 0;
};

/// Spare bytes allocated past the end of every delivery's body (up to 1 MiB): a parser that reads
/// a little beyond the end of its input (simdjson reads up to 64 bytes) can then take the body
/// where it lies instead of copying it first.
inline constexpr std::size_t BODY_PADDING = 64;

namespace detail {
/// A body buffer of this thread kept from a delivery that is gone, emptied; an empty string when
/// there is none. Reusing them spares the allocator a large block per message.
[[nodiscard]] std::string take_spare_body() noexcept;
/// Keeps `body`'s buffer for `take_spare_body` (a few per thread, none very large); drops it otherwise.
void keep_spare_body(std::string&& body) noexcept;
}  // namespace detail

/// One message handed to a consumer. It remembers its channel so it can be acknowledged once;
/// ack() and nack() may be called from any thread and never wait: the frame joins the
/// connection's write queue (acks of several deliveries go out in one write).
class Delivery {
public:
    Delivery() = default;
    Delivery(Delivery&&) noexcept = default;
    Delivery& operator=(Delivery&&) noexcept = default;
    // Inline, so that the protocol core, which builds deliveries, needs none of the transport.
    // The body's buffer goes back to this thread's spares, for the next delivery's body.
    ~Delivery() { detail::keep_spare_body(std::move(body)); }

    /// For bodies up to 1 MiB, at least BODY_PADDING bytes of capacity lie past its end.
    std::string body;
    std::uint64_t delivery_tag = 0;
    bool redelivered = false;
    std::string exchange;
    std::string routing_key;
    std::string consumer_tag;
    Properties properties;

    /// basic.ack for this delivery (multiple false). Fails when the channel is no longer open or
    /// the delivery was already acked or nacked (a second one would make the broker close the
    /// channel with PRECONDITION_FAILED).
    std::expected<void, Error> ack();
    /// basic.nack for this delivery (multiple false); without requeue the broker dead-letters it.
    std::expected<void, Error> nack(bool requeue);
    /// Hands the settling of this delivery to a DeliveryAck, so the message itself can go; this
    /// Delivery then settles nothing. Empty when it was settled already or has no channel.
    DeliveryAck take_ack();

private:
    friend class detail::ChannelState;
    std::expected<void, Error> settle(bool ack, bool requeue);
    std::shared_ptr<detail::ChannelState> channel_;
    bool settled_ = false;
};

}  // namespace platform::amqp
