/*
 * Exercises replay at two levels: the reader alone, for the lines it gives and when it refuses a
 * file, and the whole source running as a coroutine on an io_context. Recordings are built as text
 * by `line`, put into a TempFile or a FIFO, and opened with RecordingReader. `play` runs the
 * source on a second thread while the test thread gathers events and then sends the shutdown
 * signal; the refusal and FIFO tests drive the context on the test thread with run_for. A replay
 * that reaches ReplayDone goes on waiting, so each such test must send the signal before it
 * expects an end.
 */
#include "tools/tapewatch-core/sources/replay/replay.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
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

// The adjacent literals join into one JSON object without line breaks, used as the `data` of a
// WebSocket message of type Alert.
const std::string ROW =
    R"({"timestamp":"2025-03-14T13:45:12.250Z","symbol":"EXTH","alert_type":"hod_break",)"
    R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.37,"move_amount":0.02,)"
    R"("move_percent":0.46,"volume":2310000,"volume_display":"2.3M","volume_ratio":3.1,"tier":"A",)"
    R"("tier_display":"A","details":"Lvl: $4.35","recommendation":"TAKE","confidence_score":0.82,"reasoning":[]})";

// Reads the sample alert from the fuzz corpus, so the build has to define TAPEWATCH_SOURCE_DIR. A
// sample that cannot be opened gives an empty string here and shows only in the tests that expect
// an Evaluated event.
std::string complete_alert() {
    std::ifstream in(std::string(TAPEWATCH_SOURCE_DIR) + "/fuzz/corpus/evaluated_alert/complete.json",
                     std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// One recorded line, stamped `seconds` after a fixed base time and ended with its line break. Only
// differences between stamps matter to the replay: 0 and 0.4 give messages 400 ms apart, wherever
// the base lies.
std::string line(double seconds, RecordedSource source, std::string message) {
    const auto base = platform::time::parse_rfc3339("2025-03-14T13:45:00Z").value();
    const auto time =
        base + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    return format_record_line(RecordedMessage{time, source, std::move(message)}) + "\n";
}

// Owns a uniquely named file holding `text` and removes it when it goes out of scope, so it has to
// outlive the reading of its path.
class TempFile {
public:
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/tapewatch-replay-XXXXXX";
        // mkstemp writes the chosen name over the X's, so `name` must be a writable array. It also
        // creates and opens the file; that descriptor is not needed, since the text is written
        // through the name.
        const int fd = ::mkstemp(name);
        ::close(fd);
        path_ = name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so a
        // reader opened after the constructor sees the whole text.
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() { fs::remove(path_); }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Looks the name up by the variant's index, so the table must keep the order in which the
// alternatives of `value` are declared. One inserted there without a name here would shift the
// names after it.
const char* kind(const AlertEvent& e) {
    constexpr const char* names[] = {"Evaluated", "Row",       "News",       "Connected",      "Disconnected",
                                     "Error",     "Replaying", "ReplayDone", "RecordingFailed"};
    return names[e.value.index()];
}

// Plays `path` at `speed` on a runtime of its own; collects the events until ReplayDone, checks
// that the source is still running then, and stops it with the shutdown signal.
struct Played {
    std::vector<std::string> kinds;
    // Filled together with `kinds`: the same index means the same event.
    std::vector<std::chrono::steady_clock::duration> arrivals;  // since the start, per event
    bool ran_on_after_done = false;
};

// The coroutine frame owns the source, as the program's source task does.
asio::awaitable<void> owned_run(ReplaySource source, tapewatch::core::AlertEventSender events,
                                tapewatch::core::ShutdownReceiver shutdown) {
    // A failed result is reported here, inside the coroutine. The streamed text is evaluated only
    // when the expectation fails, so error() is not called on a result that holds a value.
    auto ended = co_await source.run(std::move(events), std::move(shutdown));
    EXPECT_TRUE(ended.has_value()) << ended.error().report();
}

Played play(const fs::path& path, double speed) {
    asio::io_context io;
    auto [tx, rx] = platform::async::make_channel<AlertEvent>(io.get_executor());
    auto [stop_tx, stop_rx] = platform::async::make_watch(io.get_executor(), false);
    auto reader = RecordingReader::open(path);
    EXPECT_TRUE(reader.has_value());
    // Carries the end of the coroutine from the runner thread to this one, where it can be waited
    // for with a time limit.
    std::promise<void> ended;
    auto ended_future = ended.get_future();
    // Spawned before the thread starts, so that run() finds work and does not return at once. The
    // handler sets the promise whether or not the coroutine threw.
    asio::co_spawn(io, owned_run(ReplaySource(std::move(*reader), speed), std::move(tx), std::move(stop_rx)),
                   [&](std::exception_ptr) { ended.set_value(); });
    std::thread runner([&] { io.run(); });

    Played out;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Polled without blocking, as this thread does not run the io_context. An arrival can thus
        // be noted a millisecond or more after the event was sent.
        auto event = rx.try_receive();
        if (!event) {
            // A source that ends without ReplayDone closes the channel, as its sender goes with
            // the coroutine; without this exit the loop would spin for ever.
            if (event.error() == platform::async::Unavailable::Closed) break;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        out.kinds.push_back(kind(*event));
        out.arrivals.push_back(std::chrono::steady_clock::now() - start);
        if (std::holds_alternative<AlertEvent::ReplayDone>(event->value)) break;
    }
    // A timeout is the wanted outcome: 100 ms after ReplayDone the source has still not ended.
    out.ran_on_after_done = ended_future.wait_for(100ms) == std::future_status::timeout;
    stop_tx.send(true);
    EXPECT_EQ(ended_future.wait_for(5s), std::future_status::ready) << "the shutdown signal ends the source";
    // With the source ended the context runs out of work, run() returns and the thread can be
    // joined.
    runner.join();
    return out;
}

// Five lines give three alert events: the Status message is decoded but held back by the source,
// and the Ping yields no event. Speed 0 plays them without waiting.
TEST(Replay, PlaysEachMessageThroughItsSourcesDecodingAndWaitsForShutdown) {
    tapewatch::test::LogCapture log;
    TempFile file(line(0, RecordedSource::Broker, complete_alert()) +
                  line(0, RecordedSource::WebSocket, R"({"type":"Alert","data":)" + ROW + "}") +
                  line(0, RecordedSource::WebSocket, R"({"type":"Status","data":{"connected":true}})") +
                  line(0, RecordedSource::WebSocket, R"({"type":"Ping"})") +
                  line(0, RecordedSource::Broker, complete_alert()));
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
    // Replaying, three Evaluated and ReplayDone. The indexing below relies on this count, hence an
    // ASSERT; arrivals 1 to 3 are the alerts.
    ASSERT_EQ(played.kinds.size(), 5u);
    // Recorded 0.4 s apart, played at twice the pace: never sooner than 0.2 s apart.
    EXPECT_GE(played.arrivals[2] - played.arrivals[1], 190ms);
    // Due 0.8 s / 2 = 400 ms after the first alert. The 10 ms of slack covers a first arrival that
    // was noticed late; there is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(played.arrivals[3] - played.arrivals[1], 390ms);
}

// The offset is divided by the speed: 2 s / 4 = 500 ms, and 2 s / 0.5 = 4 s. Speed 0 and negative
// offsets return zero before any division.
TEST(Replay, DelayIsTheRecordedOffsetOverTheSpeed) {
    EXPECT_EQ(replay_delay(2s, 1.0), 2s);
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
    // A directory can be opened read-only, so the system reports no error; the refusal comes from
    // the reader's own check of the file type.
    auto folder = RecordingReader::open("/tmp");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().cause()->message(), "it is a directory");
}

// Every line the reader gives, as "number: ok" or "number: error", then the refusal if any.
std::vector<std::string> read_all(const fs::path& path) {
    auto reader = RecordingReader::open(path);
    EXPECT_TRUE(reader.has_value());
    std::vector<std::string> out;
    // An empty result ends the loop. With a pipe it could also mean that nothing is there yet, so
    // this helper suits regular files only.
    while (auto l = reader->next())
        out.push_back(std::to_string(l->number) + ": " + (l->message ? "ok" : l->message.error()));
    EXPECT_TRUE(reader->at_end()) << "a regular file never asks to wait";
    if (reader->refusal()) out.push_back("refused: " + *reader->refusal());
    return out;
}

TEST(Replay, LongLinesAreSkippedAndWhatIsNotARecordingIsRefusedEarly) {
    using Lines = std::vector<std::string>;
    const std::string good = line(0, RecordedSource::Broker, complete_alert());
    // One byte over the limit: 16777217 bytes, where 16777216 are still accepted.
    const std::string huge(RecordingReader::MAX_LINE_BYTES + 1, 'x');
    std::string garbage_99;
    for (int i = 0; i < 99; ++i) garbage_99 += "garbage\n";
    Lines garbage_99_read;
    for (int i = 1; i <= 99; ++i) garbage_99_read.push_back(std::to_string(i) + ": expected value at line 1 column 1");
    Lines then_good = garbage_99_read;
    then_good.push_back("100: ok");
    Lines refused_at_100 = garbage_99_read;
    refused_at_100.push_back("refused: it is not a recording: none of its first 100 lines is a recorded message");
    struct Case {
        const char* name;
        std::string text;
        Lines read;
    };
    const Case cases[] = {
        {"a line over the limit", good + huge + "\n" + good, {"1: ok", "2: line longer than 16 MiB, skipped", "3: ok"}},
        {"a line over the limit at the end", good + huge, {"1: ok", "2: line longer than 16 MiB, skipped"}},
        {"a line at the limit is read",
         good + std::string(RecordingReader::MAX_LINE_BYTES - 10, ' ') + "x\n",
         {"1: ok", "2: expected value at line 1 column 16777207"}},
        {"binary data",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\n",
                     11) +
             good,
         {"refused: it is not a recording: line 1 holds binary data"}},
        {"invalid UTF-8 first", "\xff\xfe{}\n" + good, {"refused: it is not a recording: line 1 holds binary data"}},
        {"binary after a recorded message is one bad line",
         good + "\xff\n" + good,
         {"1: ok", "2: expected value at line 1 column 1", "3: ok"}},
        {"a recorded message on line 100", garbage_99 + good, then_good},
        {"nothing recognised in 100 lines", garbage_99 + "garbage\n" + good, refused_at_100},
        {"a short file of garbage",
         "a\nb\n\nc",
         {"1: expected value at line 1 column 1", "2: expected value at line 1 column 1",
          "4: expected value at line 1 column 1",
          "refused: it is not a recording: none of its 3 lines is a recorded message"}},
        {"an empty file", "", {}},
        {"blank lines only", "\n \n\t\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.text);
        const auto read = read_all(file.path());
        // Sizes must agree before the entries are indexed. A mismatch leaves the whole test, so
        // later cases are not run; the trace names the case.
        ASSERT_EQ(read.size(), c.read.size());
        // Only the first 120 characters of what was read are compared, so an expected entry must
        // not be longer than that.
        for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].substr(0, 120), c.read[i]) << i;
    }
}

