/*
 * Runs WebSocketSource against a WsPeer on the local machine and checks it from three sides: the
 * events it sends, the lines it logs and what the peer reports. Running drives the source on its
 * own thread and gathers its events, while CaptureSink stores the log lines with their times. As
 * these sides advance independently, the tests wait for a line or an event before they assert on
 * it. The fixture must install its logger before a source starts, and the table tests do so again
 * for each case. The last part repeats the connection over TLS with certificates made for the run.
 */
#include "tools/tapewatch-core/sources/websocket/websocket_source.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "tools/tapewatch-core/sources/websocket/tests/ws_peer.hpp"

namespace tapewatch::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::WsPeer;
using Clock = std::chrono::steady_clock;

// ---- seams: captured log lines, events seen by the loop ----

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    // Taken when the line reaches the sink; the reconnect tests subtract these times to measure
    // the pause between attempts.
    Clock::time_point at;
};

// Keeps log lines in memory. The source logs on its own thread while the test reads, so both sides
// go through the mutex_ of base_sink: spdlog holds it around sink_it_, and lines() takes it to
// return a copy.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view that is valid only during this call, so its text is copied.
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), Clock::now()});
        // Setting the variable to any value also prints each captured line to stderr, as the
        // capture logger has no other sink.
        if (std::getenv("TAPEWATCH_TEST_ECHO_LOG") != nullptr) fprintf(stderr, "LOG %s\n", lines_.back().text.c_str());
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

// The enumerators must follow the order of alternatives in AlertEvent::value, because collect
// casts the variant's index straight to Kind.
enum class Kind { Evaluated, Row, News, Connected, Disconnected, Error };

struct Seen {
    Kind kind;
    std::string symbol;  // row or news
    double price = 0.0;  // row
};

// The source's `run` on its own io_context thread, as the program's source task runs it, with
// the loop's end of the channel drained into `events()`.
class Running {
public:
    // Prepares both ends of the event channel and the shutdown watch, queues the source and the
    // collector, and only then starts the thread. io_context::run returns as soon as it has no
    // work, so a thread started before the co_spawn calls could end at once.
    explicit Running(std::string url) : source_(WebSocketSource::create(std::move(url))) {
        auto [events_tx, events_rx] = platform::async::make_channel<AlertEvent>(io_.get_executor());
        auto [shutdown_tx, shutdown_rx] = platform::async::make_watch<bool>(io_.get_executor(), false);
        shutdown_.emplace(std::move(shutdown_tx));
        // The source and the collector share one strand, so their handlers do not run at the same
        // time.
        auto strand = asio::make_strand(io_);
        asio::co_spawn(strand, source_.run(std::move(events_tx), std::move(shutdown_rx)), [this](std::exception_ptr e) {
            // Stored before finished_, so a thread that sees finished_ set also sees whether run
            // ended with an exception.
            crashed_ = static_cast<bool>(e);
            finished_ = true;
        });
        asio::co_spawn(strand, collect(std::move(events_rx)), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { stop(); }

    /// Sets the shutdown signal and waits for `run` to return; false when it did not within 15 s.
    bool stop() {
        // Only the first call shuts down and joins. Later ones, including the one from the
        // destructor after a test has called stop itself, find the thread joined and just report
        // the outcome.
        if (thread_.joinable()) {
            shutdown_->send(true);
            bool ended = wait_until([&] { return finished_.load(); }, 15s);
            // Makes io_.run return even if run has not ended or the collector still waits; without
            // it the join could block for good.
            io_.stop();
            thread_.join();
            return ended && !crashed_;
        }
        return finished_ && !crashed_;
    }

    // Sends the signal without waiting, so that a test can time how long run takes to end.
    void signal_shutdown() { shutdown_->send(true); }
    [[nodiscard]] bool finished() const { return finished_; }

    std::vector<Seen> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Polls every 10 ms until `done` holds or the time is up. The condition is tested before the
    // clock, so it is tried at least once even with a zero timeout. It runs on the calling thread
    // and must do its own locking, as events() and logged() do.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    asio::awaitable<void> collect(AlertEventReceiver rx) {
        // An empty result from the receiver ends the loop.
        while (auto event = co_await rx.async_receive()) {
            // The cast relies on Kind matching the variant's order. Symbol and price stay empty
            // and 0 for events that are neither a row nor news.
            Seen seen{static_cast<Kind>(event->value.index()), {}, 0.0};
            if (auto* row = std::get_if<AlertEvent::Row>(&event->value)) {
                seen.symbol = row->row.symbol;
                seen.price = row->row.price;
            } else if (auto* news = std::get_if<AlertEvent::News>(&event->value)) {
                seen.symbol = news->context.symbol;
            }
            // Locked only for the push, after the co_await: a coroutine that suspended with the
            // mutex held would block events() in the test thread.
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(seen));
        }
    }

