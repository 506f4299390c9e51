// Choosing this instance's queue, against scripted broker replies: the candidate sequence, the
// refusals that pass a candidate over and those that end the search.

#include "agents/common/rabbitmq.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/log_capture.hpp"

namespace quorvalis::common {
namespace {

using boost::asio::awaitable;
namespace amqp = platform::amqp;

// Runs choose_queue against scripted probe, prepare and consume steps and checks which queue it
// ends on, which error it gives and which steps it ran. A test fills a Script, choose() wraps it
// in coroutines that record their calls, and a private io_context drives the search to its end.
// Expected names come from q(), so the scripts and the search must agree on exchange and base
// name. The cases cover candidates that are absent, idle, busy or taken in between, refusals that
// end the search, and the attempt limit.
constexpr const char* EXCHANGE = "quorvalis.alerts.evaluated";

// A refusal as the AMQP client reports a broker's channel.close.
QuorvalisError refused(std::uint16_t code, const std::string& text) {
    // The code goes in twice: at the head of the text, which the to_string() comparisons see, and
    // as a number, which reply_code() is checked against.
    amqp::Error cause(amqp::ErrorKind::ChannelClosed, fmt::format("{} {}", code, text), code);
    return QuorvalisError::RabbitMQError(cause.message(), cause);
}

// What the scripted broker answers for each queue; a queue not named has no consumer and lets
// itself be consumed.
struct Script {
    std::map<std::string, std::uint32_t> consumers;
    std::map<std::string, std::uint16_t> probe_refusal;    // e.g. 404: does not exist
    std::map<std::string, std::uint16_t> consume_refusal;  // e.g. 403: taken meanwhile
};

struct Outcome {
    std::expected<std::string, QuorvalisError> chosen;
    std::vector<std::string> calls;  // "probe q", "prepare q", "consume q", in order
};

// The steps hold script and the outcome by reference. That works because io.run() finishes the
// search before this function returns.
Outcome choose(const Script& script, std::uint32_t max_attempts, const std::string& base = "desk-3") {
    // The placeholder is an error rather than an empty name, so an outcome that was not filled in
    // cannot pass for a chosen queue.
    Outcome out{std::unexpected(QuorvalisError::Other("not run")), {}};
    QueueChoiceSteps steps;
    steps.probe = [&](const std::string& q) -> awaitable<std::expected<std::uint32_t, QuorvalisError>> {
        out.calls.push_back("probe " + q);
        // A refusal wins over a consumer count: a queue listed in both maps is refused.
        if (auto it = script.probe_refusal.find(q); it != script.probe_refusal.end())
            co_return std::unexpected(refused(it->second, "REFUSED - probe of '" + q + "'"));
        auto it = script.consumers.find(q);
        // Zero consumers marks the queue as idle, which is also the answer for a name the script
        // leaves out.
        co_return it == script.consumers.end() ? 0u : it->second;
    };
    steps.prepare = [&](const std::string& q) -> awaitable<std::expected<void, QuorvalisError>> {
        out.calls.push_back("prepare " + q);
        co_return std::expected<void, QuorvalisError>{};
    };
    steps.consume = [&](const std::string& q) -> awaitable<std::expected<void, QuorvalisError>> {
        out.calls.push_back("consume " + q);
        if (auto it = script.consume_refusal.find(q); it != script.consume_refusal.end())
            co_return std::unexpected(refused(it->second, "REFUSED - consume of '" + q + "'"));
        co_return std::expected<void, QuorvalisError>{};
    };
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, choose_queue(EXCHANGE, base, max_attempts, std::move(steps)),
                                      boost::asio::use_future);
    // The context has to run before done.get(): nothing else drives the coroutine, so waiting on
    // the future first would block for good. get() also rethrows an exception that escaped the
    // search.
    io.run();
    out.chosen = done.get();
    return out;
}

// The base must stay equal to the default of choose(), or the scripts would name queues the search
// does not ask for.
std::string q(int index) { return candidate_queue_name(EXCHANGE, "desk-3", static_cast<std::uint32_t>(index)); }

// Index 0 gives the plain name without a suffix; a higher index is appended in decimal, so 10 ends
// in "-10" and 150 in "-150".
TEST(QueueChoice, CandidateNamesGoOnPastTheTenth) {
    struct Case {
        std::uint32_t index;
        const char* name;
    };
    for (const Case& c :
         {Case{0, "quorvalis.alerts.evaluated.desk-3"}, Case{1, "quorvalis.alerts.evaluated.desk-3-1"},
          Case{9, "quorvalis.alerts.evaluated.desk-3-9"}, Case{10, "quorvalis.alerts.evaluated.desk-3-10"},
          Case{150, "quorvalis.alerts.evaluated.desk-3-150"}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(candidate_queue_name(EXCHANGE, "desk-3", c.index), c.name);
    }
}

TEST(QueueChoice, WalksTheCandidatesAndHoldsTheFirstItCanConsumeExclusively) {
    struct Case {
        const char* what;
        Script script;
        std::string chosen;
        std::vector<std::string> calls;
    };
    // The three brace groups of a Script are, in order, the consumer counts, the probe refusals
    // and the consume refusals.
    const Case cases[] = {
        {"a queue that does not exist yet is created and held",
         {{}, {{q(0), 404}}, {}},
         q(0),
         {"probe " + q(0), "prepare " + q(0), "consume " + q(0)}},
        {"an idle queue of the name (a restarted terminal) is held again",
         {},
         q(0),
         {"probe " + q(0), "prepare " + q(0), "consume " + q(0)}},
        {"a queue with a consumer is passed over without touching it",
         {{{q(0), 1}}, {{q(1), 404}}, {}},
         q(1),
         {"probe " + q(0), "probe " + q(1), "prepare " + q(1), "consume " + q(1)}},
        {"taken between the probe and the consume: the refusal passes it over",
         {{}, {}, {{q(0), 403}}},
         q(1),
         {"probe " + q(0), "prepare " + q(0), "consume " + q(0), "probe " + q(1), "prepare " + q(1),
          "consume " + q(1)}},
        {"two refusals in a row",
         {{}, {}, {{q(0), 403}, {q(1), 403}}},
         q(2),
         {"probe " + q(0), "prepare " + q(0), "consume " + q(0), "probe " + q(1), "prepare " + q(1), "consume " + q(1),
          "probe " + q(2), "prepare " + q(2), "consume " + q(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = choose(c.script, 10);
        ASSERT_TRUE(out.chosen.has_value()) << out.chosen.error().to_string();
        EXPECT_EQ(*out.chosen, c.chosen);
        // Comparing the full sequence also proves what was not done: a busy queue shows up as a
        // lone probe, with no prepare or consume after it.
        EXPECT_EQ(out.calls, c.calls);
    }
}

// The meaning of a code depends on the step. A 404 from the probe lets the search go on to create
// the queue, while a 404 from the consume ends it. One call is expected when the probe fails,
// three when the consume does.
TEST(QueueChoice, ARefusalThatIsNotAboutTheHolderEndsTheSearchWithTheBrokersCode) {
    struct Case {
        const char* what;
        Script script;
        std::uint16_t code;
        std::string text;
        std::size_t calls;
    };
    const Case cases[] = {
        {"probe refused (an exclusive queue of another connection)",
         {{}, {{q(0), 405}}, {}},
         405,
         "RabbitMQ error: Failed to check queue '" + q(0) + "': 405 REFUSED - probe of '" + q(0) + "'",
         1},
        {"consume refused for another reason",
         {{}, {}, {{q(0), 404}}},
         404,
         "RabbitMQ error: 404 REFUSED - consume of '" + q(0) + "'",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = choose(c.script, 10);
        ASSERT_FALSE(out.chosen.has_value());
        EXPECT_EQ(out.chosen.error().reply_code(), c.code);
        // A probe failure is wrapped with the name of the queue being checked, while a consume
        // failure keeps the broker's text as it came. The reply code survives both ways.
        EXPECT_EQ(out.chosen.error().to_string(), c.text);
        EXPECT_EQ(out.calls.size(), c.calls);
    }
}

TEST(QueueChoice, GoesFarPastTenAndGivesUpOnlyAfterTheLimit) {
    Script busy;
    // Queues 0 to 149 are busy, which makes q(150), the 151st candidate, the first free one.
    // MAX_QUEUE_CANDIDATES must therefore be at least 151 for the first search to succeed.
    for (int i = 0; i < 150; ++i) busy.consumers[q(i)] = 1;
    tapewatch::test::LogCapture logs;

    auto far = choose(busy, MAX_QUEUE_CANDIDATES);
    ASSERT_TRUE(far.chosen.has_value()) << far.chosen.error().to_string();
    EXPECT_EQ(*far.chosen, q(150));
    EXPECT_EQ(logs.count(spdlog::level::debug, "Queue '" + q(149) + "' has 1 active consumers, trying next"), 1u);

    // A limit of 150 covers the indexes 0 to 149, so this search stops one short of the free
    // queue, having probed each busy one once.
    auto none = choose(busy, 150);
    ASSERT_FALSE(none.chosen.has_value());
    EXPECT_EQ(none.chosen.error().to_string(),
              "RabbitMQ error: Could not find available queue after 150 attempts (base: desk-3)");
    EXPECT_EQ(none.calls.size(), 150u);
    EXPECT_EQ(none.calls.back(), "probe " + q(149));
}

}  // namespace
}  // namespace quorvalis::common
