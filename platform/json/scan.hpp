#pragma once
// The slow, exact path behind error texts: a plain byte-by-byte JSON scanner used only after a
// fast parse has failed (to name the fault and its position) or after a typed reader has failed
// (to find where the failing value stands in the text).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::json::detail {

struct SyntaxError {
    std::string reason;
    std::ptrdiff_t offset = -1;  // the offending byte; -1 for an empty text
};

/// The first fault of `text` as a strict JSON reader sees it: syntax, nesting deeper than
/// MAX_DEPTH, invalid UTF-8, numbers out of range, and anything but white space after the value.
/// None when the text is one valid JSON value.
[[nodiscard]] std::optional<SyntaxError> find_syntax_error(std::string_view text);

/// Whether the text at `offset` starts with one valid JSON value (by the rules above) with at most
/// `limit` levels of nesting, followed (after white space) by `,`, `}`, `]` or the end of the text:
/// a value as it stands inside a container. What comes after that is not looked at.
[[nodiscard]] bool valid_value_at(std::string_view text, std::size_t offset, std::size_t limit);

enum class Spot { ValueEnd, KeyEnd, ContainerEnd };

/// Byte offset, in a valid JSON text, of a spot of the value reached by `path` (member or element
/// indexes from the root): the value's last byte (its opening bracket for a container), its key's
/// closing quote, or its closing bracket. None when the path does not lead anywhere.
[[nodiscard]] std::optional<std::size_t> locate(std::string_view text, std::span<const std::uint32_t> path, Spot spot);

}  // namespace platform::json::detail
