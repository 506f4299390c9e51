// Decoding cost of the broker's alert message, side by side with the peers measured in the same
// run on the same bytes: simdjson's raw DOM parse (the goal's yardstick), simdjson's first stage
// alone with the same copy into a padded buffer (the part of every decode that the fast path
// shares with that parse: what is left above it is the walk and the record), and nlohmann::json's
// DOM parse (what a conventional JSON library costs).
//
//   bench_decode                       documents/s as items_per_second, bytes/s as bytes_per_second
//
// Goals: Decode within 1.5x of SimdjsonParse (CPU time, same run); at least 5x faster than NlohmannParse.

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "bench/complete_alert.hpp"
#include "types/alerts/evaluated_alert.hpp"

namespace {

// Realistic variety: every alert type, optional keys present, null or absent, keys in varying
// order, an unknown key now and then, strings of varying length.
std::vector<std::string> make_corpus(std::size_t count) {
    // The fixed seed repeats the same documents from run to run with one toolchain. The standard
    // leaves the algorithms of the distributions open, so another library may produce a different
    // corpus.
    std::mt19937_64 rng(20250314);
    // True with probability p, as the draw lies in [0, 1).
    auto coin = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto num = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto integer = [&](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng); };
    // Both length bounds are inclusive. The letters are a to z, so the result can be quoted
    // without escaping.
    auto word = [&](std::size_t lo, std::size_t hi) {
        std::string s;
        const std::size_t n = static_cast<std::size_t>(integer(static_cast<long>(lo), static_cast<long>(hi)));
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + integer(0, 25));
        return s;
    };
    // Adds the quotes and escapes nothing; callers must pass text without quotes, backslashes or
    // control characters.
    auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    const char* recommendations[] = {"TAKE", "CAUTION", "PASS"};
    const char* tiers[] = {"A", "B", "C"};
    const char* sessions[] = {"premarket", "regular", "afterhours", "unknown"};
    const char* types[] = {"hod_break", "lod_break", "volume_acceleration", "top_reversal", "bottom_reversal"};

    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Members are pairs of a key and its finished JSON text. A vector keeps them in the order
        // they were added and lets them be shuffled later.
        std::vector<std::pair<std::string, std::string>> m;
        // The key is present with its value in 65% of cases, null in 14% (0.35 x 0.4) and absent
        // in the remaining 21%. The value is built by the caller before the coin is tossed, so its
        // random draws are used up even when it is dropped.
        auto optional = [&](const std::string& key, const std::string& value) {
            if (coin(0.65))
                m.emplace_back(key, value);
            else if (coin(0.4))
                m.emplace_back(key, "null");
        };
        // The types take turns, so 1200 documents hold 240 of each. The index runs parallel to the
        // types array and picks the shape of the details below.
        const int type = static_cast<int>(i % 5);
        m.emplace_back("recommendation", quoted(recommendations[integer(0, 2)]));
        m.emplace_back("confidence_score", fmt::format("{:.4f}", num(0, 1)));
        // Missing in a fifth of the documents but not written as null, unlike the keys that go
        // through optional().
        if (coin(0.8)) m.emplace_back("total_points", std::to_string(integer(-5, 20)));
        optional("historical_win_rate", fmt::format("{:.3f}", num(0, 1)));
        optional("sample_size", std::to_string(integer(0, 5000)));
        std::string reasoning = "[";
        // r counts down, so r > 1 means another entry follows and a comma is due. Three entries
        // get two commas, and r = 0 leaves "[]".
        for (long r = integer(0, 4); r > 0; --r) reasoning += quoted(word(8, 40)) + (r > 1 ? "," : "");
        m.emplace_back("reasoning", reasoning + "]");
        m.emplace_back("evaluation_latency_us", std::to_string(integer(50, 50000)));
        m.emplace_back("quality_tier", quoted(tiers[integer(0, 2)]));
        optional("company_name", quoted(word(5, 40)));
        optional("industry", quoted(word(5, 20)));
        optional("sector", quoted(word(5, 15)));
        optional("avg_volume", std::to_string(integer(1000, 90000000)));
        optional("gap_percent", fmt::format("{:.2f}", num(-30, 80)));
        optional("previous_close", fmt::format("{:.2f}", num(0.5, 500)));
        optional("session_open", fmt::format("{:.2f}", num(0.5, 500)));
        optional("short_percent", fmt::format("{:.1f}", num(0, 40)));
        optional("market_cap", fmt::format("{:.1f}", num(1e6, 5e11)));
        optional("country", quoted(coin(0.8) ? "US" : word(2, 2)));
        optional("float_shares", std::to_string(integer(100000, 900000000)));
        optional("true_hod", fmt::format("{:.2f}", num(0.5, 500)));
        optional("watchlist_source", quoted(word(6, 20)));
        // The day is a single digit from 1 to 9 after a fixed 0, which keeps the date valid.
        optional("reverse_split_date", quoted("2024-11-0" + std::to_string(integer(1, 9)) + "T00:00:00Z"));
        optional("is_etf", coin(0.1) ? "true" : "false");
        optional("shortable_indicator", fmt::format("{:.1f}", num(0, 3)));
        optional("shortable_shares", std::to_string(integer(0, 5000000)));
        optional("dollar_volume", fmt::format("{:.1f}", num(1e4, 1e9)));
        optional("has_breaking_news", coin(0.3) ? "true" : "false");
        optional("breaking_news_keywords", "[" + quoted("FDA") + (coin(0.5) ? "," + quoted(word(3, 10)) : "") + "]");
        optional("news_sentiment", fmt::format("{:.2f}", num(-1, 1)));
        optional("latest_news_ts",
                 quoted(fmt::format("2025-03-14T12:{:02}:00.{:03}Z", integer(0, 59), integer(0, 999))));
        optional("news_headline", quoted(word(20, 90)));
        optional("is_contract_news", coin(0.1) ? "true" : "false");
        optional("subscription_type", quoted(coin(0.5) ? "premium" : "basic"));
        m.emplace_back("symbol", quoted(word(1, 5)));
        // Half the timestamps are UTC with milliseconds, the other half carry a -04:00 offset and
        // no fraction, so both forms are parsed in the corpus.
        m.emplace_back("timestamp", quoted(coin(0.5) ? fmt::format("2025-03-14T13:{:02}:{:02}.{:03}Z", integer(0, 59),
                                                                   integer(0, 59), integer(0, 999))
                                                     : fmt::format("2025-03-14T09:{:02}:{:02}-04:00", integer(0, 59),
                                                                   integer(0, 59))));
        m.emplace_back("alert_type", quoted(types[type]));
        m.emplace_back("price", fmt::format("{:.2f}", num(0.5, 500)));
        m.emplace_back("volume", std::to_string(integer(100, 90000000)));
        m.emplace_back("volume_ratio", fmt::format("{:.2f}", num(0.1, 30)));
        m.emplace_back("session", quoted(sessions[integer(0, 3)]));
        optional("data_source", quoted(word(4, 12)));
        // One document in ten gets a key that the decoder has no field for, with an object and an
        // array inside, so skipping it means skipping a nested value. The x_ prefix keeps it apart
        // from the other keys made here.
        if (coin(0.1)) m.emplace_back("x_" + word(3, 8), "{\"nested\":[1,2,3]}");

        std::vector<std::pair<std::string, std::string>> d;
        // In one case of ten the type is a bare number, the index from 0 to 4, instead of the
        // quoted name. Decode has to accept both, as one rejected document ends its benchmark with
        // an error.
        d.emplace_back("type", coin(0.9) ? quoted(types[type]) : std::to_string(type));
        // Unlike optional(), this leaves a key out in 40% of cases and does not write null.
        auto d_opt = [&](const std::string& key, const std::string& value) {
            if (coin(0.6)) d.emplace_back(key, value);
        };
        // Drawn once per document, so bar_timestamp and first_break_ts are equal where both
        // appear.
        const std::string bar = quoted(fmt::format("2025-03-14T13:{:02}:00Z", integer(0, 59)));
        switch (type) {
            // Types 0 and 1 share one shape and differ in the names of two keys;
            // acceleration_ratio can appear for type 0 alone.
            case 0:
            case 1:
                d.emplace_back(type == 0 ? "previous_hod" : "previous_lod", fmt::format("{:.2f}", num(0.5, 500)));
                d.emplace_back(type == 0 ? "percent_above_hod" : "percent_below_lod", fmt::format("{:.2f}", num(0, 5)));
                d.emplace_back("break_count", std::to_string(integer(1, 12)));
                d_opt("bar_timestamp", bar);
                d_opt("first_break_ts", bar);
                if (type == 0) d_opt("acceleration_ratio", fmt::format("{:.1f}", num(1, 5)));
                break;
            case 2:
                d.emplace_back("acceleration_ratio", fmt::format("{:.2f}", num(1, 8)));
                d.emplace_back("early_volume_avg", std::to_string(integer(100, 100000)));
                d.emplace_back("recent_volume_avg", std::to_string(integer(100, 900000)));
                d.emplace_back("recent_volume_total", std::to_string(integer(1000, 9000000)));
                d.emplace_back("window_seconds", std::to_string(integer(30, 600)));
                d_opt("price_change_pct", fmt::format("{:.2f}", num(-10, 10)));
                d_opt("bar_timestamp", bar);
                break;
            // Types 3 and 4, the two reversals, which mirror each other: gain and hod for 3,
            // decline and lod for 4.
            default:
                d.emplace_back("tier", quoted(tiers[integer(0, 2)]));
                d.emplace_back(type == 3 ? "gain_from_recent_low_pct" : "decline_from_recent_high_pct",
                               fmt::format("{:.2f}", num(0, 60)));
                d.emplace_back(type == 3 ? "hod" : "lod", fmt::format("{:.2f}", num(0.5, 500)));
                d.emplace_back(type == 3 ? "hod_breaks" : "lod_breaks", std::to_string(integer(0, 30)));
                d.emplace_back("signals", "[" + quoted(word(5, 20)) + "," + quoted(word(5, 20)) + "]");
                d_opt("rsi", fmt::format("{:.1f}", num(0, 100)));
                d.emplace_back("message", quoted(word(10, 60)));
        }
        // The details and the outer members are shuffled independently, 30% each, so about half
        // the documents (0.7 x 0.7) keep both in the order written here.
        if (coin(0.3)) std::shuffle(d.begin(), d.end(), rng);
        std::string details = "{";
        for (std::size_t k = 0; k < d.size(); ++k) details += (k ? "," : "") + quoted(d[k].first) + ":" + d[k].second;
        // Added last, so without a shuffle the details come after alert_type; a shuffle can put
        // them ahead of it.
        m.emplace_back("details", details + "}");
        if (coin(0.3)) std::shuffle(m.begin(), m.end(), rng);

        std::string doc = "{";
        for (std::size_t k = 0; k < m.size(); ++k) doc += (k ? "," : "") + quoted(m[k].first) + ":" + m[k].second;
        out.push_back(doc + "}");
    }
    return out;
}

