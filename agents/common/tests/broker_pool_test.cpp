// The connection and channel pool against the real broker: connecting and its failures, the slot
// cursor, fresh channels, recovery after the broker drops the connection or goes away.

#include "agents/common/rabbitmq.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agents/common/tests/broker_fixture.hpp"
#include "platform/amqp/uri.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime.hpp"

namespace quorvalis::common {
namespace {

using boost::asio::awaitable;
using testing::HasSubstr;
using testing::StartsWith;

// Test seams (log capture, a runtime to await in, rabbitmqctl listings) come from tests/support.

using tapewatch::test::ctl_rows;
using tapewatch::test::LogCapture;
using tapewatch::test::LogLine;
using tapewatch::test::Runtime;
using Lines = tapewatch::test::LogLines;

std::pair<std::string, std::uint16_t> broker_host_port() {
    auto uri = platform::amqp::parse_uri(tapewatch::test::amqp_url());
    if (!uri) return {"127.0.0.1", 0};
    return {uri->host, uri->port};
}

using test::BrokerStopped;
using test::BrokerTest;

// The broker's count of open channels, once it has settled on `expected` (closes by released
// handles travel in the background) or after a few seconds.
std::size_t broker_channel_count(std::size_t expected) {
    std::size_t count = 0;
    for (int i = 0; i < 20; ++i) {
        count = ctl_rows({"list_channels", "name"}).size();
        if (count == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return count;
}

void wait_until_closed(const platform::amqp::Channel& channel) {
    for (int i = 0; i < 200 && channel.is_connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(channel.is_connected()) << "the client never saw the broker close the connection";
}

// Whether the channel answers a harmless request: a passive declaration of a built-in exchange.
awaitable<bool> answers(std::shared_ptr<platform::amqp::Channel> channel) {
    platform::amqp::ExchangeDeclareOptions passive;
    passive.passive = true;
    co_return (co_await channel->exchange_declare("amq.fanout", "fanout", std::move(passive))).has_value();
}

class BrokerPool : public BrokerTest {};

TEST_F(BrokerPool, ConnectsLogsTheUrlWithoutItsPasswordAndOpensEverySlot) {
    const auto [host, port] = broker_host_port();
    struct Case {
        std::string url;
        std::string logged;
    };
    const Case cases[] = {
        {fmt::format("amqp://guest:guest@{}:{}/%2f", host, port),
         fmt::format("amqp://guest:***@{}:{}/%2f", host, port)},
        {fmt::format("amqp://guest@{}:{}/%2f", host, port), fmt::format("amqp://guest@{}:{}/%2f", host, port)},
        {fmt::format("amqp://{}:{}/%2f", host, port), fmt::format("amqp://{}:{}/%2f", host, port)},
    };
    std::vector<std::shared_ptr<RabbitMQPool>> pools;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        logs.clear();
        auto pool = runtime.run(RabbitMQPool::create({c.url, 3}));
        ASSERT_TRUE(pool.has_value()) << pool.error().to_string();
        pools.push_back(*pool);
        EXPECT_EQ(logs.lines(), (Lines{
                                    {spdlog::level::info, "Connecting to RabbitMQ: " + c.logged},
                                    {spdlog::level::info, "Connected to RabbitMQ"},
                                    {spdlog::level::debug, "Created channel 0"},
                                    {spdlog::level::debug, "Created channel 1"},
                                    {spdlog::level::debug, "Created channel 2"},
                                }));

        std::vector<std::size_t> seen;
        for (int i = 0; i < 7; ++i) seen.push_back((*pool)->next_channel_index());
        EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0}));
    }
    EXPECT_EQ(broker_channel_count(9), 9u);
}

// A peer that answers the protocol header with something that is not AMQP.
awaitable<void> serve_garbage(boost::asio::ip::tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
    std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    co_await boost::asio::async_write(socket, boost::asio::buffer(reply), boost::asio::use_awaitable);
}

TEST_F(BrokerPool, ConnectFailuresNameTheCauseAndLogOnlyTheAttempt) {
    boost::asio::ip::tcp::acceptor garbage(runtime.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::co_spawn(runtime.context(), serve_garbage(garbage), boost::asio::detached);

    struct Case {
        const char* name;
        std::string url;
        const char* detail;  // a part of the client's text that names the cause
    };
    const auto [host, port] = broker_host_port();
    const Case cases[] = {
        {"wrong password", fmt::format("amqp://guest:wrong@{}:{}/%2f", host, port), "ACCESS_REFUSED"},
        {"closed port", fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", tapewatch::test::free_port()), ""},
        {"not an AMQP peer", fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", garbage.local_endpoint().port()), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto pool = runtime.run(RabbitMQPool::create({c.url, 1}));
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error().kind(), QuorvalisError::Kind::RabbitMQError);
        EXPECT_THAT(pool.error().to_string(), StartsWith("RabbitMQ error: Failed to connect: "));
        EXPECT_GT(pool.error().to_string().size(), std::string("RabbitMQ error: Failed to connect: ").size());
        EXPECT_THAT(pool.error().to_string(), HasSubstr(c.detail));
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_THAT(logs.lines()[0].text, StartsWith("Connecting to RabbitMQ: "));
    }
}

TEST_F(BrokerPool, HandsOutNewWorkingChannelsNeverTheSlotOne) {
    auto pool = make_pool(1);
    auto first = runtime.run(pool->get_healthy_channel());
    auto second = runtime.run(pool->get_healthy_channel());
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_NE(first->get(), second->get());
    EXPECT_NE((*first)->id(), (*second)->id());
    // The slot keeps its own channel open beside the two handed out.
    EXPECT_EQ(broker_channel_count(3), 3u);
    EXPECT_TRUE(runtime.run(answers(*first)));
    EXPECT_TRUE(runtime.run(answers(*second)));
    runtime.run((*first)->close());
    runtime.run((*second)->close());
    EXPECT_EQ(broker_channel_count(1), 1u);
}

TEST_F(BrokerPool, ReconnectsOnceAndReplacesEachSlotOnceWhenTheBrokerDropsTheConnection) {
    auto pool = make_pool(3);
    auto witness = runtime.run(pool->get_healthy_channel());
    ASSERT_TRUE(witness.has_value());
    tapewatch::test::close_all_connections();
    wait_until_closed(**witness);
    logs.clear();

    // Eight callers at once over three dead slots: the connection lock lets one of them
    // reconnect, and each slot's lock lets one replace that slot.
    auto results = runtime.run_all(8, [&] { return pool->get_healthy_channel(); });
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_TRUE(runtime.run(answers(*r)));
    }
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2),
              (Lines{
                  {spdlog::level::warn, "RabbitMQ connection is dead, attempting to reconnect..."},
                  {spdlog::level::info, "Successfully reconnected to RabbitMQ"},
              }));
    Lines replaced(lines.begin() + 2, lines.end());
    std::sort(replaced.begin(), replaced.end(), [](const LogLine& a, const LogLine& b) { return a.text < b.text; });
    EXPECT_EQ(replaced, (Lines{
                            {spdlog::level::warn, "Replaced closed channel in pool slot 0 with new channel"},
                            {spdlog::level::warn, "Replaced closed channel in pool slot 1 with new channel"},
                            {spdlog::level::warn, "Replaced closed channel in pool slot 2 with new channel"},
                        }));

