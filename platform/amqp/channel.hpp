#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/amqp/error.hpp"
#include "platform/amqp/field_table.hpp"
#include "platform/amqp/message.hpp"
#include "platform/amqp/options.hpp"

namespace platform::amqp {

class Connection;
class Consumer;
namespace detail {
class ChannelState;
}

/// One AMQP channel. Its operations run one at a time: a second call made while one waits for
/// its reply waits its turn. When the broker closes the channel (a refused declaration, a missing
/// queue, ...) the close is answered with close-ok and the operation, and every later one, fails
/// with an Error of kind ChannelClosed carrying the reply code, its name and the broker's text.
///
/// Executors: like its Connection, callable from any thread; awaiting callers resume on their own
/// executor. Awaiting an operation is not cancellable: it ends with the broker's answer or with
/// the connection's death (declared within two heartbeat intervals at most).
///
/// Lifetime: shared; releasing the last handle sends channel.close in the background.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /// The channel number on its connection.
    std::uint16_t id() const noexcept;
    /// True while the channel is open and its connection alive.
    bool is_connected() const noexcept;

    boost::asio::awaitable<std::expected<void, Error>> exchange_declare(std::string_view exchange,
                                                                        std::string_view type,
                                                                        ExchangeDeclareOptions options = {});
    boost::asio::awaitable<std::expected<QueueDeclareResult, Error>> queue_declare(std::string_view queue,
                                                                                   QueueDeclareOptions options = {});
    boost::asio::awaitable<std::expected<void, Error>> queue_bind(std::string_view queue, std::string_view exchange,
                                                                  std::string_view routing_key,
                                                                  FieldTable arguments = {});
    /// Returns the number of messages deleted with the queue.
    boost::asio::awaitable<std::expected<std::uint32_t, Error>> queue_delete(std::string_view queue,
                                                                             bool if_unused = false,
                                                                             bool if_empty = false);
    boost::asio::awaitable<std::expected<void, Error>> basic_qos(std::uint16_t prefetch_count, bool global = false);
    /// Starts a consumer. The Consumer shares ownership of this channel, so the channel stays open
    /// while the consumer lives even if the caller drops its own handle.
    boost::asio::awaitable<std::expected<Consumer, Error>> basic_consume(std::string_view queue,
                                                                         ConsumeOptions options = {});
    /// Queues basic.publish with its header and body frames. Waits only while the connection's
    /// write queue is very full, so a fast publisher cannot grow memory without bound.
    boost::asio::awaitable<std::expected<void, Error>> basic_publish(std::string_view exchange,
                                                                     std::string_view routing_key,
                                                                     std::string_view body,
                                                                     const Properties& properties = {});
    /// confirm.select: the broker confirms every later publish on this channel once it has taken
    /// it (for a quorum queue: once a majority of its members wrote it).
    boost::asio::awaitable<std::expected<void, Error>> confirm_select();
    /// After confirm_select: waits until the broker has confirmed every publish so far, and
    /// returns how many it refused (basic.nack) since the last wait. Fails when the channel or
    /// the connection ends first: what was not confirmed may not have been taken.
    boost::asio::awaitable<std::expected<std::uint64_t, Error>> wait_for_confirms();
    /// channel.close / close-ok. The channel is closed afterwards whatever the outcome.
    boost::asio::awaitable<std::expected<void, Error>> close();

    Channel(std::shared_ptr<Connection> connection, std::shared_ptr<detail::ChannelState> state);

private:
    friend class Consumer;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace platform::amqp
