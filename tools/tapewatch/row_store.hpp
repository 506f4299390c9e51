#pragma once
// The rows the box keeps, newest first, with what is needed to find one again: a number per row
// that never changes while the row is kept, an index of the rows' bodies for the duplicate check,
// and the browse position (the highlighted row and the first row shown). Plain data; no output.
// Used by the display only; no call is thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "tools/tapewatch-core/rows/alert_row.hpp"

namespace tapewatch {

/// Where the highlighted row moves in a paused box: up is towards newer rows (the top of the
/// box); Newest and Oldest go to the first and the last row kept.
enum class ScrollMove { LineUp, LineDown, PageUp, PageDown, Newest, Oldest };

class RowStore {
public:
    /// Keeps at most `max_rows` rows.
    explicit RowStore(std::size_t max_rows) : max_rows_(max_rows) {}

    /// Keeps `row` as the newest; evicts the oldest rows beyond the limit. Returns how many rows
    /// were evicted.
    std::size_t push(core::AlertRow row);
    /// Whether a kept row has the same body: every field the message carried, alike. Two alerts
    /// that differ in any field (the price, say) are two alerts. One hash look-up, after the
    /// rows kept since the last call have joined the index.
    [[nodiscard]] bool holds(const core::AlertRow& row) const;
    /// A digest of the row's body: every field of the message, not the late mark (the same
    /// alert may come once live and once late) and not news attached after it arrived.
    [[nodiscard]] static std::uint64_t digest(const core::AlertRow& row);
    /// Entries in the index of bodies: never more than the rows kept (an evicted row leaves it).
    [[nodiscard]] std::size_t indexed() const noexcept { return bodies_.size(); }

    [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
    [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }
    /// Newest first.
    [[nodiscard]] const std::deque<core::AlertRow>& rows() const noexcept { return rows_; }
    /// For news attached to a kept row; the body digest is not touched.
    [[nodiscard]] core::AlertRow& row(std::size_t index) { return rows_[index]; }

    /// Rows ever kept. The row at index i is number `total() - 1 - i`: the number stays with the
    /// row as newer ones push it down.
    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
    [[nodiscard]] std::uint64_t number(std::size_t index) const noexcept { return total_ - 1 - index; }
    /// The index of a row by its number, clamped to the oldest row kept once it has been evicted;
    /// none when no row is kept.
    [[nodiscard]] std::optional<std::size_t> index_of(std::uint64_t number) const noexcept;

    // -- browse position ------------------------------------------------------------------------

    /// Puts the highlight on the row at `index` (clamped to the rows kept) and moves the view the
    /// least that shows it in `lines` rows. Nothing when no row is kept.
    void select(std::size_t index, std::size_t lines);
    /// Moves the highlight (starting from the row at `from` when none is set yet).
    void move(ScrollMove move, std::size_t lines, std::size_t from);
    /// Forgets the highlight and the view (back to the live box).
    void reset_position() noexcept {
        cursor_.reset();
        top_.reset();
    }
    /// The highlighted row's index, if one is set and a row is kept.
    [[nodiscard]] std::optional<std::size_t> cursor() const noexcept;
    /// The index of the first row shown in `lines` rows: the row the view was pinned to, or
    /// `otherwise` before one was; never so low that the page is short of rows it could show.
    [[nodiscard]] std::size_t view_top(std::size_t lines, std::size_t otherwise) const noexcept;
    [[nodiscard]] bool positioned() const noexcept { return top_.has_value(); }

private:
    /// Takes the row numbered `n` out of the index.
    void unindex(std::uint64_t n, const core::AlertRow& row);

    std::deque<core::AlertRow> rows_;
    // The index of bodies is asked for only when an alert may be one already kept (redelivered,
    // or read late), which most sessions never see: it is brought up to date when asked, so
    // keeping a row costs no digest and no index entry until then. Rows numbered below
    // `indexed_end_` (and still kept) are in it.
    mutable std::unordered_multimap<std::uint64_t, std::uint64_t> bodies_;  // digest -> number of each row with it
    mutable std::uint64_t indexed_end_ = 0;
    std::size_t max_rows_;
    std::uint64_t total_ = 0;
    std::optional<std::uint64_t> cursor_;  // row numbers
    std::optional<std::uint64_t> top_;
};

}  // namespace tapewatch
