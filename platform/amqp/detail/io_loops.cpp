// The I/O loops of an established connection: the reader that feeds the protocol core and hands
// its events to the channels, the single writer that drains the core's output, and the heartbeat;
// and how a failure of any of them ends the connection.

#include "platform/amqp/detail/connection_impl.hpp"

#include <amqp.h>
#include <amqp_framing.h>

#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "platform/amqp/detail/completion.hpp"

namespace platform::amqp::detail {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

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

void ConnectionImpl::end_all(const Error& error) {
    connected = false;
    ended_ = true;
    for (auto& state : table) {
        if (!state) continue;
        state->open = false;
        if (!state->error) state->error = error;
        state->reply_signal.try_send(error_code{});
        state->delivery_signal.try_send(error_code{});
        state->confirm_signal.try_send(error_code{});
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
            state->confirm_signal.try_send(error_code{});
        } else if (auto* confirmed = std::get_if<PublishConfirmed>(&event)) {
            if (confirmed->channel >= table.size() || !table[confirmed->channel]) continue;
            auto& state = table[confirmed->channel];
            const auto settled = state->confirms.settle(confirmed->tag, confirmed->multiple);
            if (!confirmed->taken) state->refused += settled;
            state->confirm_signal.try_send(error_code{});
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

}  // namespace platform::amqp::detail