    // Declared before io_ and so destroyed after it. Destroying io_ also destroys coroutines still
    // suspended in it, and run is a coroutine on this object.
    WebSocketSource source_;
    asio::io_context io_;
    std::optional<ShutdownSender> shutdown_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> crashed_{false};
    std::mutex mutex_;
    std::vector<Seen> events_;
};

std::vector<Kind> kinds(const std::vector<Seen>& events) {
    std::vector<Kind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

// Returns the peer's reports whose "event" equals the given name, in the order they were printed.
// Each line of the peer's output must be a JSON object with an "event" key, since parse and at
// throw otherwise.
std::vector<nlohmann::json> peer_events(const WsPeer& peer, const std::string& event) {
    std::vector<nlohmann::json> out;
    for (const auto& line : peer.lines()) {
        auto j = nlohmann::json::parse(line);
        if (j.at("event") == event) out.push_back(std::move(j));
    }
    return out;
}

const std::string ROW = R"({"timestamp":"2025-03-14T13:45:12.250Z","symbol":"EXTH","alert_type":"hod_break",)"
                        R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.37,"move_amount":0.02,)"
                        R"("move_percent":0.46,"volume":2310000,"volume_display":"2.3M","volume_ratio":3.1,"tier":"A",)"
                        R"("tier_display":"A","details":"Lvl: $4.35","recommendation":"TAKE","confidence_score":0.82,)"
                        R"("reasoning":["Volume 3.1x average"]})";
// ROW without its last key, "reasoning", to get a row that is valid JSON but that the decoder
// refuses.
const std::string ROW_WITHOUT_REASONING =
    R"({"timestamp":"2025-03-14T13:45:12.250Z","symbol":"EXTH","alert_type":"hod_break",)"
    R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.37,"move_amount":0.02,)"
    R"("move_percent":0.46,"volume":2310000,"volume_display":"2.3M","volume_ratio":3.1,"tier":"A",)"
    R"("tier_display":"A","details":"Lvl: $4.35","recommendation":"TAKE","confidence_score":0.82})";
const std::string NEWS =
    R"({"symbol":"EXTH","timestamp":"2025-03-14T12:05:00Z","has_breaking_news":true,"articles":[)"
    R"({"provider":"example_wire","article_id":"41875532","headline":"Example Therapeutics receives FDA clearance",)"
    R"("article_time":"2025-03-14T12:02:00Z","matched_keywords":["FDA"]}],"lookback_minutes":60,)"
    R"("keywords":["FDA"],"news_sentiment":0.6})";
// Sent after the message under test: the Disconnected event it causes shows that the source read
// on over the same connection.
const std::string STATUS_DOWN = R"({"type":"Status","data":{"connected":false}})";

// Turns the actions into one JSON array, the argument that WsPeer takes after --script.
std::string script(const std::vector<nlohmann::json>& actions) { return nlohmann::json(actions).dump(); }
// The doubled braces make an object with one key, {"text": t}, and not a two-element array.
nlohmann::json text(const std::string& t) { return {{"text", t}}; }

