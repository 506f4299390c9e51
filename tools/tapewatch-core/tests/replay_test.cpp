/*
 * Runs recordings through ReplaySource and checks the events, their spacing and the log lines.
 * Recordings are real temporary files, their lines made by the program's own format_record_line,
 * with broken ones written by hand. play() does the work: the source runs on an io_context in a
 * second thread, while the test thread collects events from the channel until ReplayDone, and only
 * then sends the shutdown signal. Events arrive framed by a Replaying at the start and a
 * ReplayDone at the end, which the expected lists include.
 */
#include "tools/tapewatch-core/replay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/watch.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tapewatch::core::AlertEvent;
using tapewatch::core::format_record_line;
using tapewatch::core::RecordedMessage;
using tapewatch::core::RecordedSource;
using tapewatch::core::RecordingReader;
using tapewatch::core::replay_delay;
using tapewatch::core::ReplaySource;

// The alert object alone; the test wraps it in the "type" and "data" envelope of a feed message.
const std::string ROW =
    R"({"timestamp":"2025-03-14T13:45:12.250Z","symbol":"EXTH","alert_type":"hod_break",)"
    R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.37,"move_amount":0.02,)"
    R"("move_percent":0.46,"volume":2310000,"volume_display":"2.3M","volume_ratio":3.1,"tier":"A",)"
    R"("tier_display":"A","details":"Lvl: $4.35","recommendation":"TAKE","confidence_score":0.82,"reasoning":[]})";

