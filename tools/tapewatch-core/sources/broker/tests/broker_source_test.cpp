// BrokerSource in-process against the real broker (TAPEWATCH_AMQP_URL, TAPEWATCH_RABBITMQ_DIR):
// the events it sends, what it acknowledges and rejects, its error chains, its recovery.
// Messages are published and queues inspected with pika, a peer independent of our client.
#include "tools/tapewatch-core/sources/broker/broker_source.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/select.hpp"
#include "platform/async/spawn.hpp"

namespace {

namespace asio = boost::asio;
using tapewatch::core::AlertEvent;
using tapewatch::core::BrokerSource;

constexpr const char* EXCHANGE = "quorvalis.alerts.evaluated";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        throw std::runtime_error(std::string(name) + " is not set: no broker to test against");
    return v;
}

std::string shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) throw std::runtime_error("popen failed");
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    if (::pclose(p) != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
    return out;
}

// A pika snippet run with Debian's Python; `URL` is the broker's URL inside it.
std::string pika(const std::string& body) {
    const std::string script =
        "import os,sys,json,pika\nURL=os.environ['TAPEWATCH_AMQP_URL']\n"
        "conn=pika.BlockingConnection(pika.URLParameters(URL))\nch=conn.channel()\n" +
        body + "\nconn.close()\n";
    const std::string path = "/tmp/tapewatch-consumer-test-" + std::to_string(::getpid()) + ".py";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    return shell("/usr/bin/python3 " + path);
}

std::string valid_alert(const std::string& symbol) {
    return R"({"recommendation":"TAKE","confidence_score":0.8,"reasoning":[],"evaluation_latency_us":5,)"
           R"("quality_tier":"A","symbol":")" +
           symbol +
           R"(","timestamp":"2025-03-14T13:45:12Z","alert_type":"hod_break","price":4.37,"volume":1000,)"
           R"("volume_ratio":2.0,"session":"regular","details":{"type":"hod_break","previous_hod":4.3,)"
           R"("percent_above_hod":1.0,"break_count":1}})";
}

// Bodies go through a JSON file so that no quoting can alter them; returns its path.
std::string bodies_file(const std::vector<std::string>& bodies) {
    const std::string path = "/tmp/tapewatch-consumer-bodies-" + std::to_string(::getpid()) + ".json";
    std::string json = "[";
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        json += i ? "," : "";
        json += "\"";
        for (char c : bodies[i]) json += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        json += "\"";
    }
    json += "]";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(json.c_str(), f);
        std::fclose(f);
    }
    return path;
}

void publish(const std::vector<std::string>& bodies) {
    const std::string path = bodies_file(bodies);
    pika("ch.confirm_delivery()\nch.exchange_declare('" + std::string(EXCHANGE) + "','fanout',durable=True)\n" +
         "for b in json.load(open('" + path + "')): ch.basic_publish('" + EXCHANGE + "','',b)");
}

// Messages ready in `queue`, -1 when it does not exist.
long depth(const std::string& queue) {
    const auto out = pika("try:\n    print(ch.queue_declare('" + queue +
                          "',passive=True).method.message_count)\nexcept Exception:\n    print(-1)\n"
                          "    conn=pika.BlockingConnection(pika.URLParameters(URL))");
    return std::stol(out);
}

void delete_queues(const std::string& queue) {
    pika("ch.queue_delete('" + queue + "')\nch.queue_delete('" + queue + ".dlq')\nch.queue_delete('" + queue +
         ".dlq.unreadable')");
}

std::string rabbitmqctl(const std::string& args) {
    return shell(std::string(TAPEWATCH_SOURCE_DIR) + "/scripts/rabbitmq ctl " + env("TAPEWATCH_RABBITMQ_DIR") + " " +
                 args);
}

// Log lines as "level message", captured from spdlog's default logger.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    [[nodiscard]] std::vector<std::string> lines() const {
        auto all = sink_->last_formatted();
        for (auto& l : all) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        }
        return all;
    }
    [[nodiscard]] std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// What an event is, in one word plus its text, for readable comparisons.
