/*
 * Pins down the recording line format in both directions, then the recorder that writes such lines
 * to a file. The format tests compare whole lines and whole error texts. The recorder tests use
 * real files in a temporary directory, /dev/full for a disk that fails and an unread pipe for one
 * that stalls. Writing happens on the recorder's own thread, so a test flushes or releases the
 * recorder before it reads the file or expects a failed write to show. The installed recorder is
 * shared by the whole process, so a test that installs one installs null again at its end.
 */
#include "tools/tapewatch-core/recording/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using tapewatch::core::format_record_line;
using tapewatch::core::parse_record_line;
using tapewatch::core::RecordedMessage;
using tapewatch::core::RecordedSource;
using tapewatch::core::Recorder;

platform::time::Instant at(const char* text) { return platform::time::parse_rfc3339(text).value(); }

// A directory of its own for one test, removed with its contents at the end of the scope. Tests
// declare it before their recorders, so it is destroyed after them.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X in place, so the name has to be a writable array, not a
        // pointer to a literal.
        char name[] = "/tmp/tapewatch-recorder-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path_); }
    [[nodiscard]] fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// Gives an empty vector for a missing file too, so tests check the size before they index. A last
// line without a line break still counts as a line.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(RecordLine, HasTheReceiveTimeTheSourceAndTheEscapedMessage) {
    const RecordedMessage m{at("2025-03-14T13:45:12.25Z"), RecordedSource::Broker, "{\"a\":\"x\\\"y\"}\n\t\x01"};
    EXPECT_EQ(format_record_line(m),
              R"({"time":"2025-03-14T13:45:12.250000Z","source":"broker","message":"{\"a\":\"x\\\"y\"}\n\t\u0001"})");
    const RecordedMessage ws{at("2025-03-14T13:45:12Z"), RecordedSource::WebSocket, "é"};
    EXPECT_EQ(format_record_line(ws), R"({"time":"2025-03-14T13:45:12.000000Z","source":"websocket","message":"é"})");
}

TEST(RecordLine, InvalidUtf8IsWrittenAsBase64) {
    // The length is given because the second byte is NUL and would end a C string. The bytes ff 00
    // c3 split into the six-bit values 63, 48, 3, 3, which are "/wDD"; three bytes need no
    // padding.
    const RecordedMessage m{at("2025-03-14T13:45:12Z"), RecordedSource::Broker, std::string("\xff\x00\xc3", 3)};
    EXPECT_EQ(format_record_line(m),
              R"({"time":"2025-03-14T13:45:12.000000Z","source":"broker","encoding":"base64","message":"/wDD"})");
}

TEST(RecordLine, EveryMessageSurvivesTheRoundTrip) {
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
    // The texts that are not UTF-8 cover each base64 ending: \xff is one byte (two padding signs),
    // \xff\xfe two bytes (one), the surrogate three bytes (none). all_bytes takes the same path,
    // because its byte 0x80 has no lead byte before it. The others, the empty message included,
    // travel as plain JSON strings.
    const std::vector<std::string> messages = {
        "",
        "{}",
        "plain",
        "quote \" backslash \\ newline \n nul " + std::string(1, '\0'),
        "日本語 ✓",
        all_bytes,
        std::string("\xed\xa0\x80", 3) /* a surrogate, not UTF-8 */,
        "a",
        "ab",
        "abc",
        "\xff",
        "\xff\xfe",
    };
    for (const auto& text : messages) {
        for (auto source : {RecordedSource::Broker, RecordedSource::WebSocket}) {
            SCOPED_TRACE(text);
            // Six fractional digits are the finest the line can hold, so this time can come back
            // equal; a finer one could not.
            const RecordedMessage m{at("2025-03-14T13:45:12.123456Z"), source, text};
            auto back = parse_record_line(format_record_line(m));
            ASSERT_TRUE(back.has_value()) << back.error();
            EXPECT_EQ(*back, m);
        }
    }
}

