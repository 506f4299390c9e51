#pragma once
// The socket options every long-lived connection of the program wants, whatever it speaks.

#include <boost/asio/ip/tcp.hpp>

namespace platform::net {

/// TCP_NODELAY (best effort: it only costs latency when missing) and SO_KEEPALIVE with 30 s idle
/// and 10 s between probes, so that a peer gone without a word is noticed in about a minute even
/// when the protocol on top sends nothing. Returns true when keep-alive could be switched on.
bool tune_tcp_socket(boost::asio::ip::tcp::socket& socket);

}  // namespace platform::net
