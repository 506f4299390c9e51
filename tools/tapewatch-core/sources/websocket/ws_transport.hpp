#pragma once
// The byte stream under a WebSocket connection, plain TCP or TLS over TCP, behind one type. Beast's
// WebSocket stream is a template over the stream beneath it, and its operations are the costliest
// code of the program to compile; over this one type they are expanded once, not once per kind of
// stream. The price is one virtual call per read or write of the socket, nothing beside a
// network round trip.
//
// What Beast asks of a stream beneath a WebSocket: reads and writes of some bytes, the close of
// the socket (when its own handshake deadline passes) and the teardown at the end of a closed
// connection (for TLS, the TLS close first). Deadlines of the connect, the TLS handshake and the
// Close stay those of the TCP stream beneath, reached with `tcp()`.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

namespace tapewatch::core {

class WsTransport {
public:
    using executor_type = boost::asio::any_io_executor;
    using TransferHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    /// Plain TCP, connected.
    static WsTransport plain(boost::beast::tcp_stream stream);
    /// TLS over TCP, its handshake done.
    static WsTransport tls(boost::beast::ssl_stream<boost::beast::tcp_stream> stream);

    WsTransport(WsTransport&&) noexcept;
    WsTransport& operator=(WsTransport&&) noexcept;
    ~WsTransport();

    executor_type get_executor() noexcept;
    /// The TCP stream beneath: its socket, and the deadline that ends whatever waits on it.
    boost::beast::tcp_stream& tcp() noexcept;

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        // A read of "some" bytes may fill just the first buffer: Beast reads into one anyway.
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer first) {
                read_some(first, TransferHandler(std::move(handler)));
            },
            token, first_buffer(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer gathered) {
                write_some(gathered, TransferHandler(std::move(handler)));
            },
            token, gather(buffers));
    }

    /// Closes the socket at once (Beast's deadlines end a connection this way).
    friend void beast_close_socket(WsTransport& transport);
    friend void teardown(boost::beast::role_type role, WsTransport& transport, boost::system::error_code& ec);
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, WsTransport& transport, Handler&& handler) {
        transport.start_teardown(role, TeardownHandler(std::forward<Handler>(handler)));
    }

private:
    struct Impl;
    template <class Stream>
    struct Over;
    explicit WsTransport(std::unique_ptr<Impl> impl);

    template <class Buffers>
    static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    // A WebSocket frame goes out as its header and its payload: sent as one buffer they make one
    // system call on TCP and one record on TLS. Only one write is outstanding at a time on a
    // WebSocket stream, so the bytes wait in `gathered_` until it completes.
    template <class Buffers>
    boost::asio::const_buffer gather(const Buffers& buffers) {
        const auto begin = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        std::size_t count = 0;
        boost::asio::const_buffer only;
        for (auto it = begin; it != end; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            only = b;
            ++count;
        }
        if (count <= 1) return only;
        gathered_.clear();
        for (auto it = begin; it != end; ++it) {
            boost::asio::const_buffer b(*it);
            gathered_.append(static_cast<const char*>(b.data()), b.size());
        }
        return boost::asio::buffer(gathered_);
    }

    void read_some(boost::asio::mutable_buffer buffer, TransferHandler handler);
    void write_some(boost::asio::const_buffer buffer, TransferHandler handler);
    void start_teardown(boost::beast::role_type role, TeardownHandler handler);

    std::unique_ptr<Impl> impl_;
    std::string gathered_;
};

}  // namespace tapewatch::core
