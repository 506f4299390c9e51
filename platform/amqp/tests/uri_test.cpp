#include "platform/amqp/uri.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "tests/support/log_capture.hpp"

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
        {"amqp://host/?max_message_size=0", "max_message_size=0 is not a positive number of bytes"},
        {"amqps://host/?verify=maybe", "verify=maybe is not verify_peer or verify_none"},
        {"amqps://host/?auth_mechanism=kerberos", "auth_mechanism=kerberos is not plain or external"},
        {"amqps://u:secret@host/?auth_mechanism=external", "needs amqps:// and a client certificate"},
        {"amqp://u:secret@host/?auth_mechanism=external&certfile=c.pem", "needs amqps://"},
        {"amqps://host/?keyfile=k.pem", "keyfile is given without certfile"},
        {"amqps://host/?cacertfile=", "cacertfile= is not a non-empty"},
        {"amqps://host/?cacertfile=%zz", "is not a non-empty, well-formed value"},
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

TEST(ParseUri, TlsParametersOnAPlainUriAreRefusedByName) {
    const char* const keys[] = {"cacertfile=/ca.pem", "certfile=/c.pem",    "keyfile=/k.pem",
                                "verify=verify_peer", "verify=verify_none", "server_name_indication=broker.internal"};
    for (const char* param : keys) {
        SCOPED_TRACE(param);
        const std::string name(param, std::strchr(param, '='));
        for (const std::string& text : {fmt::format("amqp://u:secret@h/%2f?{}", param),
                                        fmt::format("amqp://h/?heartbeat=5&{}&channel_max=3", param)}) {
            auto uri = parse_uri(text);
            ASSERT_FALSE(uri.has_value()) << text;
            EXPECT_EQ(uri.error().kind(), ErrorKind::InvalidUri);
            EXPECT_NE(uri.error().message().find(
                          fmt::format("query parameter {} is a TLS parameter and needs amqps://", name)),
                      std::string::npos)
                << uri.error().message();
            EXPECT_EQ(uri.error().message().find("secret"), std::string::npos);
        }
        EXPECT_TRUE(parse_uri(fmt::format("amqps://h/?certfile=/c.pem&{}", param)).has_value())
            << "the same on amqps:// is taken";
    }
    // In a list, the plain one is named by its position.
    auto list = parse_uri_list("amqps://h1?verify=verify_none,amqp://h2?verify=verify_none");
    ASSERT_FALSE(list.has_value());
    EXPECT_NE(list.error().message().find("URI 2 of 2: "), std::string::npos) << list.error().message();
}

TEST(ParseUri, ReadsTlsParametersAndTheMessageSizeLimit) {
    auto uri = parse_uri(
        "amqps://h/%2f?cacertfile=/etc/ca%20dir/ca.pem&certfile=/c.pem&keyfile=/k.pem&verify=verify_none"
        "&server_name_indication=broker.internal&auth_mechanism=external&max_message_size=1024");
    ASSERT_TRUE(uri.has_value()) << uri.error().message();
    EXPECT_EQ(uri->ca_cert_file, "/etc/ca dir/ca.pem");
    EXPECT_EQ(uri->cert_file, "/c.pem");
    EXPECT_EQ(uri->key_file, "/k.pem");
    EXPECT_FALSE(uri->verify_peer);
    EXPECT_EQ(uri->server_name_indication, std::optional<std::string>("broker.internal"));
    EXPECT_EQ(uri->auth_mechanism, AuthMechanism::External);
    EXPECT_EQ(uri->max_message_size, 1024u);

    auto plain = parse_uri("amqps://h?verify=verify_peer");
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_TRUE(plain->verify_peer);
    EXPECT_EQ(plain->max_message_size, 16u * 1024 * 1024);
    EXPECT_EQ(plain->auth_mechanism, AuthMechanism::Plain);
    EXPECT_FALSE(plain->server_name_indication.has_value());
}

TEST(ParseUri, WarnsAboutUnknownParametersAndIgnoresThem) {
    tapewatch::test::LogCapture logs;
    auto uri = parse_uri("amqp://u:secret@h/?hearbeat=5&channel_max=3&locale=secret");
    ASSERT_TRUE(uri.has_value()) << uri.error().message();
    EXPECT_FALSE(uri->heartbeat.has_value());
    EXPECT_EQ(uri->channel_max, 3);
    EXPECT_EQ(logs.lines(), (tapewatch::test::LogLines{
                                {spdlog::level::warn, "Ignoring unknown AMQP URI query parameter 'hearbeat'"},
                                {spdlog::level::warn, "Ignoring unknown AMQP URI query parameter 'locale'"},
                            }));
}

