#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/amqp/error.hpp"

namespace platform::amqp {

/// How the client logs in.
enum class AuthMechanism : std::uint8_t {
    Plain,     ///< user name and password
    External,  ///< SASL EXTERNAL: the broker takes the identity from the TLS client certificate
};

/// A parsed AMQP URI: amqp[s]://user:password@host:port/vhost?heartbeat=..&connection_timeout=..
/// User, password and vhost are percent-decoded. Defaults follow RabbitMQ's: guest/guest,
/// localhost, 5672 (5671 for amqps), vhost "/". Besides the tuning parameters the query may carry
/// RabbitMQ's TLS parameters (cacertfile, certfile, keyfile, verify, server_name_indication,
/// auth_mechanism) and max_message_size; other parameters are logged at WARN and ignored.
struct Uri {
    Uri() {}  // not an aggregate: see the note in channel.hpp
    bool tls = false;
    std::string user = "guest";
    std::string password = "guest";
    std::string host = "localhost";
    std::uint16_t port = 5672;
    std::string vhost = "/";
    /// Proposed heartbeat interval in seconds. Unset or 0 takes the broker's proposal; otherwise
    /// the smaller of ours and the broker's wins (a broker proposing 0 takes ours).
    std::optional<std::uint16_t> heartbeat;
    /// Limit for resolve + connect + TLS + AMQP handshake together.
    std::chrono::milliseconds connection_timeout{30'000};
    /// 0 means "no limit of ours": the broker's value is taken.
    std::uint16_t channel_max = 0;
    /// Largest frame we accept and send; 0 means the broker's value (capped at 128 KiB).
    std::uint32_t frame_max = 0;
    /// Largest message body accepted (max_message_size, bytes). A larger delivery is read past
    /// without being kept and rejected without requeue, so the broker dead-letters it.
    std::uint64_t max_message_size = 16 * 1024 * 1024;

    // TLS (amqps only).
    /// PEM file of the certificate authorities to trust instead of the system's (cacertfile).
    std::string ca_cert_file;
    /// PEM client certificate chain and its private key (certfile, keyfile).
    std::string cert_file;
    std::string key_file;
    /// verify=verify_none switches certificate and host-name verification off.
    bool verify_peer = true;
    /// server_name_indication: the name sent as SNI and expected in the broker's certificate
    /// instead of the host; "disable" sends no SNI.
    std::optional<std::string> server_name_indication;
    AuthMechanism auth_mechanism = AuthMechanism::Plain;

    /// The connection_name client property, which rabbitmqctl list_connections and the management
    /// UI show; empty means "<program>@<host name>". Set by the caller, not by the URI.
    std::string connection_name;
};

/// Parses an AMQP URI. The error (kind InvalidUri) names what is wrong.
std::expected<Uri, Error> parse_uri(std::string_view text);

/// Splits a comma-separated list of URIs (a broker cluster's nodes, tried in order). A new URI
/// starts only at a comma followed by a scheme ("amqp://" or "amqps://", blanks allowed before
/// it), so a comma inside a password or a query does not split. One URI gives one item.
std::vector<std::string_view> split_uri_list(std::string_view text);

/// Parses a comma-separated list of URIs; the error names the position of the bad one
/// ("URI 2 of 3: invalid AMQP URI ...").
std::expected<std::vector<Uri>, Error> parse_uri_list(std::string_view text);

/// `text` as it may be shown or logged: the password of every URI in it replaced by "***", by one
/// rule whatever the scheme's spelling ("amqp:/u:p@h" too): the user information runs to the last
/// '@' before the first '/', '?' or '#' of the authority, and the password from the user's ':' to
/// that '@'. Everything else is kept byte for byte. A list is masked item by item, cut at every
/// comma that is followed by what starts like a URI. An item that cannot be read as a URI (no
/// scheme, or an authority that is neither user information nor host and port, as when a
/// password holds an unencoded '/') becomes "<unparseable URI>" as a whole.
std::string mask_password(std::string_view text);

/// "<program>@<host name>", the default connection name.
std::string default_connection_name();

}  // namespace platform::amqp
