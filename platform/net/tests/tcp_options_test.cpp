/*
 * Tunes a real loopback connection and reads the options back from the kernel, so that it checks
 * what took effect; a socket that was not opened covers the failure.
 */
#include "platform/net/tcp_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

namespace asio = boost::asio;

TEST(TcpOptions, SetsNoDelayAndKeepaliveTimes) {
    asio::io_context io;
    // Port 0 lets the kernel choose a free port; the connect then completes from the listen queue,
    // without an accept.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    ASSERT_TRUE(platform::net::tune_tcp_socket(client));

    auto option = [&](int level, int name) {
        // Starts at a value none of the checks expect, so a failed getsockopt cannot pass for a
        // match.
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(client.native_handle(), level, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);

    asio::ip::tcp::socket unopened(io);
    EXPECT_FALSE(platform::net::tune_tcp_socket(unopened));
}

}  // namespace
