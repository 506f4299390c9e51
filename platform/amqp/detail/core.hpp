#pragma once

// The sans-IO protocol core: bytes in, events and bytes out. No sockets, no clock, no threads;
// the transport (connection_impl.cpp) owns one per connection and calls it under its lock.
// Frames are parsed straight from the caller's read buffer, and outgoing frames are appended to
// one string that the transport's writer swaps out, so a burst of acks leaves in a single write.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/amqp/error.hpp"
#include "platform/amqp/field_table.hpp"
#include "platform/amqp/message.hpp"
#include "platform/amqp/options.hpp"

namespace platform::amqp::detail {

/// Negotiated connection limits.
struct Tuning {
    std::uint16_t channel_max = 0;
    std::uint32_t frame_max = 0;
    std::uint16_t heartbeat = 0;  ///< seconds, 0 = off
};

/// The handshake finished (connection.open-ok).
struct ConnectionOpened {
    Tuning tuning;
};
/// The connection is over: the broker closed it, the peer broke the protocol, or our own close
/// completed (kind Closed). Nothing follows; pending output (a close or close-ok) should still
/// be flushed before the socket is shut.
struct ConnectionEnded {
    Error error;
};
/// An answer to the RPC in flight on `channel`.
struct Reply {
    std::uint16_t channel = 0;
    std::uint32_t method = 0;  ///< rabbitmq-c method number, e.g. AMQP_QUEUE_DECLARE_OK_METHOD
    std::string name;          ///< queue name (declare-ok) or consumer tag (consume-ok, cancel-ok)
    std::uint32_t message_count = 0;
    std::uint32_t consumer_count = 0;
};
/// The channel is gone: closed by the broker (`error` set; close-ok already queued) or our close
/// was confirmed (`error` empty). Its number may be reused.
struct ChannelEnded {
    std::uint16_t channel = 0;
    std::optional<Error> error;
};
struct Delivered {
    std::uint16_t channel = 0;
    Delivery delivery;
};
/// The broker cancelled a consumer (its queue was deleted, ...).
struct ConsumerCancelled {
    std::uint16_t channel = 0;
    std::string consumer_tag;
};
/// A delivery whose header announced more than max_message_size: its body was read past without
/// being kept, and (unless the consumer is no-ack) basic.nack without requeue is already queued,
/// so the broker dead-letters it. The connection and the channel go on.
struct DeliveryRejected {
    std::uint16_t channel = 0;
    std::uint64_t delivery_tag = 0;
    std::uint64_t body_size = 0;
    std::uint64_t limit = 0;
    std::string routing_key;
};

/// The broker settled publishes of a channel in confirm mode: basic.ack (taken) or basic.nack (not
/// taken) of the publish numbered `tag`, or of every one up to it when `multiple`. Publishes are
/// numbered from 1 in the order they were queued after confirm.select.
struct PublishConfirmed {
    std::uint16_t channel = 0;
    std::uint64_t tag = 0;
    bool multiple = false;
    bool taken = true;
};

using Event = std::variant<ConnectionOpened, ConnectionEnded, Reply, ChannelEnded, Delivered, ConsumerCancelled,
                           DeliveryRejected, PublishConfirmed>;

/// Which publishes of a channel in confirm mode the broker has settled. Publishes are numbered
/// from 1; the broker settles them one at a time or every one up to a number (`multiple`), in
/// any order, and a settlement of one already settled (or never published) changes nothing.
class ConfirmTally {
public:
    void published() noexcept { ++published_; }
    /// Settles publish `tag`, or every one up to it; returns how many this settled.
    std::uint64_t settle(std::uint64_t tag, bool multiple);
    bool all_settled() const noexcept { return through_ >= published_; }
    std::uint64_t unsettled() const noexcept { return published_ - through_ - above_.size(); }

private:
    std::uint64_t published_ = 0;
    std::uint64_t through_ = 0;      // every publish up to this one is settled
    std::set<std::uint64_t> above_;  // settled ones beyond `through_`
};

/// The largest message body kept by default; a larger delivery is rejected.
inline constexpr std::uint64_t DEFAULT_MAX_MESSAGE_SIZE = 16 * 1024 * 1024;

class Core {
public:
    struct Options {
        std::string user = "guest";
        std::string password = "guest";
        std::string vhost = "/";
        /// Our heartbeat proposal; unset or 0: the broker's. Otherwise the smaller of the two, unless
        /// the broker proposes 0 (then ours), as RabbitMQ itself negotiates.
        std::optional<std::uint16_t> heartbeat;
        std::uint16_t channel_max = 0;  ///< 0: the broker's
        std::uint32_t frame_max = 0;    ///< 0: the broker's, capped at 128 KiB
        std::string product = "tapewatch";
        /// The connection_name client property shown by the broker's management tools; "" sends none.
        std::string connection_name;
        /// SASL EXTERNAL (the identity is the TLS client certificate) instead of PLAIN.
        bool external_auth = false;
        /// Largest message body kept; larger deliveries are rejected (see DeliveryRejected).
        std::uint64_t max_message_size = DEFAULT_MAX_MESSAGE_SIZE;
    };