class WebSocketSourceTest : public ::testing::Test {
protected:
    // Replaces the default logger of the process with one that writes to a new, empty sink. Tests
    // that loop over cases call it again so that lines from an earlier case cannot satisfy a later
    // one.
    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        // Debug lines must be let through, as several cases look for one and spdlog's default
        // level is info.
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }

    std::vector<LogLine> logs() { return sink_->lines(); }

    /// Lines at `level` whose text starts with `prefix`.
    std::vector<LogLine> logged(spdlog::level::level_enum level, const std::string& prefix) {
        std::vector<LogLine> out;
        // An empty prefix matches any text, so logged(err, "") lists all error lines; tests use
        // that to show there were none.
        for (auto& l : logs())
            if (l.level == level && l.text.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    // Waits until at least `count` matching lines exist. A count of 2 is how the reconnect tests
    // wait for the second attempt.
    bool wait_logged(spdlog::level::level_enum level, const std::string& prefix, std::size_t count = 1,
                     std::chrono::milliseconds timeout = 15s) {
        return Running::wait_until([&] { return logged(level, prefix).size() >= count; }, timeout);
    }

    // The default query carries a recognisable key, so that a test can search the log for it.
    static std::string url(const WsPeer& peer, const std::string& rest = "/feed?api_key=SECRET-KEY-123") {
        return "ws://127.0.0.1:" + std::to_string(peer.port()) + rest;
    }

    std::shared_ptr<CaptureSink> sink_;
};

// ---- against a real peer ----

TEST_F(WebSocketSourceTest, MessagesReachTheLoopAsEventsAndBadOnesAreSkipped) {
    struct Case {
        std::string name;
        std::vector<nlohmann::json> actions;  // each ends with STATUS_DOWN as a marker
        std::vector<Kind> after_connect;
        std::pair<spdlog::level::level_enum, std::string> log;  // a line that must appear
    };
    // The first three cases yield an event of their own before the marker's Disconnected. The
    // other four yield none, and their only trace is the log line.
    const Case cases[] = {
        {"row",
         {text(R"({"type":"Alert","data":)" + ROW + "}")},
         {Kind::Row, Kind::Disconnected},
         {spdlog::level::debug, "Received status: connected=false"}},
        {"news with data before type, extra key",
         {text(R"({"data":)" + NEWS + R"(,"id":7,"type":"NewsContext"})")},
         {Kind::News, Kind::Disconnected},
         {spdlog::level::debug, "Received NewsContext for EXTH"}},
        {"status in the array form",
         {text(R"(["Status",{"connected":true}])")},
         {Kind::Connected, Kind::Disconnected},
         {spdlog::level::debug, "Received status: connected=true"}},
        {"binary frame",
         {{{"binary", "00ff10"}}},
         {Kind::Disconnected},
         {spdlog::level::debug, "Received binary message (ignored)"}},
        {"unparsable text",
         {text("not json")},
         {Kind::Disconnected},
         {spdlog::level::warn, "Failed to parse WebSocket message: "}},
        {"row without reasoning",
         {text(R"({"type":"Alert","data":)" + ROW_WITHOUT_REASONING + "}")},
         {Kind::Disconnected},
         {spdlog::level::warn, "Failed to parse WebSocket message: missing field `reasoning`"}},
        {"status without connected",
         {text(R"({"type":"Status","data":{}})")},
         {Kind::Disconnected},
         {spdlog::level::warn, "Failed to parse WebSocket message: missing field `connected`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already called this once for the test; the call here gives each case its own
        // log.
        SetUp();
        auto actions = c.actions;
        actions.push_back(text(STATUS_DOWN));
        WsPeer peer({"--script", script(actions)});
        Running source(url(peer));
        // Connected comes from the connection itself, before any message, so it is put in front of
        // each case's list.
        std::vector<Kind> expected{Kind::Connected};
        expected.insert(expected.end(), c.after_connect.begin(), c.after_connect.end());
        // Waits for the number of events first and compares the kinds after, so a wrong event
        // shows up as a readable difference and not as a timeout.
        ASSERT_TRUE(Running::wait_until([&] { return source.events().size() >= expected.size(); }, 15s))
            << source.events().size();
        EXPECT_EQ(kinds(source.events()), expected);
        EXPECT_FALSE(logged(c.log.first, c.log.second).empty()) << c.log.second;
        if (c.name == "row") {
            EXPECT_EQ(source.events()[1].symbol, "EXTH");
            EXPECT_EQ(source.events()[1].price, 4.37);
        }
        if (c.log.first == spdlog::level::warn && c.name == "unparsable text") {
            // The warning must end with the offending text: " - not json" is 3 + 8 = 11
            // characters, hence the substring of the last 11.
            EXPECT_EQ(logged(spdlog::level::warn, "Failed to parse WebSocket message: ")[0].text.substr(
                          logged(spdlog::level::warn, "Failed to parse WebSocket message: ")[0].text.size() - 11),
                      " - not json");
        }
        // The connection stayed: no error, no second connection. The peer reports the connect
        // on its own output, which may reach us after the source's events did.
        EXPECT_TRUE(logged(spdlog::level::err, "").empty());
        EXPECT_TRUE(Running::wait_until([&] { return !peer_events(peer, "connect").empty(); }, 5s));
        EXPECT_EQ(peer_events(peer, "connect").size(), 1U);
        EXPECT_TRUE(source.stop());
    }
}

TEST_F(WebSocketSourceTest, AnswersPingsAtBothLevels) {
    // Two pings of different kinds: a JSON message of type Ping, answered with a text message, and
    // a WebSocket ping frame, answered with a pong frame. The peer reports the answers as "recv"
    // and "pong".
    WsPeer peer({"--script", script({text(R"({"data":null,"type":"Ping"})"), {{"ping", "ab"}}})});
    Running source(url(peer));
    ASSERT_TRUE(peer.wait_for_line(R"("event": "pong")", 15s));
    ASSERT_TRUE(peer.wait_for_line(R"("event": "recv")", 15s));

    auto received = peer_events(peer, "recv");
    // Exactly one text message came back, so the ping frame was not also answered with a text
    // pong.
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0]["text"].get<std::string>(), R"({"type":"Pong"})");
    // {"type":"Pong"} is 15 characters, so nothing is appended, not even a line break.
    EXPECT_EQ(received[0]["text"].get<std::string>().size(), 15U);
    // A pong must return the data of its ping, here "ab".
    EXPECT_EQ(peer_events(peer, "pong")[0]["data"], "ab");
    EXPECT_EQ(logged(spdlog::level::info, "Received app-level ping, sending text pong").size(), 1U);
    EXPECT_EQ(logged(spdlog::level::info, "Received WS ping, sending WS pong").size(), 1U);
    EXPECT_TRUE(source.stop());
}

TEST_F(WebSocketSourceTest, HandshakeCarriesOnlyTheFiveHeadersAndTheKeyStaysOutOfTheLog) {
    WsPeer peer({});
    Running source(url(peer));
    ASSERT_TRUE(peer.wait_for_line(R"("event": "connect")", 15s));
    ASSERT_TRUE(wait_logged(spdlog::level::info, "WebSocket connected"));

    auto request = peer_events(peer, "request").at(0);
    EXPECT_EQ(request["path"], "/feed?api_key=SECRET-KEY-123");
    // A multiset, so that a header sent twice would make the comparison fail.
    std::multiset<std::string> names;
    for (const auto& header : request["headers"]) {
        std::string name = header[0];
        // Header names are case-insensitive and are compared in lower case. The cast matters
        // because tolower is undefined for negative char values.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        names.insert(name);
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                                 "sec-websocket-version"}));
    for (const auto& header : request["headers"]) {
        if (header[0] == "Host") {
            // The port is part of Host because it is not the default port for ws.
            EXPECT_EQ(header[1], "127.0.0.1:" + std::to_string(peer.port()));
        }
        if (header[0] == "Sec-WebSocket-Version") {
            EXPECT_EQ(header[1], "13");
        }
    }

    // The request path above keeps the query, while the logged URL stops at /feed, which keeps the
    // key out of the log.
    EXPECT_EQ(logged(spdlog::level::info, "Connecting to WebSocket: ").at(0).text,
              "Connecting to WebSocket: ws://127.0.0.1:" + std::to_string(peer.port()) + "/feed");
    EXPECT_EQ(logged(spdlog::level::info, "WebSocket connected").at(0).text,
              "WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)");
    EXPECT_TRUE(source.stop());
    EXPECT_TRUE(peer.wait_for_line(R"("event": "closed")", 15s));
    // Scanned after stop so that lines written while closing are covered too. Any line with part
    // of the key, "SECRET", is enough to fail.
    for (const auto& line : logs()) EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
}

