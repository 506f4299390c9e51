// The transport under the public handles: connecting (TCP, TLS, the AMQP handshake), the reader
// that feeds the protocol core and dispatches its events to the channels, the single writer, the
// heartbeat, and the RPC turn every channel operation takes.

#include "platform/amqp/detail/connection_impl.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include "platform/amqp/detail/completion.hpp"
#include "platform/async/tcp_options.hpp"

namespace platform::amqp {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr auto CLOSE_GRACE = std::chrono::seconds(2);

}  // namespace

namespace detail {

ChannelState::ChannelState(const asio::any_io_executor& ex, std::weak_ptr<ConnectionImpl> conn,
                           std::uint16_t channel_id)
    : connection(std::move(conn)), id(channel_id), reply_signal(ex, 1), delivery_signal(ex, 1), turn(ex, 1) {
    turn.try_send(error_code{});
}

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

Error ConnectionImpl::closed_error() const {
    if (core.end_error()) return *core.end_error();
    return Error(ErrorKind::Closed, "connection is closed");
}

Error ConnectionImpl::error_of(const ChannelState& state) const {
    if (state.error) return *state.error;
    if (core.end_error()) return *core.end_error();
    return Error(ErrorKind::Closed, fmt::format("channel {} is closed", state.id));
}

void ConnectionImpl::wake_writer(std::unique_lock<std::mutex>&) {
    if (!writer_waiting_ || wake_posted_ || writer_gone_) return;
    wake_posted_ = true;
    writer_signal_.try_send(error_code{});
}

asio::awaitable<std::tuple<error_code, std::size_t>> ConnectionImpl::read_some() {
    auto buffer = asio::buffer(read_buffer_.data() + read_end_, read_buffer_.size() - read_end_);
    if (tls_) co_return co_await tls_->async_read_some(buffer, use_tuple);
    co_return co_await socket_.async_read_some(buffer, use_tuple);
}

asio::awaitable<std::tuple<error_code, std::size_t>> ConnectionImpl::write_all(const std::string& bytes) {
    if (tls_) co_return co_await asio::async_write(*tls_, asio::buffer(bytes), use_tuple);
    co_return co_await asio::async_write(socket_, asio::buffer(bytes), use_tuple);
}

namespace {

// A broker that vanishes without a FIN (a pulled cable, a dead VM, a NAT that forgot us) leaves
// a half-open socket; with heartbeats off nothing else would ever notice. Probing after 30 s of
// silence, every 10 s, lets the kernel end it.
std::string tls_failure(SSL* ssl, const error_code& ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return fmt::format("certificate verification failed: {}", X509_verify_cert_error_string(verify));
    }
    return ec.message();
}

}  // namespace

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
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket_, endpoints, use_tuple);
    if (connect_ec) {
        co_return std::unexpected(
            Error(ErrorKind::Connect, fmt::format("cannot connect to {}: {}", where, connect_ec.message())));
    }
    if (!platform::async::tune_tcp_socket(socket_))
        spdlog::debug("TCP keepalive is unavailable on the AMQP socket to {}", where);

    if (uri.tls) {
        stage_ = "in the TLS handshake";
        if (auto ready = prepare_tls(); !ready) co_return std::unexpected(ready.error());
        auto [tls_ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (tls_ec) {
            co_return std::unexpected(Error(ErrorKind::Tls, fmt::format("TLS handshake with {} failed: {}", where,
                                                                        tls_failure(tls_->native_handle(), tls_ec))));
        }
    }

    stage_ = "in the AMQP handshake";
    read_buffer_.assign(READ_CHUNK, '\0');
    {
        std::lock_guard lock(mutex);
        core.start();
    }
    for (;;) {
        std::string out;
        std::optional<Error> ended;
        bool opened = false;
        {
            std::lock_guard lock(mutex);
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
            if (write_ec && !ended) {
                co_return std::unexpected(Error(
                    ErrorKind::Io, fmt::format("connection to {} lost {}: {}", where, stage_, write_ec.message())));
            }
        }
        if (ended) co_return std::unexpected(*ended);
        if (opened) break;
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
        read_begin_ += core.feed(std::string_view(read_buffer_.data() + read_begin_, read_end_ - read_begin_));
    }
    co_return std::expected<void, Error>{};
}