TEST(Replay, AFileThatIsNotARecordingEndsTheRunWithAnError) {
    tapewatch::test::LogCapture log;
    // The explicit length keeps the leading NUL bytes, 3 + 6 = 9; as a plain C string the text
    // would be empty.
    TempFile file(std::string("\0\0\0binary", 9));
    asio::io_context io;
    auto [tx, rx] = platform::async::make_channel<AlertEvent>(io.get_executor());
    auto [stop_tx, stop_rx] = platform::async::make_watch(io.get_executor(), false);
    // The outer optional tells a run that has not ended from one that ended with an error.
    std::optional<std::expected<void, tapewatch::core::Error>> ended;
    // The lambda captures nothing: its closure is a temporary that is gone before the coroutine
    // runs. Source, sender and receiver come in as parameters, which live in the coroutine frame.
    asio::co_spawn(
        io,
        [](ReplaySource source, tapewatch::core::AlertEventSender events,
           tapewatch::core::ShutdownReceiver shutdown) -> asio::awaitable<std::expected<void, tapewatch::core::Error>> {
            co_return co_await source.run(std::move(events), std::move(shutdown));
        }(ReplaySource(std::move(*RecordingReader::open(file.path())), 0), std::move(tx), std::move(stop_rx)),
        [&](std::exception_ptr, std::expected<void, tapewatch::core::Error> result) { ended = std::move(result); });
    // Returns as soon as no work is left; the five seconds are only a ceiling.
    io.run_for(5s);
    ASSERT_TRUE(ended.has_value()) << "refused at once, without waiting for the shutdown signal";
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().report(), "Error: Failed to replay " + file.path().string() +
                                           "\n\nCaused by:\n    it is not a recording: line 1 holds binary data\n");
}

