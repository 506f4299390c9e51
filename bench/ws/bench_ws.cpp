// Rows per second through the WebSocket source, and alerts per second through the broker source
// on the same alert. The server is the test peer, writing 50,000
// pre-built text frames; the clock runs from the source's Connected event to the 50,000th
// AlertEvent::Row taken from the loop's channel, so it covers Beast's framing and UTF-8 check,
// the envelope and row decoders and the channel, and leaves out the peer's start.
//
//   cmake -B build-bench -DTAPEWATCH_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target bench_ws && build-bench/bench/ws/bench_ws

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "bench/complete_alert.hpp"
#include "platform/amqp/channel.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/async/spawn.hpp"
#include "tools/tapewatch-core/sources/broker/broker_source.hpp"
#include "tools/tapewatch-core/sources/websocket/server_message.hpp"
#include "tools/tapewatch-core/sources/websocket/tests/ws_peer.hpp"
#include "tools/tapewatch-core/sources/websocket/websocket_source.hpp"

namespace {

namespace asio = boost::asio;
using namespace tapewatch::core;

constexpr int ROWS = 50'000;

const std::string ALERT =
    R"J({"type":"Alert","data":{"timestamp":"2025-03-14T13:45:12.250Z","bar_timestamp":"2025-03-14T13:45:00Z",)J"
    R"J("symbol":"EXTH","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)J"
    R"J("price":4.37,"move_amount":0.02,"move_percent":0.46,"volume":2310000,"volume_display":"2.3M",)J"
    R"J("volume_ratio":3.1,"tier":"A","tier_display":"A","details":"Lvl: $4.35","country":"US",)J"
    R"J("float_display":"21.5M(8%)","float_shares":21500000,"short_percent":8.2,"market_cap_display":"$152M",)J"
    R"J("company_name":"Example Therapeutics Inc","sector":"Healthcare","industry":"Biotechnology",)J"
    R"J("data_source":"polygon","recommendation":"TAKE","confidence_score":0.82,"historical_win_rate":0.64,)J"
    R"J("sample_size":212,"reasoning":["Volume 3.1x average","Clean break of premarket high"],)J"
    R"J("reversal_signals":[],"breaking_news_keywords":["FDA"],"has_breaking_news":true,"news_sentiment":0.6,)J"
    R"J("latest_news_ts":"2025-03-14T12:02:00+00:00","news_headline":"Example Therapeutics receives FDA clearance",)J"
    R"J("subscription_type":"premium","break_count":2,"acceleration_ratio":2.4,"break_velocity":0.1408,)J"
    R"J("move_from_close":12.6289}})J";