std::string describe(const AlertEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, AlertEvent::Evaluated>)
                return (v.late ? "Late " : "Evaluated ") + v.alert.enriched.alert.symbol;
            else if constexpr (std::is_same_v<V, AlertEvent::Connected>)
                return "Connected";
            else if constexpr (std::is_same_v<V, AlertEvent::Disconnected>)
                return "Disconnected";
            else if constexpr (std::is_same_v<V, AlertEvent::Error>)
                return "Error " + v.error.message();
            else if constexpr (std::is_same_v<V, AlertEvent::Rejected>)
                return "Rejected";
            else if constexpr (std::is_same_v<V, AlertEvent::Reclaiming>)
                return "Reclaiming";
            else
                return "other";
        },
        e.value);
}

// One source run on a single-threaded context, driven step by step from the test body.
class Harness {
public:
    explicit Harness(std::string name) : name_(std::move(name)) {
        auto [tx, rx] = platform::async::make_channel<AlertEvent>(io_.get_executor());
        events_tx_.emplace(std::move(tx));
        events_rx_.emplace(std::move(rx));
        auto [stx, srx] = platform::async::make_watch(io_.get_executor(), false);
        shutdown_tx_.emplace(std::move(stx));
        shutdown_rx_.emplace(std::move(srx));
    }

    std::string queue() const { return std::string(EXCHANGE) + "." + name_; }
    const std::string& name() const { return name_; }

    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::optional<T> out;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(
            io_,
            [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
                o.emplace(co_await std::move(t));
            }(std::move(task), out),
            [&](std::exception_ptr e) {
                failure = e;
                done = true;
            });
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
        if (!done) throw std::runtime_error("timed out");
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }

    void create(std::string url = env("TAPEWATCH_AMQP_URL")) {
        auto made = run(BrokerSource::create(url, EXCHANGE, name_, 10));
        ASSERT_TRUE(made.has_value()) << made.error().report();
        source_.emplace(std::move(*made));
        source_->set_reconnect_delay(std::chrono::milliseconds(300));
    }

    void start() {
        task_.emplace(platform::async::spawn(io_.get_executor(), source_->run(std::move(*events_tx_), *shutdown_rx_)));
        events_tx_.reset();
    }

    // The next event within `timeout`, or nullopt; kept whole, nothing acknowledged.
    std::optional<AlertEvent> next_raw_event(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
        return run([this, timeout]() -> asio::awaitable<std::optional<AlertEvent>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
            auto got = events_rx_->try_receive();
            if (!got) {
                co_await platform::async::select(events_rx_->async_wait_ready(),
                                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
                got = events_rx_->try_receive();
            }
            if (!got) co_return std::nullopt;
            co_return std::move(*got);
        }());
    }

    // The next event within `timeout`, or nullopt; an alert is acknowledged as the loop does
    // once it has drawn it.
    std::optional<std::string> next_event(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
        auto got = next_raw_event(timeout);
        if (!got) return std::nullopt;
        got->acknowledgement().settle();
        return describe(*got);
    }

    std::vector<std::string> events(std::size_t n) {
        std::vector<std::string> out;
        while (out.size() < n) {
            auto e = next_event();
            if (!e) break;
            out.push_back(*e);
        }
        return out;
    }

    // Sets the shutdown signal and waits for the run's result.
    std::expected<void, tapewatch::core::Error> stop(
        std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
        shutdown_tx_->send(true);
        const auto t0 = std::chrono::steady_clock::now();
        auto result =
            run([this]() -> asio::awaitable<platform::async::TaskResult<std::expected<void, tapewatch::core::Error>>> {
                co_return co_await task_->async_join();
            }());
        stop_took_ = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(stop_took_, within);
        if (!result) std::rethrow_exception(result.error());
        return std::move(*result);
    }

    BrokerSource& source() { return *source_; }
    void release_source() { source_.reset(); }

private:
    std::string name_;
    asio::io_context io_;
    std::optional<tapewatch::core::AlertEventSender> events_tx_;
    std::optional<tapewatch::core::AlertEventReceiver> events_rx_;
    std::optional<tapewatch::core::ShutdownSender> shutdown_tx_;
    std::optional<tapewatch::core::ShutdownReceiver> shutdown_rx_;
    std::optional<BrokerSource> source_;
    std::optional<platform::async::JoinHandle<std::expected<void, tapewatch::core::Error>>> task_;
    std::chrono::steady_clock::duration stop_took_{};
};

