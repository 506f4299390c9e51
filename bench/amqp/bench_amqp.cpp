// Consumer throughput: messages of the example alert's size, prefetch 10 and 100, one ack per
// message, for our client and, in the same run against the same broker, rabbitmq-c's own
// blocking client (an amqp_consume_message loop) and pika.
//
//   bench_amqp URL [N]      (N defaults to 50000)

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/amqp/amqp.hpp"

namespace asio = boost::asio;
using namespace platform::amqp;
using Clock = std::chrono::steady_clock;

namespace {

// Times how fast three clients drain the same backlog and prints a row of rates per prefetch
// value. main() calls fill_queue before each client, because the acks of the previous one have
// used the messages up. The coroutines go through run(), which blocks until they finish, so
// filling and consuming do not overlap. Failures travel as exceptions, from check() or thrown
// directly, to the handler in main(), which reports them and returns 1.
constexpr std::size_t BODY_SIZE = 1350;

// Runs one coroutine to its end on an io_context of its own and hands back its value. T must be
// default constructible, since the completion handler receives an empty T beside the exception
// when the task fails.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run();
    // Rethrown here, after the loop has ended, so that the caller sees the failure as if it had
    // made a plain call.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

template <typename T>
T check(std::expected<T, Error> r, const char* what) {
    if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().message()));
    return std::move(*r);
}
// The overload for operations without a value, where there is nothing to move out.
void check(std::expected<void, Error> r, const char* what) {
    if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().message()));
}

std::string alert_body() {
    std::string body = R"({"alert":{"symbol":"ABCD","alert_type":"HOD","price":12.34,"details":{)";
    while (body.size() < BODY_SIZE - 2) body += R"("k":"v",)";
    // The head is 70 characters and a pair is 8, so the loop stops after 160 pairs at 1350. The
    // cut to 1348 and the two closing braces bring the body to exactly BODY_SIZE. The C++
    // consumers here do not look inside it.
    body.resize(BODY_SIZE - 2);
    body += "}}";
    return body;
}

// A fresh queue holding `count` messages.
asio::awaitable<int> fill_queue(std::string url, std::string queue, int count) {
    auto connection = check(co_await Connection::connect(url), "connect");
    auto channel = check(co_await connection->open_channel(), "open channel");
    (void)co_await channel->queue_delete(queue);
    check(co_await channel->queue_declare(queue), "declare");
    const std::string body = alert_body();
    // The empty exchange name is AMQP's default exchange, which routes by queue name.
    for (int i = 0; i < count; ++i) check(co_await channel->basic_publish("", queue, body), "publish");
    // Waits until the broker reports the full count, so that the timed run starts with the whole
    // backlog in place and does not measure the publishing too.
    for (;;) {
        QueueDeclareOptions passive;
        // A passive declare creates nothing; it reports the state of a queue that already exists.
        passive.passive = true;
        auto state = check(co_await channel->queue_declare(queue, passive), "passive declare");
        if (state.message_count >= static_cast<std::uint32_t>(count)) break;
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
    }
    // The value means nothing. It is there because run() expects a task that yields one.
    co_return 0;
}

