#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/amqp/error.hpp"
#include "platform/amqp/uri.hpp"

namespace platform::amqp {

class Channel;
namespace detail {
class ConnectionImpl;
}

/// One AMQP 0-9-1 connection: TCP (TCP_NODELAY, keepalive probes after 30 s idle) or TLS for amqps
/// (peer and host-name verification against the system's roots or the URI's cacertfile;
/// SSL_CERT_FILE and SSL_CERT_DIR are honoured; client certificates; close_notify on an orderly
/// close), PLAIN or EXTERNAL login, tuning, heartbeats (sent when idle; the connection is declared
/// dead after two silent intervals), the connection_name client property, and a maximum message
/// size (larger deliveries are rejected without requeue and logged, never handed out).
///
/// Executors: the connection's reader, writer and heartbeat run on a strand of its own, made from
/// the executor that awaited `connect`. Every member may be called from any thread; an awaiting
/// caller resumes on its own executor. When the broker closes the connection, or the socket
/// fails, every channel and consumer of it sees the error at once.
///
/// Lifetime: shared. Channels keep their connection alive; when the last handle (connection,
/// channels, consumers) goes away, the connection is closed politely in the background.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    /// Connects to `uri` (see parse_uri) and completes the AMQP handshake, all within the URI's
    /// connection_timeout. A comma-separated list of URIs (see parse_uri_list) is tried in order
    /// until one connects.
    static boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> connect(std::string_view uri);
    /// As above with an already parsed URI.
    static boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> connect(Uri uri);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// True until the broker or the socket ends the connection, or close() is called.
    bool is_connected() const noexcept;

    /// Opens a new channel (channel.open / open-ok).
    boost::asio::awaitable<std::expected<std::shared_ptr<Channel>, Error>> open_channel();

    /// Sends connection.close and waits (briefly) for close-ok; always leaves the connection closed.
    /// Channels and consumers of it end with an error of kind Closed.
    boost::asio::awaitable<void> close();

    /// Negotiated values (valid after connect).
    std::uint16_t heartbeat_seconds() const noexcept;
    std::uint32_t frame_max() const noexcept;
    std::uint16_t channel_max() const noexcept;

    /// The strand this connection's I/O runs on.
    boost::asio::any_io_executor executor() const;

    explicit Connection(std::shared_ptr<detail::ConnectionImpl> impl);

private:
    friend class Channel;
    friend class Consumer;
    std::shared_ptr<detail::ConnectionImpl> impl_;
};

}  // namespace platform::amqp
