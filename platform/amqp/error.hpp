#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::amqp {

/// What kind of failure an `Error` reports. Callers that only log or wrap errors can ignore it and
/// use `message()`; tests and retry logic can tell a broker refusal from a broken socket.
enum class ErrorKind : std::uint8_t {
    InvalidUri,        ///< the URI could not be parsed
    Resolve,           ///< the host name did not resolve
    Connect,           ///< TCP connect failed (refused, unreachable)
    Tls,               ///< TLS handshake or certificate verification failed
    Timeout,           ///< connect or handshake took longer than connection_timeout
    Protocol,          ///< the peer broke AMQP 0-9-1 framing or sequencing (or is not a broker)
    ChannelClosed,     ///< the broker closed a channel (reply code and text in the message)
    ConnectionClosed,  ///< the broker closed the connection (reply code and text in the message)
    Io,                ///< the socket failed or the peer hung up
    HeartbeatTimeout,  ///< the broker went silent for two heartbeat intervals
    Closed,            ///< the connection or channel had already been closed
};

/// An error of the AMQP client. Its text is meant for people: when the broker refused something it
/// carries the reply code, the code's name and the broker's reply text, e.g.
/// "404 NOT_FOUND - no queue 'x' in vhost '/'". Callers decide on `kind()` and `reply_code()`.
class Error {
public:
    Error(ErrorKind kind, std::string message, std::uint16_t reply_code = 0)
        : kind_(kind), reply_code_(reply_code), message_(std::move(message)) {}

    /// An error from a broker's channel.close or connection.close. `context` (may be empty) goes in
    /// front, e.g. "connection closed by broker: ".
    static Error from_reply(ErrorKind kind, std::uint16_t reply_code, std::string_view reply_text,
                            std::string_view context = {});

    ErrorKind kind() const noexcept { return kind_; }
    /// The broker's AMQP reply code (404, 406, 403, 320, ...); 0 when the failure is local.
    std::uint16_t reply_code() const noexcept { return reply_code_; }
    const std::string& message() const noexcept { return message_; }
    /// The broker's reply text exactly as sent; empty when the failure is local.
    const std::string& reply_text() const noexcept { return reply_text_; }
    /// The broker refused because the queue or exchange named does not exist (404).
    bool is_not_found() const noexcept { return reply_code_ == REPLY_NOT_FOUND; }

    static constexpr std::uint16_t REPLY_NOT_FOUND = 404;
    static constexpr std::uint16_t REPLY_PRECONDITION_FAILED = 406;

private:
    ErrorKind kind_;
    std::uint16_t reply_code_;
    std::string message_;
    std::string reply_text_;
};

/// The name of an AMQP reply code without rabbitmq-c's "AMQP_" prefix ("NOT_FOUND" for 404);
/// "UNKNOWN" for codes the protocol does not define.
std::string_view reply_code_name(std::uint16_t code) noexcept;

}  // namespace platform::amqp
