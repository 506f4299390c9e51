#pragma once

// The Asio transport under the protocol core. Internal to platform_amqp: the public handles
// (connection.cpp, channel.cpp, consumer.cpp, message.cpp) reach it through ConnectionImpl and
// the ChannelState they share.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/amqp/detail/core.hpp"
#include "platform/amqp/uri.hpp"

namespace platform::amqp::detail {

class ConnectionImpl;

/// What one read asks for, and the room kept free for it in the read buffer.
inline constexpr std::size_t READ_CHUNK = 64 * 1024;
/// How long our last words (a close or close-ok, then TLS's close_notify) may take to leave
/// before the socket is shut anyway.
inline constexpr auto CLOSE_GRACE = std::chrono::seconds(2);

/// A wake-up that any thread can give and one coroutine at a time can await. It holds at most one
/// pending wake-up, so waiters always re-check their condition under the connection's lock.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

/// What a channel's handles (Channel, Consumer, Delivery) share. The fields below `id` are
/// guarded by the connection's mutex.
class ChannelState {
public:
    ChannelState(const boost::asio::any_io_executor& ex, std::weak_ptr<ConnectionImpl> connection,
                 std::uint16_t channel_id);

    const std::weak_ptr<ConnectionImpl> connection;
    const std::uint16_t id;
    Signal reply_signal;     // an RPC answer or the channel's end
    Signal delivery_signal;  // a delivery, a cancel or the channel's end
    Signal turn;             // holds one token: the right to run an RPC
    Signal confirm_signal;   // a publisher confirm or the channel's end

    std::atomic<bool> open{false};
    std::optional<Error> error;  // set once the channel ended
    bool closed_by_us = false;
    std::optional<Reply> reply;
    bool consuming = false;
    bool cancelled = false;
    bool end_reported = false;
    std::deque<Delivery> deliveries;
    // Publisher confirms (after confirm.select), and the basic.nacks since the last wait for them.
    bool confirming = false;
    ConfirmTally confirms;
    std::uint64_t refused = 0;

    static void attach(Delivery& delivery, std::shared_ptr<ChannelState> state) {
        delivery.channel_ = std::move(state);
    }
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Clock = std::chrono::steady_clock;

    ConnectionImpl(const boost::asio::any_io_executor& ex, Uri uri);
    ~ConnectionImpl();

    /// Resolve, connect, TLS, AMQP handshake within the URI's timeout; then starts the reader,
    /// writer and heartbeat coroutines. Runs on the strand.
    boost::asio::awaitable<std::expected<void, Error>> establish();
    /// connection.close, a short wait for close-ok, then the socket is shut. Runs on the strand.
    boost::asio::awaitable<void> close();

    /// Runs `request` against the core under the lock and waits for the channel's answer.
    boost::asio::awaitable<std::expected<Reply, Error>> rpc(
        std::shared_ptr<ChannelState> state, const std::function<std::expected<void, Error>(Core&)>& request);
    boost::asio::awaitable<std::expected<std::shared_ptr<ChannelState>, Error>> open_channel();

    /// Wakes the writer; call after queuing output. `lock` must hold `mutex`.
    void wake_writer(std::unique_lock<std::mutex>& lock);
    /// True while queued output waits for the writer to run. Holds `mutex`.
    bool write_pending() const { return writer_waiting_ && wake_posted_; }
    /// The channel's end, or the connection's when the channel ended with it.
    Error error_of(const ChannelState& state) const;
    Error closed_error() const;

    Strand strand;
    const Uri uri;
    mutable std::mutex mutex;
    Core core;                                         // guarded by mutex
    std::vector<std::shared_ptr<ChannelState>> table;  // guarded by mutex, indexed by channel id
    std::atomic<bool> connected{false};
    Tuning tuning;  // set once before `connected`

private:
    // connection_impl.cpp: connecting and closing.
    boost::asio::awaitable<std::expected<void, Error>> handshake();
    void shut_socket();
    // tls.cpp: the TLS context and stream for amqps, from the URI's TLS parameters.
    std::expected<void, Error> prepare_tls();
    // io_loops.cpp: the reader, the writer, the heartbeat and the end of the connection.
    boost::asio::awaitable<void> reader();
    boost::asio::awaitable<void> writer();
    boost::asio::awaitable<void> heartbeat();
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some();
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(const std::string& bytes);
    /// Hands the core's events to the channels. Holds `mutex`, runs on the strand.
    void dispatch();
    /// Feeds what the reader holds to the core and dispatches the events. On the strand.
    void consume();
    /// Every channel and consumer learns of the end at once. Holds `mutex`.
    void end_all(const Error& error);
    /// A socket failure or missed heartbeats: end everything and shut the socket. On the strand.
    void fail(Error error);

    boost::asio::ip::tcp::socket socket_;
    std::optional<boost::asio::ssl::context> ssl_context_;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    Signal writer_signal_;  // wakes the idle writer: one hop, from any thread
    boost::asio::steady_timer heartbeat_timer_;
    Signal ended_signal_;
    std::string stage_ = "starting";

    // Reader state (strand only).
    std::vector<char> read_buffer_;
    std::size_t read_begin_ = 0;
    std::size_t read_end_ = 0;
    Clock::time_point last_received_;
    Clock::time_point last_sent_;

    // Writer state: `writing_` is the writer's alone; the flags are guarded by mutex.
    std::string writing_;
    bool writer_waiting_ = false;
    bool wake_posted_ = false;
    bool writer_gone_ = false;  // the writer coroutine has ended or been destroyed
    bool ending_ = false;       // flush what is queued, then shut the socket
    bool ended_ = false;
    bool reader_done_ = false;    // the reader stopped after the connection ended
    bool socket_failed_ = false;  // the final flush failed: no TLS close_notify
};

}  // namespace platform::amqp::detail