    logs.clear();
    for (int i = 0; i < 3; ++i) {
        auto again = runtime.run(pool->get_healthy_channel());
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(runtime.run(answers(*again)));
    }
    EXPECT_EQ(logs.lines(), Lines{});
}

TEST_F(BrokerPool, FailsWhileTheBrokerIsDownAndRecoversWhenItIsBack) {
    auto pool = make_pool(1);
    {
        BrokerStopped stopped;
        logs.clear();
        auto down = runtime.run(pool->get_healthy_channel());
        ASSERT_FALSE(down.has_value());
        EXPECT_THAT(down.error().to_string(),
                    StartsWith("RabbitMQ error: Failed to create replacement channel for slot 0: "
                               "RabbitMQ error: Failed to reconnect to RabbitMQ: "));
        EXPECT_EQ(logs.lines(),
                  (Lines{{spdlog::level::warn, "RabbitMQ connection is dead, attempting to reconnect..."}}));
    }
    logs.clear();
    auto back = runtime.run(pool->get_healthy_channel());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_TRUE(runtime.run(answers(*back)));
    EXPECT_EQ(logs.lines(), (Lines{
                                {spdlog::level::warn, "RabbitMQ connection is dead, attempting to reconnect..."},
                                {spdlog::level::info, "Successfully reconnected to RabbitMQ"},
                                {spdlog::level::warn, "Replaced closed channel in pool slot 0 with new channel"},
                            }));
}

