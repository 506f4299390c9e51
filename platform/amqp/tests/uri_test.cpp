#include "platform/amqp/uri.hpp"

#include <gtest/gtest.h>

namespace platform::amqp {
namespace {

struct ValidCase {
  const char* text;
  bool tls;
  const char* user;
  const char* password;
  const char* host;
  std::uint16_t port;
  const char* vhost;
};

TEST(ParseUri, ReadsEveryPartAndDecodesPercentEscapes) {
  const ValidCase cases[] = {
      {"amqp://guest:guest@127.0.0.1:5673/%2f", false, "guest", "guest", "127.0.0.1", 5673, "/"},
      {"amqps://u%40x:p%3Aw%2F@broker.example:5671/prod", true, "u@x", "p:w/", "broker.example", 5671, "prod"},
      {"amqp://localhost", false, "guest", "guest", "localhost", 5672, "/"},
      {"amqps://host", true, "guest", "guest", "host", 5671, "/"},
      {"amqp://alice@host/", false, "alice", "guest", "host", 5672, ""},
      {"amqp://a:b@[::1]:15672/v%2Fh", false, "a", "b", "::1", 15672, "v/h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_uri(c.text);
    ASSERT_TRUE(uri.has_value()) << uri.error().message();
    EXPECT_EQ(uri->tls, c.tls);
    EXPECT_EQ(uri->user, c.user);
    EXPECT_EQ(uri->password, c.password);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->vhost, c.vhost);
  }
}

TEST(ParseUri, ReadsQueryParameters) {
  auto uri = parse_uri("amqp://h/%2f?heartbeat=5&connection_timeout=2500&channel_max=16&frame_max=8192");
  ASSERT_TRUE(uri.has_value()) << uri.error().message();
  EXPECT_EQ(uri->heartbeat, std::optional<std::uint16_t>(5));
  EXPECT_EQ(uri->connection_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(uri->channel_max, 16);
  EXPECT_EQ(uri->frame_max, 8192u);

  auto plain = parse_uri("amqp://h");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->heartbeat.has_value());
}

TEST(ParseUri, RefusesMalformedUrisWithAReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"http://host/", "scheme must be amqp:// or amqps://"},
      {"amqp:/host", "scheme must be amqp:// or amqps://"},
      {"amqp://host:notaport/", "expected amqp[s]://"},
      {"amqp://host:99999/", "expected amqp[s]://"},
      {"amqp://host/?heartbeat=abc", "heartbeat=abc is not a number of seconds"},
      {"amqp://host/?heartbeat=70000", "heartbeat=70000"},
      {"amqp://host/?connection_timeout=0", "positive number of milliseconds"},
      {"amqp://host/?frame_max=100", "0 or at least 4096"},
      {"amqp://host/?heartbeat", "has no value"},
      {"amqp://host/?hearbeat=5", "unknown query parameter 'hearbeat'"},
      {"amqp://u:secret@host:1/#x", "fragment"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto uri = parse_uri(text);
    ASSERT_FALSE(uri.has_value());
    EXPECT_EQ(uri.error().kind(), ErrorKind::InvalidUri);
    EXPECT_NE(uri.error().message().find(reason), std::string::npos) << uri.error().message();
    EXPECT_EQ(uri.error().message().find("secret"), std::string::npos) << "the password leaked";
  }
}

TEST(MaskPassword, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"amqp://user:secret@host:5672/%2f", "amqp://user:***@host:5672/%2f"},
      {"amqps://user:p@ss@host/vh?heartbeat=5", "amqps://user:***@host/vh?heartbeat=5"},
      {"amqp://user:@host", "amqp://user:***@host"},
      {"amqp://user@host:5672/", "amqp://user@host:5672/"},
      {"amqp://host:5672/%2f", "amqp://host:5672/%2f"},
      {"amqp://host/path@x:y", "amqp://host/path@x:y"},
      {"not a uri", "not a uri"},
  };
  for (const auto& [text, masked] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(mask_password(text), masked);
  }
}

}  // namespace
}  // namespace platform::amqp
