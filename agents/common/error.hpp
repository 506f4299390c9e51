#pragma once
// `QuorvalisError`: the one error type of the common library. A closed set of eleven kinds, each a
// fixed prefix plus the text or the lower-level error it carries. The prefix is added only when
// the error is displayed, so operations build their message without it.
//
// A RabbitMQError also keeps the AMQP client's error behind it, when there is one, so that callers
// decide on its kind and reply code (`reply_code()`, `is_not_found()`) rather than on its text.
// That error is not part of the display text, debug form or cause: the message already quotes it.
//
// A plain value: movable, not copyable, owns everything it carries; safe to move between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/amqp/error.hpp"
#include "platform/json/decode.hpp"

namespace quorvalis::common {

/// A TOML reader's failure held as a value. `from` takes toml++'s `toml::parse_error` (or anything
/// with the same description()/source() shape) so this header need not include toml++.
struct TomlParseError {
    std::string description;
    std::optional<std::string> path;  ///< the file, when the document came from one
    std::size_t line = 0;             ///< 1-based; 0 when unknown
    std::size_t column = 0;

    template <class ParseError>
    [[nodiscard]] static TomlParseError from(const ParseError& error) {
        TomlParseError out{std::string(error.description()), std::nullopt,
                           static_cast<std::size_t>(error.source().begin.line),
                           static_cast<std::size_t>(error.source().begin.column)};
        if (error.source().path) out.path = std::string(*error.source().path);
        return out;
    }

    /// "{description} at line {line} column {column}", the position only when known.
    [[nodiscard]] std::string to_string() const;
    /// `TomlParseError { description: "...", line: L, column: C }`.
    [[nodiscard]] std::string debug() const;
};

/// The lower-level error a wrapping kind carries, as returned by `QuorvalisError::cause`.
class ErrorCause {
public:
    using Ref = std::variant<const platform::json::Error*, const TomlParseError*, const std::error_code*>;
    explicit ErrorCause(Ref ref) noexcept : ref_(ref) {}

    /// The wrapped error's own display text.
    [[nodiscard]] std::string to_string() const;
    /// The wrapped error's own debug form.
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] const Ref& get() const noexcept { return ref_; }

private:
    Ref ref_;
};

class QuorvalisError {
public:
    enum class Kind {
        ConfigError,
        RabbitMQError,
        WebSocketError,
        SerializationError,
        TomlError,
        IoError,
        AsyncError,
        HealthCheckError,
        ProcessingError,
        ChannelError,
        Other,
    };

    // One constructor per kind, named as the kind.
    [[nodiscard]] static QuorvalisError ConfigError(std::string message);
    [[nodiscard]] static QuorvalisError RabbitMQError(std::string message);
    /// A RabbitMQError caused by the AMQP client's `cause`, whose text `message` already quotes.
    [[nodiscard]] static QuorvalisError RabbitMQError(std::string message, platform::amqp::Error cause);
    /// A RabbitMQError whose `message` quotes `inner`; it keeps the AMQP error that `inner` keeps.
    [[nodiscard]] static QuorvalisError RabbitMQError(std::string message, const QuorvalisError& inner);
    [[nodiscard]] static QuorvalisError WebSocketError(std::string message);
    [[nodiscard]] static QuorvalisError SerializationError(platform::json::Error error);
    [[nodiscard]] static QuorvalisError TomlError(TomlParseError error);
    [[nodiscard]] static QuorvalisError IoError(std::error_code error);
    [[nodiscard]] static QuorvalisError AsyncError(std::string message);
    [[nodiscard]] static QuorvalisError HealthCheckError(std::string message);
    [[nodiscard]] static QuorvalisError ProcessingError(std::string message);
    [[nodiscard]] static QuorvalisError ChannelError(std::string message);
    [[nodiscard]] static QuorvalisError Other(std::string message);

    QuorvalisError(QuorvalisError&&) noexcept = default;
    QuorvalisError& operator=(QuorvalisError&&) noexcept = default;
    QuorvalisError(const QuorvalisError&) = delete;
    QuorvalisError& operator=(const QuorvalisError&) = delete;
    ~QuorvalisError() = default;

    [[nodiscard]] Kind kind() const noexcept { return kind_; }

    /// The display text: the kind's prefix and the carried text verbatim, or the carried error's
    /// display text, e.g. "RabbitMQ error: Failed to create channel: ...".
    [[nodiscard]] std::string to_string() const;
    /// The kind's name and the carried value's debug form: `RabbitMQError("text")`.
    [[nodiscard]] std::string debug() const;
    /// The wrapped lower-level error for SerializationError, TomlError and IoError; none otherwise.
    [[nodiscard]] std::optional<ErrorCause> cause() const noexcept;
    /// The display text of this error, then of its cause when there is one.
    [[nodiscard]] std::vector<std::string> chain() const;

    /// The carried text of the eight text kinds; null for the wrapping kinds.
    [[nodiscard]] const std::string* message() const noexcept { return std::get_if<std::string>(&value_); }

    /// The AMQP client's error behind a RabbitMQError; null when the failure was not the broker's
    /// or the client's (a bad pool size, an unlisted exchange, no free queue name).
    [[nodiscard]] const platform::amqp::Error* amqp_error() const noexcept { return amqp_ ? &*amqp_ : nullptr; }
    /// The broker's reply code behind this error; 0 when the broker refused nothing.
    [[nodiscard]] std::uint16_t reply_code() const noexcept { return amqp_ ? amqp_->reply_code() : 0; }
    /// The broker refused because the queue or exchange named does not exist.
    [[nodiscard]] bool is_not_found() const noexcept { return amqp_ && amqp_->is_not_found(); }

private:
    using Carried = std::variant<std::string, platform::json::Error, TomlParseError, std::error_code>;
    QuorvalisError(Kind kind, Carried value, std::optional<platform::amqp::Error> amqp = std::nullopt)
        : kind_(kind), value_(std::move(value)), amqp_(std::move(amqp)) {}

    Kind kind_;
    Carried value_;
    std::optional<platform::amqp::Error> amqp_;
};

/// The kind's name as written in code: "RabbitMQError".
[[nodiscard]] std::string_view kind_name(QuorvalisError::Kind kind) noexcept;

}  // namespace quorvalis::common

template <>
struct fmt::formatter<quorvalis::common::QuorvalisError> : fmt::formatter<std::string_view> {
    auto format(const quorvalis::common::QuorvalisError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
