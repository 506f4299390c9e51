/*
 * Produces JSON stock alerts with random but mutually consistent values, some of them deliberately
 * damaged. Generator::next chooses the kind of document, valid_body builds the alert field by
 * field, and next cuts the text in half for the truncated kind. All randomness comes from the one
 * engine in rng_, seeded at construction and reached through short-lived Dice objects. Each draw
 * therefore shifts the ones after it: adding, removing or reordering a draw changes the documents
 * a given seed yields from that point on.
 */
#include "tools/alertgen/generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace alertgen {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Small and mid caps of the kind momentum traders watch; names are invented, the mix of
// sectors, countries and floats is what a day's tape looks like.
struct Company {
    std::string_view symbol;
    std::string_view name;
    std::string_view sector;
    std::string_view industry;
    std::string_view country;
    // The scale for the generated prices; it also decides how many decimals they carry.
    double base_price;
    // 0 means the company has no float: float_shares is then written as null and short_percent is
    // left out.
    std::int64_t float_shares;
};

constexpr std::array<Company, 24> COMPANIES{{
    {"EXTH", "Example Therapeutics Inc", "Healthcare", "Biotechnology", "US", 4.12, 21'500'000},
    {"NVRA", "Novara Biosciences Corp", "Healthcare", "Biotechnology", "US", 2.35, 8'400'000},
    {"KLRX", "Kalorix Pharmaceuticals Ltd", "Healthcare", "Drug Manufacturers - Specialty & Generic", "IL", 6.80,
     14'200'000},
    {"MDVX", "Medivexa Diagnostics Inc", "Healthcare", "Diagnostics & Research", "US", 11.45, 32'000'000},
    {"QBTX", "Qubitex Computing Corp", "Technology", "Computer Hardware", "US", 17.90, 96'000'000},
    {"SOLR", "Solaris Grid Systems Inc", "Technology", "Solar", "CN", 3.05, 41'000'000},
    {"ZNTH", "Zenith Semiconductor Holdings", "Technology", "Semiconductors", "TW", 28.60, 120'500'000},
    {"CLDV", "Cloudvane Software Inc", "Technology", "Software - Application", "US", 9.75, 55'300'000},
    {"AIXS", "Axis Intelligence Systems plc", "Technology", "Software - Infrastructure", "GB", 5.40, 18'900'000},
    {"LNRG", "Lumenergy Storage Corp", "Industrials", "Electrical Equipment & Parts", "CA", 1.88, 62'000'000},
    {"HYDR", "Hydronix Fuel Cells Inc", "Industrials", "Specialty Industrial Machinery", "US", 0.92, 140'000'000},
    {"ORBX", "Orbitex Launch Services Inc", "Industrials", "Aerospace & Defense", "US", 7.15, 47'600'000},
    {"FRTE", "Freightera Logistics Ltd", "Industrials", "Integrated Freight & Logistics", "SG", 2.64, 9'800'000},
    {"CRVN", "Caravan Energy Partners", "Energy", "Oil & Gas E&P", "US", 13.20, 74'000'000},
    {"URNX", "Uranex Mining Corp", "Energy", "Uranium", "CA", 4.48, 88'000'000},
    {"BTCM", "Blockmint Digital Inc", "Financial Services", "Capital Markets", "US", 3.76, 52'000'000},
    {"PAYZ", "Payzen Holdings Ltd", "Financial Services", "Credit Services", "KY", 1.27, 6'100'000},
    {"GMRX", "Gamerix Interactive Inc", "Communication Services", "Electronic Gaming & Multimedia", "US", 8.33,
     27'400'000},
    {"STRM", "Streamly Media Group", "Communication Services", "Entertainment", "US", 0.68, 210'000'000},
    {"VRDE", "Verde Foods Inc", "Consumer Defensive", "Packaged Foods", "MX", 2.12, 11'300'000},
    {"LUXE", "Luxeon Brands Holdings", "Consumer Cyclical", "Luxury Goods", "HK", 5.95, 3'900'000},
    {"EVLT", "Evolt Motors Inc", "Consumer Cyclical", "Auto Manufacturers", "US", 2.99, 158'000'000},
    {"SPYX", "Leveraged Index Trust 3x", "Financial Services", "Exchange Traded Fund", "US", 42.10, 0},
    {"MNRL", "Mineralis Resources NL", "Basic Materials", "Other Industrial Metals & Mining", "AU", 0.41,
     1'250'000'000},
}};

constexpr std::array<std::string_view, 8> KEYWORDS{"FDA",      "merger",  "earnings", "offering",
                                                   "contract", "phase 3", "buyout",   "guidance"};

// Used as run-time format strings with the company name as the only argument, so a second
// placeholder or a stray brace would throw when the headline is made.
constexpr std::array<std::string_view, 6> HEADLINE_TEMPLATES{
    "{} receives FDA clearance for lead candidate",
    "{} announces definitive merger agreement",
    "{} reports record quarterly revenue, raises guidance",
    "{} prices $25 million registered direct offering",
    "{} awarded multi-year government contract",
    "{} shares halted pending news",
};

constexpr std::array<std::string_view, 7> SIGNALS{"rsi_divergence",  "volume_climax", "failed_breakout", "lower_high",
                                                  "long_upper_wick", "vwap_reclaim",  "double_bottom"};

constexpr std::array<std::string_view, 4> WATCHLISTS{"premarket_gappers", "hod_momentum", "low_float_runners",
                                                     "news_catalyst"};

std::string rfc3339(Clock::time_point t) {
    // Milliseconds are taken first and then split, so the seconds and the fraction come from the
    // same value: 1500 ms gives 00:00:01.500 on the first day of 1970.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Decided by the base price, not the generated one, so a company keeps its precision when its
// price crosses 1.00. A base of 0.92 gives four decimals and 4.12 gives two.
int price_decimals(double base_price) { return base_price < 1.0 ? 4 : 2; }

// Halves round away from zero. With two decimals, 4.1234 becomes 412.34, then 412, then 4.12.
double round_to(double v, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

// Holds only a reference to the engine, which must outlive it. Distributions are made anew for
// each draw, so no state is carried outside the engine and several Dice on one engine continue the
// same sequence.
class Dice {
public:
    explicit Dice(std::mt19937_64& rng) : rng_(rng) {}
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    // Both ends are included, which is why pick passes N - 1.
    std::int64_t integer(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <typename T, std::size_t N>
    const T& pick(const std::array<T, N>& items) {
        return items[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(N) - 1))];
    }

private:
    std::mt19937_64& rng_;
};

}  // namespace

std::string_view kind_name(DocumentKind kind) noexcept {
    switch (kind) {
        case DocumentKind::Valid: return "valid";
        case DocumentKind::NotJson: return "not_json";
        case DocumentKind::MissingQualityTier: return "missing_quality_tier";
        case DocumentKind::WrongVolumeType: return "wrong_volume_type";
        case DocumentKind::UnknownAlertType: return "unknown_alert_type";
        case DocumentKind::Truncated: return "truncated";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "valid";
}

// Pads to five digits and repeats after 100000 documents: 42 gives Q00042, and 123456 gives
// Q23456.
std::string marked_symbol(std::uint64_t sequence) { return fmt::format("Q{:05}", sequence % 100000); }

Generator::Generator(GeneratorOptions options) : options_(options), rng_(options.seed) {}

Document Generator::next(std::uint64_t sequence, Clock::time_point now) {
    Dice dice(rng_);
    Document doc;
    // The fraction is clamped because bernoulli_distribution requires a probability from 0 to 1.
    // When it is zero or less the draw is skipped altogether, so the engine goes straight to the
    // fields of the alert.
    if (options_.malformed_fraction > 0.0 && dice.chance(std::clamp(options_.malformed_fraction, 0.0, 1.0))) {
        // The cast relies on the damaged kinds having the values 1 to 5.
        doc.kind = static_cast<DocumentKind>(dice.integer(1, 5));
    }
    switch (doc.kind) {
        // Leaves doc.symbol untouched, since no company is chosen for this kind.
        case DocumentKind::NotJson: doc.body = fmt::format("PING alertgen #{} - not an alert", sequence); break;
        case DocumentKind::Truncated: {
            std::string full = valid_body(sequence, now, doc.symbol, false, false, false);
            // Half of a JSON object lacks its closing brace, so it can never parse. doc.symbol
            // still names the company of the full text.
            doc.body = full.substr(0, full.size() / 2);
            break;
        }
        default:
            doc.body =
                valid_body(sequence, now, doc.symbol, doc.kind == DocumentKind::MissingQualityTier,
                           doc.kind == DocumentKind::WrongVolumeType, doc.kind == DocumentKind::UnknownAlertType);
            break;
    }
    return doc;
}

// Returns the alert as JSON text and stores the chosen ticker in symbol. Each flag spoils a single
// field and leaves the rest valid. None of them changes the number of draws, so the values around
// the spoiled field are what they would have been without the flag.
std::string Generator::valid_body(std::uint64_t sequence, Clock::time_point now, std::string& symbol,
                                  bool drop_quality_tier, bool fractional_volume, bool unknown_alert_type) {
    Dice dice(rng_);
    const Company& co = dice.pick(COMPANIES);
    symbol = options_.mark ? marked_symbol(sequence) : std::string(co.symbol);

    // Drawn once and used for alert_type, for details.type and for the choice of detail fields, so
    // the three agree. It indexes TYPES, and the switch further down depends on that order.
    const int type = static_cast<int>(dice.integer(0, 4));
    static constexpr std::array<std::string_view, 5> TYPES{"hod_break", "lod_break", "volume_acceleration",
                                                           "top_reversal", "bottom_reversal"};
    // Prices form a chain: the base gives the previous close, the gap gives the open, and the open
    // gives the price. A close of 4.00 and a gap of 25 percent open at 5.00, and the price then
    // falls between 4.50 and 6.50.
    const double prev_close = round_to(co.base_price * dice.uniform(0.85, 1.05), price_decimals(co.base_price));
    const double gap = dice.uniform(-8.0, 35.0);
    const double open = round_to(prev_close * (1.0 + gap / 100.0), 2);
    // The floor keeps the price above zero for the divisions below. The cheapest company in the
    // table gets no lower than about 0.29, so the floor matters only if a much cheaper one is
    // added.
    const double price = round_to(std::max(0.05, open * dice.uniform(0.9, 1.3)), price_decimals(co.base_price));
    const std::int64_t avg_volume = dice.integer(150'000, 12'000'000);
    // About 3 documents in 100 get an extreme ratio of 900 or more; the others stay between 0.6
    // and 14.
    const double ratio = round_to(dice.chance(0.03) ? dice.uniform(900.0, 1500.0) : dice.uniform(0.6, 14.0), 2);
    // The last factor stands apart from the ratio, so volume is not simply average times ratio:
    // 1,000,000 at ratio 2 and factor 0.3 gives 600,000. The largest result, 12,000,000 * 1500 *
    // 0.6, is 10.8 billion and needs 64 bits.
    const std::int64_t volume = std::max<std::int64_t>(
        500, static_cast<std::int64_t>(static_cast<double>(avg_volume) * ratio * dice.uniform(0.05, 0.6)));
    const char tiers[] = {'A', 'B', 'C'};
    const std::string tier(1, tiers[dice.integer(0, 2)]);
    // Start of the current minute: 14:03:27 becomes 14:03:00.
    const auto bar = std::chrono::floor<std::chrono::minutes>(now);

    // An ordered object, so fields appear in the text in the order they are assigned here.
    Json doc;
    static constexpr std::array<std::string_view, 3> RECS{"TAKE", "CAUTION", "PASS"};
    doc["recommendation"] = RECS[static_cast<std::size_t>(dice.integer(0, 2))];
    doc["confidence_score"] = round_to(dice.uniform(0.3, 0.97), 2);
    if (dice.chance(0.8)) doc["total_points"] = dice.integer(-3, 12);
    // Covers the three forms an optional field can take: values in 70 percent of documents, null
    // in 15 percent and absent in 15 percent. Both fields always share the same form.
    if (dice.chance(0.7)) {
        doc["historical_win_rate"] = round_to(dice.uniform(0.35, 0.78), 2);
        doc["sample_size"] = dice.integer(12, 900);
    } else if (dice.chance(0.5)) {
        doc["historical_win_rate"] = nullptr;
        doc["sample_size"] = nullptr;
    }
    Json reasoning = Json::array();
    reasoning.push_back(fmt::format("Volume {:.1f}x average", ratio));
    if (dice.chance(0.6))
        reasoning.push_back(gap > 10 ? "Gap and go above premarket high" : "Clean break of key level");
    doc["reasoning"] = reasoning;
    doc["evaluation_latency_us"] = dice.integer(120, 4800);

    if (!drop_quality_tier) doc["quality_tier"] = tier;
    // All three names appear in 90 percent of documents, the company name alone in 5 percent, and
    // none in the remaining 5 percent.
    if (dice.chance(0.9)) {
        doc["company_name"] = co.name;
        doc["industry"] = co.industry;
        doc["sector"] = co.sector;
    } else if (dice.chance(0.5)) {
        doc["company_name"] = co.name;  // sector and industry unknown to the enricher
    }
    doc["avg_volume"] = avg_volume;
    doc["gap_percent"] = round_to(gap, 2);
    doc["previous_close"] = prev_close;
    doc["session_open"] = open;
    // Decided once for two fields, so short_percent never appears beside a null float. Companies
    // that have a float still lose it in 15 percent of documents.
    const bool has_float = co.float_shares > 0 && dice.chance(0.85);
    if (has_float && dice.chance(0.8)) doc["short_percent"] = round_to(dice.uniform(0.4, 38.0), 1);
    // Counts at least 50 million shares, so a company without a float still gets a market cap
    // above zero. At a price of 6.00 and a float of 3.9 million the base is 300 million before the
    // random factor.
    doc["market_cap"] = std::round(price * static_cast<double>(std::max<std::int64_t>(co.float_shares, 50'000'000)) *
                                   dice.uniform(1.1, 2.5));
    if (dice.chance(0.92)) doc["country"] = co.country;
    if (has_float)
        doc["float_shares"] = co.float_shares;
    else
        doc["float_shares"] = nullptr;
    doc["true_hod"] = round_to(price * dice.uniform(1.0, 1.06), 2);
    doc["watchlist_source"] = dice.pick(WATCHLISTS);
    if (dice.chance(0.1)) {
        doc["reverse_split_date"] = rfc3339(now - std::chrono::hours(24 * dice.integer(3, 80)));
    } else {
        doc["reverse_split_date"] = nullptr;
    }
    // Matches the industry text in COMPANIES exactly; rewording it there would turn the flag off.
    doc["is_etf"] = co.industry == "Exchange Traded Fund";
    // Rounds to 1, 2 or 3 but stays a double, so it is written as 2.0 rather than 2.
    doc["shortable_indicator"] = round_to(dice.uniform(1.0, 3.0), 0);
    doc["shortable_shares"] = dice.integer(0, 2'000'000);
    doc["dollar_volume"] = std::round(price * static_cast<double>(volume));
    const bool news = dice.chance(0.3);
    doc["has_breaking_news"] = news;
    // Without news these fields are absent rather than null.
    if (news) {
        Json kw = Json::array();
        kw.push_back(dice.pick(KEYWORDS));
        // A separate draw, so the same keyword can appear twice.
        if (dice.chance(0.4)) kw.push_back(dice.pick(KEYWORDS));
        doc["breaking_news_keywords"] = kw;
        if (dice.chance(0.85)) doc["news_sentiment"] = round_to(dice.uniform(-1.0, 1.0), 2);
        doc["latest_news_ts"] = rfc3339(now - std::chrono::minutes(dice.integer(1, 90)));
        if (dice.chance(0.9)) {
            doc["news_headline"] = fmt::format(fmt::runtime(dice.pick(HEADLINE_TEMPLATES)), co.name);
        }
        doc["is_contract_news"] = dice.chance(0.15);
    }
    doc["subscription_type"] = dice.chance(0.5) ? "premium" : "standard";

    doc["symbol"] = symbol;
    doc["timestamp"] = rfc3339(now);
    // "gap_up" is not among TYPES. details.type keeps the real type, so this is the only field
    // that is wrong.
    doc["alert_type"] = unknown_alert_type ? std::string_view("gap_up") : TYPES[static_cast<std::size_t>(type)];
    doc["price"] = price;
    if (fractional_volume)
        doc["volume"] = static_cast<double>(volume) + 0.5;
    else
        doc["volume"] = volume;
    doc["volume_ratio"] = ratio;
    static constexpr std::array<std::string_view, 4> SESSIONS{"premarket", "regular", "afterhours", "unknown"};
    // Regular comes to 85 percent: the 80 percent chosen directly plus a quarter of the rest. The
    // other three get 5 percent each.
    doc["session"] = SESSIONS[static_cast<std::size_t>(dice.chance(0.8) ? 1 : dice.integer(0, 3))];

    Json details;
    details["type"] = TYPES[static_cast<std::size_t>(type)];
    switch (type) {
        case 0: {  // high of day broken
            // Worked back from the price so that the break fits it: 5.10 with a draw of 0.02 gives
            // a level of 5.00 and 2 percent above. The percentage uses the rounded level, so a
            // reader can recompute it from the document.
            const double level = round_to(price / (1.0 + dice.uniform(0.001, 0.04)), 2);
            details["previous_hod"] = level;
            details["percent_above_hod"] = round_to((price - level) / level * 100.0, 2);
            const std::int64_t breaks = dice.integer(1, 9);
            details["break_count"] = breaks;
            if (dice.chance(0.9)) details["bar_timestamp"] = rfc3339(bar);
            // A first break time is given only when there was more than one break.
            if (breaks > 1 && dice.chance(0.85)) {
                details["first_break_ts"] = rfc3339(now - std::chrono::seconds(dice.integer(60, 3600)));
            }
            if (dice.chance(0.7)) details["acceleration_ratio"] = round_to(dice.uniform(1.0, 6.0), 2);
            break;
        }
        case 1: {  // low of day broken
            // The mirror of the case above: the level lies over the price, and the percentage is
            // again taken from the level.
            const double level = round_to(price * (1.0 + dice.uniform(0.001, 0.04)), 2);
            details["previous_lod"] = level;
            details["percent_below_lod"] = round_to((level - price) / level * 100.0, 2);
            details["break_count"] = dice.integer(1, 6);
            if (dice.chance(0.9)) details["bar_timestamp"] = rfc3339(bar);
            if (dice.chance(0.5))
                details["first_break_ts"] = rfc3339(now - std::chrono::seconds(dice.integer(60, 3600)));
            break;
        }
        case 2: {  // volume accelerating
            const std::int64_t early = dice.integer(2'000, 40'000);
            const double accel = dice.uniform(1.5, 9.0);
            const std::int64_t recent = static_cast<std::int64_t>(static_cast<double>(early) * accel);
            // Whole minutes, so that the total below is the recent average times the minutes: an
            // early average of 10,000 at 2.5 gives 25,000, and over 180 seconds 75,000.
            const std::int64_t window = 60 * dice.integer(1, 5);
            details["acceleration_ratio"] = round_to(accel, 2);
            details["early_volume_avg"] = early;
            details["recent_volume_avg"] = recent;
            details["recent_volume_total"] = recent * (window / 60);
            details["window_seconds"] = window;
            if (dice.chance(0.8)) details["price_change_pct"] = round_to(dice.uniform(-6.0, 12.0), 2);
            if (dice.chance(0.8)) details["bar_timestamp"] = rfc3339(bar);
            break;
        }
        default: {  // reversals
            const bool top = type == 3;
            // Made an array explicitly so that zero signals are written as [] and not null.
            // Signals are drawn independently and may repeat; the message counts the repeats too.
            Json signals = Json::array();
            const auto n = dice.integer(0, 4);
            for (std::int64_t i = 0; i < n; ++i) signals.push_back(dice.pick(SIGNALS));
            static constexpr std::array<std::string_view, 3> STRENGTH{"strong", "moderate", "weak"};
            details["tier"] = STRENGTH[static_cast<std::size_t>(dice.integer(0, 2))];
            if (top) {
                details["gain_from_recent_low_pct"] = round_to(dice.uniform(8.0, 140.0), 2);
                details["hod"] = round_to(price * dice.uniform(1.01, 1.12), 2);
                details["hod_breaks"] = dice.integer(0, 12);
            } else {
                details["decline_from_recent_high_pct"] = round_to(dice.uniform(8.0, 60.0), 2);
                details["lod"] = round_to(price * dice.uniform(0.88, 0.99), 2);
                details["lod_breaks"] = dice.integer(0, 12);
            }
            details["signals"] = signals;
            if (dice.chance(0.7))
                details["rsi"] = round_to(top ? dice.uniform(68.0, 92.0) : dice.uniform(8.0, 32.0), 1);
            details["message"] = fmt::format("{} reversal forming after {} signals", top ? "Top" : "Bottom", n);
            break;
        }
    }
    doc["details"] = details;
    // Both arms are wrapped in Json because a string and nullptr must share one type in the
    // conditional.
    doc["data_source"] = dice.chance(0.7) ? Json("polygon") : Json(nullptr);

    if (options_.mark) {
        // Marked documents carry their sequence number and sending time, enough to match a
        // received alert to its sending and work out the delay. The nanosecond value is finer than
        // timestamp, which stops at milliseconds.
        doc["alertgen_seq"] = sequence;
        doc["alertgen_sent_unix_ns"] =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    }
    return doc.dump();
}

}  // namespace alertgen