    enum class State : std::uint8_t { Idle, AwaitStart, AwaitTune, AwaitOpenOk, Open, Closing, Ended };

    explicit Core(Options options);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    /// Queues the protocol header; the broker answers with connection.start.
    void start();

    /// Parses complete frames at the front of `bytes` and returns how many bytes it used; the
    /// caller keeps the rest and offers it again. It stops early right after the connection opened
    /// (so the caller can open channels before their frames are read), so call it again while it
    /// uses bytes. After the connection ended it uses nothing. Events are appended to events().
    std::size_t feed(std::string_view bytes);

    std::vector<Event>& events() noexcept { return events_; }
    /// Bytes to send. The transport swaps them out.
    std::string& output() noexcept { return output_; }

    State state() const noexcept { return state_; }
    bool is_open() const noexcept { return state_ == State::Open; }
    const Tuning& tuning() const noexcept { return tuning_; }
    /// The largest frame either side may send right now.
    std::uint32_t frame_limit() const noexcept;

    /// A free channel number, or 0 when all are taken.
    std::uint16_t allocate_channel() const;

    // Requests. Each checks the connection and channel state and queues frames. An RPC's answer
    // arrives as a Reply (or ChannelEnded); only one RPC may be in flight per channel.
    std::expected<void, Error> open_channel(std::uint16_t channel);
    std::expected<void, Error> close_channel(std::uint16_t channel);
    std::expected<void, Error> exchange_declare(std::uint16_t channel, std::string_view exchange, std::string_view type,
                                                const ExchangeDeclareOptions& options);
    std::expected<void, Error> queue_declare(std::uint16_t channel, std::string_view queue,
                                             const QueueDeclareOptions& options);
    std::expected<void, Error> queue_bind(std::uint16_t channel, std::string_view queue, std::string_view exchange,
                                          std::string_view routing_key, const FieldTable& arguments);
    std::expected<void, Error> queue_delete(std::uint16_t channel, std::string_view queue, bool if_unused,
                                            bool if_empty);
    std::expected<void, Error> basic_qos(std::uint16_t channel, std::uint16_t prefetch_count, bool global);
    std::expected<void, Error> basic_consume(std::uint16_t channel, std::string_view queue,
                                             const ConsumeOptions& options);
    /// confirm.select: from here on the broker confirms every publish on the channel
    /// (PublishConfirmed events).
    std::expected<void, Error> confirm_select(std::uint16_t channel);
    // Not RPCs: no answer is awaited.
    std::expected<void, Error> basic_publish(std::uint16_t channel, std::string_view exchange,
                                             std::string_view routing_key, std::string_view body,
                                             const Properties& properties);
    std::expected<void, Error> basic_ack(std::uint16_t channel, std::uint64_t delivery_tag);
    std::expected<void, Error> basic_nack(std::uint16_t channel, std::uint64_t delivery_tag, bool requeue);
    /// basic.cancel with no-wait: deliveries already on their way are still reported.
    std::expected<void, Error> basic_cancel(std::uint16_t channel, std::string_view consumer_tag);
    /// Sends connection.close; ConnectionEnded (kind Closed) follows close-ok.
    void close(std::uint16_t reply_code = 200, std::string_view reply_text = "Normal shutdown");
    void send_heartbeat();
    /// Ends the connection from outside (socket error, missed heartbeats): every later request
    /// fails with `error`. Emits ConnectionEnded unless it already ended.
    void abort(Error error);
    /// Why the connection ended (valid in state Ended).
    const std::optional<Error>& end_error() const noexcept { return end_error_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Options options_;
    State state_ = State::Idle;
    Tuning tuning_;
    std::vector<Event> events_;
    std::string output_;
    std::optional<Error> end_error_;

    friend struct Impl;
};

}  // namespace platform::amqp::detail
