#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/amqp/error.hpp"

namespace platform::amqp {

/// A parsed AMQP URI: amqp[s]://user:password@host:port/vhost?heartbeat=..&connection_timeout=..
/// User, password and vhost are percent-decoded. Defaults follow RabbitMQ's: guest/guest,
/// localhost, 5672 (5671 for amqps), vhost "/".
struct Uri {
  Uri() {}  // not an aggregate: see the note in channel.hpp
  bool tls = false;
  std::string user = "guest";
  std::string password = "guest";
  std::string host = "localhost";
  std::uint16_t port = 5672;
  std::string vhost = "/";
  /// Heartbeat interval in seconds; unset means "take the broker's proposal", 0 disables.
  std::optional<std::uint16_t> heartbeat;
  /// Limit for resolve + connect + TLS + AMQP handshake together.
  std::chrono::milliseconds connection_timeout{30'000};
  /// 0 means "no limit of ours": the broker's value is taken.
  std::uint16_t channel_max = 0;
  /// Largest frame we accept and send; 0 means the broker's value (capped at 128 KiB).
  std::uint32_t frame_max = 0;
};

/// Parses an AMQP URI. The error (kind InvalidUri) names what is wrong.
std::expected<Uri, Error> parse_uri(std::string_view text);

/// `text` with the password of its user information replaced by "***"; everything else is kept
/// byte for byte. A URI without user information or without a password comes back unchanged.
/// Works on malformed text too, so a bad URI can still be logged safely.
std::string mask_password(std::string_view text);

}  // namespace platform::amqp
