// The ceiling: rabbitmq-c's blocking client consuming N messages with a prefetch window and one
// basic.ack per message, doing nothing else with them. Prints the seconds from consume-ok to the
// Nth ack.
//
//   bench_e2e_rabbitmq_c_consumer HOST PORT QUEUE N PREFETCH

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Drains a fixed number of messages from an existing queue and prints the time this took. main()
// connects, logs in, opens a channel, sets the prefetch and starts the consumer in that order, and
// ok() turns each reply into a yes or no, so the first failure ends the program with 1. Errors go
// to stderr and the seconds to stdout, where a calling program can read them as a bare number.
bool ok(amqp_rpc_reply_t reply, const char* what) {
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
    std::fprintf(stderr, "rabbitmq-c consumer: %s failed\n", what);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST PORT QUEUE N PREFETCH\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[4]);
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr || amqp_socket_open(socket, argv[1], std::atoi(argv[2])) != AMQP_STATUS_OK) {
        std::fprintf(stderr, "rabbitmq-c consumer: cannot connect\n");
        return 1;
    }
    if (!ok(amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login")) return 1;
    // The call's outcome is fetched separately by amqp_get_rpc_reply, which reports the latest
    // call, so it must be read before the next one.
    amqp_channel_open(conn, 1);
    if (!ok(amqp_get_rpc_reply(conn), "channel.open")) return 1;
    // Set before the consume, because RabbitMQ applies the prefetch to consumers started later.
    amqp_basic_qos(conn, 1, 0, static_cast<uint16_t>(std::atoi(argv[5])), 0);
    if (!ok(amqp_get_rpc_reply(conn), "basic.qos")) return 1;
    amqp_basic_consume(conn, 1, amqp_cstring_bytes(argv[3]), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (!ok(amqp_get_rpc_reply(conn), "basic.consume")) return 1;

    const auto start = std::chrono::steady_clock::now();
    for (long received = 0; received < count;) {
        amqp_envelope_t envelope;
        // Frees the memory of finished frames; otherwise it would pile up over a long run.
        amqp_maybe_release_buffers(conn);
        if (!ok(amqp_consume_message(conn, &envelope, nullptr, 0), "consume")) return 1;
        amqp_basic_ack(conn, 1, envelope.delivery_tag, 0);
        // The envelope owns the message's memory, so it is destroyed once its tag has been used
        // for the ack.
        amqp_destroy_envelope(&envelope);
        ++received;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return 0;
}
