// The transport's life: connecting (TCP, TLS, the AMQP handshake) within the URI's deadline, and
// closing. The TLS set-up is in tls.cpp, the reader, writer and heartbeat in io_loops.cpp, and
// the turn every channel operation takes in rpc_turn.cpp.

#include "platform/amqp/detail/connection_impl.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/amqp/detail/completion.hpp"
#include "platform/net/tcp_options.hpp"
#include "platform/net/tls_client.hpp"

namespace platform::amqp::detail {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

ChannelState::ChannelState(const asio::any_io_executor& ex, std::weak_ptr<ConnectionImpl> conn,
                           std::uint16_t channel_id)
    : connection(std::move(conn)),
      id(channel_id),
      reply_signal(ex, 1),
      delivery_signal(ex, 1),
      turn(ex, 1),
      confirm_signal(ex, 1) {
    // Puts the one token into the turn's channel, so the first receive on it completes at once;
    // without it that receive would have nothing to take.
    turn.try_send(error_code{});
}

// Members are initialised in declaration order: the strand has to come before the socket, timer
// and signals built on it, and uri before core, which reads uri because `parsed` has been moved
// from by then.
ConnectionImpl::ConnectionImpl(const asio::any_io_executor& ex, Uri parsed)
    : strand(asio::make_strand(ex)),
      uri(std::move(parsed)),
      core(Core::Options{uri.user, uri.password, uri.vhost, uri.heartbeat, uri.channel_max, uri.frame_max, "tapewatch",
                         uri.connection_name.empty() ? default_connection_name() : uri.connection_name,
                         uri.auth_mechanism == AuthMechanism::External, uri.max_message_size}),
      socket_(strand),
      writer_signal_(strand, 1),
      heartbeat_timer_(strand),
      ended_signal_(strand, 1) {}

ConnectionImpl::~ConnectionImpl() = default;

// Prefers the reason the core recorded for the end, so callers learn why, and falls back to a
// plain Closed error.
Error ConnectionImpl::closed_error() const {
    if (core.end_error()) return *core.end_error();
    return Error(ErrorKind::Closed, "connection is closed");
}

// Goes from the most specific reason to the least: the channel's own error, then the connection's,
// then a generic one.
Error ConnectionImpl::error_of(const ChannelState& state) const {
    if (state.error) return *state.error;
    if (core.end_error()) return *core.end_error();
    return Error(ErrorKind::Closed, fmt::format("channel {} is closed", state.id));
}

// Runs each step in order and returns the first failure, leaving the socket for establish() to
// shut. stage_ is updated before each step because the timeout message in establish() quotes it.
asio::awaitable<std::expected<void, Error>> ConnectionImpl::handshake() {
    const std::string where = fmt::format("{}:{}", uri.host, uri.port);
    stage_ = "resolving the host";
    asio::ip::tcp::resolver resolver(strand);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(uri.host, std::to_string(uri.port), use_tuple);
    if (resolve_ec) {
        co_return std::unexpected(
            Error(ErrorKind::Resolve, fmt::format("cannot resolve {}: {}", uri.host, resolve_ec.message())));
    }
    stage_ = "connecting";
    // Tries the resolved addresses one after another until one accepts, so a host with several
    // addresses fails only when none does.
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket_, endpoints, use_tuple);
    if (connect_ec) {
        co_return std::unexpected(
            Error(ErrorKind::Connect, fmt::format("cannot connect to {}: {}", where, connect_ec.message())));
    }
    // A broker that vanishes without a FIN (a pulled cable, a dead VM, a NAT that forgot us) leaves
    // a half-open socket; with heartbeats off nothing else would ever notice. Probing after 30 s of
    // silence, every 10 s, lets the kernel end it.
    if (!platform::net::tune_tcp_socket(socket_))
        spdlog::debug("TCP keepalive is unavailable on the AMQP socket to {}", where);

