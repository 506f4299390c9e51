// The turn every channel operation takes: one RPC at a time per channel, its answer awaited
// until the broker replies or the channel ends; and opening a channel, the first RPC of each.

#include "platform/amqp/detail/connection_impl.hpp"

#include <fmt/format.h>

#include "platform/amqp/detail/completion.hpp"

namespace platform::amqp::detail {
namespace asio = boost::asio;
using boost::system::error_code;

// Both coroutines follow one pattern: queue a request in the core under the connection mutex, wake
// the writer, then sleep on the channel's reply signal until dispatch() has stored a reply or the
// channel's end has stored an error. rpc() first takes the channel's turn; open_channel() needs
// none, as no caller holds the new state yet.
asio::awaitable<std::expected<Reply, Error>> ConnectionImpl::rpc(
    std::shared_ptr<ChannelState> state, const std::function<std::expected<void, Error>(Core&)>& request) {
    co_await state->turn.async_receive(uncancellable());
    // The destructor hands the turn back on every exit, early errors included; otherwise the next
    // rpc() on this channel would wait forever.
    struct Turn {
        ChannelState& s;
        ~Turn() { s.turn.try_send(error_code{}); }
    } turn{*state};
    {
        std::unique_lock lock(mutex);
        // Checked only once the turn is held, because the channel may have ended during that wait.
        if (!state->open) co_return std::unexpected(error_of(*state));
        state->reply.reset();
        if (auto sent = request(core); !sent) co_return std::unexpected(sent.error());
        wake_writer(lock);
    }
    // The signal is only a hint and the state decides, so a leftover signal costs one more pass.
    // The mutex is released before each wait because dispatch() runs under it.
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
        // Ids index the table directly: id 5 on a table of 3 grows it to 6 slots.
        if (table.size() <= id) table.resize(std::size_t{id} + 1);
        // Registered before the mutex is released; dispatch() drops replies for channels it cannot
        // find in the table.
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

}  // namespace platform::amqp::detail
