#include "platform/amqp/uri.hpp"

#include <amqp.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace platform::amqp {
namespace {

Error invalid(std::string_view text, std::string_view why) {
    return Error(ErrorKind::InvalidUri, fmt::format("invalid AMQP URI '{}': {}", mask_password(text), why));
}

template <typename T>
bool parse_number(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with_scheme(std::string_view s) { return s.starts_with("amqp://") || s.starts_with("amqps://"); }

constexpr std::string_view UNPARSEABLE = "<unparseable URI>";

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a scheme at the start of `text` ("amqp", "wss"), or 0 when there is none.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return 0;
    std::size_t n = 1;
    while (n < text.size() && is_scheme_char(text[n])) ++n;
    return n;
}

// host, host:port or [v6]:port, as an authority without user information must read.
bool is_host_and_port(std::string_view authority) {
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        const auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        port = after.empty() ? after : after.substr(1);
    } else {
        const auto colon = authority.find(':');
        if (colon == 0) return false;
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    return std::all_of(port.begin(), port.end(), is_digit);
}

// One URI with its password hidden, by one rule whatever the scheme's spelling: the user
// information is everything up to the last '@' before the first '/', '?' or '#' of the
// authority, and the password runs from the user's ':' to that '@'. A text that cannot be read
// that way might hold a password anywhere, so none of it is shown.
std::string mask_one(std::string_view text) {
    const std::size_t lead = text.find_first_not_of(" \t");
    if (lead == std::string_view::npos) return std::string(text);
    const std::size_t scheme = scheme_length(text.substr(lead));
    const std::size_t colon = lead + scheme;
    if (scheme == 0 || colon >= text.size() || text[colon] != ':') return std::string(UNPARSEABLE);
    // "amqp://", "amqp:/" and "amqp:" all start the authority after the slashes.
    std::size_t authority_begin = colon + 1;
    while (authority_begin < text.size() && text[authority_begin] == '/') ++authority_begin;
    const bool no_slashes = authority_begin == colon + 1;
    const std::size_t authority_end = std::min(text.find_first_of("/?#", authority_begin), text.size());
    const std::string_view authority = text.substr(authority_begin, authority_end - authority_begin);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        // No user information: what is left must be a host and a port. "u:pa/ss@h" is not,
        // and hides a password behind the '/'.
        return is_host_and_port(authority) ? std::string(text) : std::string(UNPARSEABLE);
    }
    // Without slashes the "scheme" may be the user himself ("guest:secret@host"): hide all from
    // the first ':' on.
    std::size_t password = no_slashes ? colon : authority_begin + authority.substr(0, at).find(':');
    if (!no_slashes && authority.substr(0, at).find(':') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, password + 1));
    out.append("***");
    out.append(text.substr(authority_begin + at));
    return out;
}

// Where a list is cut for masking: at every comma followed by something that starts like a URI
// (a scheme-like word and ':' or '/'), more eagerly than the connection splits it, so that a
// mistyped second URI ("amqp//u:p@h2") is masked on its own.
std::vector<std::string_view> split_for_masking(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t begin = 0;
    for (std::size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
        std::size_t next = comma + 1;
        while (next < text.size() && is_blank(text[next])) ++next;
        const std::size_t word = scheme_length(text.substr(next));
        if (word == 0 || next + word >= text.size() || (text[next + word] != ':' && text[next + word] != '/')) continue;
        items.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
    items.push_back(text.substr(begin));
    return items;
}

// Percent-decodes a query value (a file path may be written with escapes).
std::optional<std::string> decode_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        unsigned byte = 0;
        auto [end, ec] = std::from_chars(value.data() + i + 1, value.data() + i + 3, byte, 16);
        if (ec != std::errc{} || end != value.data() + i + 3) return std::nullopt;
        out.push_back(static_cast<char>(byte));
        i += 2;
    }
    return out;
}

}  // namespace

std::vector<std::string_view> split_uri_list(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t begin = 0;
    for (std::size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
        std::size_t next = comma + 1;
        while (next < text.size() && is_blank(text[next])) ++next;
        if (!starts_with_scheme(text.substr(next))) continue;
        items.push_back(text.substr(begin, comma - begin));
        begin = next;
    }
    items.push_back(text.substr(begin));
    return items;
}

std::expected<std::vector<Uri>, Error> parse_uri_list(std::string_view text) {
    const auto items = split_uri_list(text);
    std::vector<Uri> uris;
    uris.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto uri = parse_uri(items.size() == 1 ? items[i] : trim(items[i]));
        if (!uri) {
            if (items.size() == 1) return std::unexpected(uri.error());
            return std::unexpected(Error(ErrorKind::InvalidUri,
                                         fmt::format("URI {} of {}: {}", i + 1, items.size(), uri.error().message())));
        }
        uris.push_back(std::move(*uri));
    }
    return uris;
}

std::string mask_password(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    for (std::string_view item : split_for_masking(text)) {
        if (!first) out.push_back(',');
        first = false;
        out.append(mask_one(item));
    }
    return out;
}

std::string default_connection_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
    const char* program = program_invocation_short_name;
    return fmt::format("{}@{}", program && *program ? program : "tapewatch", host);
}

