#include "platform/amqp/connection.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include "platform/amqp/channel.hpp"
#include "platform/amqp/consumer.hpp"
#include "platform/amqp/detail/connection_impl.hpp"

namespace platform::amqp {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// RPC waits ignore cancellation: abandoning one half-way would leave its answer to be taken for
// the next RPC's. They end anyway with the answer or with the connection's end.
auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple); }

constexpr std::size_t READ_CHUNK = 64 * 1024;
// A publisher that outruns the socket waits once this much is queued.
constexpr std::size_t PUBLISH_HIGH_WATER = 4 * 1024 * 1024;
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
      core(Core::Options{uri.user, uri.password, uri.vhost, uri.heartbeat, uri.channel_max,
                         uri.frame_max, "tapewatch",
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
bool set_tcp_keepalive(asio::ip::tcp::socket& socket) {
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return false;
  const int idle = 30;
  const int interval = 10;
  const auto fd = socket.native_handle();
  return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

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
    co_return std::unexpected(Error(ErrorKind::Resolve, fmt::format("cannot resolve {}: {}", uri.host, resolve_ec.message())));
  }
  stage_ = "connecting";
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket_, endpoints, use_tuple);
  if (connect_ec) {
    co_return std::unexpected(Error(ErrorKind::Connect, fmt::format("cannot connect to {}: {}", where, connect_ec.message())));
  }
  error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!set_tcp_keepalive(socket_)) spdlog::debug("TCP keepalive is unavailable on the AMQP socket to {}", where);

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
        co_return std::unexpected(Error(ErrorKind::Io, fmt::format("connection to {} lost {}: {}", where, stage_, write_ec.message())));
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
      co_return std::unexpected(Error(ErrorKind::Io, fmt::format("connection to {} lost {}: {}", where, stage_, why)));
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
    return std::unexpected(Error(ErrorKind::Tls, fmt::format("TLS setup for {} failed: {}: {}", where, what,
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
    co_return std::unexpected(Error(ErrorKind::Timeout,
                                    fmt::format("timed out after {} ms {} with {}:{}",
                                                uri.connection_timeout.count(), stage_, uri.host, uri.port)));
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
  asio::co_spawn(strand, [self]() { return self->reader(); }, asio::detached);
  asio::co_spawn(strand, [self]() { return self->writer(); }, asio::detached);
  if (tuning.heartbeat != 0) {
    asio::co_spawn(strand, [self]() { return self->heartbeat(); }, asio::detached);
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
        state->error = ended->error ? *ended->error : Error(ErrorKind::Closed, fmt::format("channel {} closed", state->id));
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
      spdlog::error("Rejected a message of {} bytes on channel {} (routing key '{}'): larger than the "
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
      co_return std::unexpected(Error(ErrorKind::Closed,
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

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::ConnectionImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  auto impl = impl_;
  asio::co_spawn(impl->strand, [impl]() { return impl->close(); }, asio::detached);
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Connection::connect(std::string_view text) {
  auto uris = parse_uri_list(text);
  if (!uris) co_return std::unexpected(uris.error());
  if (uris->size() == 1) co_return co_await connect(std::move(uris->front()));
  // A cluster's nodes, in order: the first that answers wins.
  std::string failures;
  std::optional<Error> last;
  for (std::size_t i = 0; i < uris->size(); ++i) {
    auto connected = co_await connect(std::move((*uris)[i]));
    if (connected) co_return connected;
    failures += fmt::format("{}URI {} of {}: {}", failures.empty() ? "" : "; ", i + 1, uris->size(),
                            connected.error().message());
    last = connected.error();
  }
  co_return std::unexpected(Error(last->kind(), fmt::format("no broker answered ({})", failures), last->reply_code()));
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Connection::connect(Uri uri) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<detail::ConnectionImpl>(executor, std::move(uri));
  std::expected<void, Error> result;
  try {
    result = co_await asio::co_spawn(impl->strand, impl->establish(), asio::use_awaitable);
  } catch (const std::exception& e) {
    // Asio reports only truly unexpected trouble (resource exhaustion) by throwing.
    result = std::unexpected(Error(ErrorKind::Io, fmt::format("connect failed: {}", e.what())));
  }
  if (!result) co_return std::unexpected(result.error());
  co_return std::make_shared<Connection>(std::move(impl));
}

bool Connection::is_connected() const noexcept { return impl_->connected; }

Error Connection::last_error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed_error();
}

asio::awaitable<std::expected<std::shared_ptr<Channel>, Error>> Connection::open_channel() {
  auto state = co_await impl_->open_channel();
  if (!state) co_return std::unexpected(state.error());
  co_return std::make_shared<Channel>(shared_from_this(), std::move(*state));
}

asio::awaitable<void> Connection::close() {
  co_await asio::co_spawn(impl_->strand, impl_->close(), asio::use_awaitable);
}

std::uint16_t Connection::heartbeat_seconds() const noexcept { return impl_->tuning.heartbeat; }
std::uint32_t Connection::frame_max() const noexcept { return impl_->tuning.frame_max; }
std::uint16_t Connection::channel_max() const noexcept { return impl_->tuning.channel_max; }
asio::any_io_executor Connection::executor() const { return impl_->strand; }

// ---- Channel ----

Channel::Channel(std::shared_ptr<Connection> connection, std::shared_ptr<detail::ChannelState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

Channel::~Channel() {
  auto& impl = connection_->impl_;
  std::unique_lock lock(impl->mutex);
  if (!state_->open) return;
  state_->open = false;
  state_->closed_by_us = true;
  state_->error = Error(ErrorKind::Closed, fmt::format("channel {} closed", state_->id));
  if (impl->core.close_channel(state_->id)) impl->wake_writer(lock);
}

std::uint16_t Channel::id() const noexcept { return state_->id; }

bool Channel::is_connected() const noexcept { return state_->open && connection_->is_connected(); }

Error Channel::last_error() const {
  std::lock_guard lock(connection_->impl_->mutex);
  return connection_->impl_->error_of(*state_);
}

asio::awaitable<std::expected<void, Error>> Channel::exchange_declare(std::string_view exchange, std::string_view type,
                                                                      ExchangeDeclareOptions options) {
  auto reply = co_await connection_->impl_->rpc(state_, [&](detail::Core& core) {
    return core.exchange_declare(state_->id, exchange, type, options);
  });
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<QueueDeclareResult, Error>> Channel::queue_declare(std::string_view queue,
                                                                                 QueueDeclareOptions options) {
  auto reply = co_await connection_->impl_->rpc(state_, [&](detail::Core& core) {
    return core.queue_declare(state_->id, queue, options);
  });
  if (!reply) co_return std::unexpected(reply.error());
  co_return QueueDeclareResult{std::move(reply->name), reply->message_count, reply->consumer_count};
}

asio::awaitable<std::expected<void, Error>> Channel::queue_bind(std::string_view queue, std::string_view exchange,
                                                                std::string_view routing_key, FieldTable arguments) {
  auto reply = co_await connection_->impl_->rpc(state_, [&](detail::Core& core) {
    return core.queue_bind(state_->id, queue, exchange, routing_key, arguments);
  });
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::uint32_t, Error>> Channel::queue_delete(std::string_view queue, bool if_unused,
                                                                           bool if_empty) {
  auto reply = co_await connection_->impl_->rpc(state_, [&](detail::Core& core) {
    return core.queue_delete(state_->id, queue, if_unused, if_empty);
  });
  if (!reply) co_return std::unexpected(reply.error());
  co_return reply->message_count;
}

asio::awaitable<std::expected<void, Error>> Channel::basic_qos(std::uint16_t prefetch_count, bool global) {
  auto reply = co_await connection_->impl_->rpc(state_, [&](detail::Core& core) {
    return core.basic_qos(state_->id, prefetch_count, global);
  });
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<Consumer, Error>> Channel::basic_consume(std::string_view queue, ConsumeOptions options) {
  auto& impl = connection_->impl_;
  {
    std::lock_guard lock(impl->mutex);
    if (state_->consuming) {
      co_return std::unexpected(Error(ErrorKind::Closed, fmt::format("channel {} already has a consumer", state_->id)));
    }
    // Deliveries may arrive right behind consume-ok; they must find the queue open.
    state_->consuming = true;
  }
  auto reply = co_await impl->rpc(state_, [&](detail::Core& core) {
    return core.basic_consume(state_->id, queue, options);
  });
  if (!reply) {
    std::lock_guard lock(impl->mutex);
    state_->consuming = false;
    co_return std::unexpected(reply.error());
  }
  co_return Consumer(shared_from_this(), std::move(reply->name));
}

asio::awaitable<std::expected<void, Error>> Channel::basic_publish(std::string_view exchange,
                                                                   std::string_view routing_key,
                                                                   std::string_view body,
                                                                   const Properties& properties) {
  auto& impl = connection_->impl_;
  for (;;) {
    {
      std::unique_lock lock(impl->mutex);
      if (!state_->open) co_return std::unexpected(impl->error_of(*state_));
      if (impl->core.output().size() < PUBLISH_HIGH_WATER) {
        auto sent = impl->core.basic_publish(state_->id, exchange, routing_key, body, properties);
        impl->wake_writer(lock);
        co_return sent;
      }
    }
    // The writer is behind: let it drain before queuing more.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(use_tuple);
  }
}

asio::awaitable<std::expected<void, Error>> Channel::close() {
  auto& impl = connection_->impl_;
  {
    std::unique_lock lock(impl->mutex);
    if (!state_->open) {
      if (state_->closed_by_us) co_return std::expected<void, Error>{};
      co_return std::unexpected(impl->error_of(*state_));
    }
    state_->closed_by_us = true;
    if (auto sent = impl->core.close_channel(state_->id); !sent) co_return std::unexpected(sent.error());
    impl->wake_writer(lock);
  }
  for (;;) {
    {
      std::lock_guard lock(impl->mutex);
      if (state_->error) {
        if (state_->error->kind() == ErrorKind::Closed) co_return std::expected<void, Error>{};
        co_return std::unexpected(*state_->error);
      }
    }
    co_await state_->reply_signal.async_receive(uncancellable());
  }
}

// ---- Consumer ----

Consumer::Consumer(std::shared_ptr<Channel> channel, std::string consumer_tag)
    : channel_(std::move(channel)), consumer_tag_(std::move(consumer_tag)) {}
Consumer::Consumer(Consumer&&) noexcept = default;
Consumer& Consumer::operator=(Consumer&& other) noexcept {
  if (this != &other) {
    Consumer dropped(std::move(*this));
    channel_ = std::move(other.channel_);
    consumer_tag_ = std::move(other.consumer_tag_);
  }
  return *this;
}

Consumer::~Consumer() {
  if (!channel_) return;
  auto& impl = channel_->connection_->impl_;
  auto& state = channel_->state_;
  std::unique_lock lock(impl->mutex);
  state->consuming = false;
  state->deliveries.clear();
  // When the channel outlives us, stop the broker sending to nobody.
  if (state->open && impl->core.basic_cancel(state->id, consumer_tag_)) impl->wake_writer(lock);
}

const std::string& Consumer::consumer_tag() const noexcept { return consumer_tag_; }
const std::shared_ptr<Channel>& Consumer::channel() const noexcept { return channel_; }

asio::awaitable<std::expected<std::optional<Delivery>, Error>> Consumer::next() {
  if (!channel_) co_return std::optional<Delivery>{};
  auto& impl = channel_->connection_->impl_;
  auto& state = channel_->state_;
  bool flush = false;
  {
    std::lock_guard lock(impl->mutex);
    flush = impl->write_pending();
  }
  if (flush) {
    // The previous delivery's ack is queued and the writer is due: let it run first, so the
    // broker gets the ack (and refills the prefetch window) while we handle the next one.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, use_tuple);
  }
  for (;;) {
    if (auto item = try_next()) co_return std::move(*item);
    auto [ec] = co_await state->delivery_signal.async_receive(use_tuple);
    if (ec) co_return std::unexpected(Error(ErrorKind::Closed, "waiting for a delivery was cancelled"));
  }
}

std::optional<std::expected<std::optional<Delivery>, Error>> Consumer::try_next() {
  using Item = std::expected<std::optional<Delivery>, Error>;
  if (!channel_) return Item{std::optional<Delivery>{}};
  auto& impl = channel_->connection_->impl_;
  auto& state = channel_->state_;
  std::lock_guard lock(impl->mutex);
  if (!state->deliveries.empty()) {
    std::optional<Delivery> delivery(std::move(state->deliveries.front()));
    state->deliveries.pop_front();
    return Item{std::move(delivery)};
  }
  if (state->cancelled || state->error) {
    // Our own close ends the stream quietly; the broker's close or a lost connection is
    // reported once, then the stream ends.
    const bool report = state->error && !state->end_reported && !state->closed_by_us &&
                        state->error->kind() != ErrorKind::Closed;
    state->end_reported = true;
    if (report) return Item{std::unexpected(*state->error)};
    return Item{std::optional<Delivery>{}};
  }
  return std::nullopt;
}

// ---- Delivery ----

Delivery::~Delivery() = default;

std::expected<void, Error> Delivery::ack() { return settle(true, false); }
std::expected<void, Error> Delivery::nack(bool requeue) { return settle(false, requeue); }

std::expected<void, Error> Delivery::settle(bool ack, bool requeue) {
  if (!channel_) return std::unexpected(Error(ErrorKind::Closed, "this delivery has no channel"));
  if (settled_) {
    return std::unexpected(Error(ErrorKind::Closed, fmt::format("delivery {} was already acknowledged", delivery_tag)));
  }
  DeliveryAck handle(channel_, delivery_tag);
  auto sent = ack ? handle.ack() : handle.nack(requeue);
  if (sent) settled_ = true;
  return sent;
}

DeliveryAck Delivery::take_ack() {
  if (!channel_ || settled_) return {};
  settled_ = true;
  return DeliveryAck(std::move(channel_), delivery_tag);
}

namespace {

std::expected<void, Error> settle_delivery(const std::shared_ptr<detail::ChannelState>& state, std::uint64_t tag,
                                           bool ack, bool requeue) {
  if (!state) return std::unexpected(Error(ErrorKind::Closed, "this delivery has no channel"));
  auto impl = state->connection.lock();
  if (!impl) return std::unexpected(Error(ErrorKind::Closed, "connection is closed"));
  std::unique_lock lock(impl->mutex);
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
