#pragma once
// The completion token for operations whose failure is an expected outcome (a closed socket, a
// cancelled wait, a timer that fired): the awaiting coroutine gets the error code as the tuple's
// first element instead of an exception.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::async {

/// `co_await op(..., use_tuple)` yields `std::tuple<error_code, results...>`; never throws the
/// operation's error.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace platform::async