TEST(Replay, AFifoWithoutAWriterIsWaitedOnUntilTheShutdownSignal) {
    const fs::path fifo = fs::temp_directory_path() / ("tapewatch-replay-fifo-" + std::to_string(::getpid()));
    // mkfifo fails on an existing name, so a leftover from an earlier process with the same id is
    // removed first.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto opened_at = std::chrono::steady_clock::now();
    auto reader = RecordingReader::open(fifo);
    ASSERT_TRUE(reader.has_value()) << reader.error().report();
    EXPECT_LT(std::chrono::steady_clock::now() - opened_at, 1s) << "opening never waits for a writer";

    asio::io_context io;
    auto [tx, rx] = platform::async::make_channel<AlertEvent>(io.get_executor());
    auto [stop_tx, stop_rx] = platform::async::make_watch(io.get_executor(), false);
    bool ended = false;
    asio::co_spawn(io, owned_run(ReplaySource(std::move(*reader), 0), std::move(tx), std::move(stop_rx)),
                   [&](std::exception_ptr) { ended = true; });
    // The source advances only inside run_for, on this thread. With no writer the read reports an
    // end but poll no hang-up, so the source keeps waiting.
    io.run_for(300ms);
    EXPECT_FALSE(ended) << "no writer yet: the replay waits";

    // A writer comes, writes one message and goes: it is played, then the end is seen.
    {
        // Opening for writing does not block, because the source already holds the reading end.
        // Nothing reads while this thread writes, so the message has to fit into the pipe's
        // buffer. Leaving the block closes the writer, and the resulting hang-up is what marks the
        // end of the recording.
        std::ofstream writer(fifo, std::ios::binary);
        writer << line(0, RecordedSource::Broker, complete_alert());
    }
    io.run_for(300ms);
    std::vector<std::string> kinds;
    while (auto event = rx.try_receive()) kinds.push_back(kind(*event));
    EXPECT_EQ(kinds, (std::vector<std::string>{"Replaying", "Evaluated", "ReplayDone"}));
    stop_tx.send(true);
    io.run_for(1s);
    EXPECT_TRUE(ended);
    fs::remove(fifo);
}

TEST(Replay, TheShutdownSignalEndsTheWaitForAWriter) {
    const fs::path fifo = fs::temp_directory_path() / ("tapewatch-replay-idle-" + std::to_string(::getpid()));
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto reader = RecordingReader::open(fifo);
    ASSERT_TRUE(reader.has_value());
    asio::io_context io;
    auto [tx, rx] = platform::async::make_channel<AlertEvent>(io.get_executor());
    auto [stop_tx, stop_rx] = platform::async::make_watch(io.get_executor(), false);
    bool ended = false;
    asio::co_spawn(io, owned_run(ReplaySource(std::move(*reader), 0), std::move(tx), std::move(stop_rx)),
                   [&](std::exception_ptr) { ended = true; });
    io.run_for(200ms);
    ASSERT_FALSE(ended);
    // Sent while the source waits on both the pipe and the signal. The wake-up takes it round its
    // loop, where it finds the signal set and returns.
    stop_tx.send(true);
    const auto stopped_at = std::chrono::steady_clock::now();
    io.run_for(2s);
    EXPECT_TRUE(ended);
    // run_for returns early once the source has ended; a source that missed the signal would use
    // up the full two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
    fs::remove(fifo);
}

}  // namespace
