/*
 * Turns JSON text into values backed by simdjson, and words each failure with a line and column
 * where one can be found. The full parses end in parse_padded, which fills the one document_ that
 * the returned Values point into; Parser::index instead runs only the structural stage and gives a
 * LazyValue that walks its index. Both paths share one simdjson parser, so another call on the
 * same Parser overwrites what earlier results read. A Value knows only its tape index, so a
 * position is worked out when an error is built, by finding the path to the value and scanning the
 * source again. The source must therefore stay alive and unchanged as long as its Values are in
 * use.
 */
#include "platform/json/decode.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/json/scan.hpp"

namespace platform::json {
namespace {

// Buffers above this size are given back once documents are small again.
constexpr std::size_t LARGE_BUFFER = std::size_t{4} << 20;
// simdjson's depth counter (see the depth test) set so that MAX_DEPTH levels pass and one more fails.
constexpr std::size_t SIMDJSON_DEPTH = MAX_DEPTH;

// Keeps a float recognisable as one: fmt prints 1.0 as "1", which becomes "1.0" here. Text with a
// point or an exponent stays as it is, and the letters n and i catch "nan" and "inf".
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
    return text;
}

// When get_number refuses, the kind decides the wording: an integer that does not fit Int is an
// invalid value, while anything else, a float included, is an invalid type.
template <class Int>
std::expected<Int, Error> read_integer(const Value& value, std::string_view expected) {
    Int out{};
    if (value.get_number(out)) return out;
    switch (value.kind()) {
        case Kind::Integer:
        case Kind::UnsignedInteger: return std::unexpected(value.invalid_value(expected));
        default: return std::unexpected(value.invalid_type(expected));
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // Without the cast, the bytes of multi-byte UTF-8 characters would be negative where char
        // is signed, pass the c < 0x20 test below and be escaped one by one.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

Error Error::plain(std::string reason) { return Error{std::move(reason), 0, 0}; }

// The position is stored twice, in the fields and as a suffix of the message. reason() cuts that
// suffix off again, so the wording here and the search text there must change together.
Error Error::at(std::string reason, std::size_t line, std::size_t column) {
    std::string message = fmt::format("{} at line {} column {}", reason, line, column);
    return Error{std::move(message), line, column};
}

std::string_view Error::reason() const noexcept {
    std::string_view text = message;
    if (line == 0) return text;
    // Searching from the end finds the suffix added by at(), even if the reason itself contains "
    // at line ".
    const auto cut = text.rfind(" at line ");
    return cut == std::string_view::npos ? text : text.substr(0, cut);
}

std::string Error::debug() const {
    return fmt::format("Error({}, line: {}, column: {})", quoted(reason()), line, column);
}

std::string Value::describe() const {
    switch (type()) {
        case 'n': return "null";
        case 't': return "boolean `true`";
        case 'f': return "boolean `false`";
        case 'l': return fmt::format("integer `{}`", doc_->number_at<std::int64_t>(index_));
        case 'u': return fmt::format("integer `{}`", doc_->number_at<std::uint64_t>(index_));
        case 'd': return fmt::format("floating point `{}`", float_text(doc_->number_at<double>(index_)));
        case '"': return "string " + quoted(doc_->string_at(index_));
        case '[': return "sequence";
        case '{': return "map";
        default: return "value";
    }
}

// Gives the child number to take at each level. For [5,{"a":1}] the array opens at word 1, the 5
// fills words 2 and 3, the object opens at 4, its key is at 5 and the 1 starts at 6. Index 6 lies
// beyond the first child, which ends before 4, but inside the second, and there in member 0, so
// the path is {1, 0}. The root gives an empty path, and so does an index at which no value starts.
std::vector<std::uint32_t> Value::path() const {
    // Down from the root, into the one child of each container whose words hold this value's.
    std::vector<std::uint32_t> path;
    std::uint32_t at = 1;  // the root value; word 0 is the tape's own header
    while (at != index_) {
        const char open = doc_->type(at);
        if (open != '{' && open != '[') return {};
        // The low 32 bits of an opening word hold the index just past the closing word; the cast
        // drops the element count and type stored above them.
        const std::uint32_t close = static_cast<std::uint32_t>(doc_->tape[at]) - 1;
        std::uint32_t i = at + 1;
        for (std::uint32_t step = 0;; ++step) {
            if (i >= close) return {};
            // In an object the key takes one word ahead of its value.
            const std::uint32_t child = open == '{' ? i + 1 : i;
            const std::uint32_t next = doc_->after(child);
            // Children are visited in tape order, so the first one that ends beyond index_ is the
            // one that holds it.
            if (index_ < next) {
                path.push_back(step);
                at = child;
                break;
            }
            i = next;
        }
    }
    return path;
}

// Members are reached by position, not by key, so with duplicate keys the element is still the one
// this Value stands for.
simdjson::dom::element Value::element() const {
    simdjson::dom::element element = doc_->dom->root();
    for (const std::uint32_t step : path()) {
        if (element.is_object()) {
            auto member = element.get_object().value_unsafe().begin();
            for (std::uint32_t i = 0; i < step; ++i) ++member;
            element = member.value();
        } else {
            element = element.get_array().value_unsafe().at(step).value_unsafe();
        }
    }
    return element;
}

Error Value::error(std::string reason) const { return error_at(Spot::ValueEnd, std::move(reason)); }

Error Value::invalid_type(std::string_view expected) const {
    return error(fmt::format("invalid type: {}, expected {}", describe(), expected));
}

Error Value::invalid_value(std::string_view expected) const {
    return error(fmt::format("invalid value: {}, expected {}", describe(), expected));
}

Error Value::invalid_length(std::size_t length, std::string_view expected) const {
    return error_at(Spot::ContainerEnd, fmt::format("invalid length {}, expected {}", length, expected));
}

// A path deeper than PATH_CAPACITY, or one that locate cannot follow in the source, costs only the
// position: the reason is still reported, through Error::plain.
Error Value::error_at(Spot spot, std::string reason) const {
    const std::vector<std::uint32_t> steps = path();
    if (steps.size() > PATH_CAPACITY) return Error::plain(std::move(reason));
    const auto offset = detail::locate(doc_->source, steps, static_cast<detail::Spot>(spot));
    if (!offset) return Error::plain(std::move(reason));
    const Position p = position_of(doc_->source, *offset);
    return Error::at(std::move(reason), p.line, p.column);
}

Error ObjectReader::missing(std::string_view key) const {
    return value_.error_at(Value::Spot::ContainerEnd, fmt::format("missing field `{}`", key));
}

Error SeenFields::duplicate(const Member& member) {
    return member.value.error_at(Value::Spot::KeyEnd, fmt::format("duplicate field `{}`", member.key));
}

// Returns a copy, so the result does not depend on the parser's buffers.
std::expected<std::string, Error> read_string(const Value& value) {
    std::string_view text;
    if (!value.get_string(text)) return std::unexpected(value.invalid_type("a string"));
    return std::string(text);
}

std::expected<bool, Error> read_bool(const Value& value) {
    bool b = false;
    if (!value.get_number(b)) return std::unexpected(value.invalid_type("a boolean"));
    return b;
}

std::expected<double, Error> read_f64(const Value& value) {
    double d = 0;
    if (!value.get_number(d)) return std::unexpected(value.invalid_type("f64"));
    return d;
}

std::expected<float, Error> read_f32(const Value& value) {
    float f = 0;
    if (!value.get_number(f)) return std::unexpected(value.invalid_type("f32"));
    return f;
}

std::expected<std::int32_t, Error> read_i32(const Value& value) { return read_integer<std::int32_t>(value, "i32"); }
std::expected<std::int64_t, Error> read_i64(const Value& value) { return read_integer<std::int64_t>(value, "i64"); }
std::expected<std::uint32_t, Error> read_u32(const Value& value) { return read_integer<std::uint32_t>(value, "u32"); }
std::expected<std::uint64_t, Error> read_u64(const Value& value) { return read_integer<std::uint64_t>(value, "u64"); }

// The first element that is not a string fails the whole list, and the error is that element's
// own.
std::expected<std::vector<std::string>, Error> read_string_list(const Value& value) {
    auto array = ArrayReader::open(value, "a sequence");
    if (!array) return std::unexpected(std::move(array.error()));
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const Value element : *array) {
        auto text = read_string(element);
        if (!text) return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

std::expected<platform::time::Instant, Error> read_instant(const Value& value) {
    std::string_view text;
    if (!value.get_string(text)) return std::unexpected(value.invalid_type("an RFC 3339 date-time string"));
    auto instant = platform::time::parse_rfc3339(text);
    // A string that is no valid date-time keeps the time parser's reason and gains this value's
    // position.
    if (!instant) return std::unexpected(value.error(std::move(instant.error())));
    return *instant;
}

std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names) {
    std::string out = fmt::format("unknown variant `{}`, expected ", found);
    // The 11 characters cut off are ", expected ", which has nothing to list when there are no
    // names.
    if (names.empty()) return out.substr(0, out.size() - 11) + ", there are no variants";
    if (names.size() == 1) return out + fmt::format("`{}`", names[0]);
    if (names.size() == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Parser::Parser() : parser_(std::make_unique<simdjson::dom::parser>()) {}
Parser::~Parser() = default;

std::string_view Parser::hold(std::string_view text) {
    // Keep our own padded copy: simdjson reads a little past the end, and error positions are
    // computed from this copy later on.
    const std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
    // Reallocates to grow, or to shrink once a buffer above 4 MiB is asked for less than 256 KiB.
    // The gap between the two limits keeps mixed sizes from reallocating each time. Old contents
    // are not carried over.
    if (needed > capacity_ || (capacity_ > LARGE_BUFFER && needed < LARGE_BUFFER / 16)) {
        buffer_ = std::make_unique_for_overwrite<char[]>(needed);
        capacity_ = needed;
    }
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(buffer_.get(), text.data(), text.size());
    // A reused buffer still holds an earlier text here, and a new one is uninitialised.
    std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return std::string_view(buffer_.get(), text.size());
}

std::expected<Value, Error> Parser::parse(std::string_view text) { return parse_padded(hold(text)); }

// The source is not copied: the LazyValue reads the caller's text, and also points into this
// Parser's index and scratch memory. Returns nullopt when memory runs out or the structural stage
// rejects the text.
std::optional<LazyValue> Parser::index(std::string_view source) {
    const std::size_t length = source.size();
    if (parser_->capacity() > LARGE_BUFFER && length < LARGE_BUFFER / 16)
        parser_ = std::make_unique<simdjson::dom::parser>();
    // A newly made parser has no implementation yet, and stage1 does not allocate one, so room and
    // depth must be settled first.
    if (!parser_->implementation || parser_->capacity() < length || parser_->max_depth() != SIMDJSON_DEPTH) {
        // Taking the larger of the two sizes keeps a change of depth from shrinking the parser.
        if (parser_->allocate(std::max<std::size_t>(parser_->capacity(), length), SIMDJSON_DEPTH) != simdjson::SUCCESS)
            return std::nullopt;
    }
    // The DOM parser's own first stage, run alone: its structural index is what both parses start
    // from. simdjson offers the stage to its benchmarks rather than as its documented interface,
    // which is why this stays the one place that touches it.
    simdjson::internal::dom_parser_implementation& stage = *parser_->implementation;
    if (stage.stage1(reinterpret_cast<const std::uint8_t*>(source.data()), length, simdjson::stage1_mode::regular) !=
        simdjson::SUCCESS)
        return std::nullopt;
    // Unescaped strings are never longer than their text; the string reader writes up to a block
    // past each end.
    const std::size_t needed = length + 2 * PADDING;
    if (needed > scratch_capacity_ || (scratch_capacity_ > LARGE_BUFFER && needed < LARGE_BUFFER / 16)) {
        scratch_ = std::make_unique_for_overwrite<char[]>(needed);
        scratch_capacity_ = needed;
    }
    return LazyValue(source, stage.structural_indexes.get(), stage.n_structural_indexes, scratch_.get(), &stage);
}

// Replaces raw with its unescaped form, written to the scratch memory. On a bad escape it returns
// false and leaves both raw and scratch_ alone.
bool LazyValue::unescape(std::string_view& raw) noexcept {
    // The reader stops at the first unescaped quote, which is the string's closing one.
    std::uint8_t* const begin = reinterpret_cast<std::uint8_t*>(scratch_);
    std::uint8_t* const end = strings_->parse_string(reinterpret_cast<const std::uint8_t*>(raw.data()), begin);
    if (end == nullptr) return false;
    raw = std::string_view(scratch_, static_cast<std::size_t>(end - begin));
    // Moving on past this string keeps its view intact when the next one is written. A copy of
    // this LazyValue has its own scratch_, so strings unescaped through both would land on the
    // same bytes.
    scratch_ += raw.size();
    return true;
}

// Checks the value's grammar before moving, because the structural stage alone does not; a value
// that fails leaves at_ where it was.
bool LazyValue::skip(std::size_t depth) {
    if (at_ >= count_ || !valid_value_at(text_, index_[at_], depth)) return false;
    // Past its structural characters: a scalar has one, a container runs to its closing bracket.
    std::size_t open = 0;
    // Brackets inside strings have no index entry, so plain counting is enough. [1,{"a":2}] has
    // nine entries, and open returns to 0 at the ninth; a scalar leaves after one.
    do {
        const char c = text_[index_[at_]];
        if (c == '{' || c == '[')
            ++open;
        else if (c == '}' || c == ']')
            --open;
        ++at_;
    } while (open != 0 && at_ < count_);
    return open == 0;
}

// Returns the text offset of the value of the first member whose raw key equals `key`. For
// {"a":[1,2],"b":3} and b, the probe steps over the array and its comma and gives 15, the offset
// of the 3. It works on a copy, so this value does not move. Keys are compared without unescaping
// and malformed text also ends the search, so nullopt does not prove that the key is absent.
std::optional<std::size_t> LazyValue::member_hint(std::string_view key) const noexcept {
    if (peek() != '{') return std::nullopt;
    LazyValue probe = *this;
    ++probe.at_;
    // Each member: key, colon, value; a container's structural characters are skipped by depth.
    while (probe.at_ + 2 < count_) {
        std::string_view raw;
        if (!probe.raw_string(raw) || text_[index_[probe.at_ + 1]] != ':') return std::nullopt;
        probe.at_ += 2;
        if (raw == key) return index_[probe.at_];
        std::size_t open = 0;
        do {
            const char c = text_[index_[probe.at_]];
            if (c == '{' || c == '[')
                ++open;
            else if (c == '}' || c == ']')
                --open;
            ++probe.at_;
        } while (open != 0 && probe.at_ < count_);
        if (probe.peek() != ',') return std::nullopt;
        ++probe.at_;
    }
    return std::nullopt;
}

std::expected<Value, Error> Parser::parse_in_place(const std::string& text) {
    // Without enough spare capacity behind the text, simdjson's reads past the end would leave the
    // string's allocation, so the text goes through the padded copy instead.
    if (text.capacity() - text.size() < PADDING) return parse(std::string_view(text));
    return parse_padded(text);
}

std::expected<Value, Error> Parser::parse_padded(std::string_view source) {
    // A parser that once took a huge document keeps its memory; let it go when documents are small again.
    const std::size_t length = source.size();
    if (parser_->capacity() > LARGE_BUFFER && length < LARGE_BUFFER / 16)
        parser_ = std::make_unique<simdjson::dom::parser>();
    if (parser_->max_depth() != SIMDJSON_DEPTH) {
        if (parser_->allocate(std::max<std::size_t>(parser_->capacity(), length), SIMDJSON_DEPTH) != simdjson::SUCCESS)
            return std::unexpected(Error::plain("memory allocation failed"));
    }

    simdjson::dom::element root;
    // The false tells simdjson not to make a padded copy of its own, so the source must already
    // have readable padding behind it.
    const simdjson::error_code code = parser_->parse(source.data(), length, false).get(root);
    if (code != simdjson::SUCCESS) {
        // simdjson reports only an error code, so the text is scanned again for the reason and
        // offset. This cost falls on failed parses alone.
        if (auto found = detail::find_syntax_error(source)) {
            if (found->offset < 0) return std::unexpected(Error::at(std::move(found->reason), 1, 0));
            const Position p = position_of(source, static_cast<std::size_t>(found->offset));
            return std::unexpected(Error::at(std::move(found->reason), p.line, p.column));
        }
        return std::unexpected(Error::plain(simdjson::error_message(code)));
    }
    document_ = detail::Document{parser_->doc.tape.get(), parser_->doc.string_buf.get(), source, &parser_->doc};
    return Value(&document_, 1);
}

bool valid_value_at(std::string_view text, std::size_t offset, std::size_t depth) {
    // The depth test comes first because MAX_DEPTH - depth is unsigned and would wrap for a larger
    // depth.
    return depth < MAX_DEPTH && detail::valid_value_at(text, offset, MAX_DEPTH - depth);
}

std::string_view Parser::kernel_name() { return simdjson::get_active_implementation()->name(); }

// Columns count bytes from 1, not characters. In "a\nbc", offset 3 is the c: the line starts at
// offset 2, so the column is 3 - 2 + 1 = 2. A newline belongs to the line it ends, and an offset
// beyond the text is taken as its end.
Position position_of(std::string_view text, std::size_t offset) noexcept {
    Position p;
    if (offset > text.size()) offset = text.size();
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = offset - line_start + 1;
    return p;
}

}  // namespace platform::json
