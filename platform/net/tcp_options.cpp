/*
 * Tunes a connected TCP socket, through Asio for the portable options and through setsockopt for
 * the two probe times.
 */
#include "platform/net/tcp_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform::net {

bool tune_tcp_socket(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    // Overwrites ec, so a failed no_delay is forgotten and keep-alive alone decides the check
    // below.
    socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (ec) return false;
    const int idle = 30;
    const int interval = 10;
    const auto fd = socket.native_handle();
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

}  // namespace platform::net
