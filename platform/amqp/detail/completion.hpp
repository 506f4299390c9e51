#pragma once

// Completion tokens the transport and the channel handles share. Internal to platform_amqp.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/async/use_tuple.hpp"

namespace platform::amqp::detail {

using platform::async::use_tuple;

// RPC waits ignore cancellation: abandoning one half-way would leave its answer to be taken for
// the next RPC's. They end anyway with the answer or with the connection's end.
inline auto uncancellable() { return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), use_tuple); }

}  // namespace platform::amqp::detail
