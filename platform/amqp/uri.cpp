#include "platform/amqp/uri.hpp"

#include <amqp.h>
#include <errno.h>
#include <unistd.h>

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

std::string mask_one(std::string_view text) {
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::string(text);
    const std::size_t authority_begin = scheme_end + 3;
    // A user name cannot hold ':', '/', '?', '#' or '@' unencoded, so the first of them tells
    // whether a password follows. The password then runs to the last '@': it may hold any of
    // those characters (an unencoded '/' breaks parsing, but must not leak into the log either).
    const auto first = text.find_first_of(":/?#@", authority_begin);
    if (first == std::string_view::npos || text[first] != ':') return std::string(text);
    const auto at = text.rfind('@');
    if (at == std::string_view::npos || at < first) return std::string(text);
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, first + 1));
    out.append("***");
    out.append(text.substr(at));
    return out;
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
    std::size_t copied = 0;
    for (std::string_view item : split_uri_list(text)) {
        const auto offset = static_cast<std::size_t>(item.data() - text.data());
        out.append(text.substr(copied, offset - copied));  // the separator
        out.append(mask_one(item));
        copied = offset + item.size();
    }
    out.append(text.substr(copied));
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