std::expected<void, Error> ConnectionImpl::prepare_tls() {
    const std::string where = fmt::format("{}:{}", uri.host, uri.port);
    const auto tls_error = [&](std::string_view what, const error_code& ec) {
        return std::unexpected(
            Error(ErrorKind::Tls, fmt::format("TLS setup for {} failed: {}: {}", where, what,
                                              ec ? ec.message() : std::string("refused by OpenSSL"))));
    };
    ssl_context_.emplace(asio::ssl::context::tls_client);
    error_code ec;
    if (uri.ca_cert_file.empty()) {
        // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
        ssl_context_->set_default_verify_paths(ec);
    } else {
        ssl_context_->load_verify_file(uri.ca_cert_file, ec);
        if (ec) return tls_error(fmt::format("cannot load cacertfile {}", uri.ca_cert_file), ec);
    }
    ssl_context_->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                              asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    if (!uri.cert_file.empty()) {
        ssl_context_->use_certificate_chain_file(uri.cert_file, ec);
        if (ec) return tls_error(fmt::format("cannot load certfile {}", uri.cert_file), ec);
        // Without a keyfile the key is expected in the certificate file, as RabbitMQ's tools allow.
        const std::string& key = uri.key_file.empty() ? uri.cert_file : uri.key_file;
        ssl_context_->use_private_key_file(key, asio::ssl::context::pem, ec);
        if (ec) return tls_error(fmt::format("cannot load keyfile {}", key), ec);
    }
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *ssl_context_);
    if (!uri.verify_peer) {
        spdlog::warn("TLS certificate verification is off for {} (verify=verify_none)", where);
        tls_->set_verify_mode(asio::ssl::verify_none);
    } else {
        tls_->set_verify_mode(asio::ssl::verify_peer);
    }
    SSL* ssl = tls_->native_handle();
    // The name expected in the certificate and sent as SNI: the host, or server_name_indication.
    const bool sni_disabled = uri.server_name_indication == "disable";
    const std::string& name = uri.server_name_indication && !sni_disabled ? *uri.server_name_indication : uri.host;
    error_code address_ec;
    asio::ip::make_address(name, address_ec);
    // A check that could not be set up would let any certificate of a trusted CA pass: fail
    // closed. OpenSSL's own name check reports a mismatch as such ("hostname mismatch").
    if (uri.verify_peer) {
        const bool set = address_ec ? SSL_set1_host(ssl, name.c_str()) == 1
                                    : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
        if (!set) return tls_error(fmt::format("cannot expect the name {} in the broker's certificate", name), {});
    }
    // SNI carries names only, never addresses.
    if (address_ec && !sni_disabled && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return tls_error(fmt::format("cannot send the server name {}", name), {});
    }
    return {};
}

asio::awaitable<std::expected<void, Error>> ConnectionImpl::establish() {
    asio::steady_timer deadline(strand);
    deadline.expires_after(uri.connection_timeout);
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
    last_received_ = last_sent_ = Clock::now();
    connected = true;
    auto self = shared_from_this();
    asio::co_spawn(
        strand, [self]() { return self->reader(); }, asio::detached);
    asio::co_spawn(
        strand, [self]() { return self->writer(); }, asio::detached);
    if (tuning.heartbeat != 0) {
        asio::co_spawn(
            strand, [self]() { return self->heartbeat(); }, asio::detached);
    }
    co_return std::expected<void, Error>{};
}

void ConnectionImpl::shut_socket() {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    heartbeat_timer_.cancel();
}

void ConnectionImpl::end_all(const Error& error) {
    connected = false;
    ended_ = true;
    for (auto& state : table) {
        if (!state) continue;
        state->open = false;
        if (!state->error) state->error = error;
        state->reply_signal.try_send(error_code{});
        state->delivery_signal.try_send(error_code{});
    }
    table.clear();
    ended_signal_.try_send(error_code{});
    if (!writer_gone_) writer_signal_.try_send(error_code{});  // an idle writer must see the end and shut the socket
}

void ConnectionImpl::fail(Error error) {
    {
        std::lock_guard lock(mutex);
        if (!ended_) {
            core.abort(error);
            core.events().clear();
            end_all(error);
        }
    }
    shut_socket();
}

