/*
 * Takes the feed URL apart two ways: into the host, port, Host header and request target of a
 * connection, and into text that can be shown. The two ways are independent walks over the same
 * string, and split_websocket_url joins them: it parses the URL as given, since the target has to
 * carry the key, and shows the result of redaction followed by masking. A key is recognised by the
 * literal "api_key=" at the start of a query parameter, matched case-sensitively. The functions
 * share no mutable state.
 */
#include "tools/tapewatch-core/sources/websocket/ws_url.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/amqp/uri.hpp"

namespace tapewatch::core {

namespace {

constexpr std::string_view api_key_name = "api_key=";

// The size test comes first because std::equal reads b for as long as a lasts. The casts matter
// too: tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Bytes a request target may carry as they are (RFC 3986 unreserved, sub-delims, ':', '@', '/',
// '?' and '%'); anything else is percent-encoded so a key with blanks or line breaks cannot
// break or extend the request line.
bool target_safe(unsigned char c) {
    if (std::isalnum(c)) return true;
    // '%' passes as it is, so an already encoded "%20" stays "%20" and does not become "%2520".
    // '#' is not in the set and goes out as "%23".
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::expected<WebSocketEndpoint, std::string> parse_websocket_url(std::string_view url) {
    WebSocketEndpoint endpoint;
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected("relative URL without a base");
    auto scheme = url.substr(0, scheme_end);
    std::string_view default_port;
    if (iequals(scheme, "ws")) {
        default_port = "80";
    } else if (iequals(scheme, "wss")) {
        endpoint.tls = true;
        default_port = "443";
    } else {
        return std::unexpected(fmt::format("unsupported URL scheme '{}', expected ws or wss", scheme));
    }
    auto rest = url.substr(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?");
    auto authority = rest.substr(0, authority_end);
    // Without a path or query authority_end is npos, which the substr for the authority takes as
    // "to the end", but a substr starting at npos would throw.
    auto path_and_query = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // Just the authority is searched, so an '@' in the path or in the key is accepted.
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected("credentials in the URL are not supported");

    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address in URL");
        // For "[::1]:8080" close is 4, the host becomes "::1" and what follows is ":8080", so the
        // port is "8080". The colons inside the brackets never reach the port split.
        endpoint.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid port in URL");
            port = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        endpoint.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (endpoint.host.empty()) return std::unexpected("empty host in URL");
    // A bare "host:" ends up here as well and gets the scheme's default port.
    if (port.empty()) port = default_port;
    // The order of the tests protects std::stoi, which throws on text without digits or on a value
    // too large for int: by the time it runs, the port is one to five digits.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0)
        return std::unexpected("invalid port in URL");
    endpoint.port = std::string(port);

    bool ipv6 = endpoint.host.find(':') != std::string::npos;
    // The host is kept without brackets, so a colon in it is what marks IPv6. Host "::1" with port
    // 8080 gives "[::1]:8080"; with port 80 under ws it gives "[::1]".
    endpoint.host_header = ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
    if (endpoint.port != default_port) endpoint.host_header += ":" + endpoint.port;

    // A request target has to start with '/': no path gives "/", and "?a=1" gives "/?a=1".
    if (path_and_query.empty() || path_and_query.front() == '?') endpoint.target += '/';
    // Iterating as unsigned char keeps bytes above 0x7F positive, so each formats as exactly two
    // hex digits.
    for (unsigned char c : path_and_query) {
        if (target_safe(c))
            endpoint.target.push_back(static_cast<char>(c));
        else
            endpoint.target += fmt::format("%{:02X}", c);
    }
    return endpoint;
}

std::string redact_api_key(std::string_view url) {
    auto query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    std::string base(url.substr(0, query));
    auto params = url.substr(query + 1);

    // The appended key runs to the end of the URL; cut it off first.
    std::string_view appended_cut = params;
    // Searches backwards for the last "api_key=" that starts a parameter; a match inside another
    // name, as in "my_api_key=", moves the search further left. For "a=1&api_key=x&y" the match is
    // at 4 and the cut leaves "a=1", dropping the separator and the "&y" that belongs to the key.
    for (std::size_t pos = params.size(); pos > 0;) {
        auto found = params.rfind(api_key_name, pos - 1);
        if (found == std::string_view::npos) break;
        if (found == 0 || params[found - 1] == '&') {
            appended_cut = params.substr(0, found == 0 ? 0 : found - 1);
            break;
        }
        if (found == 0) break;
        pos = found;
    }

    // Any further api_key parameters the configured URL itself carried.
    std::string kept;
    std::size_t start = 0;
    // Empty parameters are dropped along with the keys, so "a=1&&b=2" comes out as "a=1&b=2". When
    // nothing is kept, the '?' goes too.
    while (start <= appended_cut.size() && !appended_cut.empty()) {
        auto end = appended_cut.find('&', start);
        auto param = appended_cut.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!param.starts_with(api_key_name) && !param.empty()) {
            if (!kept.empty()) kept.push_back('&');
            kept += param;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!kept.empty()) base += "?" + kept;
    return base;
}

std::string mask_websocket_url(std::string_view url) {
    std::string text = platform::amqp::mask_password(url);
    const auto query = text.find('?');
    if (query == std::string::npos) return text;
    std::string out = text.substr(0, query + 1);
    // This view points into `text`, so `text` must stay unchanged while the loops run; the result
    // is built in `out`.
    const std::string_view all = std::string_view(text).substr(query + 1);
    // The last api_key parameter, which may hold '&' itself, hides everything after it.
    std::size_t last = std::string_view::npos;
    for (std::size_t at = all.find(api_key_name); at != std::string_view::npos; at = all.find(api_key_name, at + 1))
        if (at == 0 || all[at - 1] == '&') last = at;
    for (std::size_t pos = 0;;) {
        // For "a=1&api_key=k&z" last is 4, so the second parameter runs to the end and the result
        // is "a=1&api_key=***". Ending it at the next '&' would show "z", a piece of the key.
        const std::size_t end = pos == last ? all.size() : std::min(all.find('&', pos), all.size());
        const std::string_view param = all.substr(pos, end - pos);
        if (param.starts_with(api_key_name)) {
            out += api_key_name;
            out += "***";
        } else {
            out += param;
        }
        if (end >= all.size()) break;
        out += '&';
        pos = end + 1;
    }
    return out;
}

WebSocketUrl split_websocket_url(std::string_view url) {
    return WebSocketUrl{mask_websocket_url(redact_api_key(url)), parse_websocket_url(url)};
}

}  // namespace tapewatch::core