void quiet_log() {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

void BM_WebSocketRowsToEvents(benchmark::State& state) {
    quiet_log();
    const std::string script = nlohmann::json::array({{{"raw_text_repeat", {ALERT, ROWS}}}}).dump();
    for (auto _ : state) {
        tapewatch::test::WsPeer peer({"--script", script});
        asio::io_context io;
        auto [events_tx, events_rx] = platform::async::make_channel<AlertEvent>(io.get_executor());
        auto [shutdown_tx, shutdown_rx] = platform::async::make_watch<bool>(io.get_executor(), false);
        auto source = WebSocketSource::create("ws://127.0.0.1:" + std::to_string(peer.port()) + "/bench?api_key=k");
        auto strand = asio::make_strand(io);
        std::atomic<bool> done{false};
        std::chrono::steady_clock::time_point start, end;
        int rows = 0;
        asio::co_spawn(strand, source.run(std::move(events_tx), std::move(shutdown_rx)), asio::detached);
        asio::co_spawn(
            strand,
            [&, rx = std::move(events_rx)]() mutable -> asio::awaitable<void> {
                while (auto event = co_await rx.async_receive()) {
                    if (std::holds_alternative<AlertEvent::Connected>(event->value) && rows == 0) {
                        start = std::chrono::steady_clock::now();
                    } else if (std::holds_alternative<AlertEvent::Row>(event->value) && ++rows == ROWS) {
                        end = std::chrono::steady_clock::now();
                        shutdown_tx.send(true);
                        done = true;
                    }
                }
            },
            asio::detached);
        std::thread runner([&] { io.run(); });
        runner.join();
        if (!done) {
            state.SkipWithError("the consumer did not deliver every row");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_WebSocketRowsToEvents)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The broker path on the same alert, for comparison in the same run: the complete evaluated
// alert document, BROKER_ALERTS times, published while the source's queue has no consumer, then
// BrokerSource::run from its Connected event to the last AlertEvent::Evaluated. Batches stay
// well inside the queue's 5 s time-to-live. Needs a broker: TAPEWATCH_AMQP_URL (scripts/rabbitmq
// start DIR prints one).
constexpr int BROKER_ALERTS = 10'000;

// Runs the source until it is connected (and its queue declared and bound), or, with
// `count` > 0, until that many alerts have reached the channel; returns the time from Connected
// to the last of them.
std::optional<std::chrono::steady_clock::duration> consume(const std::string& url, int count) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    std::optional<std::chrono::steady_clock::duration> took;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            auto source = co_await BrokerSource::create(url, "quorvalis.alerts.evaluated", "bench", 10);
            if (!source) co_return;
            auto [events_tx, events_rx] = platform::async::make_channel<AlertEvent>(co_await asio::this_coro::executor);
            auto [shutdown_tx, shutdown_rx] =
                platform::async::make_watch<bool>(co_await asio::this_coro::executor, false);
            auto task = platform::async::spawn(co_await asio::this_coro::executor,
                                               source->run(std::move(events_tx), std::move(shutdown_rx)));
            std::chrono::steady_clock::time_point start;
            int seen = 0;
            while (auto event = co_await events_rx.async_receive()) {
                // As the loop does once it has drawn the row: without it prefetch stops the flow.
                event->acknowledgement().settle();
                if (std::holds_alternative<AlertEvent::Connected>(event->value)) {
                    start = std::chrono::steady_clock::now();
                    if (count == 0) break;
                } else if (std::holds_alternative<AlertEvent::Evaluated>(event->value) && ++seen == count) {
                    took = std::chrono::steady_clock::now() - start;
                    break;
                }
            }
            if (count == 0) took = std::chrono::steady_clock::duration{};
            shutdown_tx.send(true);
            co_await task.async_join();
        },
        // The binding maintenance task never ends by itself: stop the context once we are done.
        [&](std::exception_ptr) { io.stop(); });
    io.run_for(std::chrono::seconds(60));
    return took;
}

bool publish(const std::string& url, const std::string& body, int count) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto connection = co_await platform::amqp::Connection::connect(url);
            if (!connection) co_return;
            auto channel = co_await (*connection)->open_channel();
            if (!channel) co_return;
            for (int i = 0; i < count; ++i)
                if (!co_await (*channel)->basic_publish("quorvalis.alerts.evaluated", "", body, {})) co_return;
            co_await (*channel)->close();  // waits until the broker has taken everything before it
            co_await (*connection)->close();
            ok = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(60));
    return ok;
}

void BM_BrokerAlertsToEvents(benchmark::State& state) {
    quiet_log();
    const char* url = std::getenv("TAPEWATCH_AMQP_URL");
    if (url == nullptr) {
        state.SkipWithError("TAPEWATCH_AMQP_URL is not set: start a broker with scripts/rabbitmq start DIR");
        return;
    }
    const std::string body = bench::complete_evaluated_alert();
    for (auto _ : state) {
        state.PauseTiming();
        const bool ready = consume(url, 0).has_value() && publish(url, body, BROKER_ALERTS);
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("could not prepare the consumer's queue on the broker");
            break;
        }
        auto took = consume(url, BROKER_ALERTS);
        if (!took) {
            state.SkipWithError("the consumer did not deliver every alert");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
    state.SetItemsProcessed(state.iterations() * BROKER_ALERTS);
}
BENCHMARK(BM_BrokerAlertsToEvents)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The decoding share of the above: one text frame to a ServerMessage holding the row.
void BM_DecodeAlertMessage(benchmark::State& state) {
    ServerMessageDecoder decoder;
    for (auto _ : state) {
        auto message = decoder.decode(ALERT);
        benchmark::DoNotOptimize(message);
        if (!message) state.SkipWithError(message.error().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAlertMessage);

}  // namespace

BENCHMARK_MAIN();
