// The client against the real broker that scripts/test starts (TAPEWATCH_AMQP_URL).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/amqp/amqp.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/run.hpp"

namespace platform::amqp {
namespace {

namespace asio = boost::asio;
namespace t = tapewatch::test;
using asio::awaitable;

// ASSERT_* returns, which a coroutine cannot; this ends the coroutine instead.
#define CO_ASSERT(cond)                              \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "assertion failed: " #cond; \
        co_return;                                   \
    }

template <typename T>
T require(std::expected<T, Error> result, std::string_view what) {
    if (!result) throw std::runtime_error(fmt::format("{} failed: {}", what, result.error().message()));
    return std::move(*result);
}
void require(std::expected<void, Error> result, std::string_view what) {
    if (!result) throw std::runtime_error(fmt::format("{} failed: {}", what, result.error().message()));
}

QueueDeclareOptions passive() {
    QueueDeclareOptions options;
    options.passive = true;
    return options;
}

awaitable<std::shared_ptr<Connection>> connect(std::string url) {
    co_return require(co_await Connection::connect(url), "connect");
}

// A queue removed again when the test ends.
awaitable<std::string> temporary_queue(Channel& channel, FieldTable arguments = {}) {
    const auto name = t::unique_name("amqp-test");
    QueueDeclareOptions options;
    options.arguments = std::move(arguments);
    auto result = require(co_await channel.queue_declare(name, options), "queue.declare");
    co_return result.name;
}

std::string binary_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + 7) % 256);
    return body;
}

TEST(BrokerConnection, PublishedMessagesArriveByteIdenticalAndAcked) {
    t::run_awaitable([]() -> awaitable<void> {
        auto connection = co_await connect(t::amqp_url());
        CO_ASSERT(connection->is_connected());
        auto channel = require(co_await connection->open_channel(), "open channel");
        const auto queue = co_await temporary_queue(*channel);
        // Empty, the example alert's size, and larger than one frame.
        const std::string bodies[] = {"", binary_body(1350), binary_body(300 * 1024)};
        Properties properties;
        properties.content_type = "application/json";
        properties.delivery_mode = 2;
        properties.headers = FieldTable{{"attempt", std::int64_t{3}}, {"source", "test"}};
        for (const auto& body : bodies) {
            require(co_await channel->basic_publish("", queue, body, properties), "publish");
        }
        auto consumer_channel = require(co_await connection->open_channel(), "open channel");
        require(co_await consumer_channel->basic_qos(10), "qos");
        ConsumeOptions tagged;
        tagged.consumer_tag = "round-trip";
        auto consumer = require(co_await consumer_channel->basic_consume(queue, tagged), "consume");
        EXPECT_EQ(consumer.consumer_tag(), "round-trip");
        for (const auto& body : bodies) {
            SCOPED_TRACE(body.size());
            auto item = co_await consumer.next();
            CO_ASSERT(item.has_value() && item->has_value());
            Delivery& delivery = **item;
            EXPECT_EQ(delivery.body.size(), body.size());
            EXPECT_TRUE(delivery.body == body) << "the body changed on its way";
            EXPECT_EQ(delivery.routing_key, queue);
            EXPECT_EQ(delivery.properties, properties);
            EXPECT_TRUE(delivery.ack().has_value());
            EXPECT_FALSE(delivery.ack().has_value()) << "a second ack must be refused locally";
        }
        auto check = require(co_await channel->queue_declare(queue, passive()), "passive declare");
        EXPECT_EQ(check.consumer_count, 1u);
        require(co_await consumer_channel->close(), "close the consumer's channel");
        // Acked, so nothing comes back once the consumer's channel is gone.
        EXPECT_EQ(t::wait_for_queue_depth(queue, 0), 0);
        require(co_await channel->queue_delete(queue), "delete");
    }());
}