std::string complete_alert() {
    // Read from the source tree through a compile-time path. If the file cannot be opened the
    // result is an empty string, so the failure shows up later, in the tests that use it.
    std::ifstream in(std::string(TAPEWATCH_SOURCE_DIR) + "/fuzz/corpus/evaluated_alert/complete.json",
                     std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Gives one recording line stamped `seconds` after a fixed base time, so only the differences
// between lines matter to the playback. 0.4 becomes 400 ms after the base.
std::string line(double seconds, RecordedSource source, std::string message) {
    const auto base = platform::time::parse_rfc3339("2025-03-14T13:45:00Z").value();
    const auto time =
        base + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    return format_record_line(RecordedMessage{time, source, std::move(message)}) + "\n";
}

class TempFile {
public:
    explicit TempFile(const std::string& text) {
        // A writable array, because mkstemp replaces the X's in place with the unique name it
        // creates.
        char name[] = "/tmp/tapewatch-replay-XXXXXX";
        const int fd = ::mkstemp(name);
        ::close(fd);
        path_ = name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // text is in the file before a reader opens it.
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() { fs::remove(path_); }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const char* kind(const AlertEvent& e) {
    // Indexed by the position of the alternative in the event's variant, so the names must follow
    // the order in which the variant declares them. An alternative added or moved there needs the
    // same change here.
    constexpr const char* names[] = {"Evaluated",    "Row",   "News",      "Connected",
                                     "Disconnected", "Error", "Replaying", "ReplayDone"};
    return names[e.value.index()];
}

// Plays `path` at `speed` on a runtime of its own; collects the events until ReplayDone, checks
// that the source is still running then, and stops it with the shutdown signal.
struct Played {
    std::vector<std::string> kinds;
    // Runs parallel to `kinds`: entry i is when kinds[i] was taken from the channel, which can be
    // slightly after it was sent.
    std::vector<std::chrono::steady_clock::duration> arrivals;  // since the start, per event
    bool ran_on_after_done = false;
};

// The coroutine frame owns the source, as the program's source task does.
asio::awaitable<void> owned_run(ReplaySource source, tapewatch::core::AlertEventSender events,
                                tapewatch::core::ShutdownReceiver shutdown) {
    co_await source.run(std::move(events), std::move(shutdown));
}

Played play(const fs::path& path, double speed) {
    asio::io_context io;
    auto [tx, rx] = platform::async::make_channel<AlertEvent>(io.get_executor());
    auto [stop_tx, stop_rx] = platform::async::make_watch(io.get_executor(), false);
    auto reader = RecordingReader::open(path);
    EXPECT_TRUE(reader.has_value());
    std::promise<void> ended;
    auto ended_future = ended.get_future();
    // The source is moved in together with its ends of the channel and the watch. The completion
    // handler fulfils the promise however the coroutine ends, so an exception also counts as an
    // end of the source.
    asio::co_spawn(io, owned_run(ReplaySource(std::move(*reader), speed), std::move(tx), std::move(stop_rx)),
                   [&](std::exception_ptr) { ended.set_value(); });
    // Started after co_spawn on purpose: run() returns as soon as the context has no work, and
    // would do so at once on an empty one.
    std::thread runner([&] { io.run(); });

    Played out;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto event = rx.try_receive();
        if (!event) {
            // A closed channel means that the source ended before ReplayDone; leaving the loop
            // here turns that into a failed comparison and not an endless wait.
            if (event.error() == platform::async::Unavailable::Closed) break;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        out.kinds.push_back(kind(*event));
        out.arrivals.push_back(std::chrono::steady_clock::now() - start);
        if (std::holds_alternative<AlertEvent::ReplayDone>(event->value)) break;
    }
    // The future still being unset after 100 ms is the evidence that the source is waiting for
    // shutdown. This has to be measured before the signal is sent.
    out.ran_on_after_done = ended_future.wait_for(100ms) == std::future_status::timeout;
    stop_tx.send(true);
    EXPECT_EQ(ended_future.wait_for(5s), std::future_status::ready) << "the shutdown signal ends the source";
    // The thread finishes once the coroutine is done and the context runs out of work.
    runner.join();
    return out;
}

TEST(Replay, PlaysEachMessageThroughItsSourcesDecodingAndWaitsForShutdown) {
    tapewatch::test::LogCapture log;
    TempFile file(line(0, RecordedSource::Broker, complete_alert()) +
                  line(0, RecordedSource::WebSocket, R"({"type":"Alert","data":)" + ROW + "}") +
                  line(0, RecordedSource::WebSocket, R"({"type":"Status","data":{"connected":true}})") +
                  line(0, RecordedSource::WebSocket, R"({"type":"Ping"})") +
                  line(0, RecordedSource::Broker, complete_alert()));
    // Speed 0 plays without waiting. Five recorded messages give three events, as the Status and
    // Ping messages produce none.
    const auto played = play(file.path(), 0);
    EXPECT_EQ(played.kinds, (std::vector<std::string>{"Replaying", "Evaluated", "Row", "Evaluated", "ReplayDone"}))
        << "status messages leave the source's state at replay; pings need no answer";
    EXPECT_TRUE(played.ran_on_after_done) << "the source must not end by itself: the loop would stop with it";
}

TEST(Replay, BadLinesAreLoggedWithTheirNumberAndSkipped) {
    tapewatch::test::LogCapture log;
    TempFile file(line(0, RecordedSource::Broker, complete_alert()) + "garbage\n\n" +
                  line(0, RecordedSource::Broker, R"({"not":"an alert"})") +
                  R"({"time":"2025-03-14T13:45:00Z","source":"pigeon","message":""})"
                  "\n" +
                  line(0, RecordedSource::Broker, complete_alert()));
    const auto played = play(file.path(), 0);
    EXPECT_EQ(played.kinds, (std::vector<std::string>{"Replaying", "Evaluated", "Evaluated", "ReplayDone"}));
    const std::string name = file.path().string();
    EXPECT_EQ(log.count(spdlog::level::err, "Recording " + name + " line 2: expected value at line 1 column 1"), 1u);
    EXPECT_EQ(
        log.count(spdlog::level::err,
                  "Recording " + name + " line 5: unknown source \"pigeon\", expected \"broker\" or \"websocket\""),
        1u);
    std::size_t decode_errors = 0;
    for (const auto& l : log.lines())
        if (l.level == spdlog::level::err && l.text.starts_with("Failed to parse evaluated alert: ")) ++decode_errors;
    EXPECT_EQ(decode_errors, 1u) << "an undecodable broker message is logged as on the live path";
}

TEST(Replay, KeepsTheRecordedSpacingDividedByTheSpeed) {
    TempFile file(line(0, RecordedSource::Broker, complete_alert()) +
                  line(0.4, RecordedSource::Broker, complete_alert()) +
                  line(0.8, RecordedSource::Broker, complete_alert()));
    const auto played = play(file.path(), 2.0);
    // Five events: Replaying at index 0, the three alerts at 1 to 3 and ReplayDone at 4. The size
    // is asserted first because the checks below index into the arrivals.
    ASSERT_EQ(played.kinds.size(), 5u);
    // Recorded 0.4 s apart, played at twice the pace: never sooner than 0.2 s apart.
    EXPECT_GE(played.arrivals[2] - played.arrivals[1], 190ms);
    // 0.8 s at speed 2 is 400 ms. Both bounds leave 10 ms of slack, since the first alert may be
    // noticed late by the polling loop, which shortens the measured gap. There is no upper bound,
    // so a busy machine does not fail the test.
    EXPECT_GE(played.arrivals[3] - played.arrivals[1], 390ms);
}

TEST(Replay, DelayIsTheRecordedOffsetOverTheSpeed) {
    EXPECT_EQ(replay_delay(2s, 1.0), 2s);
    // The speed divides the offset: 2 s at 4.0 is 500 ms, and at 0.5 it is 4 s.
    EXPECT_EQ(replay_delay(2s, 4.0), 500ms);
    EXPECT_EQ(replay_delay(2s, 0.5), 4s);
    EXPECT_EQ(replay_delay(2s, 0.0), 0s) << "speed 0: as fast as possible";
    EXPECT_EQ(replay_delay(-2s, 1.0), 0s) << "a clock that went back does not wait";
}

TEST(Replay, AMissingOrUnreadableRecordingIsAnErrorChain) {
    auto missing = RecordingReader::open("/nonexistent/tapewatch.rec");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(
        missing.error().report(),
        "Error: Failed to open recording /nonexistent/tapewatch.rec\n\nCaused by:\n    No such file or directory\n");
    // On Linux a directory can be opened for reading, so the system gives no error at that point
    // and the cause is the program's own text.
    auto folder = RecordingReader::open("/tmp");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().cause()->message(), "it is a directory");
}

}  // namespace