    // TLS is completed before the core produces its first byte, so the login travels encrypted.
    if (uri.tls) {
        stage_ = "in the TLS handshake";
        if (auto ready = prepare_tls(); !ready) co_return std::unexpected(ready.error());
        auto [tls_ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (tls_ec) {
            const std::string why = platform::net::tls_handshake_failure(tls_->native_handle(), tls_ec);
            co_return std::unexpected(
                Error(ErrorKind::Tls, fmt::format("TLS handshake with {} failed: {}", where, why)));
        }
    }

    stage_ = "in the AMQP handshake";
    read_buffer_.assign(READ_CHUNK, '\0');
    {
        std::lock_guard lock(mutex);
        core.start();
    }
    // Each pass moves the core's output and events out under the mutex, writes without it, then
    // reads and feeds the core. Writing comes first because in AMQP the client speaks first.
    for (;;) {
        std::string out;
        std::optional<Error> ended;
        bool opened = false;
        {
            std::lock_guard lock(mutex);
            // Swapping into a local lets the write below suspend without holding the mutex.
            out.swap(core.output());
            for (auto& event : core.events()) {
                if (auto* e = std::get_if<ConnectionEnded>(&event)) ended = e->error;
                if (auto* o = std::get_if<ConnectionOpened>(&event)) {
                    opened = true;
                    tuning = o->tuning;
                }
            }
            core.events().clear();
        }
        if (!out.empty()) {
            auto [write_ec, n] = co_await write_all(out);
            // Output is sent even when the core has ended, so a last reply can still go out. If
            // that write fails, the core's own reason is the one reported.
            if (write_ec && !ended) {
                co_return std::unexpected(Error(
                    ErrorKind::Io, fmt::format("connection to {} lost {}: {}", where, stage_, write_ec.message())));
            }
        }
        if (ended) co_return std::unexpected(*ended);
        if (opened) break;
        // Doubles the buffer when less than half a chunk is free at its end: with one chunk
        // allocated and 0.6 of it filled, it grows to two.
        if (read_buffer_.size() - read_end_ < READ_CHUNK / 2) read_buffer_.resize(read_buffer_.size() * 2);
        auto [read_ec, n] = co_await read_some();
        if (read_ec) {
            const std::string why = read_ec == asio::error::eof || read_ec == asio::ssl::error::stream_truncated
                                        ? std::string("the peer closed the connection")
                                        : read_ec.message();
            co_return std::unexpected(
                Error(ErrorKind::Io, fmt::format("connection to {} lost {}: {}", where, stage_, why)));
        }
        read_end_ += n;
        std::lock_guard lock(mutex);
        // feed() returns how many bytes it consumed. If 100 are waiting and it takes 80,
        // read_begin_ moves on by 80 and the other 20 are offered again together with the next
        // read.
        read_begin_ += core.feed(std::string_view(read_buffer_.data() + read_begin_, read_end_ - read_begin_));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> ConnectionImpl::establish() {
    asio::steady_timer deadline(strand);
    deadline.expires_after(uri.connection_timeout);
    // One deadline covers resolving, connecting, TLS and the AMQP handshake together. Handshake
    // errors are returned, not thrown, so index 0 means only that it finished first; whether it
    // succeeded is checked below.
    auto result = co_await (handshake() || deadline.async_wait(use_tuple));
    if (result.index() == 1) {
        shut_socket();
        co_return std::unexpected(
            Error(ErrorKind::Timeout, fmt::format("timed out after {} ms {} with {}:{}", uri.connection_timeout.count(),
                                                  stage_, uri.host, uri.port)));
    }
    auto outcome = std::get<0>(std::move(result));
    if (!outcome) {
        shut_socket();
        co_return outcome;
    }
    // A frame size far above our read chunk needs room for a whole frame after a partial one.
    read_buffer_.resize(std::max<std::size_t>(read_buffer_.size(), 2 * std::size_t{tuning.frame_max} + READ_CHUNK));
    // Both clocks start before the heartbeat does, so silence is measured from this moment.
    last_received_ = last_sent_ = Clock::now();
    connected = true;
    // Each loop owns a reference, so the transport lives as long as one of them runs. Dropping the
    // outside references is therefore not enough to end it, which is why the handle's destructor
    // calls close().
    auto self = shared_from_this();
    asio::co_spawn(
        strand, [self]() { return self->reader(); }, asio::detached);
    asio::co_spawn(
        strand, [self]() { return self->writer(); }, asio::detached);
    // A negotiated interval of 0 means heartbeats are off, so no loop is started.
    if (tuning.heartbeat != 0) {
        asio::co_spawn(
            strand, [self]() { return self->heartbeat(); }, asio::detached);
    }
    co_return std::expected<void, Error>{};
}

void ConnectionImpl::shut_socket() {
    // Errors are discarded because the socket may never have connected or may be closed already;
    // neither should make this throw. Cancelling the timer wakes a heartbeat loop that is sleeping
    // on it.
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    heartbeat_timer_.cancel();
}

asio::awaitable<void> ConnectionImpl::close() {
    // Keeps the transport alive across the waits below, even if the caller lets go of it
    // meanwhile.
    auto self = shared_from_this();
    {
        std::unique_lock lock(mutex);
        // Closing an ended connection does nothing, so repeated calls do no harm.
        if (ended_) co_return;
        core.close();
        wake_writer(lock);
    }
    asio::steady_timer grace(strand);
    grace.expires_after(CLOSE_GRACE);
    // Waits for the end signal or the grace period, whichever comes first, so a silent broker
    // cannot hold up the caller.
    co_await (ended_signal_.async_receive(use_tuple) || grace.async_wait(use_tuple));
    {
        // After close-ok the writer ends the TLS session and shuts the socket itself, within the
        // grace period; shutting it here would cut the close_notify off.
        std::lock_guard lock(mutex);
        if (ended_ && ending_ && !writer_gone_) co_return;
    }
    // Reached when the connection did not end in time, or when the writer is already gone and
    // cannot finish the shutdown itself.
    fail(Error(ErrorKind::Closed, "connection closed"));
}

}  // namespace platform::amqp::detail
