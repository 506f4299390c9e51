/*
 * Builds display rows from alerts on the broker path. `build` fills everything an enriched alert
 * can give, with neutral evaluation fields, and `build_evaluated` runs it first and then
 * overwrites those fields with the evaluation's. Both are templates over the constness of their
 * argument, so one body serves the copying and the moving entry points. The type-specific columns
 * come from a visit of the details variant, and a column the alert's kind does not have keeps its
 * default.
 */
#include "tools/tapewatch-core/rows/alert_row.hpp"

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/time/time.hpp"
#include "platform/util/overloaded.hpp"
#include "tools/tapewatch-core/rows/formatter.hpp"

namespace tapewatch::core {
namespace {

namespace qt = quorvalis::types;

std::optional<LocalDateTime> to_local(const std::optional<Instant>& instant) {
    if (!instant) return std::nullopt;
    return platform::time::to_local(*instant);
}

// What `build` reads from its alert: moved out of one the caller gives up, copied otherwise.
template <class Source, class T>
decltype(auto) take(T& member) {
    // The choice rests on Source, the type of the whole alert, which callers name explicitly.
    // Either branch returns a reference only; the copy or the move happens in the assignment that
    // uses it.
    if constexpr (std::is_const_v<Source>)
        return static_cast<const T&>(member);
    else
        return std::move(member);
}

// The row of an enriched alert; `Enriched` is const when the alert is only read.
template <class Enriched>
AlertRow build(Enriched& enriched) {
    // When the alert is given up, a member passed to `take` is left moved-from, so nothing below
    // may read it again. The price, timestamp and details used in the visit are never passed to
    // `take`.
    auto& alert = enriched.alert;
    AlertRow row;
    row.timestamp = platform::time::to_local(alert.timestamp);
    row.symbol = take<Enriched>(alert.symbol);
    row.alert_type = alert.alert_type;
    row.alert_type_code = alert_type_letter(alert.alert_type);
    row.alert_type_display = std::string(alert_type_name(alert.alert_type));
    row.price = alert.price;
    row.volume = alert.volume;
    row.volume_display = format_volume(alert.volume);
    row.volume_ratio = alert.volume_ratio;
    row.tier = enriched.quality_tier;
    row.tier_display = std::string(qt::wire_name(enriched.quality_tier));
    row.country = take<Enriched>(enriched.country);
    row.float_display = format_float_display(enriched.float_shares, enriched.short_percent);
    row.float_shares = enriched.float_shares;
    row.short_percent = enriched.short_percent;
    row.reverse_split_date = enriched.reverse_split_date;
    if (enriched.market_cap) row.market_cap_display = format_market_cap(*enriched.market_cap);
    row.company_name = take<Enriched>(enriched.company_name);
    row.sector = take<Enriched>(enriched.sector);
    row.industry = take<Enriched>(enriched.industry);
    row.data_source = take<Enriched>(alert.data_source);
    row.recommendation = qt::TradeRecommendation::Caution;
    row.confidence_score = 0.0;
    // The row's list is not optional: an alert without keywords and one with an empty list look
    // the same here.
    if (enriched.breaking_news_keywords) row.breaking_news_keywords = take<Enriched>(*enriched.breaking_news_keywords);
    row.has_breaking_news = enriched.has_breaking_news.value_or(false);
    row.news_sentiment = enriched.news_sentiment;
    if (enriched.latest_news_ts) row.latest_news_ts = platform::time::format_rfc3339(*enriched.latest_news_ts);
    row.news_headline = take<Enriched>(enriched.news_headline);
    row.subscription_type = take<Enriched>(enriched.subscription_type);

    // The variant of the details decides these fields, not alert_type: the two are not tied
    // together on the wire and are shown as received.
    std::visit(platform::util::Overloaded{
                   [&](const qt::HodBreak& d) {
                       // With a price of 10.50 and a previous high of 10.00 the amount is 0.50 and
                       // the text "Lvl: $10.00". The percent is the alert's own figure, not
                       // derived from that amount.
                       row.move_amount = alert.price - d.previous_hod;
                       row.move_percent = d.percent_above_hod;
                       row.details = fmt::format("Lvl: ${:.2f}", d.previous_hod);
                       row.bar_timestamp = to_local(d.bar_timestamp);
                       row.break_count = d.break_count;
                       row.acceleration_ratio = d.acceleration_ratio;
                       // A rate needs at least two breaks and the time of the first; otherwise
                       // break_velocity stays none.
                       if (d.break_count >= 2 && d.first_break_ts) {
                           // Both times come off the wire: any two valid ones must not overflow.
                           const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                               platform::time::saturating_difference(alert.timestamp, *d.first_break_ts));
                           // The elapsed time was cut to whole seconds: 3 breaks in 90 seconds are
                           // 1.5 minutes and give 2.0 breaks per minute.
                           const double minutes = static_cast<double>(elapsed.count()) / 60.0;
                           // Less than a second, or a first break later than the alert, gives zero
                           // or negative minutes; the test avoids a division by zero and a
                           // negative rate.
                           if (minutes > 0.0) row.break_velocity = static_cast<double>(d.break_count) / minutes;
                       }
                       // Only a positive close can be the base of a percentage. From 10.00 to
                       // 10.50 gives 5.0.
                       if (enriched.previous_close && *enriched.previous_close > 0.0) {
                           row.move_from_close =
                               (alert.price - *enriched.previous_close) / *enriched.previous_close * 100.0;
                       }
                   },
                   [&](const qt::LodBreak& d) {
                       row.move_amount = alert.price - d.previous_lod;
                       // The alert carries the distance below the low as a magnitude, so 2.5
                       // becomes -2.5 and agrees with an amount that is negative under the old
                       // low.
                       row.move_percent = -d.percent_below_lod;
                       row.details = fmt::format("Lvl: ${:.2f}", d.previous_lod);
                       row.bar_timestamp = to_local(d.bar_timestamp);
                   },
                   [&](const qt::VolumeAcceleration& d) {
                       row.move_amount = 0.0;
                       // An unknown price change shows as 0.0, the same as no change.
                       row.move_percent = d.price_change_pct.value_or(0.0);
                       row.details = fmt::format("{:.1f}x accel", d.acceleration_ratio);
                       row.bar_timestamp = to_local(d.bar_timestamp);
                   },
                   [&](const qt::TopReversal& d) {
                       // Amount and percent measure different things: a price of 9.80 under a high
                       // of 10.00 gives -0.20, while the percent is the gain from the recent low.
                       row.move_amount = alert.price - d.hod;
                       row.move_percent = d.gain_from_recent_low_pct;
                       row.details = fmt::format("{} signals", d.signals.size());
                       row.reversal_signals = d.signals;
                   },
                   [&](const qt::BottomReversal& d) {
                       // The operands are the other way round than for a low break: a price of
                       // 5.20 over a low of 5.00 gives -0.20, so moving away from the extreme is
                       // negative for both reversals.
                       row.move_amount = d.lod - alert.price;
                       row.move_percent = -d.decline_from_recent_high_pct;
                       row.details = fmt::format("{} signals", d.signals.size());
                       row.reversal_signals = d.signals;
                   },
               },
               alert.details);
    return row;
}

template <class Evaluated>
AlertRow build_evaluated(Evaluated& evaluated) {
    // The constness of `evaluated` carries over to its `enriched` member, so `build` copies or
    // moves to match. `reasoning` lies outside that member and is still whole afterwards.
    AlertRow row = build(evaluated.enriched);
    row.recommendation = evaluated.recommendation;
    row.confidence_score = evaluated.confidence_score;
    row.historical_win_rate = evaluated.historical_win_rate;
    row.sample_size = evaluated.sample_size;
    row.reasoning = take<Evaluated>(evaluated.reasoning);
    return row;
}

}  // namespace

AlertRow AlertRow::from_enriched(const qt::EnrichedAlert& enriched) { return build(enriched); }

AlertRow AlertRow::from_evaluated(const qt::EvaluatedAlert& evaluated) { return build_evaluated(evaluated); }

// A named rvalue reference is a non-const lvalue, so the template deduces a non-const type and
// `take` moves.
AlertRow AlertRow::from_evaluated(qt::EvaluatedAlert&& evaluated) { return build_evaluated(evaluated); }

}  // namespace tapewatch::core
