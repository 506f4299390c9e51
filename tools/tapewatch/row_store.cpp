/*
 * Stores alert rows newest first and answers duplicate checks and browse moves by permanent row
 * numbers instead of deque positions. A new row shifts every index by one but leaves the numbers
 * alone, so the index of bodies, the highlight and the view top need no rewriting on a push. The
 * two directions are index = total_ - 1 - number and its mirror, and the kept numbers always form
 * one unbroken run ending at total_ - 1. Duplicate checks go from digest to candidate numbers to a
 * full comparison, while browsing goes through select, which stores both positions.
 */
#include "tools/tapewatch/row_store.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace tapewatch {
namespace {

// A 64-bit digest of the fields, eight bytes at a time (a byte-at-a-time hash was a visible part
// of keeping each alert), each text led by its length so that moving a byte from one field to
// the next changes the digest. Equal digests are confirmed field by field, so a collision costs a
// comparison, never a row; the digests live in memory only.
class Hasher {
public:
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (; size >= 8; p += 8, size -= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            mix(word);
        }
        // The last 1 to 7 bytes are padded with zeros, so "ab" and "ab" plus a zero byte give the
        // same word here; the length hashed before each text keeps them apart. With size 0 nothing
        // is read, so an empty view may have a null pointer.
        if (size > 0) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, size);
            mix(word);
        }
    }
    template <class T>
        requires std::is_arithmetic_v<T> || std::is_enum_v<T>
    void add(T value) {
        if constexpr (std::is_floating_point_v<T>) {
            if (value == T{}) value = T{};  // -0.0 and 0.0 print alike
        }
        bytes(&value, sizeof value);
    }
    void add(std::string_view text) {
        add(text.size());
        bytes(text.data(), text.size());
    }
    void add(const std::string& text) { add(std::string_view(text)); }
    void add(const platform::time::LocalDateTime& t) {
        add(t.instant.time_since_epoch().count());
        add(t.offset_seconds);
    }
    void add(const platform::time::Instant& t) { add(t.time_since_epoch().count()); }
    template <class T>
    void add(const std::optional<T>& value) {
        // The presence flag goes in first, so an empty optional differs from one that holds zero.
        add(value.has_value());
        if (value) add(*value);
    }
    void add(const std::vector<std::string>& list) {
        add(list.size());
        for (const auto& s : list) add(s);
    }
    [[nodiscard]] std::uint64_t value() const noexcept { return h_; }

private:
    void mix(std::uint64_t word) noexcept {
        // Each word is folded into the running state, so the order of the fields counts as well as
        // their values.
        h_ = (h_ ^ word) * 0x9e3779b97f4a7c15ULL;
        h_ ^= h_ >> 29;
    }

    std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Every field but the late mark and the news a later message may attach: what tells two alerts
// apart once their digests are alike.
bool same_alert(const core::AlertRow& a, const core::AlertRow& b) {
    // Works on copies because the fields left out of the digest have to be levelled before the
    // comparison. The two lists must agree: a field hashed in the digest but cleared here would
    // make equal alerts miss each other.
    core::AlertRow x = a;
    core::AlertRow y = b;
    for (auto* r : {&x, &y}) {
        r->late = false;
        r->has_breaking_news = false;
        r->breaking_news_keywords.clear();
        r->news_sentiment.reset();
        r->latest_news_ts.reset();
        r->news_headline.reset();
    }
    return x == y;
}

}  // namespace

// The result must stay the same while a row is indexed, since unindex computes it again to find
// the entry. Changing a hashed field through row() would strand that entry.
std::uint64_t RowStore::digest(const core::AlertRow& r) {
    Hasher h;
    h.add(r.timestamp);
    h.add(r.bar_timestamp);
    h.add(r.symbol);
    h.add(r.alert_type);
    h.add(static_cast<std::uint32_t>(r.alert_type_code));
    h.add(r.alert_type_display);
    h.add(r.price);
    h.add(r.move_amount);
    h.add(r.move_percent);
    h.add(r.volume);
    h.add(r.volume_display);
    h.add(r.volume_ratio);
    h.add(r.tier);
    h.add(r.tier_display);
    h.add(r.details);
    h.add(r.country);
    h.add(r.float_display);
    h.add(r.float_shares);
    h.add(r.short_percent);
    h.add(r.reverse_split_date);
    h.add(r.market_cap_display);
    h.add(r.company_name);
    h.add(r.sector);
    h.add(r.industry);
    h.add(r.data_source);
    h.add(r.recommendation);
    h.add(r.confidence_score);
    h.add(r.historical_win_rate);
    h.add(r.sample_size);
    h.add(r.reasoning);
    h.add(r.reversal_signals);
    h.add(r.subscription_type);
    h.add(r.break_count);
    h.add(r.acceleration_ratio);
    h.add(r.break_velocity);
    h.add(r.move_from_close);
    return h.value();
}