asio::awaitable<double> ours(std::string url, std::string queue, int count, std::uint16_t prefetch) {
    auto connection = check(co_await Connection::connect(url), "connect");
    auto channel = check(co_await connection->open_channel(), "open channel");
    // The prefetch must be set before the consume, as RabbitMQ applies it to consumers started
    // afterwards.
    check(co_await channel->basic_qos(prefetch), "qos");
    // The clock starts after the connection is set up and just before the consume, at the same
    // point as in rabbitmq_c(), so that the rates compare.
    const auto start = Clock::now();
    auto consumer = check(co_await channel->basic_consume(queue), "consume");
    for (int i = 0; i < count; ++i) {
        auto item = co_await consumer.next();
        // The item must hold a value at both levels before it can be acked. Ending early has to
        // fail, because the rate below divides the full count by the time.
        if (!item || !*item) throw std::runtime_error("the stream ended early");
        check((*item)->ack(), "ack");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_return count / seconds;
}

double rabbitmq_c(const std::string& url, const std::string& queue, int count, std::uint16_t prefetch) {
    // amqp_parse_url writes into the text it is given and leaves info pointing into it. It
    // therefore needs a writable, terminated copy that lives until the login is done.
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    amqp_connection_info info{};
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) throw std::runtime_error("bad URL");
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK)
        throw std::runtime_error("rabbitmq-c: connect");
    // Frames may be up to 131072 bytes, and a heartbeat of 0 turns heartbeats off.
    if (amqp_login(conn, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password).reply_type !=
        AMQP_RESPONSE_NORMAL) {
        throw std::runtime_error("rabbitmq-c: login");
    }
    amqp_channel_open(conn, 1);
    amqp_basic_qos(conn, 1, 0, prefetch, 0);
    const auto start = Clock::now();
    // The second of the three zeros is no_ack: the broker keeps acks on, and the prefetch window
    // limits what is outstanding.
    amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("rabbitmq-c: consume");
    for (int received = 0; received < count;) {
        // Gives back the memory of frames already dealt with; without it the connection's buffers
        // would grow over the run.
        amqp_maybe_release_buffers(conn);
        amqp_envelope_t envelope;
        const amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, nullptr, 0);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("rabbitmq-c: consume_message");
        // The last 0 acks this delivery alone, not all those up to its tag.
        amqp_basic_ack(conn, 1, envelope.delivery_tag, 0);
        amqp_destroy_envelope(&envelope);
        ++received;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return count / seconds;
}

double pika(const std::string& url, const std::string& queue, int count, std::uint16_t prefetch) {
    const std::string command =
        fmt::format("/usr/bin/python3 '{}' '{}' '{}' {} {}", PIKA_CONSUMER, url, queue, count, prefetch);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run pika");
    char line[64] = {};
    // The line is read before pclose, which closes the pipe and waits for the child. The child
    // must print its messages per second first; text that is not a number makes std::stod throw.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // A non-zero exit status counts as a failure even when a line was read.
    if (::pclose(pipe) != 0 || !read) throw std::runtime_error("the pika consumer failed");
    return std::stod(line);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_amqp AMQP_URL [N]\n");
        return 2;
    }
    const std::string url = argv[1];
    const int count = argc > 2 ? std::stoi(argv[2]) : 50000;
    const std::string queue = "bench-amqp-consume";
    try {
        fmt::print("{} messages of {} bytes, one ack each\n", count, BODY_SIZE);
        fmt::print("{:>9} {:>14} {:>14} {:>14} {:>10}\n", "prefetch", "ours msg/s", "rabbitmq-c", "pika", "ours/rmq-c");
        for (std::uint16_t prefetch : {std::uint16_t{10}, std::uint16_t{100}}) {
            run(fill_queue(url, queue, count));
            const double a = run(ours(url, queue, count, prefetch));
            run(fill_queue(url, queue, count));
            const double b = rabbitmq_c(url, queue, count, prefetch);
            run(fill_queue(url, queue, count));
            const double c = pika(url, queue, count, prefetch);
            // The last column is above 1 when our client is faster: 30000 against 40000 msg/s
            // prints 0.75.
            fmt::print("{:>9} {:>14.0f} {:>14.0f} {:>14.0f} {:>10.2f}\n", prefetch, a, b, c, a / b);
            std::fflush(stdout);
        }
        // The lambda is a temporary that lives until run() returns, so the coroutine can use its
        // captured references throughout.
        run([&]() -> asio::awaitable<int> {
            auto connection = check(co_await Connection::connect(url), "connect");
            auto channel = check(co_await connection->open_channel(), "open channel");
            (void)co_await channel->queue_delete(queue);
            co_return 0;
        }());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_amqp: %s\n", e.what());
        return 1;
    }
    return 0;
}
