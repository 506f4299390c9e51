#include "platform/amqp/uri.hpp"

#include <amqp.h>

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace platform::amqp {
namespace {

Error invalid(std::string_view text, std::string_view why) {
  return Error(ErrorKind::InvalidUri,
               fmt::format("invalid AMQP URI '{}': {}", mask_password(text), why));
}

template <typename T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

std::string mask_password(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t authority_begin = scheme_end + 3;
  std::size_t authority_end = text.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  const std::string_view authority = text.substr(authority_begin, authority_end - authority_begin);
  // The last '@' ends the user information: an unencoded '@' in a password must stay hidden too.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  const std::size_t password_begin = authority_begin + colon + 1;
  const std::size_t password_end = authority_begin + at;
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, password_begin));
  out.append("***");
  out.append(text.substr(password_end));
  return out;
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
    return std::unexpected(
        invalid(text, "expected amqp[s]://[user[:password]@]host[:port][/vhost]"));
  }
  Uri uri;
  uri.tls = info.ssl != 0;
  uri.user = info.user ? info.user : "";
  uri.password = info.password ? info.password : "";
  uri.host = info.host ? info.host : "";
  uri.vhost = info.vhost ? info.vhost : "";
  if (uri.host.empty()) return std::unexpected(invalid(text, "the host is missing"));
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
      return std::unexpected(invalid(
          text, fmt::format("query parameter {}={} is not {}", key, value, expected)));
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
    } else {
      return std::unexpected(invalid(
          text, fmt::format("unknown query parameter '{}' (known: heartbeat, connection_timeout, "
                            "channel_max, frame_max)",
                            key)));
    }
  }
  return uri;
}

}  // namespace platform::amqp