void ConnectionImpl::dispatch() {
    for (auto& event : core.events()) {
        if (auto* delivered = std::get_if<Delivered>(&event)) {
            if (delivered->channel >= table.size()) continue;
            auto& state = table[delivered->channel];
            if (!state || !state->consuming) continue;  // a consumer we gave up: redelivered after close
            ChannelState::attach(delivered->delivery, state);
            state->deliveries.push_back(std::move(delivered->delivery));
            state->delivery_signal.try_send(error_code{});
        } else if (auto* reply = std::get_if<Reply>(&event)) {
            if (reply->channel >= table.size() || !table[reply->channel]) continue;
            auto& state = table[reply->channel];
            if (reply->method == AMQP_CHANNEL_OPEN_OK_METHOD) state->open = true;
            state->reply = std::move(*reply);
            state->reply_signal.try_send(error_code{});
        } else if (auto* ended = std::get_if<ChannelEnded>(&event)) {
            if (ended->channel >= table.size() || !table[ended->channel]) continue;
            auto state = std::move(table[ended->channel]);
            state->open = false;
            if (!state->error) {
                state->error = ended->error ? *ended->error
                                            : Error(ErrorKind::Closed, fmt::format("channel {} closed", state->id));
            }
            state->reply_signal.try_send(error_code{});
            state->delivery_signal.try_send(error_code{});
        } else if (auto* cancelled = std::get_if<ConsumerCancelled>(&event)) {
            if (cancelled->channel >= table.size() || !table[cancelled->channel]) continue;
            auto& state = table[cancelled->channel];
            state->cancelled = true;
            state->delivery_signal.try_send(error_code{});
        } else if (auto* rejected = std::get_if<DeliveryRejected>(&event)) {
            // Callers never see it: dropping it here keeps every consumer safe without a change.
            spdlog::error(
                "Rejected a message of {} bytes on channel {} (routing key '{}'): larger than the "
                "limit of {} bytes (max_message_size); not requeued, so it goes to the dead-letter queue",
                rejected->body_size, rejected->channel, rejected->routing_key, rejected->limit);
        } else if (auto* ended_connection = std::get_if<ConnectionEnded>(&event)) {
            end_all(ended_connection->error);
            ending_ = true;  // flush the close-ok (or our close) first, then shut the socket
        }
    }
    core.events().clear();
}

void ConnectionImpl::consume() {
    std::unique_lock lock(mutex);
    for (;;) {
        const std::size_t used =
            core.feed(std::string_view(read_buffer_.data() + read_begin_, read_end_ - read_begin_));
        read_begin_ += used;
        dispatch();
        if (used == 0) break;
    }
    if (!core.output().empty() || ending_) wake_writer(lock);
}

asio::awaitable<void> ConnectionImpl::reader() {
    auto self = shared_from_this();
    consume();  // whatever arrived right behind open-ok
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (ending_ || ended_) {
                reader_done_ = true;
                co_return;
            }
        }
        if (read_buffer_.size() - read_end_ < READ_CHUNK / 2 || read_begin_ == read_end_) {
            // Move the partial frame to the front; the buffer holds at least two frames, so what
            // remains free always fits the rest of it.
            std::memmove(read_buffer_.data(), read_buffer_.data() + read_begin_, read_end_ - read_begin_);
            read_end_ -= read_begin_;
            read_begin_ = 0;
        }
        auto [ec, n] = co_await read_some();
        if (ec) {
            const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            fail(Error(ErrorKind::Io, eof ? std::string("connection lost: the broker closed the socket")
                                          : fmt::format("connection lost: {}", ec.message())));
            co_return;
        }
        last_received_ = Clock::now();
        read_end_ += n;
        consume();
        // Once the connection ended the core takes no more bytes: reading on would fill the buffer
        // and then spin on empty reads. The writer flushes what is left and shuts the socket.
        std::lock_guard lock(mutex);
        if (ending_ || ended_) {
            reader_done_ = true;
            co_return;
        }
    }
}

asio::awaitable<void> ConnectionImpl::writer() {
    auto self = shared_from_this();
    // When the runtime is torn down with this coroutine parked, Asio abandons the parked receive
    // and destroys the frame; the signal must not be sent to after that, or the channel walks its
    // abandoned waiter list. Whoever still holds a Channel then (a detached task's pool, say)
    // releases it during that teardown.
    struct Gone {
        ConnectionImpl& impl;
        ~Gone() {
            std::lock_guard lock(impl.mutex);
            impl.writer_gone_ = true;
            impl.writer_waiting_ = false;
        }
    } gone{*this};
    std::optional<Clock::time_point> flush_deadline;
    for (;;) {
        bool wait = false;
        bool done = false;
        bool ending = false;
        bool polite = false;
        {
            std::lock_guard lock(mutex);
            writing_.clear();
            writing_.swap(core.output());
            ending = ending_ || ended_;
            // close_notify only after an orderly AMQP end (the reader has stopped, so the TLS stream
            // is ours alone), never after a socket failure.
            polite = ending_ && reader_done_ && !socket_failed_;
            if (writing_.empty()) {
                if (ending) {
                    done = true;
                } else {
                    writer_waiting_ = true;
                    wake_posted_ = false;
                    wait = true;
                }
            }
        }
        if (ending && !flush_deadline) flush_deadline = Clock::now() + CLOSE_GRACE;
        if (done) {
            if (tls_ && polite && socket_.is_open()) {
                asio::steady_timer limit(strand);
                limit.expires_at(*flush_deadline);
                co_await (tls_->async_shutdown(use_tuple) || limit.async_wait(use_tuple));
            }
            shut_socket();
            co_return;
        }
        if (wait) {
            co_await writer_signal_.async_receive(use_tuple);
            std::lock_guard lock(mutex);
            writer_waiting_ = false;
            continue;
        }
        if (ending) {
            // The last words (a close or close-ok) to a peer that may no longer read: wait no longer
            // than the close grace period for them.
            asio::steady_timer limit(strand);
            limit.expires_at(*flush_deadline);
            auto outcome = co_await (write_all(writing_) || limit.async_wait(use_tuple));
            if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) {
                {
                    std::lock_guard lock(mutex);
                    socket_failed_ = true;
                }
                shut_socket();
                co_return;
            }
            continue;
        }
        auto [ec, n] = co_await write_all(writing_);
        if (ec) {
            fail(Error(ErrorKind::Io, fmt::format("connection lost: {}", ec.message())));
            co_return;
        }
        last_sent_ = Clock::now();
    }
}