const std::vector<std::string>& corpus() {
    // Built once, on first use, and then shared, so the four corpus benchmarks read identical
    // bytes. run() gets the finished list, which keeps the generation out of the timed loop.
    static const std::vector<std::string> docs = make_corpus(1200);
    return docs;
}

const std::vector<std::string>& single() {
    static const std::vector<std::string> docs{bench::complete_evaluated_alert()};
    return docs;
}

// One iteration parses the whole list, not one document. The callable returns false for a document
// it could not parse, and the first such failure ends the benchmark with an error, so a fast
// rejection cannot pass for a good time.
template <class Parse>
void run(benchmark::State& state, const std::vector<std::string>& docs, Parse parse) {
    std::size_t bytes = 0;
    for (const auto& d : docs) bytes += d.size();
    for (auto _ : state) {
        for (const auto& d : docs) {
            if (!parse(d)) {
                state.SkipWithError("a document failed to parse");
                return;
            }
        }
    }
    // Scaled up to documents: 50 iterations over 1200 documents count as 60000 items. The bytes
    // are scaled the same way from the sum taken before the loop.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * docs.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["docs"] = static_cast<double>(docs.size());
}

// The documents arrive as a function pointer, so they are built when the benchmark runs and not
// when it is registered. The decoded record is created and destroyed inside the timed loop, and
// both are part of the cost.
void Decode(benchmark::State& state, const std::vector<std::string>& (*docs)()) {
    run(state, docs(), [](const std::string& d) {
        auto decoded = quorvalis::types::EvaluatedAlert::from_json_bytes(d);
        benchmark::DoNotOptimize(decoded);
        return decoded.has_value();
    });
}