std::expected<Uri, Error> parse_uri(std::string_view text) {
    if (text.empty()) return std::unexpected(invalid(text, "empty"));
    if (!text.starts_with("amqp://") && !text.starts_with("amqps://")) {
        return std::unexpected(invalid(text, "the scheme must be amqp:// or amqps://"));
    }
    if (text.find('#') != std::string_view::npos) {
        return std::unexpected(invalid(text, "a fragment ('#') is not allowed"));
    }
    const auto query_begin = text.find('?');
    std::string head(text.substr(0, query_begin));
    const std::string_view query =
        query_begin == std::string_view::npos ? std::string_view{} : text.substr(query_begin + 1);

    amqp_connection_info info{};
    // amqp_parse_url decodes in place and points `info` into the buffer.
    std::vector<char> buffer(head.begin(), head.end());
    buffer.push_back('\0');
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
        return std::unexpected(invalid(text, "expected amqp[s]://[user[:password]@]host[:port][/vhost]"));
    }
    Uri uri;
    uri.tls = info.ssl != 0;
    uri.user = info.user ? info.user : "";
    uri.password = info.password ? info.password : "";
    uri.host = info.host ? info.host : "";
    uri.vhost = info.vhost ? info.vhost : "";
    if (uri.host.empty()) return std::unexpected(invalid(text, "the host is missing"));
    if (uri.host.find_first_of(", \t") != std::string::npos) {
        return std::unexpected(invalid(text, fmt::format("the host '{}' is not a host name or address", uri.host)));
    }
    if (info.port <= 0 || info.port > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(invalid(text, fmt::format("port {} is out of range", info.port)));
    }
    uri.port = static_cast<std::uint16_t>(info.port);

    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            return std::unexpected(invalid(text, fmt::format("query parameter '{}' has no value", item)));
        }
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        const auto bad_value = [&](std::string_view expected) {
            return std::unexpected(invalid(text, fmt::format("query parameter {}={} is not {}", key, value, expected)));
        };
        // TLS asked for on a plain connection would be silently not used, and the password would
        // travel in clear while the user believes otherwise.
        if (!uri.tls && (key == "cacertfile" || key == "certfile" || key == "keyfile" || key == "verify" ||
                         key == "server_name_indication")) {
            return std::unexpected(invalid(
                text, fmt::format("query parameter {} is a TLS parameter and needs amqps://; use amqps:// to connect "
                                  "with TLS",
                                  key)));
        }
        if (key == "heartbeat") {
            std::uint16_t v = 0;
            if (!parse_number(value, v)) return bad_value("a number of seconds from 0 to 65535");
            uri.heartbeat = v;
        } else if (key == "connection_timeout") {
            std::uint32_t v = 0;
            if (!parse_number(value, v) || v == 0) return bad_value("a positive number of milliseconds");
            uri.connection_timeout = std::chrono::milliseconds(v);
        } else if (key == "channel_max") {
            std::uint16_t v = 0;
            if (!parse_number(value, v)) return bad_value("a number from 0 to 65535");
            uri.channel_max = v;
        } else if (key == "frame_max") {
            std::uint32_t v = 0;
            // 4096 is the smallest frame every peer must accept.
            if (!parse_number(value, v) || (v != 0 && v < 4096)) return bad_value("0 or at least 4096");
            uri.frame_max = v;
        } else if (key == "max_message_size") {
            std::uint64_t v = 0;
            if (!parse_number(value, v) || v == 0) return bad_value("a positive number of bytes");
            uri.max_message_size = v;
        } else if (key == "cacertfile" || key == "certfile" || key == "keyfile" || key == "server_name_indication") {
            auto decoded = decode_value(value);
            if (!decoded || decoded->empty()) return bad_value("a non-empty, well-formed value");
            if (key == "cacertfile")
                uri.ca_cert_file = std::move(*decoded);
            else if (key == "certfile")
                uri.cert_file = std::move(*decoded);
            else if (key == "keyfile")
                uri.key_file = std::move(*decoded);
            else
                uri.server_name_indication = std::move(*decoded);
        } else if (key == "verify") {
            if (value == "verify_peer")
                uri.verify_peer = true;
            else if (value == "verify_none")
                uri.verify_peer = false;
            else
                return bad_value("verify_peer or verify_none");
        } else if (key == "auth_mechanism") {
            if (value == "plain" || value == "PLAIN")
                uri.auth_mechanism = AuthMechanism::Plain;
            else if (value == "external" || value == "EXTERNAL")
                uri.auth_mechanism = AuthMechanism::External;
            else
                return bad_value("plain or external");
        } else {
            // Other clients' URIs carry parameters of their own; a typo must not stop the program, but
            // it should be seen. The value is never logged: it might be a secret.
            spdlog::warn("Ignoring unknown AMQP URI query parameter '{}'", key);
        }
    }
    if (uri.tls && !uri.key_file.empty() && uri.cert_file.empty()) {
        return std::unexpected(invalid(text, "keyfile is given without certfile"));
    }
    if (uri.auth_mechanism == AuthMechanism::External && (!uri.tls || uri.cert_file.empty())) {
        return std::unexpected(
            invalid(text, "auth_mechanism=external needs amqps:// and a client certificate (certfile)"));
    }
    return uri;
}

}  // namespace platform::amqp