TEST(BrokerConnection, AConsumersWaitEndsOnADeliveryOrItsWakerAndTheEndIsSeenAfterIt) {
    t::run_awaitable([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto connection = co_await connect(t::amqp_url());
        auto channel = require(co_await connection->open_channel(), "open channel");
        const auto queue = co_await temporary_queue(*channel);
        auto consumer_channel = require(co_await connection->open_channel(), "open channel");
        auto consumer = require(co_await consumer_channel->basic_consume(queue), "consume");
        const auto wake = consumer.waker();

        // Nothing there: only the waker, called from another thread, ends the wait.
        std::thread waker([wake] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            wake();
        });
        const auto t0 = std::chrono::steady_clock::now();
        co_await consumer.wait();
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
        waker.join();
        EXPECT_FALSE(consumer.try_next().has_value());

        // A delivery ends it, and one already there makes it return at once.
        require(co_await channel->basic_publish("", queue, "one"), "publish");
        co_await consumer.wait();
        asio::steady_timer settle(executor, std::chrono::milliseconds(300));
        co_await settle.async_wait(asio::use_awaitable);
        co_await consumer.wait();
        auto item = consumer.try_next();
        CO_ASSERT(item.has_value() && item->has_value() && item->value().has_value());
        EXPECT_EQ((*item)->value().body, "one");
        EXPECT_TRUE((*item)->value().ack().has_value());

        // Deleting the queue cancels the consumer: the wait ends and try_next() says so.
        require(co_await channel->queue_delete(queue), "delete");
        for (int i = 0; i < 3; ++i) {
            co_await consumer.wait();
            if (auto end = consumer.try_next()) {
                EXPECT_TRUE(end->has_value() && !end->value().has_value());
                co_return;
            }
        }
        ADD_FAILURE() << "the consumer's end was not seen";
    }());
}

TEST(BrokerConnection, NackWithoutRequeueDeadLettersTheMessage) {
    t::run_awaitable([]() -> awaitable<void> {
        auto connection = co_await connect(t::amqp_url());
        auto channel = require(co_await connection->open_channel(), "open channel");
        const auto dlq = co_await temporary_queue(*channel);
        // g++ 12 cannot compile a braced field table inside a co_await expression.
        const FieldTable dead_lettering{
            {"x-dead-letter-exchange", ""}, {"x-dead-letter-routing-key", dlq}, {"x-message-ttl", std::int64_t{60000}}};
        const auto queue = co_await temporary_queue(*channel, dead_lettering);
        require(co_await channel->basic_publish("", queue, "not json"), "publish");
        auto consumer = require(co_await channel->basic_consume(queue), "consume");
        auto item = co_await consumer.next();
        CO_ASSERT(item.has_value() && item->has_value());
        EXPECT_EQ((*item)->body, "not json");
        EXPECT_TRUE((*item)->nack(false).has_value());
        // A round trip on the same channel: the nack has reached the broker once it is answered
        // (the waits below block this thread, so nothing queued after this would be sent).
        require(co_await channel->queue_declare(dlq, passive()), "passive declare");
        EXPECT_EQ(t::wait_for_queue_depth(dlq, 1), 1);
        EXPECT_EQ(t::queue_depth(queue), 0);
        require(co_await channel->queue_delete(queue), "delete");
        require(co_await channel->queue_delete(dlq), "delete");
    }());
}

