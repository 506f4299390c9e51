#include "tools/tapewatch/session.hpp"

#include <chrono>
#include <csignal>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/watch.hpp"
#include "tools/tapewatch/tests/loop_harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tapewatch::core::AlertEvent;
using namespace tapewatch::test;

// ---------------------------------------------------------------------------------------------
// The whole session, on a multi-threaded context, keys from a pipe.

// A scripted source for whole sessions.
struct Script {
    std::function<asio::awaitable<tapewatch::SourceResult>(tapewatch::core::AlertEventSender,
                                                           tapewatch::core::ShutdownReceiver)>
        run;
    std::optional<tapewatch::core::Error> start_error;
};

// A wait that no shutdown signal ends.
asio::awaitable<void> deaf_wait(std::chrono::seconds how_long) {
    asio::steady_timer t(co_await asio::this_coro::executor, how_long);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<tapewatch::SourceResult> until_shutdown(tapewatch::core::AlertEventSender events,
                                                        tapewatch::core::ShutdownReceiver shutdown) {
    events.send(AlertEvent::Connected{});
    co_await shutdown.async_wait_for([](bool v) { return v; });
    co_return tapewatch::SourceResult{};
}

struct SessionOutcome {
    int status = -1;
    std::string err;
    std::string display_out;
};

// With `start_hangs` starting never ends by itself (a broker that accepts the connection and
// says nothing), and SIGINT is raised once it has begun.
SessionOutcome run_session_with(const Script& script, const std::string& keys, bool signals = false,
                                bool start_hangs = false) {
    Captured captured;
    SessionOutcome outcome;
    Pipe keys_pipe;
    keys_pipe.write(keys);
    const auto config = test_config();
    tapewatch::SessionParts parts;
    parts.display_output = capture(captured);
    parts.err = [&outcome](std::string_view s) { outcome.err.append(s); };
    parts.key_fd = keys_pipe.read_end;
    parts.raw_mode = false;
    parts.listen_for_signals = signals;
    parts.start_source = [&script, start_hangs](tapewatch::core::AlertEventSender events,
                                                tapewatch::core::ShutdownReceiver shutdown)
        -> asio::awaitable<std::expected<tapewatch::SourceTask, tapewatch::core::Error>> {
        if (script.start_error) co_return std::unexpected(*script.start_error);
        if (start_hangs) {
            ::kill(::getpid(), SIGINT);
            co_await deaf_wait(60s);
        }
        co_return script.run(std::move(events), std::move(shutdown));
    };
    outcome.status =
        run_on_pool<int>([&](asio::any_io_executor) { return tapewatch::run_session(config, std::move(parts)); });
    outcome.display_out = captured.out;
    return outcome;
}

TEST(Session, EndsInOrderWithTheRightStatus) {
    using tapewatch::core::Error;
    const std::string farewell = "\nTapewatch stopped\n";
    struct Case {
        const char* name;
        Script script;
        std::string keys;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"q stops it; the source sees the shutdown", {until_shutdown, {}}, "xq", 0, farewell},
        {"Ctrl+C as a key stops it", {until_shutdown, {}}, "\x1b[A\x03", 0, farewell},
        {"a source that ends by itself stops it",
         {[](auto events, auto) -> asio::awaitable<tapewatch::SourceResult> {
              events.send(AlertEvent::Row{row("AAA")});
              co_return tapewatch::SourceResult{};
          },
          {}},
         "",
         0,
         farewell},
        {"a source that fails is reported after the farewell, with status 1",
         {[](auto, auto) -> asio::awaitable<tapewatch::SourceResult> {
              co_return std::unexpected(
                  Error("Failed to setup fanout consumer queue", Error("all ten queue names are busy")));
          },
          {}},
         "",
         1,
         farewell + "Error: Failed to setup fanout consumer queue\n\nCaused by:\n    all ten queue names are busy\n"},
        {"a source that throws ended abnormally, status 1",
         {[](auto, auto) -> asio::awaitable<tapewatch::SourceResult> {
              throw std::runtime_error("bug");
              co_return tapewatch::SourceResult{};
          },
          {}},
         "",
         1,
         farewell + "Error: Alert source ended abnormally\n\nCaused by:\n    bug\n"},
        {"a source that cannot start: the chain, no farewell",
         {until_shutdown, Error("Failed to create alert consumer", Error("Failed to create RabbitMQ pool"))},
         "q",
         1,
         "Error: Failed to create alert consumer\n\nCaused by:\n    Failed to create RabbitMQ pool\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run_session_with(c.script, c.keys);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(Session, SpacePausesAndResumesAndStopKeysStillStop) {
    // "x" and the second Space prove the keys after a pause are still read; q stops a paused box.
    for (const std::string keys : {" xq", "  q", " \x03"}) {
        SCOPED_TRACE(keys);
        const auto outcome = run_session_with({until_shutdown, {}}, keys);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "\nTapewatch stopped\n");
        EXPECT_NE(outcome.display_out.find("PAUSED +0"), std::string::npos) << "Space pauses and redraws at once";
        const auto last_footer = outcome.display_out.rfind("└");
        ASSERT_NE(last_footer, std::string::npos);
        const bool paused_at_the_end = outcome.display_out.find("PAUSED", last_footer) != std::string::npos;
        EXPECT_EQ(paused_at_the_end, !keys.starts_with("  ")) << "a second Space resumes";
    }
}

TEST(Session, AnInterruptSignalFromOutsideStopsItInOrder) {
    Script script{[](tapewatch::core::AlertEventSender events,
                     tapewatch::core::ShutdownReceiver shutdown) -> asio::awaitable<tapewatch::SourceResult> {
                      // The signal handlers are in place before the source starts.
                      ::kill(::getpid(), SIGINT);
                      co_return co_await until_shutdown(std::move(events), std::move(shutdown));
                  },
                  {}};
    const auto outcome = run_session_with(script, "", /*signals=*/true);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "\nTapewatch stopped\n");
}

TEST(Session, NoWaitOfTheSourceHoldsTheStopForLong) {
    struct Case {
        const char* name;
        Script script;
        std::string keys;
        bool signals;
        bool start_hangs;
    };
    const std::vector<Case> cases = {
        {"q while the source ignores the shutdown: it is left behind after the grace period",
         {[](auto, auto) -> asio::awaitable<tapewatch::SourceResult> {
              co_await deaf_wait(60s);
              co_return tapewatch::SourceResult{};
          },
          {}},
         "q",
         false,
         false},
        {"SIGINT while the source is still being created", {until_shutdown, {}}, "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        const auto outcome = run_session_with(c.script, c.keys, c.signals, c.start_hangs);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "\nTapewatch stopped\n");
    }
}

}  // namespace