TEST_F(BrokerPool, RefusesAPoolWithoutSlots) {
    RabbitMQPoolConfig config{url, 0};
    auto pool = runtime.run(RabbitMQPool::create(std::move(config)));
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().to_string(),
              "RabbitMQ error: Invalid pool size 0: a RabbitMQ pool needs at least one channel slot");
}

TEST_F(BrokerPool, RefusesABadUriOfAListNamingItsPosition) {
    RabbitMQPoolConfig config{url + ",amqp://guest:secret@host:99999/", 1};
    auto pool = runtime.run(RabbitMQPool::create(std::move(config)));
    ASSERT_FALSE(pool.has_value());
    EXPECT_THAT(pool.error().to_string(), StartsWith("RabbitMQ error: Failed to connect: URI 2 of 2: invalid AMQP URI "
                                                     "'amqp://guest:***@host:99999/'"));
    EXPECT_EQ(logs.lines().size(), 1u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
}

// Two nodes (not clustered: the topology is declared again on the second) listed in one URL
// setting; the first one goes away and the pool carries on with the second.
TEST_F(BrokerPool, FailsOverToTheNextBrokerOfTheList) {
    auto first = std::make_unique<tapewatch::test::PrivateBroker>();
    const std::string first_masked = platform::amqp::mask_password(first->url());
    const std::string second_masked = platform::amqp::mask_password(url);
    RabbitMQPoolConfig config{first->url() + "," + url, 1};
    auto created = runtime.run(RabbitMQPool::create(std::move(config), "failover-test"));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    auto pool = *created;
    EXPECT_EQ(logs.count(spdlog::level::info, "Connected to RabbitMQ broker 1 of 2: " + first_masked), 1u);
    EXPECT_EQ(logs.count(spdlog::level::info, "Connecting to RabbitMQ: " + first_masked + "," + second_masked), 1u);
    const auto queue = tapewatch::test::unique_name("failover");
    auto declared = runtime.run(pool->setup_queues_with_message_ttl(queue, queue + ".dlq", 5000, 60000));
    ASSERT_TRUE(declared.has_value()) << declared.error().to_string();
    EXPECT_EQ(tapewatch::test::queue_depth(queue), -1) << "the first node is not the shared broker";

    first.reset();  // the node stops; its clients see the connection close
    logs.clear();
    RabbitMQPool::Result<RabbitMQPool::ChannelHandle> channel =
        std::unexpected(QuorvalisError::RabbitMQError("not tried"));
    for (int attempt = 0; attempt < 50 && !channel; ++attempt) {
        channel = runtime.run(pool->get_healthy_channel());
        if (!channel) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(channel.has_value()) << channel.error().to_string();
    EXPECT_TRUE(runtime.run(answers(*channel)));
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogLine{spdlog::level::info, "Connected to RabbitMQ broker 2 of 2: " + second_masked}),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), LogLine{spdlog::level::info, "Successfully reconnected to RabbitMQ"}),
        lines.end());

    // The consumer's path on the second node: its queues are declared again, then consumed.
    declared = runtime.run(pool->setup_queues_with_message_ttl(queue, queue + ".dlq", 5000, 60000));
    ASSERT_TRUE(declared.has_value()) << declared.error().to_string();
    auto consumer = runtime.run(pool->consume(queue, "failover", 10));
    ASSERT_TRUE(consumer.has_value()) << consumer.error().to_string();
    EXPECT_EQ(tapewatch::test::queue_depth(queue), 0);
    // The caller's name reaches the broker.
    bool named = false;
    for (const auto& row : ctl_rows({"list_connections", "client_properties"}))
        named = named || row.find("{\"connection_name\",\"failover-test\"}") != std::string::npos;
    EXPECT_TRUE(named) << "no connection named failover-test";
    tapewatch::test::rabbitmqctl({"delete_queue", queue});
    tapewatch::test::rabbitmqctl({"delete_queue", queue + ".dlq"});
}

}  // namespace
}  // namespace quorvalis::common
