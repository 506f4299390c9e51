/*
 * Carries out a channel's operations on state it shares with the connection. Most requests pass a
 * lambda to the connection's rpc, which encodes the frame in the protocol core, and then turn the
 * reply or error into the caller's result. Publishing, closing and waiting for confirms instead
 * take the connection's mutex themselves, check or change the channel state, and wake the writer
 * if they queued something. No wait happens with that mutex held: each loop releases it, suspends,
 * then locks and checks the state again.
 */
#include "platform/amqp/channel.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/amqp/connection.hpp"
#include "platform/amqp/consumer.hpp"
#include "platform/amqp/detail/completion.hpp"
#include "platform/amqp/detail/connection_impl.hpp"

namespace platform::amqp {
namespace asio = boost::asio;
using detail::uncancellable;
using detail::use_tuple;

namespace {

// A publisher that outruns the socket waits once this much is queued.
constexpr std::size_t PUBLISH_HIGH_WATER = 4 * 1024 * 1024;

}  // namespace

Channel::Channel(std::shared_ptr<Connection> connection, std::shared_ptr<detail::ChannelState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

// A destructor cannot suspend, so unlike close() this queues channel.close and leaves without
// waiting for close-ok. State already marked closed means there is nothing to send. An encoding
// failure is dropped, as no caller is left to receive it.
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

asio::awaitable<std::expected<void, Error>> Channel::exchange_declare(std::string_view exchange, std::string_view type,
                                                                      ExchangeDeclareOptions options) {
    // The lambda may capture by reference because this coroutine's frame outlives the awaited
    // call. The string views own no characters, though, so the caller must keep the text alive
    // until the operation completes.
    auto reply = co_await connection_->impl_->rpc(
        state_, [&](detail::Core& core) { return core.exchange_declare(state_->id, exchange, type, options); });
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<QueueDeclareResult, Error>> Channel::queue_declare(std::string_view queue,
                                                                                 QueueDeclareOptions options) {
    auto reply = co_await connection_->impl_->rpc(
        state_, [&](detail::Core& core) { return core.queue_declare(state_->id, queue, options); });
    if (!reply) co_return std::unexpected(reply.error());
    // The broker chooses a name when the queue is declared with an empty one, so callers should
    // use the name returned here.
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
    auto reply = co_await connection_->impl_->rpc(
        state_, [&](detail::Core& core) { return core.queue_delete(state_->id, queue, if_unused, if_empty); });
    if (!reply) co_return std::unexpected(reply.error());
    co_return reply->message_count;
}

asio::awaitable<std::expected<void, Error>> Channel::basic_qos(std::uint16_t prefetch_count, bool global) {
    auto reply = co_await connection_->impl_->rpc(
        state_, [&](detail::Core& core) { return core.basic_qos(state_->id, prefetch_count, global); });
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<Consumer, Error>> Channel::basic_consume(std::string_view queue, ConsumeOptions options) {
    auto& impl = connection_->impl_;
    {
        // Testing and setting the flag under one lock lets only one of two simultaneous calls
        // through; the other fails at once instead of waiting its turn.
        std::lock_guard lock(impl->mutex);
        if (state_->consuming) {
            co_return std::unexpected(
                Error(ErrorKind::Closed, fmt::format("channel {} already has a consumer", state_->id)));
        }
        // Deliveries may arrive right behind consume-ok; they must find the queue open.
        state_->consuming = true;
    }
    auto reply =
        co_await impl->rpc(state_, [&](detail::Core& core) { return core.basic_consume(state_->id, queue, options); });
    if (!reply) {
        // Undo the reservation, or a refused consume would keep this channel from trying again.
        std::lock_guard lock(impl->mutex);
        state_->consuming = false;
        co_return std::unexpected(reply.error());
    }
    // The reply's name field holds the consumer tag here, where queue_declare reads a queue name
    // from it. shared_from_this requires the channel to be owned by a shared_ptr.
    co_return Consumer(shared_from_this(), std::move(reply->name));
}

asio::awaitable<std::expected<void, Error>> Channel::basic_publish(std::string_view exchange,
                                                                   std::string_view routing_key, std::string_view body,
                                                                   const Properties& properties) {
    auto& impl = connection_->impl_;
    for (;;) {
        {
            std::unique_lock lock(impl->mutex);
            if (!state_->open) co_return std::unexpected(impl->error_of(*state_));
            // The limit is tested before the message is added, so output may pass it by one
            // message: with 4,194,303 bytes queued a 1 MiB body still goes in, while at 4,194,304
            // the caller waits.
            if (impl->core.output().size() < PUBLISH_HIGH_WATER) {
                auto sent = impl->core.basic_publish(state_->id, exchange, routing_key, body, properties);
                // Counted under the same lock that queued the frames, and only if queuing
                // succeeded, so wait_for_confirms never sees one without the other.
                if (sent && state_->confirming) state_->confirms.published();
                impl->wake_writer(lock);
                co_return sent;
            }
        }
        // The writer is behind: let it drain before queuing more.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Room in the output is found by polling every millisecond, and each pass checks again
        // that the channel is still open.
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(use_tuple);
    }
}

asio::awaitable<std::expected<void, Error>> Channel::confirm_select() {
    auto& impl = connection_->impl_;
    auto reply = co_await impl->rpc(state_, [&](detail::Core& core) { return core.confirm_select(state_->id); });
    if (!reply) co_return std::unexpected(reply.error());
    std::lock_guard lock(impl->mutex);
    // Set only after the broker agreed; publishes queued before this point are not counted.
    state_->confirming = true;
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::uint64_t, Error>> Channel::wait_for_confirms() {
    auto& impl = connection_->impl_;
    for (;;) {
        {
            std::lock_guard lock(impl->mutex);
            // Settled confirms are checked before openness, so a finished batch still reports its
            // result on a closed channel. Reading the refusals resets them: after two nacks this
            // call returns 2 and the next starts from 0.
            if (state_->confirms.all_settled()) {
                const auto refused = std::exchange(state_->refused, 0);
                co_return refused;
            }
            if (!state_->open) co_return std::unexpected(impl->error_of(*state_));
        }
        // A signal is only a reason to look again; the loop decides from the state.
        co_await state_->confirm_signal.async_receive(uncancellable());
    }
}

asio::awaitable<std::expected<void, Error>> Channel::close() {
    auto& impl = connection_->impl_;
    {
        std::unique_lock lock(impl->mutex);
        // Closing again after our own close succeeds, whereas a channel ended from elsewhere
        // returns its stored error.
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
            // The stored error marks the end of the wait. Kind Closed is the normal outcome and
            // becomes success; another kind is passed to the caller.
            if (state_->error) {
                if (state_->error->kind() == ErrorKind::Closed) co_return std::expected<void, Error>{};
                co_return std::unexpected(*state_->error);
            }
        }
        co_await state_->reply_signal.async_receive(uncancellable());
    }
}

}  // namespace platform::amqp