asio::awaitable<void> ConnectionImpl::heartbeat() {
    auto self = shared_from_this();
    const auto interval = std::chrono::seconds(tuning.heartbeat);
    // Check ten times per interval so a silent broker is caught soon after two intervals.
    const auto tick = std::max<Clock::duration>(std::chrono::milliseconds(50), interval / 10);
    for (;;) {
        heartbeat_timer_.expires_after(tick);
        co_await heartbeat_timer_.async_wait(use_tuple);
        {
            std::lock_guard lock(mutex);
            if (ended_) co_return;
        }
        const auto now = Clock::now();
        if (now - last_received_ > 2 * interval) {
            fail(Error(ErrorKind::HeartbeatTimeout,
                       fmt::format("connection lost: no heartbeat from the broker for {} s (heartbeat interval {} s)",
                                   std::chrono::duration_cast<std::chrono::seconds>(now - last_received_).count(),
                                   tuning.heartbeat)));
            co_return;
        }
        if (now - last_sent_ >= interval / 2) {
            std::unique_lock lock(mutex);
            core.send_heartbeat();
            wake_writer(lock);
            last_sent_ = now;
        }
    }
}

asio::awaitable<void> ConnectionImpl::close() {
    auto self = shared_from_this();
    {
        std::unique_lock lock(mutex);
        if (ended_) co_return;
        core.close();
        wake_writer(lock);
    }
    asio::steady_timer grace(strand);
    grace.expires_after(CLOSE_GRACE);
    co_await (ended_signal_.async_receive(use_tuple) || grace.async_wait(use_tuple));
    {
        // After close-ok the writer ends the TLS session and shuts the socket itself, within the
        // grace period; shutting it here would cut the close_notify off.
        std::lock_guard lock(mutex);
        if (ended_ && ending_ && !writer_gone_) co_return;
    }
    fail(Error(ErrorKind::Closed, "connection closed"));
}

asio::awaitable<std::expected<Reply, Error>> ConnectionImpl::rpc(
    std::shared_ptr<ChannelState> state, const std::function<std::expected<void, Error>(Core&)>& request) {
    co_await state->turn.async_receive(uncancellable());
    struct Turn {
        ChannelState& s;
        ~Turn() { s.turn.try_send(error_code{}); }
    } turn{*state};
    {
        std::unique_lock lock(mutex);
        if (!state->open) co_return std::unexpected(error_of(*state));
        state->reply.reset();
        if (auto sent = request(core); !sent) co_return std::unexpected(sent.error());
        wake_writer(lock);
    }
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (state->reply) {
                Reply reply = std::move(*state->reply);
                state->reply.reset();
                co_return reply;
            }
            if (state->error) co_return std::unexpected(*state->error);
        }
        co_await state->reply_signal.async_receive(uncancellable());
    }
}

asio::awaitable<std::expected<std::shared_ptr<ChannelState>, Error>> ConnectionImpl::open_channel() {
    std::shared_ptr<ChannelState> state;
    {
        std::unique_lock lock(mutex);
        if (!core.is_open() || ended_) co_return std::unexpected(closed_error());
        const std::uint16_t id = core.allocate_channel();
        if (id == 0) {
            co_return std::unexpected(
                Error(ErrorKind::Closed,
                      fmt::format("no free channel on this connection (channel_max {})", tuning.channel_max)));
        }
        if (auto sent = core.open_channel(id); !sent) co_return std::unexpected(sent.error());
        state = std::make_shared<ChannelState>(strand, weak_from_this(), id);
        if (table.size() <= id) table.resize(std::size_t{id} + 1);
        table[id] = state;
        wake_writer(lock);
    }
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (state->reply) {
                state->reply.reset();
                co_return state;
            }
            if (state->error) co_return std::unexpected(*state->error);
        }
        co_await state->reply_signal.async_receive(uncancellable());
    }
}

}  // namespace detail

}  // namespace platform::amqp
