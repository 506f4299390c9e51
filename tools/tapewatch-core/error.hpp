#pragma once
// The program's one error-chain type: a link plus an optional cause, each cause itself an Error.
// A link keeps what failed as a value: a plain text (the context a caller adds), the common
// library's QuorvalisError, the AMQP client's error, a WebSocket error or a configuration error.
// Callers decide on those values (`find<T>()`); texts are rendered from them only when shown, by
// `message()`, `chain()` and `report()` in the "Error: / Caused by:" form.
//
// A copyable value (links are shared, never changed); safe to move between threads.

#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agents/common/error.hpp"
#include "platform/amqp/error.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_error.hpp"

namespace tapewatch::core {

/// Why the configuration could not be used.
struct ConfigError {
    enum class Kind {
        Syntax,   ///< the TOML reader refused the document: `syntax`
        Invalid,  ///< a value is missing, unknown or out of range: `detail` says which and where
        Read,     ///< the file could not be read: `os_error`
        NotUtf8,  ///< the file is not UTF-8
    };
    Kind kind = Kind::Invalid;
    quorvalis::common::TomlParseError syntax{};
    std::string detail{};
    std::error_code os_error{};

    /// The display text, e.g. "No such file or directory".
    [[nodiscard]] std::string to_string() const;
};

class Error {
public:
    explicit Error(std::string message) : link_(std::move(message)) {}
    Error(std::string message, Error cause)
        : link_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
    explicit Error(quorvalis::common::QuorvalisError error)
        : link_(std::make_shared<const quorvalis::common::QuorvalisError>(std::move(error))) {}
    explicit Error(platform::amqp::Error error) : link_(std::move(error)) {}
    explicit Error(WebSocketError error) : link_(std::move(error)) {}
    explicit Error(ConfigError error) : link_(std::move(error)) {}

    /// An error whose causes are given as plain texts, outermost first.
    static Error from_texts(std::string message, const std::vector<std::string>& causes);

    /// This error as the cause of a new one carrying `message`.
    [[nodiscard]] Error context(std::string message) const& { return Error(std::move(message), *this); }
    [[nodiscard]] Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    /// The display text of this link alone (for a QuorvalisError, its own text without its cause).
    [[nodiscard]] std::string message() const;
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

    /// The first value of type T (QuorvalisError, platform::amqp::Error, WebSocketError,
    /// ConfigError) along the chain, this link first; null when no link holds one. An AMQP error
    /// is also found behind a QuorvalisError that keeps one.
    template <class T>
    [[nodiscard]] const T* find() const noexcept {
        using Quorvalis = quorvalis::common::QuorvalisError;
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if constexpr (std::is_same_v<T, Quorvalis>) {
                if (const auto* held = std::get_if<std::shared_ptr<const T>>(&e->link_)) return held->get();
            } else {
                if (const auto* held = std::get_if<T>(&e->link_)) return held;
                if constexpr (std::is_same_v<T, platform::amqp::Error>) {
                    const auto* held = std::get_if<std::shared_ptr<const Quorvalis>>(&e->link_);
                    if (held != nullptr && (*held)->amqp_error() != nullptr) return (*held)->amqp_error();
                }
            }
        }
        return nullptr;
    }

    /// Every display text of the chain, this one first. A QuorvalisError gives its own text, then
    /// its cause's when it has one.
    [[nodiscard]] std::vector<std::string> chain() const;

    /// The text printed on standard error for a fatal error: "Error: top", then an empty line,
    /// "Caused by:" and the causes indented by four blanks, numbered when there are two or more.
    [[nodiscard]] std::string report() const;

private:
    using Link = std::variant<std::string, std::shared_ptr<const quorvalis::common::QuorvalisError>,
                              platform::amqp::Error, WebSocketError, ConfigError>;
    Link link_;
    std::shared_ptr<const Error> cause_;
};

}  // namespace tapewatch::core
