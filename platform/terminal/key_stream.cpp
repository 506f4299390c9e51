/*
 * Reads raw bytes from a non-blocking descriptor and queues what they mean: keys, at most one
 * error, then an end marker. The awaited path and the polled path share one reader, which feeds
 * the decoder and appends to `ready_`; items leave the queue through `try_next`. Bytes the decoder
 * cannot finish yet are timed from `pending_since_`, and once the escape timeout has passed they
 * are flushed into a key. `finished_` stops further reads when the end has been queued.
 */
#include "platform/terminal/key_stream.hpp"

#include <cerrno>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/select.hpp"

namespace platform::terminal {

namespace asio = boost::asio;

KeyStream::KeyStream(asio::any_io_executor executor, int fd, std::chrono::milliseconds escape_timeout)
    : descriptor_(executor), timer_(executor), fd_(fd), escape_timeout_(escape_timeout) {
    boost::system::error_code ec;
    descriptor_.assign(fd, ec);
    if (ec) {
        finish(std::error_code(ec.value(), std::system_category()));
        return;
    }
    // Stays -1 when the flags cannot be read or the assignment above failed, and the destructor
    // then leaves the descriptor's flags alone.
    saved_flags_ = ::fcntl(fd, F_GETFL);
    if (saved_flags_ >= 0) ::fcntl(fd, F_SETFL, saved_flags_ | O_NONBLOCK);
}

KeyStream::~KeyStream() {
    // Give the descriptor back without closing it: it is the process's standard input.
    if (descriptor_.is_open()) descriptor_.release();
    // O_NONBLOCK belongs to the open file, not to this descriptor number, so anything sharing that
    // file would stay non-blocking without this.
    if (saved_flags_ >= 0) ::fcntl(fd_, F_SETFL, saved_flags_);
}

void KeyStream::finish(std::optional<std::error_code> error) {
    // The order matters to the consumer: a half-received sequence becomes a key first, then comes
    // the error if there is one, and the end is last.
    for (const auto& key : decoder_.flush()) ready_.emplace_back(key);
    if (error) ready_.emplace_back(*error);
    ready_.emplace_back(EndOfInput{});
    finished_ = true;
}

void KeyStream::read_available() {
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            for (const auto& key : decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n))))
                ready_.emplace_back(key);
            // Restarted by each read that leaves bytes pending, so the timeout measures silence
            // since the last bytes, not the age of the ESC.
            if (decoder_.has_pending()) pending_since_ = std::chrono::steady_clock::now();
            // A short read has most likely drained the descriptor, which saves a further call;
            // later bytes make it readable again. A full 1024 bytes may have left more behind.
            if (static_cast<std::size_t>(n) < sizeof buffer) return;
            continue;
        }
        if (n == 0) {
            finish(std::nullopt);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // A broken descriptor stays broken: report once and end, rather than fail forever.
        finish(std::error_code(errno, std::system_category()));
        return;
    }
}

asio::awaitable<void> KeyStream::async_wait_ready() {
    for (;;) {
        if (!ready_.empty()) co_return;
        if (finished_) {
            // The end has already been taken. Returning with an empty queue would make
            // `async_next` loop without pause, so this sleeps on a time that never comes.
            timer_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await timer_.async_wait(asio::use_awaitable);  // only cancellation ends this
            continue;
        }
        boost::system::error_code ec;
        if (decoder_.has_pending()) {
            // An absolute deadline, so waiting again does not extend it: with bytes pending since
            // 0 ms and a 50 ms timeout, a wait begun at 30 ms still ends at 50.
            timer_.expires_at(pending_since_ + escape_timeout_);
            auto first = co_await async::select(
                descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)),
                timer_.async_wait(asio::use_awaitable));
            // A losing descriptor wait reports its own cancellation; only the winner's code counts.
            if (first.first == 0) ec = std::get<0>(first.get<0>());
        } else {
            std::tie(ec) = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
        }
        // Cancelled: end without an exception, so racing the stream costs little; the caller's
        // own cancellation state stops any loop around this.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            finish(std::error_code(ec.value(), std::system_category()));
            continue;
        }
        // Runs after a timeout too, before the flush: if "[A" arrived just as the time of an ESC
        // ran out, the read completes Up and nothing is left to flush as Esc.
        read_available();
        if (!finished_ && decoder_.has_pending() &&
            std::chrono::steady_clock::now() >= pending_since_ + escape_timeout_) {
            for (const auto& key : decoder_.flush()) ready_.emplace_back(key);
        }
    }
}

bool KeyStream::poll() {
    if (!finished_ && descriptor_.is_open()) {
        read_available();
        // No timer runs for a caller that only polls, so the expiry is checked here as well.
        if (!finished_ && decoder_.has_pending() &&
            std::chrono::steady_clock::now() >= pending_since_ + escape_timeout_) {
            for (const auto& key : decoder_.flush()) ready_.emplace_back(key);
        }
    }
    return !ready_.empty();
}

// The wait may rest on the descriptor, the timer or both, so both are cancelled. The descriptor is
// not open when its assignment failed, and cancelling it then would throw.
void KeyStream::cancel_wait() {
    if (descriptor_.is_open()) descriptor_.cancel();
    timer_.cancel();
}

std::optional<KeyInput> KeyStream::try_next() {
    if (ready_.empty()) return std::nullopt;
    KeyInput item = std::move(ready_.front());
    ready_.pop_front();
    return item;
}

asio::awaitable<KeyInput> KeyStream::async_next() {
    for (;;) {
        // Queued items are returned before any wait; the loop is needed because a wait may
        // complete with nothing queued.
        if (auto item = try_next()) co_return std::move(*item);
        co_await async_wait_ready();
    }
}

}  // namespace platform::terminal
