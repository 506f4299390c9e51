/*
 * Gives callers a shared handle over the transport object, which does the real work. Connecting
 * builds that object on a strand of its own, runs its handshake there and creates a handle only
 * once it succeeded, so no handle exists for a failed attempt. Establishing and closing are
 * spawned onto the strand, while the small accessors read the transport's fields directly.
 * Channels take shared_from_this(), so a handle must be owned by a shared_ptr.
 */
#include "platform/amqp/connection.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/amqp/channel.hpp"
#include "platform/amqp/detail/connection_impl.hpp"

namespace platform::amqp {
namespace asio = boost::asio;

Connection::Connection(std::shared_ptr<detail::ConnectionImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
    // A destructor cannot await, so close() is spawned detached. The lambda owns this copy, which
    // keeps the transport alive after the handle is gone; if the connection has already ended,
    // close() returns at once.
    auto impl = impl_;
    asio::co_spawn(
        impl->strand, [impl]() { return impl->close(); }, asio::detached);
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Connection::connect(std::string_view text) {
    auto uris = parse_uri_list(text);
    if (!uris) co_return std::unexpected(uris.error());
    // A single URI reports its own error as it is, without the "URI 1 of 1" wrapping.
    if (uris->size() == 1) co_return co_await connect(std::move(uris->front()));
    // A cluster's nodes, in order: the first that answers wins.
    std::string failures;
    std::optional<Error> last;
    // Each attempt gets its own URI's full timeout, so two dead nodes at 5 s each can take 10 s.
    for (std::size_t i = 0; i < uris->size(); ++i) {
        auto connected = co_await connect(std::move((*uris)[i]));
        if (connected) co_return connected;
        failures += fmt::format("{}URI {} of {}: {}", failures.empty() ? "" : "; ", i + 1, uris->size(),
                                connected.error().message());
        last = connected.error();
    }
    // The kind and reply code come from the last failure only, while the text holds them all, as
    // in "URI 1 of 2: ...; URI 2 of 2: ...". This needs a non-empty list, or `last` would be
    // unset.
    co_return std::unexpected(
        Error(last->kind(), fmt::format("no broker answered ({})", failures), last->reply_code()));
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

}  // namespace platform::amqp
