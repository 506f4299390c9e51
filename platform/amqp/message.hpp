#pragma once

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
/// the note in channel.hpp about g++ 12 and braced temporaries in co_await expressions).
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

/// One message handed to a consumer. It remembers its channel so it can be acknowledged once;
/// ack() and nack() may be called from any thread and never wait: the frame joins the
/// connection's write queue (acks of several deliveries go out in one write).
class Delivery {
 public:
  Delivery() = default;
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&&) noexcept = default;
  ~Delivery();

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

 private:
  friend class detail::ChannelState;
  std::expected<void, Error> settle(bool ack, bool requeue);
  std::shared_ptr<detail::ChannelState> channel_;
  bool settled_ = false;
};

}  // namespace platform::amqp
