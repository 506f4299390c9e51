#pragma once
// The options and results of a channel's operations. Plain values without Asio, shared by the
// public Channel and the sans-IO protocol core that encodes them.

#include <cstdint>
#include <string>
#include <utility>

#include "platform/amqp/field_table.hpp"

namespace platform::amqp {

// The option structs have a user-provided constructor on purpose: g++ 12 destroys a braced
// aggregate temporary twice when it is written inside a co_await expression (including default
// arguments), so they must not be aggregates. Fill a local and pass it.
struct ExchangeDeclareOptions {
    ExchangeDeclareOptions() {}
    bool passive = false;
    bool durable = false;
    bool auto_delete = false;
    bool internal = false;
    FieldTable arguments;
};

struct QueueDeclareOptions {
    QueueDeclareOptions() {}
    bool passive = false;
    bool durable = false;
    bool exclusive = false;
    bool auto_delete = false;
    FieldTable arguments;
};

/// queue.declare-ok.
struct QueueDeclareResult {
    QueueDeclareResult() {}
    QueueDeclareResult(std::string queue, std::uint32_t messages, std::uint32_t consumers)
        : name(std::move(queue)), message_count(messages), consumer_count(consumers) {}
    std::string name;  ///< the broker's name for the queue (its own choice when asked with "")
    std::uint32_t message_count = 0;
    std::uint32_t consumer_count = 0;
};

struct ConsumeOptions {
    ConsumeOptions() {}
    std::string consumer_tag;  ///< "" lets the broker choose
    bool no_local = false;
    bool no_ack = false;  ///< false: every delivery must be acked or nacked
    bool exclusive = false;
    FieldTable arguments;
};

}  // namespace platform::amqp
