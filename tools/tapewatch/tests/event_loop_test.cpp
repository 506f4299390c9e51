/*
 * Checks how terminal bytes become commands, how alert events change a display, and how the event
 * loop ends and redraws. Key tests push raw bytes through the real decoder and then through the
 * stop, pause or dispatch functions. Event tests feed handle_event with events built in memory,
 * then compare the display's rows, source state, outcomes and captured output. Loop tests run
 * run_event_loop on two threads with a channel of events, a shutdown watch and a key pipe. Those
 * objects live inside the coroutine, while whatever the test checks afterwards lives outside it.
 */
#include "tools/tapewatch/event_loop.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/watch.hpp"
#include "platform/terminal/keys.hpp"
#include "platform/time/time.hpp"
#include "tools/tapewatch/tests/loop_harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tapewatch::core::AlertEvent;
using tapewatch::core::AlertRow;
using namespace tapewatch::test;

// ---------------------------------------------------------------------------------------------
// Keys: the bytes a terminal sends, through the real decoder, to stop or not.

std::vector<platform::terminal::KeyEvent> decode_keys(const std::string& bytes) {
    platform::terminal::KeyDecoder decoder;
    // A lone \x1b may also begin a longer sequence, so flush() is asked for whatever feed() has
    // not returned yet. Its keys are appended after the others, which keeps them in typing order.
    auto keys = decoder.feed(bytes);
    auto rest = decoder.flush();
    keys.insert(keys.end(), rest.begin(), rest.end());
    return keys;
}