void SimdjsonParse(benchmark::State& state, const std::vector<std::string>& (*docs)()) {
    // One parser serves all documents, so its buffers are reused once they have grown to the
    // largest. The root element refers to memory in the parser and holds until the next parse.
    simdjson::dom::parser parser;
    run(state, docs(), [&](const std::string& d) {
        simdjson::dom::element root;
        // Called this way, simdjson first copies the text into a padded buffer of its own, so this
        // figure includes a copy, as the stage 1 benchmark does.
        const bool ok = parser.parse(d.data(), d.size()).get(root) == simdjson::SUCCESS;
        benchmark::DoNotOptimize(root);
        return ok;
    });
}

// The structural index alone, as Parser::index runs it: the text copied into a padded buffer, then
// simdjson's first stage.
void SimdjsonStage1(benchmark::State& state, const std::vector<std::string>& (*docs)()) {
    // Stage 1 is called directly below, without the parse() that would grow the parser on demand.
    // The capacity for the longest document must therefore be allocated up front.
    std::size_t largest = 0;
    for (const auto& d : docs()) largest = std::max(largest, d.size());
    simdjson::dom::parser parser;
    if (parser.allocate(largest) != simdjson::SUCCESS) {
        state.SkipWithError("simdjson could not allocate");
        return;
    }
    // simdjson reads in wide blocks that can run past the end of the text, so the buffer needs the
    // padding beyond the longest document.
    std::vector<char> buf(largest + simdjson::SIMDJSON_PADDING);
    run(state, docs(), [&](const std::string& d) {
        std::memcpy(buf.data(), d.data(), d.size());
        // The buffer is reused, so the bytes after a short document may still hold the tail of a
        // longer one; zeroing the padding clears them.
        std::memset(buf.data() + d.size(), 0, simdjson::SIMDJSON_PADDING);
        // Regular mode treats the buffer as one complete document rather than a piece of a stream.
        const bool ok = parser.implementation->stage1(reinterpret_cast<const std::uint8_t*>(buf.data()), d.size(),
                                                      simdjson::stage1_mode::regular) == simdjson::SUCCESS;
        // The index count stands for the result of the stage, so that the compiler cannot drop the
        // work.
        benchmark::DoNotOptimize(parser.implementation->n_structural_indexes);
        return ok;
    });
}