TEST_F(WebSocketSourceTest, ServerCloseLeadsToANewAttemptFiveSecondsLater) {
    WsPeer peer({"--script", script({{{"close", {1000, "bye"}}}})});
    Running source(url(peer));
    // The second such line marks the new attempt; 20 s leaves ample room for the 5 s pause before
    // it.
    ASSERT_TRUE(wait_logged(spdlog::level::info, "Connecting to WebSocket: ", 2, 20s));

    EXPECT_EQ(logged(spdlog::level::info, "Alert WS: received Close frame from server: ").at(0).text,
              R"(Alert WS: received Close frame from server: CloseFrame { code: 1000, reason: "bye" })");
    EXPECT_EQ(logged(spdlog::level::err, "WebSocket error: ").at(0).text,
              "WebSocket error: Connection closed by server");
    // One line and not two: the first attempt is not announced as a reconnect.
    EXPECT_EQ(logged(spdlog::level::info, "Reconnecting to WebSocket...").size(), 1U);
    auto attempts = logged(spdlog::level::info, "Connecting to WebSocket: ");
    EXPECT_EQ(attempts[1].text, "Connecting to WebSocket: ws://127.0.0.1:" + std::to_string(peer.port()) + "/feed");
    // Measured from the error to the next attempt. The bound is 4900 ms and not 5000 because the
    // times are taken when lines are logged, not when the timer starts.
    EXPECT_GE(attempts[1].at - logged(spdlog::level::err, "WebSocket error: ")[0].at, 4900ms);
    auto seen = kinds(source.events());
    // At least two and not exactly two, since the second connection may already have added events
    // of its own.
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen[0], Kind::Connected);
    EXPECT_EQ(seen[1], Kind::Disconnected);
    EXPECT_TRUE(peer.wait_for_line(R"("n": 2)", 15s));
    EXPECT_TRUE(source.stop());
}

