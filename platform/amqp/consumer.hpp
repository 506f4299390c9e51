#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/amqp/error.hpp"
#include "platform/amqp/message.hpp"

namespace platform::amqp {

class Channel;

/// A basic.consume as an asynchronous stream. It owns (a share of) its channel: releasing the
/// consumer releases the channel, which closes it when no other handle remains, and the broker
/// then requeues the deliveries that were not acknowledged.
///
/// Executors: next() may be awaited from any executor, by one awaiter at a time; it resumes on the
/// awaiter's executor. Unlike channel operations it is cancellable (for example as one side of
/// `||` with a shutdown signal); a cancelled next() loses no delivery.
class Consumer {
public:
    Consumer(Consumer&&) noexcept;
    Consumer& operator=(Consumer&&) noexcept;
    ~Consumer();

    /// The next item of the stream:
    /// - a Delivery;
    /// - an error (the broker closed the channel or the connection, the socket failed, heartbeats
    ///   stopped) — reported once, after which the stream ends;
    /// - std::nullopt: the end, after the broker cancelled the consumer (its queue was deleted) or
    ///   the channel was closed by us.
    /// Deliveries that arrived before an error are still handed out first.
    boost::asio::awaitable<std::expected<std::optional<Delivery>, Error>> next();

    /// The next item when one is ready now, without waiting: what next() would return at once, or
    /// std::nullopt when next() would have to wait. Lets a busy consumer drain what has arrived
    /// without racing each delivery against other signals.
    std::optional<std::expected<std::optional<Delivery>, Error>> try_next();

    /// Waits until try_next() may have an item (a delivery, an error or the end), or until the
    /// function returned by waker() is called; returns at once when an item is ready. It may
    /// also return with nothing ready: callers look with try_next() and wait again. One wait
    /// for the deliveries and for a signal of the caller's own, instead of a race of two.
    boost::asio::awaitable<void> wait();
    /// Ends the current (or the next) wait() from any thread. It keeps only the channel's shared
    /// state, so it never keeps the channel open.
    std::function<void()> waker() const;

    /// The consumer tag the broker confirmed.
    const std::string& consumer_tag() const noexcept;
    /// The channel the consumer runs on.
    const std::shared_ptr<Channel>& channel() const noexcept;

    Consumer(std::shared_ptr<Channel> channel, std::string consumer_tag);

private:
    std::shared_ptr<Channel> channel_;
    std::string consumer_tag_;
};

}  // namespace platform::amqp