std::size_t RowStore::push(core::AlertRow row) {
    rows_.push_front(std::move(row));
    ++total_;
    std::size_t evicted = 0;
    while (rows_.size() > max_rows_) {
        // With a limit of 3 and total_ at 8 after the push, four rows numbered 4 to 7 are held, so
        // 8 - 4 = 4 is the one to go.
        const std::uint64_t gone = total_ - rows_.size();  // the oldest row's number
        // Rows at or above indexed_end_ never joined the index, so evicting them costs no digest.
        // This has to come before pop_back, which destroys the row being hashed.
        if (gone < indexed_end_) unindex(gone, rows_.back());
        rows_.pop_back();
        ++evicted;
    }
    return evicted;
}

void RowStore::unindex(std::uint64_t n, const core::AlertRow& row) {
    auto [first, last] = bodies_.equal_range(digest(row));
    for (auto it = first; it != last; ++it) {
        // Rows with equal digests share a key, so the number picks the right entry.
        if (it->second == n) {
            bodies_.erase(it);
            return;
        }
    }
}

bool RowStore::holds(const core::AlertRow& row) const {
    // The rows kept since the last look join the index now.
    for (std::uint64_t n = std::max(indexed_end_, total_ - rows_.size()); n < total_; ++n)
        bodies_.emplace(digest(rows_[static_cast<std::size_t>(total_ - 1 - n)]), n);
    // With total_ 10, indexed_end_ 7 and four rows kept, the loop starts at max(7, 6) and adds 7,
    // 8 and 9. Rows evicted before any look are skipped by the second bound.
    indexed_end_ = total_;
    auto [first, last] = bodies_.equal_range(digest(row));
    for (auto it = first; it != last; ++it) {
        const std::size_t index = static_cast<std::size_t>(total_ - 1 - it->second);
        if (index < rows_.size() && same_alert(rows_[index], row)) return true;
    }
    return false;
}

std::optional<std::size_t> RowStore::index_of(std::uint64_t n) const noexcept {
    if (rows_.empty()) return std::nullopt;
    if (n >= total_) return 0;
    // With total_ 10 and four rows kept, number 7 is at index 2, while the evicted number 3 gives
    // 6 and is clamped to 3.
    return std::min<std::size_t>(static_cast<std::size_t>(total_ - 1 - n), rows_.size() - 1);
}

std::optional<std::size_t> RowStore::cursor() const noexcept {
    if (!cursor_) return std::nullopt;
    return index_of(*cursor_);
}

std::size_t RowStore::view_top(std::size_t lines, std::size_t otherwise) const noexcept {
    std::size_t top = otherwise;
    if (top_) top = index_of(*top_).value_or(0);
    // Ten rows in 4 lines allow a top of at most 6; when all rows fit, the top is 0.
    const std::size_t last_page = rows_.size() > lines ? rows_.size() - lines : 0;
    return std::min(top, last_page);
}

void RowStore::select(std::size_t index, std::size_t lines) {
    if (rows_.empty()) {
        reset_position();
        return;
    }
    index = std::min(index, rows_.size() - 1);
    cursor_ = number(index);
    std::size_t top = view_top(lines, index);
    if (index < top) top = index;
    // With 4 lines and the top at 2, selecting index 7 moves the top to 4, which puts the row on
    // the last line.
    if (lines > 0 && index >= top + lines) top = index + 1 - lines;
    if (lines == 0) top = index;
    top_ = number(std::min(top, rows_.size() - 1));
}

void RowStore::move(ScrollMove move, std::size_t lines, std::size_t from) {
    if (rows_.empty()) {
        reset_position();
        return;
    }
    // A highlight whose row was evicted resumes from the oldest row kept, through the clamp in
    // index_of.
    const std::size_t at = cursor().value_or(std::min(from, rows_.size() - 1));
    const std::size_t last = rows_.size() - 1;
    const std::size_t page = std::max<std::size_t>(lines, 1);
    std::size_t next = at;
    // The first move only shows where the highlight starts.
    if (cursor_) {
        switch (move) {
            case ScrollMove::LineUp: next = at > 0 ? at - 1 : 0; break;
            case ScrollMove::LineDown: next = std::min(at + 1, last); break;
            // Comparing before subtracting keeps the unsigned index from wrapping below zero.
            case ScrollMove::PageUp: next = at > page ? at - page : 0; break;
            case ScrollMove::PageDown: next = std::min(at + page, last); break;
            case ScrollMove::Newest: next = 0; break;
            case ScrollMove::Oldest: next = last; break;
        }
    } else if (move == ScrollMove::Newest) {
        next = 0;
    } else if (move == ScrollMove::Oldest) {
        next = last;
    }
    select(next, lines);
}

}  // namespace tapewatch