TEST(BrokerConnection, ConfirmedPublishesAreInTheQueueAndRefusedOnesAreCounted) {
    t::run_awaitable([]() -> awaitable<void> {
        auto connection = co_await connect(t::amqp_url());
        auto channel = require(co_await connection->open_channel(), "open channel");
        require(co_await channel->confirm_select(), "confirm.select");

        // A quorum queue takes a publish only once it has written it: confirmed, it is there,
        // without waiting, even when the connection closes right after.
        const auto quorum = t::unique_name("amqp-test");
        QueueDeclareOptions durable;
        durable.durable = true;
        durable.arguments = FieldTable{{"x-queue-type", "quorum"}};
        require(co_await channel->queue_declare(quorum, durable), "declare quorum queue");
        constexpr int COUNT = 3000;
        for (int i = 0; i < COUNT; ++i)
            require(co_await channel->basic_publish("", quorum, fmt::format("m{}", i)), "publish");
        auto refused = co_await channel->wait_for_confirms();
        CO_ASSERT(refused.has_value());
        EXPECT_EQ(*refused, 0u);
        auto declared = require(co_await channel->queue_declare(quorum, passive()), "passive declare");
        EXPECT_EQ(declared.message_count, static_cast<std::uint32_t>(COUNT));

        // A full queue that rejects publishes: the broker's basic.nacks are counted, per wait.
        const FieldTable one_only{{"x-max-length", std::int64_t{1}}, {"x-overflow", "reject-publish"}};
        const auto full = co_await temporary_queue(*channel, one_only);
        for (int i = 0; i < 3; ++i) require(co_await channel->basic_publish("", full, "x"), "publish");
        refused = co_await channel->wait_for_confirms();
        CO_ASSERT(refused.has_value());
        EXPECT_EQ(*refused, 2u);
        refused = co_await channel->wait_for_confirms();  // nothing new published, nothing refused
        CO_ASSERT(refused.has_value());
        EXPECT_EQ(*refused, 0u);
        EXPECT_EQ(t::queue_depth(full), 1);
        require(co_await channel->queue_delete(full), "delete");
        require(co_await channel->queue_delete(quorum), "delete");

        // Waiting on a channel the broker closed fails instead of reporting success.
        require(co_await channel->basic_publish("no-such-exchange-" + t::unique_name("x"), "", "lost"), "publish");
        auto after_close = co_await channel->wait_for_confirms();
        EXPECT_FALSE(after_close.has_value());
    }());
}