TEST(StopKeys, BytesFromTheTerminalStopOrNot) {
    struct Case {
        const char* name;
        std::string bytes;
        bool stops;
    };
    // A control byte is the letter's code with only its low five bits: q is 0x71, so Ctrl+Q is
    // 0x11. In the kitty forms 113 is the code of q, the modifier field is one plus the modifier
    // bits (5 means Control), and :2 and :3 mark repeat and release. Alt+c is written as two
    // literals because c is a hex digit, and "\x1bc" would be read as a single escape.
    const std::vector<Case> cases = {
        {"q", "q", true},
        {"Q", "Q", true},
        {"Esc alone", "\x1b", true},
        {"Ctrl+C in raw mode", "\x03", true},
        {"Ctrl+Q arrives as q with Control", "\x11", true},
        {"Alt+q", "\x1bq", true},
        {"Esc with Control (kitty)", "\x1b[27;5u", true},
        {"q press (kitty)", "\x1b[113u", true},
        {"q release (kitty) is not a press", "\x1b[113;1:3u", false},
        {"q repeat (kitty) is not a press", "\x1b[113;1:2u", false},
        {"c without Control", "c", false},
        {"Alt+c",
         "\x1b"
         "c",
         false},
        {"x", "x", false},
        {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA", false},
        {"Ctrl+Right", "\x1b[1;5C", false},
        {"Enter, Tab, Backspace", "\r\t\x7f", false},
        {"F1 (SS3 P, not an Esc)", "\x1bOP", false},
        {"Ctrl+X", "\x18", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = decode_keys(c.bytes);
        // Without this check, bytes that decode to no key at all would pass every case that
        // expects false.
        ASSERT_FALSE(keys.empty());
        bool stops = false;
        // A case may decode to several keys, such as the five arrows, and a single stopping key
        // among them makes the whole case stop.
        for (const auto& k : keys) stops = stops || tapewatch::is_stop_key(k);
        EXPECT_EQ(stops, c.stops);
    }
}

TEST(PauseKey, OnlyAPlainSpacePauses) {
    struct Case {
        const char* name;
        std::string bytes;
        bool pauses;
    };
    // The NUL case needs the count-and-character constructor: a "\0" literal would convert to an
    // empty string, because the conversion ends at the first NUL. In "32;2u" the modifier is 1 +
    // 1, which is Shift and still pauses, whereas Control and Alt do not.
    const std::vector<Case> cases = {
        {"Space", " ", true},
        {"Shift+Space (kitty)", "\x1b[32;2u", true},
        {"Ctrl+Space arrives as NUL", std::string(1, '\0'), false},
        {"Alt+Space", "\x1b ", false},
        {"Space release (kitty)", "\x1b[32;1:3u", false},
        {"q", "q", false},
        {"Enter", "\r", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = decode_keys(c.bytes);
        ASSERT_FALSE(keys.empty());
        bool pauses = false;
        for (const auto& k : keys) pauses = pauses || tapewatch::is_pause_key(k);
        EXPECT_EQ(pauses, c.pauses);
        // No decoded key may mean both pause and stop, or its effect would depend on which of the
        // two is tested first.
        for (const auto& k : keys) EXPECT_FALSE(tapewatch::is_pause_key(k) && tapewatch::is_stop_key(k));
    }
}

// ---------------------------------------------------------------------------------------------
// Events on a real display whose output is captured.

quorvalis::types::NewsContext news(const std::string& symbol, bool breaking,
                                   std::vector<std::pair<std::string, const char*>> articles) {
    quorvalis::types::NewsContext n;
    n.symbol = symbol;
    n.has_breaking_news = breaking;
    n.keywords = {"FDA", "approval"};
    n.news_sentiment = 0.5f;
    for (auto& [headline, time] : articles) {
        quorvalis::types::NewsContextArticle a;
        a.headline = headline;
        // The parsed time is dereferenced directly, so callers must pass valid RFC 3339 text.
        // Articles keep the caller's order, which the first-article case relies on.
        a.article_time = *platform::time::parse_rfc3339(time);
        n.articles.push_back(a);
    }
    return n;
}

quorvalis::types::EvaluatedAlert evaluated(const std::string& symbol) {
    // The symbol is pasted in unescaped, so it must be plain text without quotes or backslashes.
    // Everything else is constant: two calls with the same symbol give equal alerts, which is what
    // the redelivery cases below are built on.
    const std::string json =
        R"({"recommendation":"TAKE","confidence_score":0.82,"reasoning":["Volume 3.1x average"],)"
        R"("evaluation_latency_us":950,"quality_tier":"A","symbol":")" +
        symbol +
        R"(","timestamp":"2025-03-14T13:45:12.250Z","alert_type":"hod_break","price":4.37,)"
        R"("volume":2310000,"volume_ratio":3.1,"session":"regular",)"
        R"("details":{"type":"hod_break","previous_hod":4.35,"percent_above_hod":0.46,"break_count":2}})";
    auto decoded = quorvalis::types::EvaluatedAlert::from_json_bytes(std::string_view(json));
    // Throwing here fails the test with the decoder's own message, instead of a puzzling row
    // mismatch later.
    if (!decoded) throw std::runtime_error("sample alert does not decode: " + decoded.error().message);
    return *decoded;
}

// The symbol plus the three row fields that the news cases look at. The defaulted equality lets
// whole vectors of rows be compared, order included.
struct RowView {
    std::string symbol;
    bool breaking;
    std::optional<std::string> headline;
    std::optional<std::string> news_time;
    friend bool operator==(const RowView&, const RowView&) = default;
};

std::vector<RowView> view(const tapewatch::TerminalDisplay& display) {
    std::vector<RowView> out;
    for (const auto& r : display.alerts())
        out.push_back({r.symbol, r.has_breaking_news, r.news_headline, r.latest_news_ts});
    return out;
}

TEST(HandleEvent, EachVariantDoesWhatItShould) {
    struct Case {
        const char* name;
        // A function rather than a stored list, because handle_event is given each event by move
        // and so every run needs events of its own.
        std::function<std::vector<AlertEvent>()> events;
        std::vector<RowView> rows;  // newest first
        bool last_event_draws;
    };
    const std::vector<Case> cases = {
        {"rows are added newest first",
         [] {
             return std::vector<AlertEvent>{AlertEvent::Row{row("AAA")}, AlertEvent::Row{row("BBB")}};
         },
         {{"BBB", false, {}, {}}, {"AAA", false, {}, {}}},
         true},
        {"an evaluated alert becomes its row",
         [] { return std::vector<AlertEvent>{AlertEvent::Evaluated{evaluated("EXTH")}}; },
         {{"EXTH", false, {}, {}}},
         true},
        {"breaking news marks every row of its symbol with the first article only",
         [] {
             // The news arrives last and reaches back to both AAA rows, while the BBB row between
             // them stays as it was. Only "First" and its time are taken although "Second" is
             // later, and the time's Z comes back as +00:00.
             return std::vector<AlertEvent>{
                 AlertEvent::Row{row("AAA")}, AlertEvent::Row{row("BBB")}, AlertEvent::Row{row("AAA")},
                 AlertEvent::News{
                     news("AAA", true, {{"First", "2025-03-14T13:45:12Z"}, {"Second", "2025-03-14T14:00:00Z"}})}};
         },
         {{"AAA", true, "First", "2025-03-14T13:45:12+00:00"},
          {"BBB", false, {}, {}},
          {"AAA", true, "First", "2025-03-14T13:45:12+00:00"}},
         true},
        {"breaking news without articles has the stock headline and no time",
         [] {
             return std::vector<AlertEvent>{AlertEvent::Row{row("AAA")}, AlertEvent::News{news("AAA", true, {})}};
         },
         {{"AAA", true, "Breaking news available", std::nullopt}},
         true},
        {"news without the breaking flag is dropped, articles or not",
         [] {
             return std::vector<AlertEvent>{AlertEvent::Row{row("AAA")},
                                            AlertEvent::News{news("AAA", false, {{"Old", "2025-03-14T13:45:12Z"}})}};
         },
         {{"AAA", false, {}, {}}},
         false},
        {"news for a symbol without rows changes nothing",
         [] {
             // Here the breaking flag is set, so it is the missing symbol alone that keeps the row
             // unchanged and the screen undrawn.
             return std::vector<AlertEvent>{AlertEvent::Row{row("AAA")}, AlertEvent::News{news("ZZZ", true, {})}};
         },
         {{"AAA", false, {}, {}}},
         false},
        {"status events leave the rows alone",
         [] {
             return std::vector<AlertEvent>{AlertEvent::Row{row("AAA")}, AlertEvent::Connected{},
                                            AlertEvent::Disconnected{}, AlertEvent::Error{"boom"}};
         },
         {{"AAA", false, {}, {}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Captured captured;
        tapewatch::TerminalDisplay display(test_config(), capture(captured));
        auto events = c.events();
        std::size_t before_last = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            // The output size is taken just before the final event, so drawing done by the earlier
            // rows does not count. With two events it is read at i = 1, after the first row has
            // been handled; any growth after that comes from the second.
            if (i + 1 == events.size()) before_last = captured.out.size();
            tapewatch::handle_event(display, std::move(events[i]));
        }
        EXPECT_EQ(view(display), c.rows);
        EXPECT_EQ(captured.out.size() > before_last, c.last_event_draws);
    }
}

TEST(HandleEvent, StatusEventsSetTheSourceState) {
    using tapewatch::SourceState;
    struct Case {
        const char* name;
        std::function<std::vector<AlertEvent>()> events;
        SourceState state;
    };
    // Each case checks only the state after its last event. A row alone leaves the state at
    // Connecting, so receiving alerts does not stand in for a Connected event.
    const std::vector<Case> cases = {
        {"nothing yet: connecting", [] { return std::vector<AlertEvent>{AlertEvent::Row{row("AAA")}}; },
         SourceState::Connecting},
        {"connected: live", [] { return std::vector<AlertEvent>{AlertEvent::Connected{}}; }, SourceState::Live},
        {"an error before the first connection: offline",
         [] { return std::vector<AlertEvent>{AlertEvent::Error{"refused"}}; }, SourceState::Offline},
        {"lost: offline",
         [] {
             return std::vector<AlertEvent>{AlertEvent::Connected{}, AlertEvent::Disconnected{}};
         },
         SourceState::Offline},
        {"an error while live: offline",
         [] {
             return std::vector<AlertEvent>{AlertEvent::Connected{}, AlertEvent::Error{"boom"}};
         },
         SourceState::Offline},
        {"back: live",
         [] {
             return std::vector<AlertEvent>{AlertEvent::Connected{}, AlertEvent::Error{"boom"},
                                            AlertEvent::Disconnected{}, AlertEvent::Connected{}};
         },
         SourceState::Live},
        {"a recording", [] { return std::vector<AlertEvent>{AlertEvent::Replaying{}}; }, SourceState::Replay},
        {"its end",
         [] {
             return std::vector<AlertEvent>{AlertEvent::Replaying{}, AlertEvent::ReplayDone{}};
         },
         SourceState::ReplayDone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Captured captured;
        tapewatch::TerminalDisplay display(test_config(), capture(captured));
        // The vector returned by events() lives until the loop ends, so its elements can be moved
        // from.
        for (auto& e : c.events()) tapewatch::handle_event(display, std::move(e));
        EXPECT_EQ(display.source_state(), c.state);
    }
}

TEST(HandleEvent, OutcomesAreCountedAndARedeliveredAlertIsKeptOnce) {
    using tapewatch::EventOutcome;
    // Builds the same alert as evaluated(symbol) with only the redelivered flag set, so a pair of
    // the two differs in nothing but that flag.
    const auto redelivered = [](const std::string& symbol) {
        AlertEvent::Evaluated e{evaluated(symbol)};
        e.redelivered = true;
        return AlertEvent{std::move(e)};
    };
    struct Case {
        const char* name;
        std::function<std::vector<AlertEvent>()> events;
        std::vector<EventOutcome> outcomes;
        std::size_t rows;
        std::size_t bells;
    };
    const std::vector<Case> cases = {
        {"a redelivery of a kept alert: acknowledged, no second row, no second bell",
         [&] {
             return std::vector<AlertEvent>{AlertEvent::Evaluated{evaluated("EXTH")}, redelivered("EXTH")};
         },
         {EventOutcome::Kept, EventOutcome::Duplicate},
         1,
         1},
        {"a redelivery never seen before is kept",
         [&] {
             // The flag alone does not make a duplicate: OTHR is flagged too, but no kept alert
             // matches it, so it gets its own row and bell.
             return std::vector<AlertEvent>{AlertEvent::Evaluated{evaluated("EXTH")}, redelivered("OTHR")};
         },
         {EventOutcome::Kept, EventOutcome::Kept},
         2,
         2},
        {"the same alert delivered twice without the flag is two alerts",
         [] {
             // Equal content alone does not make a duplicate either. Without the flag both are
             // kept, giving two rows and two bells.
             return std::vector<AlertEvent>{AlertEvent::Evaluated{evaluated("EXTH")},
                                            AlertEvent::Evaluated{evaluated("EXTH")}};
         },
         {EventOutcome::Kept, EventOutcome::Kept},
         2,
         2},
        {"a filtered row, a rejected message, news and state",
         [] {
             // Tier C lies below the minimum of B set in the loop further down, so the row is
             // filtered. The news for the same symbol then finds no row to mark, and its outcome
             // is Other.
             auto low = row("LOWC");
             low.tier = quorvalis::types::QualityTier::C;
             return std::vector<AlertEvent>{AlertEvent::Row{low}, AlertEvent::Rejected{}, AlertEvent::Connected{},
                                            AlertEvent::News{news("LOWC", true, {})}};
         },
         {EventOutcome::Filtered, EventOutcome::Rejected, EventOutcome::Other, EventOutcome::Other},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Captured captured;
        auto config = test_config();
        // Both settings differ from what the other tests need: the minimum tier makes filtering
        // possible, and the audio setting is what lets bells appear in the output as \a
        // characters.
        config.display.min_tier = "B";
        config.display.audio_alerts = true;
        tapewatch::TerminalDisplay display(config, capture(captured));
        std::vector<EventOutcome> outcomes;
        tapewatch::SessionCounts counts;
        for (auto& e : c.events()) {
            outcomes.push_back(tapewatch::handle_event(display, std::move(e)));
            counts.count(outcomes.back(), false);
        }
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(display.alerts().size(), c.rows);
        EXPECT_EQ(std::count(captured.out.begin(), captured.out.end(), '\a'), static_cast<long>(c.bells));
        // Every received message ends in exactly one of the four counts. In the first case that is
        // 1 kept + 1 duplicate = 2 received. In the last it is 1 filtered + 1 rejected = 2, so the
        // two Other outcomes must not count as received.
        EXPECT_EQ(counts.received, counts.kept + counts.filtered + counts.rejected + counts.duplicates);
    }
}

TEST(SessionCounts, TheSummaryNamesEveryCountAndLateOnlyWhenThereWereAny) {
    tapewatch::SessionCounts counts;
    // The parts add up to the total: 4 + 1 + 1 + 1 = 7. The late and acknowledged counts stand
    // outside that sum, so setting late to 2 below changes no other figure in the text.
    counts.received = 7;
    counts.kept = 4;
    counts.filtered = 1;
    counts.rejected = 1;
    counts.duplicates = 1;
    counts.acknowledged = 6;
    EXPECT_EQ(counts.summary(), "Session: 7 received, 4 kept, 1 filtered, 1 rejected, 1 duplicates, 6 acknowledged");
    counts.late = 2;
    EXPECT_EQ(counts.summary(),
              "Session: 7 received, 4 kept, 1 filtered, 1 rejected, 1 duplicates, 2 late, 6 acknowledged");
}

TEST(KeyDispatch, EachModeOwnsItsKeysAndCtrlCStopsInEvery) {
    using tapewatch::Command;
    using tapewatch::KeyCommand;
    using tapewatch::Mode;
    using tapewatch::ScrollMove;
    // These helpers name only the fields that matter and leave the rest at their defaults. Since
    // whole commands are compared below, a dispatch that also filled in an unrelated move or
    // character would fail.
    const auto move = [](ScrollMove m) { return KeyCommand{.command = Command::Move, .move = m}; };
    const auto just = [](Command c) { return KeyCommand{.command = c}; };
    const auto text = [](char32_t ch) { return KeyCommand{.command = Command::SearchText, .ch = ch}; };
    struct Case {
        Mode mode;
        const char* bytes;
        KeyCommand command;
    };
    // An empty {} stands for a default KeyCommand, the expected result for a key that has no
    // meaning in that mode. The same bytes recur under several modes on purpose: q stops in
    // Browse, is text in Search and closes the panel in Help.
    const std::vector<Case> cases = {
        // Browse: arrows, vi keys, pages, Home to the newest, End to the oldest.
        {Mode::Browse, "\x1b[A", move(ScrollMove::LineUp)},
        {Mode::Browse, "k", move(ScrollMove::LineUp)},
        {Mode::Browse, "\x1b[B", move(ScrollMove::LineDown)},
        {Mode::Browse, "j", move(ScrollMove::LineDown)},
        {Mode::Browse, "\x1b[5~", move(ScrollMove::PageUp)},
        {Mode::Browse, "\x1b[6~", move(ScrollMove::PageDown)},
        {Mode::Browse, "\x1b[H", move(ScrollMove::Newest)},
        {Mode::Browse, "\x1b[1~", move(ScrollMove::Newest)},
        {Mode::Browse, "\x1b[F", move(ScrollMove::Oldest)},
        {Mode::Browse, "\x1b[4~", move(ScrollMove::Oldest)},
        {Mode::Browse, "n", just(Command::NextMatch)},
        {Mode::Browse, "N", just(Command::PreviousMatch)},
        {Mode::Browse, "y", just(Command::Copy)},
        {Mode::Browse, "\r", just(Command::Open)},
        {Mode::Browse, " ", just(Command::TogglePause)},
        {Mode::Browse, "q", just(Command::Stop)},
        {Mode::Browse, "K", {}},
        {Mode::Browse, "x", {}},
        {Mode::Browse, "\x0b", {}},  // Ctrl+K
        // Live: moves, copies and actions wait for a highlighted row.
        {Mode::Live, "k", {}},
        {Mode::Live, "\x1b[B", {}},
        {Mode::Live, "y", {}},
        {Mode::Live, "\r", {}},
        {Mode::Live, "n", {}},
        {Mode::Live, "/", just(Command::OpenSearch)},
        {Mode::Live, "?", just(Command::ShowHelp)},
        {Mode::Live, "L", just(Command::JumpLate)},
        {Mode::Live, "\x1b", just(Command::Stop)},
        {Mode::Live, "Q", just(Command::Stop)},
        {Mode::Live, "\x03", just(Command::Stop)},
        // The find prompt: printable keys are text, q and the other commands too.
        {Mode::Search, "q", text(U'q')},
        {Mode::Search, "Q", text(U'Q')},
        {Mode::Search, "n", text(U'n')},
        {Mode::Search, " ", text(U' ')},
        {Mode::Search, "/", text(U'/')},
        {Mode::Search, "\x7f", just(Command::SearchBackspace)},
        {Mode::Search, "\r", just(Command::SearchSubmit)},
        {Mode::Search, "\x1b", just(Command::SearchCancel)},
        {Mode::Search, "\x03", just(Command::Stop)},
        {Mode::Search, "\x1b[A", {}},
        // Help: any key closes it, but Ctrl+C still stops.
        {Mode::Help, "q", just(Command::CloseHelp)},
        {Mode::Help, "\x1b", just(Command::CloseHelp)},
        {Mode::Help, "\x1b[B", just(Command::CloseHelp)},
        {Mode::Help, "\x03", just(Command::Stop)},
    };
    for (const auto& c : cases) {
        const auto keys = decode_keys(c.bytes);
        // Each entry must decode to exactly one key, since only keys[0] is dispatched and any
        // further key would go unchecked.
        ASSERT_EQ(keys.size(), 1U);
        SCOPED_TRACE(fmt::format("mode {} key {}", static_cast<int>(c.mode), platform::terminal::describe(keys[0])));
        const KeyCommand got = tapewatch::dispatch(c.mode, keys[0]);
        // The command is compared first as a number so that a mismatch prints readable values; the
        // next check covers the whole struct, including the move and the character.
        EXPECT_EQ(static_cast<int>(got.command), static_cast<int>(c.command.command));
        EXPECT_TRUE(got == c.command);
    }
}

// ---------------------------------------------------------------------------------------------
// The loop, on a multi-threaded context, keys from a pipe.

TEST(EventLoop, TheFirstRedrawComesAtOnceAndTheChannelsEndStopsTheLoop) {
    Captured captured;
    Pipe keys_pipe;
    // The shutdown receiver is gone once the coroutine ends, so its value is copied out here for
    // the checks that follow.
    std::atomic<bool> shutdown_seen{false};
    const auto end =
        run_on_pool<tapewatch::LoopEnd>([&](asio::any_io_executor ex) -> asio::awaitable<tapewatch::LoopEnd> {
            tapewatch::TerminalDisplay display(test_config(), capture(captured));
            // The only sender is moved into the source coroutine and destroyed with it. That
            // closes the channel, which is how the loop learns that the source has ended.
            auto [tx, rx] = platform::async::make_channel<AlertEvent>(ex);
            auto [shutdown_tx, shutdown_rx] = platform::async::make_watch(ex, false);
            // Nothing is written to the pipe and its write end stays open, so neither a key nor an
            // end of input can stop the loop.
            platform::terminal::KeyStream keys(ex, keys_pipe.read_end);
            // The source: waits for the first frame (the period is an hour, so only the immediate
            // first tick can draw it), sends a row, then ends.
            auto source = platform::async::spawn(
                asio::make_strand(static_cast<asio::io_context&>(asio::query(ex, asio::execution::context))),
                [](tapewatch::core::AlertEventSender events, const Captured* seen) -> asio::awaitable<void> {
                    // The sender and the pointer come in as parameters, not captures: parameters
                    // are kept in the coroutine's frame, while captures would vanish with the
                    // temporary lambda at the first suspension.
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    // At most 500 waits of 10 ms, about 5 s, which stays well inside the 30 s that
                    // run_on_pool allows.
                    for (int i = 0; i < 500 && !seen->drawn; ++i) {
                        t.expires_after(10ms);
                        co_await t.async_wait(asio::use_awaitable);
                    }
                    events.send(AlertEvent::Row{row("AAA")});
                }(std::move(tx), &captured));
            auto ended = co_await tapewatch::run_event_loop(display, {rx, shutdown_tx, keys, 3'600'000ms});
            // The source reads captured through a pointer and runs on a strand of its own, so it
            // is joined before this coroutine goes on to finish.
            co_await source.async_join();
            shutdown_seen = shutdown_rx.current();
            // Checked inside the coroutine because the display is local to it.
            EXPECT_EQ(view(display), (std::vector<RowView>{{"AAA", false, {}, {}}}))
                << "the row sent before the end is handled";
            co_return ended;
        });
    EXPECT_EQ(end, tapewatch::LoopEnd::SourceEnded);
    EXPECT_FALSE(shutdown_seen) << "the end of the source does not set the shutdown signal";
}

// A terminal nobody reads: the master side of a pty, read only when the test chooses to.
struct UnreadTerminal {
    int master = -1;
    int slave = -1;
    UnreadTerminal() {
        // O_NONBLOCK makes a read of the empty master return at once, which is what ends the loop
        // in take(). The slave can be opened only after grantpt and unlockpt have succeeded.
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ADD_FAILURE() << "pty";
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) ADD_FAILURE() << "pty slave";
    }
    ~UnreadTerminal() {
        ::close(slave);
        ::close(master);
    }
    // Returns what is waiting now, possibly nothing, and leaves the terminal's buffer empty so
    // that the writer can go on.
    std::string take() const {
        std::string got;
        char buffer[65536];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        return got;
    }
};

TEST(EventLoop, ATerminalThatReadsNothingHoldsNoAlertBackAndCatchesUpWithTheNewest) {
    UnreadTerminal terminal;
    Pipe keys_pipe;
    // Symbols are padded to four digits, from N0001 to N5000, so the newest row can be found by
    // its text alone.
    constexpr int ALERTS = 5000;
    tapewatch::SessionCounts counts;
    std::string shown;
    std::size_t queued_before_reading = 0;
    run_on_pool<int>([&](asio::any_io_executor ex) -> asio::awaitable<int> {
        auto output = tapewatch::DisplayOutput::terminal(false, terminal.slave, terminal.slave);
        // Taken before output is moved into the display, because the test needs the writer later
        // to start it, watch its queue and stop it.
        const auto writer = output.writer;
        tapewatch::TerminalDisplay display(test_config(), std::move(output));
        writer->start(ex, [] {});
        auto [tx, rx] = platform::async::make_channel<AlertEvent>(ex);
        auto [shutdown_tx, shutdown_rx] = platform::async::make_watch(ex, false);
        platform::terminal::KeyStream keys(ex, keys_pipe.read_end);
        // All 5000 rows are in the channel before the loop starts. The sender is then destroyed,
        // so the loop works through the backlog and returns by itself when it reaches the end.
        for (int i = 1; i <= ALERTS; ++i) tx.send(AlertEvent::Row{row(fmt::format("N{:04}", i))});
        { auto closing = std::move(tx); }
        // Every alert is taken and kept although the terminal has taken almost nothing.
        co_await tapewatch::run_event_loop(display, {rx, shutdown_tx, keys, 3'600'000ms, &counts});
        // Must be read before the first take(), since reading the terminal is what lets this queue
        // shrink.
        queued_before_reading = writer->queued();
        // Now the terminal reads: the last frame it gets shows the newest row.
        asio::steady_timer t(ex);
        // Goes on until the writer's queue is empty and something has been shown, for at most 500
        // rounds of 2 ms.
        for (int i = 0; i < 500 && (writer->queued() > 0 || shown.empty()); ++i) {
            shown += terminal.take();
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        // An empty queue only means that the writer has handed everything over; the last bytes may
        // still sit in the terminal, so one more read collects them before the writer stops.
        shown += terminal.take();
        writer->stop(0ms);
        co_return 0;
    });
    EXPECT_EQ(counts.kept, static_cast<std::uint64_t>(ALERTS));
    EXPECT_GT(queued_before_reading, 0U) << "the terminal had not taken the frames when the loop ended";
    const auto last_frame = shown.rfind("ALERTS");
    // Has to be an ASSERT: substr() throws when given npos.
    ASSERT_NE(last_frame, std::string::npos);
    const std::string last = shown.substr(last_frame);
    EXPECT_NE(last.find("N5000"), std::string::npos) << "the newest row is on the last frame";
    // The screen says 1000 alerts although 5000 were kept, so that figure is not the session's
    // total.
    EXPECT_NE(last.find(" 1000 alerts "), std::string::npos);
    std::size_t frames = 0;
    for (auto at = shown.find("ALERTS"); at != std::string::npos; at = shown.find("ALERTS", at + 1)) ++frames;
    // With 5000 alerts the limit is 500 frames, counted by the word ALERTS, which the test takes
    // as the mark of one frame.
    EXPECT_LT(frames, static_cast<std::size_t>(ALERTS) / 10) << "one frame per batch at most, not one per row";
}

}  // namespace