void NlohmannParse(benchmark::State& state, const std::vector<std::string>& (*docs)()) {
    run(state, docs(), [](const std::string& d) {
        // The two extra arguments mean no callback and no exceptions: bad input comes back as a
        // discarded value, which the return line turns into false.
        auto value = nlohmann::json::parse(d, nullptr, false);
        benchmark::DoNotOptimize(value);
        return !value.is_discarded();
    });
}

// Both lists are registered with the same four functions, and the second argument becomes the
// suffix of the name, as in Decode/complete_example. A new peer needs a line in both groups to
// stay comparable.
BENCHMARK_CAPTURE(Decode, complete_example, single);
BENCHMARK_CAPTURE(SimdjsonParse, complete_example, single);
BENCHMARK_CAPTURE(SimdjsonStage1, complete_example, single);
BENCHMARK_CAPTURE(NlohmannParse, complete_example, single);
BENCHMARK_CAPTURE(Decode, corpus_1200, corpus);
BENCHMARK_CAPTURE(SimdjsonParse, corpus_1200, corpus);
BENCHMARK_CAPTURE(SimdjsonStage1, corpus_1200, corpus);
BENCHMARK_CAPTURE(NlohmannParse, corpus_1200, corpus);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // simdjson picks its kernel for the CPU at run time, and timings compare fairly only between
    // runs on the same one. The context must be added before the benchmarks run, because it is
    // printed ahead of the results.
    benchmark::AddCustomContext("simdjson_kernel", std::string(simdjson::get_active_implementation()->name()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