TEST(BrokerConnection, RefusalsCarryReplyCodeNameAndTextAndCloseOnlyTheirChannel) {
    t::run_awaitable([]() -> awaitable<void> {
        auto connection = co_await connect(t::amqp_url());
        auto setup = require(co_await connection->open_channel(), "open channel");
        const FieldTable ttl{{"x-message-ttl", std::int64_t{5000}}};
        const auto queue = co_await temporary_queue(*setup, ttl);
        const auto missing = t::unique_name("missing");

        struct Case {
            const char* name;
            std::function<awaitable<std::expected<void, Error>>(Channel&)> operation;
            std::vector<std::string> expected;
        };
        const Case cases[] = {
            {"passive declare of a missing queue",
             [&](Channel& ch) -> awaitable<std::expected<void, Error>> {
                 auto r = co_await ch.queue_declare(missing, passive());
                 if (!r) co_return std::unexpected(r.error());
                 co_return std::expected<void, Error>{};
             },
             {"404 NOT_FOUND - no queue '" + missing + "' in vhost '/'"}},
            {"declare with another x-message-ttl",
             [&](Channel& ch) -> awaitable<std::expected<void, Error>> {
                 QueueDeclareOptions other_ttl;
                 other_ttl.arguments.set("x-message-ttl", std::int64_t{6000});
                 auto r = co_await ch.queue_declare(queue, other_ttl);
                 if (!r) co_return std::unexpected(r.error());
                 co_return std::expected<void, Error>{};
             },
             {"406 PRECONDITION_FAILED", "inequivalent arg 'x-message-ttl'"}},
            {"bind to a missing exchange",
             [&](Channel& ch) { return ch.queue_bind(queue, missing, ""); },
             {"404 NOT_FOUND", "no exchange '" + missing + "'"}},
            {"consume from a missing queue",
             [&](Channel& ch) -> awaitable<std::expected<void, Error>> {
                 auto r = co_await ch.basic_consume(missing);
                 if (!r) co_return std::unexpected(r.error());
                 co_return std::expected<void, Error>{};
             },
             {"404 NOT_FOUND"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto channel = require(co_await connection->open_channel(), "open channel");
            auto result = co_await c.operation(*channel);
            CO_ASSERT(!result.has_value());
            EXPECT_EQ(result.error().kind(), ErrorKind::ChannelClosed);
            for (const auto& text : c.expected)
                EXPECT_NE(result.error().message().find(text), std::string::npos) << result.error().message();
            EXPECT_FALSE(channel->is_connected());
            auto again = co_await channel->basic_qos(1);
            CO_ASSERT(!again.has_value());
            EXPECT_EQ(again.error().message(), result.error().message());
            EXPECT_TRUE(connection->is_connected());
        }
        require(co_await setup->queue_delete(queue), "delete");
    }());
}

TEST(BrokerConnection, ConnectFailuresSayWhatWentWrong) {
    const auto port = t::free_port();
    t::ChildProcess http({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"});
    ASSERT_TRUE(t::wait_for_port(port)) << "python's http.server did not start";
    const auto user = t::unique_name("limited");
    t::add_user(user, "right", "^limited-.*", "^limited-.*", "^limited-.*");
    auto base = *parse_uri(t::amqp_url());

    struct Case {
        std::string name;
        std::string url;
        ErrorKind kind;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"wrong password",
         fmt::format("amqp://{}:wrong@127.0.0.1:{}/%2f", user, base.port),
         ErrorKind::ConnectionClosed,
         {"403 ACCESS_REFUSED", "Login was refused"}},
        {"unknown vhost",
         fmt::format("amqp://guest:guest@127.0.0.1:{}/nowhere", base.port),
         ErrorKind::ConnectionClosed,
         {"NOT_ALLOWED", "nowhere"}},
        {"closed port",
         fmt::format("amqp://guest:guest@127.0.0.1:{}/", t::free_port()),
         ErrorKind::Connect,
         {"cannot connect to 127.0.0.1:", "refused"}},
        {"an HTTP server",
         fmt::format("amqp://guest:guest@127.0.0.1:{}/?connection_timeout=1500", port),
         ErrorKind::Timeout,
         {"timed out after 1500 ms in the AMQP handshake"}},
        {"an unknown host",
         "amqp://guest:guest@no-such-host.invalid/",
         ErrorKind::Resolve,
         {"cannot resolve no-such-host.invalid"}},
        {"a malformed URI", "amqp://guest:secret@127.0.0.1:notaport/", ErrorKind::InvalidUri, {"invalid AMQP URI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = t::run_awaitable(Connection::connect(c.url));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
        for (const auto& text : c.expected)
            EXPECT_NE(result.error().message().find(text), std::string::npos) << result.error().message();
        EXPECT_EQ(result.error().message().find("secret"), std::string::npos);
    }

    // A user without rights on a queue name is refused per channel, not per connection.
    t::run_awaitable([&]() -> awaitable<void> {
        auto connection = co_await connect(fmt::format("amqp://{}:right@127.0.0.1:{}/%2f", user, base.port));
        auto channel = require(co_await connection->open_channel(), "open channel");
        auto refused = co_await channel->queue_declare(t::unique_name("forbidden"));
        CO_ASSERT(!refused.has_value());
        EXPECT_NE(refused.error().message().find("403 ACCESS_REFUSED"), std::string::npos) << refused.error().message();
        EXPECT_TRUE(connection->is_connected());
    }());
    t::delete_user(user);
}

TEST(BrokerConnection, ABrokerCloseReachesEveryChannelAndConsumerAtOnce) {
    t::run_awaitable([]() -> awaitable<void> {
        auto connection = co_await connect(t::amqp_url());
        auto idle = require(co_await connection->open_channel(), "open channel");
        auto consuming = require(co_await connection->open_channel(), "open channel");
        const auto queue = co_await temporary_queue(*idle);
        auto consumer = require(co_await consuming->basic_consume(queue), "consume");
        EXPECT_FALSE(consumer.try_next().has_value())
            << "nothing has arrived: try_next must not wait or invent an item";

        t::close_all_connections("closed by the test");
        auto item = co_await consumer.next();
        CO_ASSERT(!item.has_value());
        EXPECT_EQ(item.error().kind(), ErrorKind::ConnectionClosed);
        EXPECT_NE(item.error().message().find("320 CONNECTION_FORCED"), std::string::npos) << item.error().message();
        EXPECT_NE(item.error().message().find("closed by the test"), std::string::npos) << item.error().message();
        // Every other handle learned it in the same moment.
        EXPECT_FALSE(connection->is_connected());
        EXPECT_FALSE(idle->is_connected());
        EXPECT_FALSE(consuming->is_connected());
        auto rpc = co_await idle->queue_declare(queue, passive());
        CO_ASSERT(!rpc.has_value());
        EXPECT_EQ(rpc.error().message(), item.error().message());
        auto opened = co_await connection->open_channel();
        EXPECT_FALSE(opened.has_value());
        auto end = co_await consumer.next();
        CO_ASSERT(end.has_value());
        EXPECT_FALSE(end->has_value()) << "after its error the stream ends";
        auto polled = consumer.try_next();
        CO_ASSERT(polled.has_value() && polled->has_value());
        EXPECT_FALSE(polled->value().has_value()) << "try_next sees the end too, without waiting";

        auto cleanup = co_await connect(t::amqp_url());
        auto channel = require(co_await cleanup->open_channel(), "open channel");
        require(co_await channel->queue_delete(queue), "delete");
    }());
}

TEST(BrokerConnection, DeletingTheQueueEndsTheConsumersStream) {
    t::run_awaitable([]() -> awaitable<void> {
        auto connection = co_await connect(t::amqp_url());
        auto admin = require(co_await connection->open_channel(), "open channel");
        const auto queue = co_await temporary_queue(*admin);
        auto consumer_channel = require(co_await connection->open_channel(), "open channel");
        auto consumer = require(co_await consumer_channel->basic_consume(queue), "consume");
        require(co_await admin->queue_delete(queue), "delete");
        auto item = co_await consumer.next();
        CO_ASSERT(item.has_value());
        EXPECT_FALSE(item->has_value()) << "the stream should end";
        EXPECT_TRUE(connection->is_connected());
    }());
}

TEST(BrokerConnection, ASilentBrokerIsDeclaredDeadWithinTwoHeartbeats) {
    t::run_awaitable(
        []() -> awaitable<void> {
            auto connection = co_await connect(t::amqp_url_with("heartbeat=1"));
            EXPECT_EQ(connection->heartbeat_seconds(), 1);
            auto channel = require(co_await connection->open_channel(), "open channel");
            const FieldTable expires{{"x-expires", std::int32_t{60000}}};
            const auto queue = co_await temporary_queue(*channel, expires);
            auto consumer = require(co_await channel->basic_consume(queue), "consume");
            std::expected<std::optional<Delivery>, Error> item;
            std::chrono::steady_clock::duration silent_for{};
            {
                t::PausedBroker paused;
                const auto paused_at = std::chrono::steady_clock::now();
                item = co_await consumer.next();
                silent_for = std::chrono::steady_clock::now() - paused_at;
            }
            CO_ASSERT(!item.has_value());
            EXPECT_EQ(item.error().kind(), ErrorKind::HeartbeatTimeout) << item.error().message();
            EXPECT_FALSE(connection->is_connected());
            // Two intervals of silence counted from the broker's last frame, which came at most one
            // interval before the pause; the slack above two intervals is the check's granularity.
            EXPECT_LE(silent_for, std::chrono::milliseconds(2500));
            EXPECT_GE(silent_for, std::chrono::milliseconds(900));
        }(),
        std::chrono::seconds(30));
}

TEST(BrokerConnection, ClosingTheConnectionEndsItsConsumersQuietly) {
    t::run_awaitable([]() -> awaitable<void> {
        auto connection = co_await connect(t::amqp_url());
        auto channel = require(co_await connection->open_channel(), "open channel");
        const FieldTable expires{{"x-expires", std::int32_t{10000}}};
        const auto queue = co_await temporary_queue(*channel, expires);
        auto consumer = require(co_await channel->basic_consume(queue), "consume");
        co_await connection->close();
        EXPECT_FALSE(connection->is_connected());
        auto item = co_await consumer.next();
        CO_ASSERT(item.has_value());
        EXPECT_FALSE(item->has_value());
    }());
}

TEST(BrokerConnection, AnOversizedMessageIsDeadLetteredAndTheNextOneDelivered) {
    t::run_awaitable([]() -> awaitable<void> {
        auto connection = co_await connect(t::amqp_url_with("max_message_size=1024"));
        auto channel = require(co_await connection->open_channel(), "open channel");
        const auto dlq = co_await temporary_queue(*channel);
        const FieldTable dead_lettering{
            {"x-dead-letter-exchange", ""}, {"x-dead-letter-routing-key", dlq}, {"x-message-ttl", std::int64_t{60000}}};
        const auto queue = co_await temporary_queue(*channel, dead_lettering);
        // Larger than one frame too, so the client reads past several body frames.
        require(co_await channel->basic_publish("", queue, binary_body(300 * 1024)), "publish");
        require(co_await channel->basic_publish("", queue, binary_body(1024)), "publish");
        auto consumer = require(co_await channel->basic_consume(queue), "consume");
        auto item = co_await consumer.next();
        CO_ASSERT(item.has_value() && item->has_value());
        EXPECT_EQ((*item)->body.size(), 1024u) << "only the message within the limit is handed out";
        EXPECT_TRUE((*item)->ack().has_value());
        require(co_await channel->queue_declare(dlq, passive()), "passive declare");
        EXPECT_EQ(t::wait_for_queue_depth(dlq, 1), 1) << "the oversized message was not dead-lettered";
        EXPECT_EQ(t::wait_for_queue_depth(queue, 0), 0);
        EXPECT_TRUE(connection->is_connected());
        EXPECT_TRUE(channel->is_connected());
        require(co_await channel->queue_delete(queue), "delete");
        require(co_await channel->queue_delete(dlq), "delete");
    }());
}

// rabbitmqctl's row for the connection whose client properties hold `needle`, once it shows.
std::string connection_row(std::string_view needle) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const auto& row : t::ctl_rows({"list_connections", "name", "client_properties"})) {
            if (row.find(needle) != std::string::npos) return row;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
}

TEST(BrokerConnection, TheBrokerShowsTheConnectionsName) {
    t::run_awaitable([]() -> awaitable<void> {
        auto uri = require(parse_uri(t::amqp_url()), "parse");
        uri.connection_name = t::unique_name("amqp-test-name");
        const std::string name = uri.connection_name;
        auto named = require(co_await Connection::connect(std::move(uri)), "connect");
        EXPECT_NE(connection_row("{\"connection_name\",\"" + name + "\"}"), "");
        co_await named->close();

        // Without one, the program and the host name.
        auto unnamed = co_await connect(t::amqp_url());
        EXPECT_NE(connection_row("{\"connection_name\",\"" + default_connection_name() + "\"}"), "");
        EXPECT_NE(default_connection_name().find("platform_amqp_broker_test@"), std::string::npos);
    }());
}

TEST(BrokerConnection, HeartbeatsFollowTheSmallerNonZeroProposal) {
    t::run_awaitable([]() -> awaitable<void> {
        auto broker_default = co_await connect(t::amqp_url());
        const auto proposed = broker_default->heartbeat_seconds();
        CO_ASSERT(proposed > 1);
        // Our 0 cannot switch the broker's dead-peer detection off, nor can a larger value stretch it.
        auto zero = co_await connect(t::amqp_url_with("heartbeat=0"));
        EXPECT_EQ(zero->heartbeat_seconds(), proposed);
        auto larger = co_await connect(t::amqp_url_with(fmt::format("heartbeat={}", proposed + 100)));
        EXPECT_EQ(larger->heartbeat_seconds(), proposed);
        auto smaller = co_await connect(t::amqp_url_with("heartbeat=1"));
        EXPECT_EQ(smaller->heartbeat_seconds(), 1);
    }());
}

TEST(BrokerConnection, AListOfUrisConnectsToTheFirstThatAnswers) {
    t::run_awaitable([]() -> awaitable<void> {
        const auto dead = fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", t::free_port());
        auto connection = co_await Connection::connect(dead + "," + t::amqp_url());
        CO_ASSERT(connection.has_value());
        EXPECT_TRUE((*connection)->is_connected());

        auto none = co_await Connection::connect(dead + "," + dead);
        CO_ASSERT(!none.has_value());
        EXPECT_EQ(none.error().kind(), ErrorKind::Connect);
        EXPECT_NE(none.error().message().find("URI 1 of 2: cannot connect"), std::string::npos)
            << none.error().message();
        EXPECT_NE(none.error().message().find("URI 2 of 2: cannot connect"), std::string::npos)
            << none.error().message();
    }());
}

}  // namespace
}  // namespace platform::amqp
