#include "tools/tapewatch-core/sources/websocket/ws_transport.hpp"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tapewatch::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Beast's operations post their completions, and Asio of this version cannot post to the
// type-erased executor of a type-erased handler; bound to the stream's executor (the
// connection's, which the handler's own is too) they can.
template <class Stream, class Handler>
auto on_stream_executor(Stream& stream, Handler handler) {
    return asio::bind_executor(stream.get_executor(), std::move(handler));
}

}  // namespace

struct WsTransport::Impl {
    virtual ~Impl() = default;
    virtual beast::tcp_stream& tcp() noexcept = 0;
    virtual void read_some(asio::mutable_buffer buffer, TransferHandler handler) = 0;
    virtual void write_some(asio::const_buffer buffer, TransferHandler handler) = 0;
    virtual void teardown(beast::role_type role, error_code& ec) = 0;
    virtual void async_teardown(beast::role_type role, TeardownHandler handler) = 0;
};

// One implementation per kind of stream beneath, plain TCP or TLS over TCP. The teardown is
// found by argument-dependent lookup, as Beast finds it: for TLS, the TLS close first, then the
// TCP one.
template <class Stream>
struct WsTransport::Over final : Impl {
    explicit Over(Stream s) : stream(std::move(s)) {}
    beast::tcp_stream& tcp() noexcept override { return beast::get_lowest_layer(stream); }
    void read_some(asio::mutable_buffer buffer, TransferHandler handler) override {
        stream.async_read_some(buffer, on_stream_executor(stream, std::move(handler)));
    }
    void write_some(asio::const_buffer buffer, TransferHandler handler) override {
        stream.async_write_some(buffer, on_stream_executor(stream, std::move(handler)));
    }
    void teardown(beast::role_type role, error_code& ec) override {
        using beast::websocket::teardown;
        teardown(role, stream, ec);
    }
    void async_teardown(beast::role_type role, TeardownHandler handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream, on_stream_executor(stream, std::move(handler)));
    }
    Stream stream;
};

WsTransport::WsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsTransport::WsTransport(WsTransport&&) noexcept = default;
WsTransport& WsTransport::operator=(WsTransport&&) noexcept = default;
WsTransport::~WsTransport() = default;

WsTransport WsTransport::plain(beast::tcp_stream stream) {
    return WsTransport(std::make_unique<Over<beast::tcp_stream>>(std::move(stream)));
}

WsTransport WsTransport::tls(beast::ssl_stream<beast::tcp_stream> stream) {
    return WsTransport(std::make_unique<Over<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream)));
}

WsTransport::executor_type WsTransport::get_executor() noexcept { return impl_->tcp().get_executor(); }
beast::tcp_stream& WsTransport::tcp() noexcept { return impl_->tcp(); }

void WsTransport::read_some(asio::mutable_buffer buffer, TransferHandler handler) {
    impl_->read_some(buffer, std::move(handler));
}

void WsTransport::write_some(asio::const_buffer buffer, TransferHandler handler) {
    impl_->write_some(buffer, std::move(handler));
}

void WsTransport::start_teardown(beast::role_type role, TeardownHandler handler) {
    impl_->async_teardown(role, std::move(handler));
}

void beast_close_socket(WsTransport& transport) {
    error_code ignored;
    transport.tcp().socket().close(ignored);
}

void teardown(beast::role_type role, WsTransport& transport, error_code& ec) { transport.impl_->teardown(role, ec); }

}  // namespace tapewatch::core