std::string unique_name(const char* what) {
    static int counter = 0;
    return std::string("test-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class BrokerSourceTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& q : queues_) delete_queues(q);
    }
    Harness& make(const char* what) {
        harness_ = std::make_unique<Harness>(unique_name(what));
        queues_.push_back(harness_->queue());
        return *harness_;
    }
    LogCapture log_;
    std::unique_ptr<Harness> harness_;
    std::vector<std::string> queues_;
};

TEST_F(BrokerSourceTest, SendsDecodedAlertsAcksThemAndDeadLettersUndecodableOnes) {
    auto& h = make("deliveries");
    h.create();
    h.start();
    ASSERT_EQ(h.next_event(), "Connected");
    EXPECT_EQ(log_.count("info Consuming from queue: " + h.queue()), 1u);
    EXPECT_EQ(log_.count("info Connected to RabbitMQ, consuming from " + h.queue()), 1u);
    EXPECT_EQ(log_.count("info Started periodic binding maintenance task (every 5 minutes)"), 1u);

    struct Case {
        std::string body;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {valid_alert("AAA"), true},
        {"this is not json", false},
        {R"({"recommendation":"TAKE"})", false},  // no quality_tier and much more
        {valid_alert("BBB"), true},
        {std::string(valid_alert("CCC")).replace(valid_alert("CCC").find(R"("quality_tier":"A",)"), 19, ""), false},
        {valid_alert("DDD"), true},
    };
    std::vector<std::string> bodies;
    for (const auto& c : cases) bodies.push_back(c.body);
    publish(bodies);

    // A rejected delivery is only counted by the loop: it carries nothing to acknowledge.
    EXPECT_EQ(h.events(6), (std::vector<std::string>{"Evaluated AAA", "Rejected", "Rejected", "Evaluated BBB",
                                                     "Rejected", "Evaluated DDD"}));
    EXPECT_EQ(h.next_event(std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_EQ(log_.count("error Failed to parse evaluated alert: "), 3u);
    EXPECT_EQ(log_.count("error Failed to parse evaluated alert: missing field `quality_tier`"), 1u);
    EXPECT_EQ(depth(h.queue()), 0) << "every delivery was acknowledged or rejected";
    EXPECT_EQ(depth(h.queue() + ".dlq"), 3) << "rejected deliveries are dead-lettered";

    ASSERT_TRUE(h.stop().has_value());
    EXPECT_EQ(log_.count("info Shutdown signal received"), 1u);
    EXPECT_EQ(rabbitmqctl("list_consumers -q queue_name").find(h.queue() + "\n"), std::string::npos);
}

TEST_F(BrokerSourceTest, AnAlertStaysWithTheBrokerUntilTheLoopSettlesIt) {
    auto& h = make("unsettled");
    h.create();
    h.start();
    ASSERT_EQ(h.next_event(), "Connected");
    publish({valid_alert("ONE"), valid_alert("TWO"), valid_alert("THREE")});

    // ONE is drawn and settled; TWO and THREE reach the loop, which stops before drawing them.
    EXPECT_EQ(h.next_event(), "Evaluated ONE");
    std::vector<AlertEvent> undrawn;
    for (int i = 0; i < 2; ++i) {
        auto e = h.next_raw_event();
        ASSERT_TRUE(e.has_value());
        EXPECT_TRUE(e->acknowledgement().pending()) << describe(*e);
        undrawn.push_back(std::move(*e));
    }
    EXPECT_EQ(describe(undrawn[0]), "Evaluated TWO");
    EXPECT_EQ(describe(undrawn[1]), "Evaluated THREE");
    EXPECT_FALSE(AlertEvent(AlertEvent::Connected{}).acknowledgement().pending());
    ASSERT_TRUE(h.stop().has_value());

    // The source's channel is closed: the broker takes the two unsettled deliveries back.
    long ready = 0;
    for (int i = 0; i < 50 && (ready = depth(h.queue())) != 2; ++i) ::usleep(100'000);
    EXPECT_EQ(ready, 2) << "only the settled alert was acknowledged";
    // Settling after the channel closed cannot acknowledge any more, and says so.
    for (auto& e : undrawn) e.acknowledgement().settle();
    EXPECT_EQ(log_.count("error Failed to ack message: "), 2u);

    // A consumer started again on the queue is handed exactly those two.
    Harness again(h.name());
    again.create();
    again.start();
    EXPECT_EQ(again.events(3), (std::vector<std::string>{"Connected", "Evaluated TWO", "Evaluated THREE"}));
    EXPECT_EQ(again.next_event(std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_EQ(depth(h.queue()), 0);
    ASSERT_TRUE(again.stop().has_value());
}

TEST_F(BrokerSourceTest, ErrorChainsOfCreationAndSetUp) {
    {
        SCOPED_TRACE("unreachable broker");
        auto& h = make("unreachable");
        auto made = h.run(BrokerSource::create("amqp://guest:guest@127.0.0.1:1/%2f", EXCHANGE, "x", 10));
        ASSERT_FALSE(made.has_value());
        const auto chain = made.error().chain();
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "Failed to create RabbitMQ pool");
        EXPECT_EQ(chain[1].rfind("RabbitMQ error: Failed to connect: ", 0), 0u) << chain[1];
    }
    {
        SCOPED_TRACE("exchange the library may not bind to");
        const std::string name = unique_name("setup");
        const std::string exchange = "tapewatch.test.not-allowed";
        queues_.push_back(exchange + "." + name);
        Harness h(name);
        auto made = h.run(BrokerSource::create(env("TAPEWATCH_AMQP_URL"), exchange, name, 10));
        ASSERT_TRUE(made.has_value());
        auto [tx, rx] = platform::async::make_channel<AlertEvent>(asio::system_executor());
        auto [stx, srx] = platform::async::make_watch(asio::system_executor(), false);
        const auto lines_before = log_.lines().size();
        auto result = h.run(made->run(std::move(tx), srx));
        ASSERT_FALSE(result.has_value());
        const auto chain = result.error().chain();
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "Failed to setup fanout consumer queue");
        EXPECT_EQ(chain[1].rfind("RabbitMQ error: ", 0), 0u) << chain[1];
        EXPECT_FALSE(rx.try_receive().has_value()) << "no event is sent when set-up fails";
        const auto lines = log_.lines();
        for (std::size_t i = lines_before; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].find("onsum"), std::string::npos) << "the consumer logs nothing: " << lines[i];
        }
        pika("ch.exchange_delete('" + exchange + "')");
    }
}

TEST_F(BrokerSourceTest, ReconnectsAfterTheBrokerDropsTheConnection) {
    auto& h = make("reconnect");
    h.create();
    h.start();
    ASSERT_EQ(h.next_event(), "Connected");
    rabbitmqctl("close_all_connections test");

    // Either an error item or the end of the stream, then the pause, then consuming again.
    auto first = h.next_event();
    ASSERT_TRUE(first.has_value());
    if (first->rfind("Error ", 0) == 0) {
        EXPECT_EQ(log_.count("error Consumer error: "), 1u);
        first = h.next_event();
    } else {
        EXPECT_EQ(log_.count("warning Consumer stream ended"), 1u);
    }
    EXPECT_EQ(first, "Disconnected");
    ASSERT_EQ(h.next_event(), "Connected");
    EXPECT_GE(log_.count("info Reconnecting to RabbitMQ..."), 1u);
    EXPECT_EQ(log_.count("info Connected to RabbitMQ, consuming from " + h.queue()), 2u);

    publish({valid_alert("AFTER")});
    EXPECT_EQ(h.next_event(), "Evaluated AFTER");
    ASSERT_TRUE(h.stop().has_value());
}

TEST_F(BrokerSourceTest, DeclaresItsQueueAgainWhenItVanishes) {
    auto& h = make("vanish");
    h.create();
    h.start();
    ASSERT_EQ(h.next_event(), "Connected");
    delete_queues(h.queue());  // what a broker restart does to a non-durable queue

    EXPECT_EQ(h.next_event(), "Disconnected");
    ASSERT_EQ(h.next_event(), "Connected");
    EXPECT_EQ(log_.count("warning Queue " + h.queue() + " no longer exists on the broker, declaring it again"), 1u);
    publish({valid_alert("BACK"), "not json"});
    EXPECT_EQ(h.next_event(), "Evaluated BACK");
    EXPECT_EQ(h.next_event(), "Rejected");
    // The dead-letter queue came back too. Waiting for an event keeps the source running.
    for (int i = 0; i < 50 && depth(h.queue() + ".dlq") != 1; ++i) {
        EXPECT_EQ(h.next_event(std::chrono::milliseconds(100)), std::nullopt);
    }
    EXPECT_EQ(depth(h.queue() + ".dlq"), 1);
    ASSERT_TRUE(h.stop().has_value());
}

// Publishes `bodies` straight into `queue` with a time-to-live of 1 ms: with nobody consuming,
// each expires at once into the queue's dead-letter queue, as alerts do while a terminal is away.
void expire_into_dead_letters(const std::string& queue, const std::vector<std::string>& bodies) {
    const std::string path = bodies_file(bodies);
    pika("ch.confirm_delivery()\nfor b in json.load(open('" + path + "')): ch.basic_publish('','" + queue +
         "',b,pika.BasicProperties(expiration='1'))");
}

TEST_F(BrokerSourceTest, ReadsWhatExpiredWhileAwayLateAndOldestFirstBeforeLiveAlerts) {
    auto& h = make("late");
    h.create();
    h.start();
    ASSERT_EQ(h.next_event(), "Connected");
    publish({"not json"});  // rejected, not expired: the operator's, never a late alert
    EXPECT_EQ(h.next_event(), "Rejected");
    for (int i = 0; i < 50 && depth(h.queue() + ".dlq") != 1; ++i) {
        EXPECT_EQ(h.next_event(std::chrono::milliseconds(100)), std::nullopt);
    }
    ASSERT_TRUE(h.stop().has_value());
    h.release_source();  // the terminal is away

    expire_into_dead_letters(h.queue(),
                             {valid_alert("OLD1"), valid_alert("OLD2"), "expired but not json", valid_alert("OLD3")});
    for (int i = 0; i < 50 && depth(h.queue() + ".dlq") != 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(depth(h.queue() + ".dlq"), 5);

    Harness back(h.name());
    back.create();
    back.start();
    publish({valid_alert("LIVE")});
    EXPECT_EQ(back.events(5),
              (std::vector<std::string>{"Late OLD1", "Late OLD2", "Late OLD3", "Connected", "Evaluated LIVE"}));
    EXPECT_EQ(log_.count("info Read 3 late alerts from " + h.queue() + ".dlq (0 left there)"), 1u);
    EXPECT_EQ(log_.count("warning Moved 2 unreadable messages from " + h.queue() + ".dlq to " + h.queue() +
                         ".dlq.unreadable"),
              1u);
    // The acknowledged late alerts are gone; the other two wait in the parking queue, in their
    // order, for the operator, and no longer in front of later late alerts.
    for (int i = 0; i < 50 && depth(h.queue() + ".dlq") != 0; ++i) {
        EXPECT_EQ(back.next_event(std::chrono::milliseconds(100)), std::nullopt);
    }
    EXPECT_EQ(depth(h.queue() + ".dlq"), 0);
    EXPECT_EQ(pika("for _ in range(2):\n    m,p,b=ch.basic_get('" + h.queue() +
                   ".dlq.unreadable')\n    print(p.headers['x-death'][-1]['reason'], b.decode())\n"
                   "ch.basic_nack(m.delivery_tag, multiple=True)"),
              "rejected not json\nexpired expired but not json\n");
    ASSERT_TRUE(back.stop().has_value());
}

TEST_F(BrokerSourceTest, AQueueTakenWhileAwayMakesTheSourceChooseAgain) {
    auto& h = make("taken");
    h.create();
    h.start();
    ASSERT_EQ(h.next_event(), "Connected");
    h.source().set_reconnect_delay(std::chrono::seconds(3));
    h.source().set_reclaim_window(std::chrono::seconds(2));
    rabbitmqctl("close_all_connections test");
    auto first = h.next_event();
    if (first && first->rfind("Error ", 0) == 0) first = h.next_event();
    ASSERT_EQ(first, "Disconnected");

    // Another terminal of the same name starts during the pause and takes the queue.
    Harness other(h.name());
    other.create();
    other.start();
    ASSERT_EQ(other.next_event(), "Connected");
    queues_.push_back(h.queue() + "-1");

    // First it waits, in case the one holding the queue is its own dead connection.
    ASSERT_EQ(h.next_event(), "Reclaiming");
    ASSERT_EQ(h.next_event(), "Connected");
    EXPECT_EQ(log_.count("warning Queue " + h.queue() + " is held by another terminal now, choosing a queue again"),
              1u);
    EXPECT_EQ(log_.count("warning Now consuming from queue " + h.queue() + "-1: queue " + h.queue() +
                         " was taken by another terminal"),
              1u);
    publish({valid_alert("BOTH")});
    EXPECT_EQ(h.next_event(), "Evaluated BOTH");
    EXPECT_EQ(other.next_event(), "Evaluated BOTH");
    ASSERT_TRUE(h.stop().has_value());
    ASSERT_TRUE(other.stop().has_value());
}

TEST_F(BrokerSourceTest, ShutdownDuringThePauseReturnsAtOnceWithoutALogLine) {
    auto& h = make("pause");
    h.create();
    h.source().set_reconnect_delay(std::chrono::seconds(30));
    h.start();
    ASSERT_EQ(h.next_event(), "Connected");
    rabbitmqctl("close_all_connections test");
    for (auto e = h.next_event(); e && *e != "Disconnected"; e = h.next_event()) {
    }
    // Let the source reach its pause before the signal is set.
    EXPECT_EQ(h.next_event(std::chrono::milliseconds(300)), std::nullopt);
    const auto before = log_.lines().size();
    ASSERT_TRUE(h.stop(std::chrono::milliseconds(1000)).has_value());
    const auto after = log_.lines();
    std::string added;
    for (std::size_t i = before; i < after.size(); ++i) added += after[i] + "\n";
    EXPECT_EQ(added.find("Reconnecting to RabbitMQ"), std::string::npos) << added;
    EXPECT_EQ(added.find("Shutdown signal received"), std::string::npos) << added;
    EXPECT_EQ(added.find("Connected to RabbitMQ"), std::string::npos) << added;
}

// SIGSTOP on the broker's VM for as long as it lives: connections are accepted by the kernel and
// then nothing answers. Resumed even when the test fails, so later tests find a broker.
class PausedBroker {
public:
    PausedBroker() {
        shell(std::string(TAPEWATCH_SOURCE_DIR) + "/scripts/rabbitmq pause " + env("TAPEWATCH_RABBITMQ_DIR"));
    }
    ~PausedBroker() {
        shell(std::string(TAPEWATCH_SOURCE_DIR) + "/scripts/rabbitmq resume " + env("TAPEWATCH_RABBITMQ_DIR"));
    }
    PausedBroker(const PausedBroker&) = delete;
    PausedBroker& operator=(const PausedBroker&) = delete;
};

TEST_F(BrokerSourceTest, ShutdownWhileReconnectingToASilentBrokerEndsAtOnce) {
    auto& h = make("silent");
    h.create();
    h.start();
    ASSERT_EQ(h.next_event(), "Connected");
    rabbitmqctl("close_all_connections test");
    for (auto e = h.next_event(); e && *e != "Disconnected"; e = h.next_event()) {
    }
    {
        PausedBroker paused;
        // Past the 300 ms pause: the next attempt now waits on the broker's handshake, which has
        // a deadline of 30 s of its own.
        EXPECT_EQ(h.next_event(std::chrono::milliseconds(1500)), std::nullopt);
        EXPECT_GE(log_.count("info Reconnecting to RabbitMQ..."), 1u);
        ASSERT_TRUE(h.stop(std::chrono::milliseconds(1000)).has_value());
        EXPECT_EQ(log_.count("info Shutdown requested, stopping consumer"), 1u);
    }
    EXPECT_EQ(log_.count("info Connected to RabbitMQ, consuming from " + h.queue()), 1u);
}

}  // namespace