TEST_F(WebSocketSourceTest, RefusedKeyGivesAnErrorEveryFiveSecondsUntilShutdown) {
    WsPeer peer({"--status", "401"});
    Running source(url(peer));
    // Two errors show that a refused key does not end the source: it pauses and tries again as
    // after other failures.
    ASSERT_TRUE(wait_logged(spdlog::level::err, "WebSocket error: ", 2, 20s));

    auto errors = logged(spdlog::level::err, "WebSocket error: ");
    EXPECT_EQ(errors[0].text, "WebSocket error: WebSocket handshake failed: HTTP 401 Unauthorized");
    EXPECT_GE(errors[1].at - errors[0].at, 4900ms);
    ASSERT_TRUE(Running::wait_until([&] { return source.events().size() >= 2; }, 5s));
    // Each failed attempt sends Disconnected, with no Connected before it, as the upgrade never
    // succeeded.
    EXPECT_EQ(kinds(source.events()), (std::vector<Kind>{Kind::Disconnected, Kind::Disconnected}));
    EXPECT_TRUE(source.stop());
    EXPECT_TRUE(logged(spdlog::level::info, "WebSocket connected").empty());
}

TEST_F(WebSocketSourceTest, HostilePeersEndTheConnectionWithAClearError) {
    struct Case {
        std::string name;
        std::vector<std::string> peer_args;
        std::string error;  // the ERROR line starts with it
    };
    // The size case is one byte above the limit. In the raw frames the first byte holds the final
    // flag and opcode and the next the length: 8102c328 is a text frame of 2 bytes. The long ping
    // uses 7e to announce a 16-bit length, 0100, which is 256 bytes and matches the 512 hex
    // digits; a control frame may carry at most 125.
    const Case cases[] = {
        {"oversized message",
         {"--script", script({{{"big_text", WebSocketLimits::max_message_bytes + 1}}})},
         "WebSocket error: WebSocket receive error: "},
        // A text frame holding the bytes C3 28, which are not UTF-8.
        {"invalid UTF-8 in a text frame",
         {"--script", script({{{"raw", "8102c328"}}})},
         "WebSocket error: WebSocket receive error: "},
        // Opcode 3 is reserved.
        {"reserved opcode", {"--script", script({{{"raw", "8300"}}})}, "WebSocket error: WebSocket receive error: "},
        // A ping longer than a control frame may be.
        {"oversized control frame",
         {"--script", script({{{"raw", "897e0100" + std::string(512, '0')}}})},
         "WebSocket error: WebSocket receive error: "},
        {"connection dropped without Close",
         {"--script", script({{{"drop", true}}})},
         "WebSocket error: WebSocket stream ended"},
        {"close during the handshake", {"--hangup"}, "WebSocket error: WebSocket handshake failed: "},
        {"not found", {"--status", "404"}, "WebSocket error: WebSocket handshake failed: HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        WsPeer peer(c.peer_args);
        Running source(url(peer));
        ASSERT_TRUE(wait_logged(spdlog::level::err, "WebSocket error: "));
        // Only the first error counts, because the source may retry against the same peer and log
        // more.
        EXPECT_EQ(logged(spdlog::level::err, "WebSocket error: ").at(0).text.rfind(c.error, 0), 0U)
            << logged(spdlog::level::err, "WebSocket error: ").at(0).text;
        ASSERT_TRUE(Running::wait_until(
            [&] {
                auto seen = source.events();
                // Looks at the last event alone: cases that fail after the upgrade send Connected
                // first, while those that fail during it send only Disconnected.
                return !seen.empty() && seen.back().kind == Kind::Disconnected;
            },
            5s));
        EXPECT_TRUE(source.stop());
    }
}

TEST_F(WebSocketSourceTest, SilentPeerIsAbandonedAtTheHandshakeDeadline) {
    WsPeer peer({"--silent"});
    Running source(url(peer));
    // Shows that the TCP connection was made, so the timeout that follows belongs to the upgrade
    // and not to connecting.
    ASSERT_TRUE(peer.wait_for_line("tcp_accept", 15s));
    // The wait follows WebSocketLimits::handshake_timeout, but the text expected below holds its
    // 10 s as a literal, so a new limit may need a change there.
    ASSERT_TRUE(wait_logged(spdlog::level::err, "WebSocket error: ", 1, WebSocketLimits::handshake_timeout + 10s));
    // Nothing was received: the error says what timed out, not a status the server never sent.
    EXPECT_EQ(logged(spdlog::level::err, "WebSocket error: ")[0].text,
              "WebSocket error: WebSocket upgrade timed out after 10 s");
    EXPECT_TRUE(source.stop());
}

TEST_F(WebSocketSourceTest, ShutdownWhileTheUpgradeIsUnansweredEndsAtOnce) {
    WsPeer peer({"--silent"});
    Running source(url(peer));
    ASSERT_TRUE(peer.wait_for_line("tcp_accept", 15s));
    std::this_thread::sleep_for(200ms);  // the upgrade request is out and waiting
    const auto t0 = Clock::now();
    source.signal_shutdown();
    ASSERT_TRUE(Running::wait_until([&] { return source.finished(); }, 5s));
    // Far below the handshake deadline, so the signal itself must have ended the attempt.
    EXPECT_LT(Clock::now() - t0, 1000ms);
    EXPECT_EQ(logged(spdlog::level::info, "Shutdown signal received, abandoning the connection attempt").size(), 1U);
    // An attempt given up on request is not logged as an error.
    EXPECT_TRUE(logged(spdlog::level::err, "").empty());
    EXPECT_TRUE(source.stop());
}

TEST_F(WebSocketSourceTest, ShutdownWhileConnectedSendsCloseWithoutPayload) {
    WsPeer peer({});
    Running source(url(peer));
    // Without this wait the signal could arrive during the upgrade and take the other path, which
    // abandons the attempt and sends no Close.
    ASSERT_TRUE(wait_logged(spdlog::level::info, "WebSocket connected"));
    source.signal_shutdown();
    ASSERT_TRUE(Running::wait_until([&] { return source.finished(); }, 10s));
    ASSERT_TRUE(peer.wait_for_line(R"("event": "closed")", 10s));

    // 1005: a Close frame that carried no status code.
    EXPECT_EQ(peer_events(peer, "closed").at(0)["code"], 1005);
    EXPECT_EQ(logged(spdlog::level::info, "Shutdown signal received, closing WebSocket").size(), 1U);
    // This other shutdown line must stay away: the shutdown is reported once, by the connection
    // that closed.
    EXPECT_TRUE(logged(spdlog::level::info, "Shutdown requested, stopping WebSocket consumer").empty());
    EXPECT_TRUE(logged(spdlog::level::err, "").empty());
    EXPECT_TRUE(source.stop());
}

TEST_F(WebSocketSourceTest, ShutdownEndsAtTheCloseDeadlineWhenThePeerNeverAnswersTheClose) {
    // The peer stops reading once connected: our Close is never answered and the connection
    // stays open, so only our own deadline ends the wait (and the read already pending).
    WsPeer peer({"--script", script({{{"deaf", 60}}})});
    Running source(url(peer));
    ASSERT_TRUE(wait_logged(spdlog::level::info, "WebSocket connected"));
    std::this_thread::sleep_for(200ms);  // the peer has stopped reading
    const auto t0 = Clock::now();
    source.signal_shutdown();
    // Waits well beyond the deadline, so that a late end is caught by the time check below, which
    // shows how late it was.
    ASSERT_TRUE(Running::wait_until([&] { return source.finished(); }, 30s));
    // The extra 1500 ms allows for scheduling and the 10 ms polling on top of the close deadline.
    EXPECT_LT(Clock::now() - t0, WebSocketLimits::close_timeout + 1500ms);
    EXPECT_EQ(logged(spdlog::level::info, "Shutdown signal received, closing WebSocket").size(), 1U);
    EXPECT_TRUE(source.stop());
}

TEST_F(WebSocketSourceTest, ShutdownDuringThePauseEndsAtOnce) {
    // A port nobody listens on: take a free one and release it.
    int port;
    {
        asio::io_context io;
        // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
        // so a later connect to that port is refused.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = acceptor.local_endpoint().port();
    }
    Running source("ws://127.0.0.1:" + std::to_string(port) + "/feed?api_key=SECRET-KEY-123");
    // The error line shows that the first attempt has failed, so the signal below falls into the
    // pause before the next one.
    ASSERT_TRUE(wait_logged(spdlog::level::err, "WebSocket error: "));
    EXPECT_EQ(logged(spdlog::level::err, "WebSocket error: ")[0].text.rfind(
                  "WebSocket error: Failed to connect to 127.0.0.1:" + std::to_string(port) + ": ", 0),
              0U);
    source.signal_shutdown();
    // Well inside the 5 s pause.
    EXPECT_TRUE(Running::wait_until([&] { return source.finished(); }, 4s));
    // The pause was cut short and did not run into another attempt.
    EXPECT_TRUE(logged(spdlog::level::info, "Reconnecting to WebSocket...").empty());
    EXPECT_TRUE(source.stop());
}

// ---- wss ----

class WebSocketTlsTest : public WebSocketSourceTest {
protected:
    // Makes the certificates once for the whole suite, since generating RSA keys for each test
    // would be slow. The openssl command must be on the PATH.
    static void SetUpTestSuite() {
        // The process id in the name keeps test runs at the same time from sharing a directory.
        dir_ = std::filesystem::temp_directory_path() / ("tapewatch-ws-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string d = dir_.string();
        // ca.pem signs server.pem, which names only the DNS name localhost. other.pem is a root
        // that signed nothing here and serves as the wrong trust store. The steps are joined with
        // && so that the first failure ends the chain and gives its exit status.
        const std::string commands =
            "cd " + d +
            " && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout other.key -out other.pem && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr && "
            "printf 'subjectAltName=DNS:localhost\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
            "-out server.pem";
        // The parentheses make the redirection cover the whole chain and not just its last
        // command.
        ASSERT_EQ(std::system(("(" + commands + ") >/dev/null 2>&1").c_str()), 0) << "openssl failed in " << d;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static std::string file(const char* name) { return (dir_ / name).string(); }

    // Static because gtest's suite-level set-up and clean-up are static functions; inline allows
    // the definition inside the class.
    static inline std::filesystem::path dir_;
};

TEST_F(WebSocketTlsTest, VerifiesTheServerAgainstTheTrustedRootsAndItsName) {
    struct Case {
        std::string name;
        std::string trusted;  // SSL_CERT_FILE
        std::string host;
        bool connects;
    };
    // The second case reaches the same peer under a name its certificate lacks, and the third has
    // the right name but a root that did not sign it. So the check of the name and that of the
    // chain each fail alone.
    const Case cases[] = {
        {"right CA and name", file("ca.pem"), "localhost", true},
        {"name not in the certificate", file("ca.pem"), "127.0.0.1", false},
        {"unknown CA", file("other.pem"), "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ::setenv("SSL_CERT_FILE", c.trusted.c_str(), 1);
        // SSL_CERT_FILE is already set when the source starts and is removed only after it has
        // stopped, because the environment belongs to the whole process and must not change while
        // another thread may read it.
        WsPeer peer({"--tls", file("server.pem"), file("server.key")});
        Running source("wss://" + c.host + ":" + std::to_string(peer.port()) + "/feed?api_key=SECRET-KEY-123");
        if (c.connects) {
            ASSERT_TRUE(wait_logged(spdlog::level::info, "WebSocket connected"));
            ASSERT_TRUE(peer.wait_for_line(R"("event": "connect")", 10s));
            // The connected line is logged before the event is sent; wait for the event itself.
            ASSERT_TRUE(Running::wait_until([&] { return !source.events().empty(); }, 10s));
            EXPECT_EQ(source.events().at(0).kind, Kind::Connected);
        } else {
            ASSERT_TRUE(wait_logged(spdlog::level::err, "WebSocket error: "));
            EXPECT_EQ(logged(spdlog::level::err, "WebSocket error: ")[0].text.rfind(
                          "WebSocket error: TLS handshake failed: ", 0),
                      0U)
                << logged(spdlog::level::err, "WebSocket error: ")[0].text;
            // With TLS refused by the client, the peer must not see a WebSocket connection, so the
            // request with its key was never accepted there.
            EXPECT_TRUE(peer_events(peer, "connect").empty());
        }
        EXPECT_TRUE(source.stop());
        ::unsetenv("SSL_CERT_FILE");
    }
}

}  // namespace
}  // namespace tapewatch::core