TEST(ParseUriList, SplitsAtCommasBeforeASchemeAndNamesTheBadPosition) {
    auto list = parse_uri_list("amqp://a:p,w@h1:5672/%2f, amqps://h2?heartbeat=5,amqp://h3");
    ASSERT_TRUE(list.has_value()) << list.error().message();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].password, "p,w");
    EXPECT_EQ((*list)[0].host, "h1");
    EXPECT_TRUE((*list)[1].tls);
    EXPECT_EQ((*list)[1].heartbeat, std::optional<std::uint16_t>(5));
    EXPECT_EQ((*list)[2].host, "h3");

    const std::pair<const char*, const char*> bad[] = {
        {"amqp://h1,amqp://u:secret@h2:99999", "URI 2 of 2: invalid AMQP URI 'amqp://u:***@h2:99999'"},
        {"amqp://h1,,amqp://h2", "URI 1 of 2: invalid AMQP URI 'amqp://h1,'"},
        {"amqp://h1,amqp://h2,http://h3", "URI 2 of 2: invalid AMQP URI"},
        {"", "invalid AMQP URI '': empty"},
    };
    for (const auto& [text, reason] : bad) {
        SCOPED_TRACE(text);
        auto failed = parse_uri_list(text);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidUri);
        EXPECT_NE(failed.error().message().find(reason), std::string::npos) << failed.error().message();
        EXPECT_EQ(failed.error().message().find("secret"), std::string::npos);
    }
    // A single URI's error reads as before, without a position.
    auto single = parse_uri_list("amqp://h:notaport");
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().message(), parse_uri("amqp://h:notaport").error().message());
}

TEST(MaskPassword, HidesThePasswordWhateverTheSpellingAndRefusesWhatItCannotRead) {
    const std::pair<const char*, const char*> cases[] = {
        {"amqp://user:secret@host:5672/%2f", "amqp://user:***@host:5672/%2f"},
        {"amqps://user:p@ss@host/vh?heartbeat=5", "amqps://user:***@host/vh?heartbeat=5"},
        {"amqp://user:@host", "amqp://user:***@host"},
        {"amqp://user@host:5672/", "amqp://user@host:5672/"},
        {"amqp://host:5672/%2f", "amqp://host:5672/%2f"},
        {"amqp://[::1]:5672/%2f", "amqp://[::1]:5672/%2f"},
        {"amqp://u:p@[::1]:5672", "amqp://u:***@[::1]:5672"},
        {"", ""},
        // An '@' past the authority belongs to the path or the query: the host stays in view.
        {"amqp://host/path@x:y", "amqp://host/path@x:y"},
        {"amqps://host:5671/vh?cacertfile=/certs/a@b.pem", "amqps://host:5671/vh?cacertfile=/certs/a@b.pem"},
        {"amqp://u:s3cret@host/vh?x=a@b", "amqp://u:***@host/vh?x=a@b"},
        // Mistyped schemes are masked by the same rule.
        {"amqp:/guest:s3cret@host/", "amqp:/guest:***@host/"},
        {"amqp:guest:s3cret@host", "amqp:***@host"},
        {"guest:s3cret@host", "guest:***@host"},
        {"AMQP://u:s3cret@h", "AMQP://u:***@h"},
        {"amqp:///u:s3cret@h", "amqp:///u:***@h"},
        {"ws://u:s3cret@h/feed", "ws://u:***@h/feed"},
        // A password with an unencoded '/', '?' or '#' cannot be read: nothing of it is shown.
        {"amqp://user:pa/ss@host:5672/%2f", "<unparseable URI>"},
        {"amqp://user:pa?ss@host", "<unparseable URI>"},
        {"amqp://user:pa#ss@host/vh", "<unparseable URI>"},
        {"amqps://user:a/b?c#d@e@host:5671", "<unparseable URI>"},
        {"not a uri", "<unparseable URI>"},
        {"//u:s3cret@h", "<unparseable URI>"},
        {"amqp//u:s3cret@h2", "<unparseable URI>"},
        {" :s3cret@h", "<unparseable URI>"},
        // Every URI of a list, the mistyped ones included.
        {"amqp://u:one@h1,amqp://v:two/x@h2/%2f, amqps://h3,amqp://w:th,ree@h4",
         "amqp://u:***@h1,<unparseable URI>, amqps://h3,amqp://w:***@h4"},
        {"amqp://a:b@h1,amqp//u:s3cret@h2", "amqp://a:***@h1,<unparseable URI>"},
        {"amqp://a:b@h1, amqp:/u:s3cret@h2", "amqp://a:***@h1, amqp:/u:***@h2"},
        {"amqp://a:b@h1,x:s3cret@h2", "amqp://a:***@h1,x:***@h2"},
    };
    for (const auto& [text, masked] : cases) {
        SCOPED_TRACE(text);
        const std::string shown = mask_password(text);
        EXPECT_EQ(shown, masked);
        for (const std::string_view secret : {"s3cret", "secret", "two", "pa/ss", "pa?ss", "pa#ss"})
            if (std::string_view(text).find(secret) != std::string_view::npos) {
                EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
            }
    }
}

}  // namespace
}  // namespace platform::amqp
