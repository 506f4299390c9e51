#include "agents/common/error.hpp"

#include "agents/common/rabbitmq.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace {

using quorvalis::common::QuorvalisError;
using quorvalis::common::TomlParseError;
using Kind = QuorvalisError::Kind;

static_assert(!std::is_copy_constructible_v<QuorvalisError>, "an error is moved, never shared");
static_assert(std::is_nothrow_move_constructible_v<QuorvalisError>);

platform::json::Error json_error() {
    platform::json::Parser parser;
    auto root = parser.parse(R"({"a":1})");
    auto object = platform::json::ObjectReader::open(*root, "struct X");
    return object->missing("b");
}

TomlParseError toml_error() {
    try {
        (void)toml::parse(std::string_view("key = = 1\n"), std::string_view("tapewatch.toml"));
    } catch (const toml::parse_error& error) {
        return TomlParseError::from(error);
    }
    return {};
}

struct Case {
    std::string name;
    QuorvalisError error;
    Kind kind;
    std::string display;
    std::string debug;
    std::optional<std::string> cause;  // display text of the wrapped error
};

TEST(QuorvalisError, EveryKindDisplaysDebugsAndReportsItsCause) {
    const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
    const TomlParseError toml = toml_error();
    ASSERT_GT(toml.line, 0u);
    const std::string toml_text = toml.to_string();

    Case cases[] = {
        {"config", QuorvalisError::ConfigError("bad key"), Kind::ConfigError, "Configuration error: bad key",
         R"(ConfigError("bad key"))", std::nullopt},
        {"rabbitmq", QuorvalisError::RabbitMQError("Failed to create channel: connection closed"), Kind::RabbitMQError,
         "RabbitMQ error: Failed to create channel: connection closed",
         R"(RabbitMQError("Failed to create channel: connection closed"))", std::nullopt},
        {"websocket", QuorvalisError::WebSocketError("closed"), Kind::WebSocketError, "WebSocket error: closed",
         R"(WebSocketError("closed"))", std::nullopt},
        {"serialization", QuorvalisError::SerializationError(json_error()), Kind::SerializationError,
         "Serialization error: missing field `b` at line 1 column 7",
         R"(SerializationError(Error("missing field `b`", line: 1, column: 7)))",
         "missing field `b` at line 1 column 7"},
        {"toml", QuorvalisError::TomlError(toml), Kind::TomlError, "TOML parse error: " + toml_text,
         "TomlError(" + toml.debug() + ")", toml_text},
        {"io", QuorvalisError::IoError(enoent), Kind::IoError, "IO error: " + enoent.message(),
         fmt::format(R"(IoError(Os {{ code: {}, category: "generic", message: "{}" }}))", enoent.value(),
                     enoent.message()),
         enoent.message()},
        {"async", QuorvalisError::AsyncError("task panicked"), Kind::AsyncError, "Async error: task panicked",
         R"(AsyncError("task panicked"))", std::nullopt},
        {"health", QuorvalisError::HealthCheckError("no channel"), Kind::HealthCheckError,
         "Health check failed: no channel", R"(HealthCheckError("no channel"))", std::nullopt},
        {"processing", QuorvalisError::ProcessingError("say \"hi\"\n\tnow\\"), Kind::ProcessingError,
         "Message processing error: say \"hi\"\n\tnow\\", R"(ProcessingError("say \"hi\"\n\tnow\\"))", std::nullopt},
        {"channel", QuorvalisError::ChannelError("closed"), Kind::ChannelError, "Channel error: closed",
         R"(ChannelError("closed"))", std::nullopt},
        {"other, empty text", QuorvalisError::Other(""), Kind::Other, "Unknown error: ", R"(Other(""))", std::nullopt},
        {"placeholder shown verbatim", QuorvalisError::Other("{} and {0}"), Kind::Other, "Unknown error: {} and {0}",
         R"(Other("{} and {0}"))", std::nullopt},
        {"rabbitmq quoting a lower error has no cause",
         QuorvalisError::RabbitMQError("Failed to open: " + enoent.message()), Kind::RabbitMQError,
         "RabbitMQ error: Failed to open: " + enoent.message(),
         "RabbitMQError(\"Failed to open: " + enoent.message() + "\")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        const auto cause = c.error.cause();
        ASSERT_EQ(cause.has_value(), c.cause.has_value());
        if (cause) {
            EXPECT_EQ(cause->to_string(), *c.cause);
            // The wrapped error's text is exactly what follows the prefix.
            EXPECT_TRUE(c.display.ends_with(": " + cause->to_string()));
            EXPECT_EQ(c.error.chain(), (std::vector<std::string>{c.display, *c.cause}));
        } else {
            EXPECT_EQ(c.error.chain(), std::vector<std::string>{c.display});
        }
    }
}

