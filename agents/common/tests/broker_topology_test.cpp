// The topology operations against the real broker: the exchange whitelist, queues with
// time-to-live and dead-lettering and their migration, the per-instance queue, consuming, and
// binding maintenance.

#include "agents/common/rabbitmq.hpp"

#include <algorithm>
#include <functional>
#include <limits>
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
#include "platform/amqp/amqp.hpp"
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

using test::BrokerStopped;
using test::BrokerTest;

// Runs a pika script against the test broker, `ch` being an open channel on connection `c`: an
// independent client arranges and inspects what the broker holds.
void pika(const std::string& script) {
    const std::string program =
        "import os, pika\n"
        "c = pika.BlockingConnection(pika.URLParameters(os.environ['TAPEWATCH_AMQP_URL']))\n"
        "ch = c.channel()\n" +
        script + "\nc.close()\n";
    const auto result = tapewatch::test::run_python(program);
    EXPECT_EQ(result.exit_code, 0) << program << "\n" << result.output;
}

void delete_queues(std::initializer_list<std::string_view> names) {
    std::string script;
    for (auto name : names) script += fmt::format("ch.queue_delete('{}')\n", name);
    pika(script);
}

bool has_row(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// Python lines asserting that the broker has no queue (or exchange) of that name.
std::string missing(std::string_view kind, std::string_view name) {
    const std::string check = kind == "queue" ? fmt::format("ch.queue_declare('{}', passive=True)", name)
                                              : fmt::format("ch.exchange_declare('{}', passive=True)", name);
    return fmt::format(
        "try:\n    {}\n    raise SystemExit('{} {} exists')\n"
        "except pika.exceptions.ChannelClosedByBroker as e:\n    assert e.reply_code == 404, e\n    ch = c.channel()\n",
        check, kind, name);
}

// Python lines asserting that `exchange` exists as a durable fanout exchange: the broker refuses a
// re-declaration with other attributes.
std::string durable_fanout(std::string_view exchange) {
    return fmt::format("ch.exchange_declare('{0}', passive=True)\nch.exchange_declare('{0}', 'fanout', durable=True)\n",
                       exchange);
}

constexpr std::string_view EVALUATED = "quorvalis.alerts.evaluated";
constexpr std::uint64_t TTL_MS = 5000;
constexpr std::uint64_t DLQ_TTL_MS = 60000;

class BrokerTopology : public BrokerTest {
protected:
    void SetUp() override {
        BrokerTest::SetUp();
        pool = make_pool(1);
        ASSERT_NE(pool, nullptr);
        logs.clear();
    }

    std::shared_ptr<platform::amqp::Channel> channel() {
        auto ch = runtime.run(pool->create_channel_internal());
        EXPECT_TRUE(ch.has_value());
        return ch ? *ch : nullptr;
    }
    // Ready messages in `queue`, as a passive declaration reports them.
    std::uint32_t message_count(const std::string& queue) {
        auto ch = channel();
        platform::amqp::QueueDeclareOptions passive;
        passive.passive = true;
        auto declared = runtime.run(ch->queue_declare(queue, std::move(passive)));
        EXPECT_TRUE(declared.has_value()) << queue;
        return declared ? declared->message_count : 0;
    }
    void publish(const std::string& exchange, const std::string& routing_key, const std::string& body) {
        auto ch = channel();
        auto sent = runtime.run(ch->basic_publish(exchange, routing_key, body));
        ASSERT_TRUE(sent.has_value());
        runtime.run(ch->close());
    }
    bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    bool wait_for_line(spdlog::level::level_enum level, const std::string& text, std::chrono::seconds limit) {
        return wait_for([&] { return logs.count(level, text) > 0; }, limit);
    }

    std::shared_ptr<RabbitMQPool> pool;
};

using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

TEST_F(BrokerTopology, BindsToAWhitelistedExchangeDeclaredAsDurableFanout) {
    delete_queues({"tw-bind"});
    pika("ch.queue_declare('tw-bind')");
    auto bound = runtime.run(pool->bind_queue_to_exchange("tw-bind", std::string(EVALUATED)));
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
    EXPECT_EQ(logs.lines(), (Lines{{info, "Declared fanout exchange: quorvalis.alerts.evaluated"},
                                   {info, "Bound queue tw-bind to exchange quorvalis.alerts.evaluated"}}));
    pika(durable_fanout(EVALUATED));
    EXPECT_TRUE(has_row(ctl_rows({"list_bindings", "source_name", "destination_name", "routing_key"}),
                        "quorvalis.alerts.evaluated\ttw-bind\t"));
}

TEST_F(BrokerTopology, RefusesAnUnlistedExchangeBeforeTalkingToTheBroker) {
    for (std::string exchange : {"quorvalis.alerts.Evaluated", "tw.unlisted"}) {
        SCOPED_TRACE(exchange);
        logs.clear();
        auto bound = runtime.run(pool->bind_queue_to_exchange("tw-bind", exchange));
        ASSERT_FALSE(bound.has_value());
        EXPECT_EQ(bound.error().to_string(),
                  "RabbitMQ error: Unknown exchange '" + exchange +
                      "'. Exchange must be declared in KNOWN_EXCHANGES whitelist (common/src/rabbitmq). Known "
                      "exchanges: quorvalis.api.commands, quorvalis.alerts, quorvalis.alerts.enriched, "
                      "quorvalis.alerts.evaluated, quorvalis.bars, quorvalis.candles, quorvalis.config.updates, "
                      "quorvalis.market-data, quorvalis.news, quorvalis.news.context, quorvalis.pattern-alerts, "
                      "quorvalis.universe.updates, quorvalis.volume-acceleration, quorvalis.watchlist.commands");
        EXPECT_EQ(logs.lines(), Lines{});
        pika(missing("exchange", exchange));
    }
}

TEST_F(BrokerTopology, DeclaresQueuesAndMigratesOnlyInequivalentOnes) {
    // An exclusive queue of another connection makes the broker refuse our declaration with
    // RESOURCE_LOCKED; its name puts "inequivalent arg" into the refusal text without the 406.
    auto holder = runtime.run(platform::amqp::Connection::connect(url));
    ASSERT_TRUE(holder.has_value());
    auto holder_channel = runtime.run((*holder)->open_channel());
    ASSERT_TRUE(holder_channel.has_value());
    delete_queues({"tw inequivalent arg", "tw inequivalent arg.dlq"});
    platform::amqp::QueueDeclareOptions exclusive;
    exclusive.exclusive = true;
    ASSERT_TRUE(runtime.run((*holder_channel)->queue_declare("tw inequivalent arg", std::move(exclusive))));

    constexpr auto NONE = std::numeric_limits<std::uint64_t>::max();  // sent as -1, which the broker refuses
    struct Case {
        std::string queue;
        std::string before;  // pika script run before the declaration
        std::uint64_t ttl = TTL_MS;
        std::uint64_t dlq_ttl = DLQ_TTL_MS;
        std::string error;    // start of the expected error text; empty for success
        std::string refusal;  // reply code name in the expected error
        std::function<Lines(const std::string& q)> logged;
    };
    // The dead-letter queue's own target is declared with it: what expires there unread must
    // have somewhere to go.
    const auto parking = [](const std::string& q) {
        return LogLine{info, "Declared parking queue: " + q + ".dlq.unreadable (message TTL: 604800000ms)"};
    };
    auto declared = [&](const std::string& q) {
        return Lines{{info, "Declared queue: " + q + " (message TTL: 5000ms)"},
                     {info, "Declared DLQ: " + q + ".dlq (TTL: 60000ms)"},
                     parking(q)};
    };
    const Case cases[] = {
        {"tw-fresh", "", TTL_MS, DLQ_TTL_MS, "", "", declared},
        {"tw-same",
         "ch.queue_declare('tw-same', arguments={'x-dead-letter-exchange': '', 'x-dead-letter-routing-key': "
         "'tw-same.dlq', 'x-message-ttl': 5000})\nch.queue_declare('tw-same.dlq', arguments={'x-message-ttl': 60000, "
         "'x-dead-letter-exchange': '', 'x-dead-letter-routing-key': 'tw-same.dlq.unreadable'})",
         TTL_MS, DLQ_TTL_MS, "", "", declared},
        {"tw-other-ttl",
         "ch.queue_declare('tw-other-ttl', arguments={'x-dead-letter-exchange': '', 'x-dead-letter-routing-key': "
         "'tw-other-ttl.dlq', 'x-message-ttl': 1000})\nch.basic_publish('', 'tw-other-ttl', b'lost')",
         TTL_MS, DLQ_TTL_MS, "", "",
         [&](const std::string& q) {
             return Lines{{warn, "Queue " + q + " exists with different arguments, deleting and recreating..."},
                          {info, "Deleted queue: " + q},
                          {info, "Recreated queue: " + q + " with message TTL: 5000ms"},
                          {info, "Declared DLQ: " + q + ".dlq (TTL: 60000ms)"},
                          parking(q)};
         }},
        {"tw-dlq-other-ttl", "ch.queue_declare('tw-dlq-other-ttl.dlq', arguments={'x-message-ttl': 1000})", TTL_MS,
         DLQ_TTL_MS, "", "",
         [&](const std::string& q) {
             return Lines{{info, "Declared queue: " + q + " (message TTL: 5000ms)"},
                          {warn, "DLQ " + q + ".dlq exists with different arguments, deleting and recreating..."},
                          {info, "Deleted DLQ: " + q + ".dlq"},
                          {info, "Recreated DLQ: " + q + ".dlq with TTL: 60000ms"},
                          parking(q)};
         }},
        {"tw-invalid-ttl", "", NONE, DLQ_TTL_MS, "RabbitMQ error: Failed to declare queue tw-invalid-ttl: ",
         "PRECONDITION_FAILED", [](const std::string&) { return Lines{}; }},
        {"tw inequivalent arg", "", TTL_MS, DLQ_TTL_MS, "RabbitMQ error: Failed to declare queue tw inequivalent arg: ",
         "RESOURCE_LOCKED", [](const std::string&) { return Lines{}; }},
        {"tw-dlq-invalid-ttl", "", TTL_MS, NONE,
         "RabbitMQ error: Failed to declare DLQ tw-dlq-invalid-ttl.dlq: ", "PRECONDITION_FAILED",
         [](const std::string& q) {
             return Lines{{info, "Declared queue: " + q + " (message TTL: 5000ms)"}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        if (c.queue != "tw inequivalent arg") delete_queues({c.queue, c.queue + ".dlq", c.queue + ".dlq.unreadable"});
        if (!c.before.empty()) pika(c.before);
        logs.clear();
        auto result = runtime.run(pool->setup_queues_with_message_ttl(c.queue, c.queue + ".dlq", c.ttl, c.dlq_ttl));
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().to_string();
            // The broker accepts a re-declaration only with equivalent arguments; a migration drops
            // what the old queue held.
            pika(
                fmt::format("r = ch.queue_declare('{0}', arguments={{'x-dead-letter-exchange': '', "
                            "'x-dead-letter-routing-key': '{0}.dlq', 'x-message-ttl': 5000}})\n"
                            "assert r.method.message_count == 0, r\n"
                            "ch.queue_declare('{0}.dlq', arguments={{'x-message-ttl': 60000, "
                            "'x-dead-letter-exchange': '', 'x-dead-letter-routing-key': '{0}.dlq.unreadable'}})",
                            c.queue));
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_THAT(result.error().to_string(), StartsWith(c.error));
            EXPECT_THAT(result.error().to_string(), HasSubstr(c.refusal));
            // The decision to migrate or give up was taken on the broker's reply code, kept whole.
            EXPECT_EQ(platform::amqp::reply_code_name(result.error().reply_code()), c.refusal);
        }
        EXPECT_EQ(logs.lines(), c.logged(c.queue));
    }
}

// A queue and its dead-letter queue held as the other type, or with another expiry, are
// declared again as wanted; what the old ones held is dropped with them.
TEST_F(BrokerTopology, MigratesQueuesOfTheOtherTypeOrExpiry) {
    constexpr std::uint64_t DAY = 86'400'000;
    struct Case {
        std::string queue;
        QueueSettings from;
        QueueSettings to;
    };
    const auto settings = [&](QueueType type, std::uint64_t expires) {
        return QueueSettings{.type = type, .message_ttl_ms = TTL_MS, .dlq_ttl_ms = DLQ_TTL_MS, .expires_ms = expires};
    };
    const Case cases[] = {
        {"tw-to-quorum", settings(QueueType::Classic, 0), settings(QueueType::Quorum, DAY)},
        {"tw-to-classic", settings(QueueType::Quorum, DAY), settings(QueueType::Classic, DAY)},
        {"tw-to-expiring", settings(QueueType::Classic, 0), settings(QueueType::Classic, DAY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        delete_queues({c.queue, c.queue + ".dlq"});
        ASSERT_TRUE(runtime.run(pool->setup_queues(c.queue, c.from)));
        publish("", c.queue, "dropped by the migration");
        logs.clear();
        auto migrated = runtime.run(pool->setup_queues(c.queue, c.to));
        ASSERT_TRUE(migrated.has_value()) << migrated.error().to_string();
        EXPECT_EQ(logs.count(warn, "Queue " + c.queue + " exists with different arguments, deleting and recreating..."),
                  1u);
        EXPECT_EQ(
            logs.count(warn, "DLQ " + c.queue + ".dlq exists with different arguments, deleting and recreating..."),
            1u);
        const auto rows = ctl_rows({"list_queues", "name", "type", "durable", "messages"});
        const std::string type(queue_type_name(c.to.type));
        const std::string durable = c.to.type == QueueType::Quorum ? "true" : "false";
        EXPECT_TRUE(has_row(rows, c.queue + "\t" + type + "\t" + durable + "\t0"));
        EXPECT_TRUE(has_row(rows, c.queue + ".dlq\t" + type + "\t" + durable + "\t0"));
        // Declared again as wanted, it is accepted unchanged.
        logs.clear();
        ASSERT_TRUE(runtime.run(pool->setup_queues(c.queue, c.to)));
        EXPECT_EQ(logs.count(warn, "Queue " + c.queue + " exists with different arguments, deleting and recreating..."),
                  0u);
        delete_queues({c.queue, c.queue + ".dlq"});
    }
}

// The reason of the newest entry of the broker's x-death header; empty when there is none.
std::string death_reason(const platform::amqp::Delivery& delivery) {
    using platform::amqp::FieldArray;
    using platform::amqp::FieldTable;
    const auto& headers = delivery.properties.headers;
    const auto* deaths = headers ? headers->find("x-death") : nullptr;
    const auto* list = deaths ? deaths->get_if<FieldArray>() : nullptr;
    const auto* death = list && !list->empty() ? list->front().get_if<FieldTable>() : nullptr;
    const auto* reason = death ? death->find("reason") : nullptr;
    const auto* text = reason ? reason->get_if<std::string>() : nullptr;
    return text ? *text : std::string();
}

// Both ways out of the queue into its dead-letter queue: expiry after the time-to-live, and a
// rejection without requeueing; the broker records which in the x-death header.
TEST_F(BrokerTopology, DeadLettersExpiredAndRejectedMessages) {
    delete_queues({"tw-dead", "tw-dead.dlq"});
    ASSERT_TRUE(runtime.run(pool->setup_queues_with_message_ttl("tw-dead", "tw-dead.dlq", TTL_MS, DLQ_TTL_MS)));

    publish("", "tw-dead", "expires");
    EXPECT_EQ(message_count("tw-dead"), 1u);
    EXPECT_EQ(message_count("tw-dead.dlq"), 0u);
    EXPECT_TRUE(wait_for([&] { return message_count("tw-dead.dlq") == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(message_count("tw-dead"), 0u);

    publish("", "tw-dead", "rejected");
    {
        auto consumer = runtime.run(pool->consume("tw-dead", "tw-dead-consumer", 1));
        ASSERT_TRUE(consumer.has_value()) << consumer.error().to_string();
        auto delivery = runtime.run(consumer->next());
        ASSERT_TRUE(delivery.has_value() && delivery->has_value());
        EXPECT_EQ((*delivery)->body, "rejected");
        ASSERT_TRUE((*delivery)->nack(false).has_value());
        EXPECT_TRUE(wait_for([&] { return message_count("tw-dead.dlq") == 2; }, std::chrono::seconds(3)));
    }

    auto reader = runtime.run(pool->consume("tw-dead.dlq", "tw-dlq-reader", 10));
    ASSERT_TRUE(reader.has_value());
    std::vector<std::pair<std::string, std::string>> dead;  // body, reason
    for (int i = 0; i < 2; ++i) {
        auto delivery = runtime.run(reader->next());
        ASSERT_TRUE(delivery.has_value() && delivery->has_value());
        dead.emplace_back((*delivery)->body, death_reason(**delivery));
        ASSERT_TRUE((*delivery)->ack().has_value());
    }
    EXPECT_EQ(dead,
              (std::vector<std::pair<std::string, std::string>>{{"expires", "expired"}, {"rejected", "rejected"}}));
}

TEST_F(BrokerTopology, UniqueQueueIsCreatedHeldReusedAndSkippedWhileHeld) {
    const std::string q = "quorvalis.alerts.evaluated.tapewatch-terminal";
    delete_queues({q, q + ".dlq", q + "-1", q + "-1.dlq"});
    auto claim = [&] {
        return runtime.run(pool->claim_unique_queue(std::string(EVALUATED), "tapewatch-terminal", TTL_MS, DLQ_TTL_MS,
                                                    10, "tapewatch-terminal", 10));
    };

    auto first = claim();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->name, q);
    EXPECT_EQ(logs.count(info, "Created new queue '" + q + "' for consumer 'tapewatch-terminal' (message TTL: 5000ms)"),
              1u);
    EXPECT_EQ(logs.count(info, "Started consuming from queue: " + q + " (prefetch: 10)"), 1u);
    EXPECT_EQ(logs.count(info, "Consumer tapewatch-terminal holds queue " + q + " exclusively"), 1u);
    EXPECT_TRUE(has_row(ctl_rows({"list_consumers", "queue_name", "prefetch_count"}), q + "\t10"));
    // Both queues exist and the exchange's messages reach the first.
    pika(
        fmt::format("ch.queue_declare('{0}.dlq', passive=True)\n"
                    "ch.basic_publish('quorvalis.alerts.evaluated', '', b'alert')\n",
                    q));
    auto delivery = runtime.run(first->consumer.next());
    ASSERT_TRUE(delivery.has_value() && delivery->has_value());
    EXPECT_EQ((*delivery)->body, "alert");
    ASSERT_TRUE((*delivery)->ack().has_value());

    // A restarted instance finds its idle queue again.
    first = std::unexpected(QuorvalisError::Other("released"));
    ASSERT_TRUE(wait_for(
        [&] {
            return !has_row(ctl_rows({"list_consumers", "queue_name"}), q);
        },
        std::chrono::seconds(5)));
    logs.clear();
    auto restarted = claim();
    ASSERT_TRUE(restarted.has_value());
    EXPECT_EQ(restarted->name, q);
    EXPECT_EQ(
        logs.lines(),
        (Lines{
            {info, "Declared fanout exchange: quorvalis.alerts.evaluated"},
            {info, "Found available queue '" + q + "' (exists, 0 consumers) - ensuring queue/DLQ config is current"},
            {info, "Declared queue: " + q + " (message TTL: 5000ms)"},
            {info, "Declared DLQ: " + q + ".dlq (TTL: 60000ms)"},
            {info, "Declared parking queue: " + q + ".dlq.unreadable (message TTL: 604800000ms)"},
            {info, "Declared fanout exchange: quorvalis.alerts.evaluated"},
            {info, "Bound queue " + q + " to exchange quorvalis.alerts.evaluated"},
            {info, "Started consuming from queue: " + q + " (prefetch: 10)"},
            {info, "Consumer tapewatch-terminal holds queue " + q + " exclusively"},
        }));

    // While it is held, the next instance passes it over.
    logs.clear();
    auto second = claim();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->name, q + "-1");
    EXPECT_EQ(logs.count(debug, "Queue '" + q + "' has 1 active consumers, trying next"), 1u);
    EXPECT_EQ(
        logs.count(info, "Created new queue '" + q + "-1' for consumer 'tapewatch-terminal-1' (message TTL: 5000ms)"),
        1u);
}

TEST_F(BrokerTopology, AnExclusiveConsumeOfAHeldQueueIsRefusedWithAccessRefused) {
    delete_queues({"tw-held", "tw-held.dlq"});
    ASSERT_TRUE(runtime.run(pool->setup_queues_with_message_ttl("tw-held", "tw-held.dlq", TTL_MS, DLQ_TTL_MS)));
    struct Case {
        const char* what;
        bool holder_exclusive;
    };
    for (const Case& c : {Case{"held by a shared consumer", false}, Case{"held exclusively", true}}) {
        SCOPED_TRACE(c.what);
        auto holder = runtime.run(pool->consume("tw-held", "tw-holder", 1, c.holder_exclusive));
        ASSERT_TRUE(holder.has_value()) << holder.error().to_string();
        auto second = runtime.run(pool->consume("tw-held", "tw-second", 1, true));
        ASSERT_FALSE(second.has_value());
        ASSERT_NE(second.error().amqp_error(), nullptr);
        EXPECT_TRUE(is_access_refused(*second.error().amqp_error())) << second.error().to_string();
    }
}

// A quorum queue's broker lets a second consumer in beside an exclusive one; two instances that
// take such a queue at the same moment each see the other, and exactly one of them must keep it
// (both stepping back left the queue unread, and every later terminal one name further on).
TEST_F(BrokerTopology, OfTwoInstancesTakingOneQuorumQueueAtOnceExactlyOneKeepsIt) {
    const std::string q = "tw-contested";
    delete_queues({q, q + ".dlq"});
    const QueueSettings quorum{.type = QueueType::Quorum, .message_ttl_ms = TTL_MS, .dlq_ttl_ms = DLQ_TTL_MS};
    ASSERT_TRUE(runtime.run(pool->setup_queues(q, quorum)));
    const auto pools = std::vector{make_pool(1), make_pool(1)};
    const auto refused = [](const RabbitMQPool::Result<platform::amqp::Consumer>& r) {
        return !r && r.error().amqp_error() != nullptr && is_access_refused(*r.error().amqp_error());
    };
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(trial);
        int next = 0;
        auto results = runtime.run_all(2, [&] {
            auto& taker = pools[static_cast<std::size_t>(next)];
            return taker->consume_alone(q, fmt::format("tw-taker-{}", next++), 1, QueueType::Quorum);
        });
        ASSERT_EQ(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }), 1);
        ASSERT_EQ(std::count_if(results.begin(), results.end(), refused), 1);
        const auto consumers = [&] {
            const auto rows = ctl_rows({"list_consumers", "queue_name"});
            return std::count(rows.begin(), rows.end(), q);
        };
        ASSERT_TRUE(wait_for([&] { return consumers() == 1; }, std::chrono::seconds(5)));
        // A newcomer finds it held and is refused; the holder keeps it.
        auto late = runtime.run(pool->consume_alone(q, "tw-late", 1, QueueType::Quorum));
        EXPECT_TRUE(refused(late));
        results.clear();
        ASSERT_TRUE(wait_for([&] { return consumers() == 0; }, std::chrono::seconds(5)));
    }
}

TEST_F(BrokerTopology, GivesUpAfterMaxAttemptsWhenEveryCandidateIsHeld) {
    const std::string base = "tw-busy";
    const std::string prefix = "quorvalis.alerts.evaluated." + base;
    std::vector<platform::amqp::Consumer> consumers;
    for (std::uint32_t k = 0; k < 12; ++k) {
        const std::string expected = candidate_queue_name(EVALUATED, base, k);
        delete_queues({expected, expected + ".dlq"});
    }
    for (std::uint32_t k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        auto claimed =
            runtime.run(pool->claim_unique_queue(std::string(EVALUATED), base, TTL_MS, DLQ_TTL_MS, 12, base, 0));
        ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
        EXPECT_EQ(claimed->name, candidate_queue_name(EVALUATED, base, k));
        consumers.push_back(std::move(claimed->consumer));
    }
    logs.clear();
    auto thirteenth =
        runtime.run(pool->claim_unique_queue(std::string(EVALUATED), base, TTL_MS, DLQ_TTL_MS, 12, base, 0));
    ASSERT_FALSE(thirteenth.has_value());
    EXPECT_EQ(thirteenth.error().to_string(),
              "RabbitMQ error: Could not find available queue after 12 attempts (base: tw-busy)");
    Lines probes;
    for (const auto& line : logs.lines())
        if (line.level == debug) probes.push_back(line);
    ASSERT_EQ(probes.size(), 12u);
    EXPECT_EQ(probes[0].text, "Queue '" + prefix + "' has 1 active consumers, trying next");
    EXPECT_EQ(probes[11].text, "Queue '" + prefix + "-11' has 1 active consumers, trying next");
}

TEST_F(BrokerTopology, AProbeRefusedForAnotherReasonStopsTheSearch) {
    const std::string q = "quorvalis.alerts.evaluated.tw-locked";
    delete_queues({q, q + ".dlq", q + "-1", q + "-1.dlq"});
    auto holder = runtime.run(platform::amqp::Connection::connect(url));
    ASSERT_TRUE(holder.has_value());
    auto holder_channel = runtime.run((*holder)->open_channel());
    ASSERT_TRUE(holder_channel.has_value());
    platform::amqp::QueueDeclareOptions exclusive;
    exclusive.exclusive = true;
    ASSERT_TRUE(runtime.run((*holder_channel)->queue_declare(q, std::move(exclusive))));

    auto result = runtime.run(
        pool->claim_unique_queue(std::string(EVALUATED), "tw-locked", TTL_MS, DLQ_TTL_MS, 10, "tw-locked", 10));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().to_string(), StartsWith("RabbitMQ error: Failed to check queue '" + q + "': "));
    EXPECT_THAT(result.error().to_string(), HasSubstr("RESOURCE_LOCKED"));
    EXPECT_EQ(result.error().reply_code(), 405);
    pika(missing("queue", q + "-1"));
}

TEST_F(BrokerTopology, ConsumesWithManualAckAndTheAskedPrefetch) {
    delete_queues({"tw-consume", "tw-consume.dlq"});
    ASSERT_TRUE(runtime.run(pool->setup_queues_with_message_ttl("tw-consume", "tw-consume.dlq", TTL_MS, DLQ_TTL_MS)));
    std::vector<platform::amqp::Consumer> consumers;
    for (std::uint16_t prefetch : {0, 10}) {
        SCOPED_TRACE(prefetch);
        logs.clear();
        auto consumer = runtime.run(pool->consume("tw-consume", fmt::format("tw-prefetch-{}", prefetch), prefetch));
        ASSERT_TRUE(consumer.has_value()) << consumer.error().to_string();
        EXPECT_EQ(logs.lines(),
                  (Lines{{info, fmt::format("Started consuming from queue: tw-consume (prefetch: {})", prefetch)}}));
        consumers.push_back(std::move(*consumer));
    }
    const auto rows = ctl_rows({"list_consumers", "queue_name", "consumer_tag", "ack_required", "prefetch_count"});
    EXPECT_TRUE(has_row(rows, "tw-consume\ttw-prefetch-0\ttrue\t0"));
    EXPECT_TRUE(has_row(rows, "tw-consume\ttw-prefetch-10\ttrue\t10"));

    auto missing = runtime.run(pool->consume("tw-no-such-queue", "tw-missing", 1));
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().to_string(), StartsWith("RabbitMQ error: Failed to start consuming: "));
    EXPECT_THAT(missing.error().to_string(), HasSubstr("NOT_FOUND"));
    EXPECT_TRUE(missing.error().is_not_found());
}

// Binding maintenance runs here on an exchange outside the whitelist, which it must not consult.
class BindingMaintenance : public BrokerTopology {
protected:
    void SetUp() override {
        BrokerTopology::SetUp();
        pika(
            "ch.exchange_delete('tw.maintained')\nch.queue_delete('tw-maintained')\nch.queue_declare('tw-maintained')");
    }
    std::string verified = "Verified binding: queue tw-maintained -> exchange tw.maintained";
    std::string failed = "Failed to verify binding tw-maintained -> tw.maintained: ";
    std::size_t warnings() {
        std::size_t n = 0;
        for (const auto& line : logs.lines()) n += line.level == warn && line.text.starts_with(failed);
        return n;
    }
};

TEST_F(BindingMaintenance, FirstPassRunsAtOnceAndRecreatesAMissingExchange) {
    start_binding_maintenance(pool, "tw-maintained", "tw.maintained", std::chrono::seconds(300));
    ASSERT_TRUE(wait_for_line(info, "Re-established binding: queue tw-maintained -> exchange tw.maintained",
                              std::chrono::seconds(10)));
    EXPECT_EQ(logs.lines(),
              (Lines{
                  {info, "Exchange tw.maintained not found while binding queue tw-maintained, re-creating exchange"},
                  {info, "Declared fanout exchange: tw.maintained"},
                  {info, "Re-established binding: queue tw-maintained -> exchange tw.maintained"},
              }));
    pika(durable_fanout("tw.maintained"));
    publish("tw.maintained", "", "through the re-created exchange");
    EXPECT_TRUE(wait_for([&] { return message_count("tw-maintained") == 1; }, std::chrono::seconds(3)));
}

TEST_F(BindingMaintenance, VerifiesEveryPeriodAndRepairsADeletedExchange) {
    pika("ch.exchange_declare('tw.maintained', 'fanout', durable=True)");
    start_binding_maintenance(pool, "tw-maintained", "tw.maintained", std::chrono::seconds(1));
    ASSERT_TRUE(wait_for([&] { return logs.count(debug, verified) >= 2; }, std::chrono::seconds(10)));

    pika("ch.exchange_delete('tw.maintained')");
    ASSERT_TRUE(wait_for_line(info, "Re-established binding: queue tw-maintained -> exchange tw.maintained",
                              std::chrono::seconds(10)));
    EXPECT_EQ(
        logs.count(info, "Exchange tw.maintained not found while binding queue tw-maintained, re-creating exchange"),
        1u);
    publish("tw.maintained", "", "after the repair");
    EXPECT_TRUE(wait_for([&] { return message_count("tw-maintained") == 1; }, std::chrono::seconds(3)));

    // A deleted queue is the consumer's to re-create: the pass reports it and the task goes on.
    pika("ch.queue_delete('tw-maintained')");
    ASSERT_TRUE(wait_for([&] { return warnings() >= 2; }, std::chrono::seconds(10)));
    for (const auto& line : logs.lines()) {
        if (line.level == warn && line.text.starts_with(failed)) {
            EXPECT_THAT(line.text, StartsWith(failed + "RabbitMQ error: Failed to bind queue tw-maintained to exchange "
                                                       "tw.maintained after re-creating: "));
        }
    }
    pika(missing("queue", "tw-maintained"));
}

TEST_F(BindingMaintenance, KeepsGoingWhileTheBrokerIsDownAndRecoversAfter) {
    start_binding_maintenance(pool, "tw-maintained", "tw.maintained", std::chrono::seconds(1));
    ASSERT_TRUE(wait_for_line(info, "Re-established binding: queue tw-maintained -> exchange tw.maintained",
                              std::chrono::seconds(10)));
    {
        BrokerStopped stopped;
        logs.clear();
        ASSERT_TRUE(wait_for([&] { return warnings() >= 2; }, std::chrono::seconds(10)));
    }
    // The restarted broker lost the non-durable queue; the consumer would declare it again.
    pika("ch.queue_declare('tw-maintained')");
    const auto before = logs.lines().size();
    ASSERT_TRUE(wait_for(
        [&] {
            auto lines = logs.lines();
            return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), [&](const LogLine& l) {
                return l.text == verified ||
                       l.text == "Re-established binding: queue tw-maintained -> exchange tw.maintained";
            });
        },
        std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quorvalis::common