TEST(RecordLine, BadLinesAreRefusedSayingWhy) {
    struct Case {
        const char* line;
        const char* error;
    };
    // Columns count from 1: the missing `message` is noticed at the closing brace, column 49.
    // "abc" fails on its length of 3, while "a=bc" has a valid length but padding in the middle. A
    // repeated field is refused instead of the last one winning, and `encoding` may be left out
    // but not be null.
    const Case cases[] = {
        {"not json", "expected ident at line 1 column 2"},
        {"[1]", "invalid type: sequence, expected a recorded message object at line 1 column 1"},
        {R"({"time":"2025-03-14T13:45:12Z","source":"broker"})", "missing field `message` at line 1 column 49"},
        {R"({"time":"yesterday","source":"broker","message":""})",
         "invalid time \"yesterday\": input contains invalid characters"},
        {R"({"time":"2025-03-14T13:45:12Z","source":"amqp","message":""})",
         "unknown source \"amqp\", expected \"broker\" or \"websocket\""},
        {R"({"time":"2025-03-14T13:45:12Z","source":"broker","encoding":"hex","message":"00"})",
         "unknown encoding \"hex\", expected \"base64\""},
        {R"({"time":"2025-03-14T13:45:12Z","source":"broker","encoding":"base64","message":"abc"})",
         "base64 message whose length is not a multiple of 4"},
        {R"({"time":"2025-03-14T13:45:12Z","source":"broker","encoding":"base64","message":"a=bc"})",
         "invalid base64 in message"},
        {R"({"time":"2025-03-14T13:45:12Z","source":"broker","message":5})",
         "invalid type: integer `5`, expected a string at line 1 column 60"},
        {R"({"time":"2025-03-14T13:45:12Z","source":"broker","source":"websocket","message":""})",
         "duplicate field `source` at line 1 column 57"},
        {R"({"time":"2025-03-14T13:45:12Z","source":"broker","encoding":null,"message":""})",
         "invalid type: null, expected a string at line 1 column 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = parse_record_line(c.line);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(Recorder, AppendsOneLinePerMessageToAPrivateFile) {
    TempDir dir;
    const auto path = dir / "session.rec";
    {
        // The temporary stream closes at the end of this statement, so the line is in the file
        // before the recorder opens it.
        std::ofstream(path) << "earlier line\n";
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
    {
        auto recorder = Recorder::open(path);
        ASSERT_TRUE(recorder.has_value()) << recorder.error().report();
        (*recorder)->record(RecordedSource::Broker, "first");
        (*recorder)->record(RecordedSource::WebSocket, "second");
    }  // released: everything queued is written
    auto lines = lines_of(path);
    // One line from before and two recorded ones: opening must neither truncate the file nor
    // change the order of the messages.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(parse_record_line(lines[1])->message, "first");
    EXPECT_EQ(parse_record_line(lines[2])->source, RecordedSource::WebSocket);

    const auto fresh = dir / "fresh.rec";
    // With a mask of 0 the file keeps the exact mode the recorder asks for; a usual mask could
    // hide bits that are too wide. The mask belongs to the whole process, so it is put back right
    // after the open.
    const mode_t old_mask = ::umask(0);
    auto recorder = Recorder::open(fresh);
    ::umask(old_mask);
    ASSERT_TRUE(recorder.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "created for the owner alone, whatever the umask";
}

TEST(Recorder, RefusesSymlinksAndFilesThatAreNotRegular) {
    TempDir dir;
    const auto target = dir / "target.rec";
    std::ofstream(target) << "";
    fs::create_symlink(target, dir / "link.rec");
    // Nobody reads this FIFO, so an open that waited for a reader would hang the test; the refusal
    // has to come without waiting.
    ASSERT_EQ(::mkfifo((dir / "fifo.rec").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.rec");
    struct Case {
        fs::path path;
        const char* cause;
    };
    // The first two causes are the recorder's own words, the last two the system's text for the
    // failed open.
    const Case cases[] = {
        {dir / "link.rec", "it is a symbolic link"},
        {dir / "fifo.rec", "not a regular file"},
        {dir / "folder.rec", "Is a directory"},
        {dir / "missing-folder" / "x.rec", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto recorder = Recorder::open(c.path);
        ASSERT_FALSE(recorder.has_value());
        EXPECT_EQ(recorder.error().message(), "Failed to open recording file " + c.path.string());
        ASSERT_NE(recorder.error().cause(), nullptr);
        EXPECT_EQ(recorder.error().cause()->message(), c.cause);
    }
    EXPECT_EQ(fs::file_size(target), 0u) << "nothing was written through the link";
}

TEST(Recorder, AWriteFailureIsLoggedOnceAndStopsTheRecording) {
    tapewatch::test::LogCapture log;
    // /dev/full opens normally and fails every write with "No space left on device", so the error
    // arises on the writer thread and not at the open.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto recorder = Recorder::adopt(fd, "/dev/full");
    recorder->record(RecordedSource::Broker, "one");
    // Without this wait the writer might not have tried the write yet, and recording() could still
    // be true.
    recorder->flush();
    EXPECT_FALSE(recorder->recording());
    for (int i = 0; i < 5; ++i) recorder->record(RecordedSource::Broker, "more");  // returns at once
    // Must return although the recording has stopped: messages that are dropped count as done.
    recorder->flush();
    EXPECT_EQ(log.count(spdlog::level::err, "Recording to /dev/full stopped: No space left on device"), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(Recorder, TheInstalledRecorderReceivesWhatTheSourcesHandIn) {
    TempDir dir;
    const auto path = dir / "installed.rec";
    tapewatch::core::record_message(RecordedSource::Broker, "dropped: nothing installed");
    {
        auto recorder = Recorder::open(path);
        ASSERT_TRUE(recorder.has_value());
        tapewatch::core::install_recorder(std::move(*recorder));
        tapewatch::core::record_message(RecordedSource::Broker, "kept");
        // The recorder was moved in, so this releases its last owner: the queue is written and the
        // file closed before the lines are read below.
        tapewatch::core::install_recorder(nullptr);
    }
    tapewatch::core::record_message(RecordedSource::Broker, "dropped: uninstalled");
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_record_line(lines[0])->message, "kept");
}

TEST(Recorder, TheSourcesHearOfTheStopOnceAndTheStatusSaysSo) {
    tapewatch::test::LogCapture log;
    using tapewatch::core::RecordingStatus;
    EXPECT_EQ(tapewatch::core::recording_status(), RecordingStatus::None);
    EXPECT_FALSE(tapewatch::core::record_message(RecordedSource::Broker, "nothing installed"));
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Shared, so that the test can still flush the recorder while it is installed.
    std::shared_ptr<Recorder> recorder = Recorder::adopt(fd, "/dev/full");
    tapewatch::core::install_recorder(recorder);
    EXPECT_EQ(tapewatch::core::recording_status(), RecordingStatus::Recording);
    // The write fails on the writer thread; a message handed in after that hears of it, once.
    const bool first = tapewatch::core::record_message(RecordedSource::Broker, "one");
    recorder->flush();
    EXPECT_EQ(tapewatch::core::recording_status(), RecordingStatus::Stopped);
    // The first call may or may not hear of the stop, depending on how soon the writer fails. Its
    // answer is therefore counted with the later three: exactly one of the four must be true.
    std::vector<bool> told{first};
    for (int i = 0; i < 3; ++i) told.push_back(tapewatch::core::record_message(RecordedSource::Broker, "more"));
    EXPECT_EQ(std::count(told.begin(), told.end(), true), 1) << "the stop is reported exactly once";
    tapewatch::core::install_recorder(nullptr);
    EXPECT_EQ(tapewatch::core::recording_status(), RecordingStatus::None);
}

TEST(Recorder, ABacklogStopIsReportedToTheMessageThatCausedIt) {
    tapewatch::test::LogCapture log;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::signal(SIGPIPE, SIG_IGN);  // the write left blocked fails once the reading end closes
    // Nobody reads the pipe: the writer thread blocks once it is full and the backlog grows.
    std::shared_ptr<Recorder> recorder = Recorder::adopt(fds[1], "pipe");
    tapewatch::core::install_recorder(recorder);
    // At 1 MiB each, 64 queued messages reach MAX_PENDING_BYTES and the JSON around them goes past
    // it. The bound of 200 leaves room for what the writer took before it blocked.
    const std::string big(1 << 20, 'x');
    bool told = false;
    std::size_t sent = 0;
    // No flush here: the call that overflows the backlog must itself return true, which ends the
    // loop.
    for (; sent < 200 && !told; ++sent) told = tapewatch::core::record_message(RecordedSource::Broker, big);
    EXPECT_TRUE(told);
    EXPECT_LT(sent, 200u);
    EXPECT_FALSE(tapewatch::core::record_message(RecordedSource::Broker, big));
    // The test's own pointer keeps the recorder alive here. Its destructor must not run before the
    // reading end is closed, because the writer is still blocked in a write that nothing else
    // would end.
    tapewatch::core::install_recorder(nullptr);
    ::close(fds[0]);  // the blocked write fails, so the recorder can close
    recorder.reset();
}

}  // namespace