TEST(QuorvalisError, WrapsTheWholeLowerErrorAndSurvivesMoves) {
    QuorvalisError io = QuorvalisError::IoError(std::make_error_code(std::errc::connection_refused));
    QuorvalisError moved = std::move(io);
    const auto cause = moved.cause();
    ASSERT_TRUE(cause.has_value());
    const auto* code = std::get<const std::error_code*>(cause->get());
    EXPECT_EQ(*code, std::make_error_code(std::errc::connection_refused));

    // A failed replacement carries the inner error's full text, prefix included.
    const QuorvalisError inner = QuorvalisError::RabbitMQError("Failed to create channel: connection closed");
    const QuorvalisError outer =
        QuorvalisError::RabbitMQError("Failed to create replacement channel for slot 3: " + inner.to_string());
    EXPECT_EQ(
        outer.to_string(),
        "RabbitMQ error: Failed to create replacement channel for slot 3: RabbitMQ error: Failed to create channel: "
        "connection closed");
    EXPECT_EQ(*outer.message(), "Failed to create replacement channel for slot 3: " + inner.to_string());
}

TEST(QuorvalisError, KeepsTheAmqpErrorBehindItForDecisionsButNotInItsTexts) {
    using platform::amqp::ErrorKind;
    const auto refused =
        platform::amqp::Error::from_reply(ErrorKind::ChannelClosed, 404, "NOT_FOUND - no queue 'q' in vhost '/'");
    QuorvalisError consuming =
        QuorvalisError::RabbitMQError("Failed to start consuming: " + refused.message(), refused);
    const QuorvalisError moved = std::move(consuming);
    EXPECT_TRUE(moved.is_not_found());
    EXPECT_EQ(moved.reply_code(), 404);
    ASSERT_NE(moved.amqp_error(), nullptr);
    EXPECT_EQ(moved.amqp_error()->kind(), ErrorKind::ChannelClosed);
    EXPECT_EQ(moved.amqp_error()->reply_text(), "NOT_FOUND - no queue 'q' in vhost '/'");
    // The texts are those of a plain RabbitMQError with the same message.
    const std::string text = "Failed to start consuming: 404 NOT_FOUND - no queue 'q' in vhost '/'";
    EXPECT_EQ(moved.to_string(), "RabbitMQ error: " + text);
    EXPECT_EQ(moved.debug(), QuorvalisError::RabbitMQError(text).debug());
    EXPECT_FALSE(moved.cause().has_value());
    EXPECT_EQ(moved.chain(), std::vector<std::string>{"RabbitMQ error: " + text});

    // An outer error quoting an inner one keeps the inner's broker error.
    const QuorvalisError outer =
        QuorvalisError::RabbitMQError("Failed to create DLQ channel: " + moved.to_string(), moved);
    EXPECT_TRUE(outer.is_not_found());
    EXPECT_EQ(outer.to_string(), "RabbitMQ error: Failed to create DLQ channel: RabbitMQ error: " + text);

    // Words in a text decide nothing: only a kept broker error does.
    const QuorvalisError worded = QuorvalisError::RabbitMQError(text);
    EXPECT_FALSE(worded.is_not_found());
    EXPECT_EQ(worded.reply_code(), 0);
    EXPECT_EQ(worded.amqp_error(), nullptr);
    const QuorvalisError local = QuorvalisError::RabbitMQError(
        "Failed to create channel: no queue", platform::amqp::Error(ErrorKind::Closed, "404 NOT_FOUND"));
    EXPECT_FALSE(local.is_not_found());
}

TEST(QuorvalisError, OnlyAnInequivalentRedeclarationIsMigrated) {
    using platform::amqp::Error;
    using platform::amqp::ErrorKind;
    struct Refusal {
        std::string name;
        Error error;
        bool migrate;
    };
    const Refusal cases[] = {
        {"other arguments",
         Error::from_reply(ErrorKind::ChannelClosed, 406,
                           "PRECONDITION_FAILED - inequivalent arg 'x-message-ttl' for queue 'q' in "
                           "vhost '/': received the value '5000' of type 'signedint' but current "
                           "is none"),
         true},
        {"a broker that leaves out the code's name",
         Error::from_reply(ErrorKind::ChannelClosed, 406, "inequivalent arg 'durable' for queue 'q'"), true},
        {"an argument the broker rejects",
         Error::from_reply(ErrorKind::ChannelClosed, 406,
                           "PRECONDITION_FAILED - invalid arg 'x-message-ttl' for queue 'tw inequivalent arg' in "
                           "vhost '/': {value_negative,-1}"),
         false},
        {"a locked queue named like the refusal",
         Error::from_reply(ErrorKind::ChannelClosed, 405,
                           "RESOURCE_LOCKED - cannot obtain exclusive access to locked queue 'inequivalent arg'"),
         false},
        {"a local failure quoting the words", Error(ErrorKind::Io, "406 PRECONDITION_FAILED - inequivalent arg"),
         false},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quorvalis::common::is_inequivalent_arguments(c.error), c.migrate);
    }
}

}  // namespace
