#include "agents/common/error.hpp"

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
         R"(SerializationError(Error("missing field `b`", line: 1, column: 7)))", "missing field `b` at line 1 column 7"},
        {"toml", QuorvalisError::TomlError(toml), Kind::TomlError, "TOML parse error: " + toml_text,
         "TomlError(" + toml.debug() + ")", toml_text},
        {"io", QuorvalisError::IoError(enoent), Kind::IoError, "IO error: " + enoent.message(),
         fmt::format(R"(IoError(Os {{ code: {}, category: "generic", message: "{}" }}))", enoent.value(), enoent.message()),
         enoent.message()},
        {"async", QuorvalisError::AsyncError("task panicked"), Kind::AsyncError, "Async error: task panicked",
         R"(AsyncError("task panicked"))", std::nullopt},
        {"health", QuorvalisError::HealthCheckError("no channel"), Kind::HealthCheckError, "Health check failed: no channel",
         R"(HealthCheckError("no channel"))", std::nullopt},
        {"processing", QuorvalisError::ProcessingError("say \"hi\"\n\tnow\\"), Kind::ProcessingError,
         "Message processing error: say \"hi\"\n\tnow\\", R"(ProcessingError("say \"hi\"\n\tnow\\"))", std::nullopt},
        {"channel", QuorvalisError::ChannelError("closed"), Kind::ChannelError, "Channel error: closed",
         R"(ChannelError("closed"))", std::nullopt},
        {"other, empty text", QuorvalisError::Other(""), Kind::Other, "Unknown error: ", R"(Other(""))", std::nullopt},
        {"placeholder shown verbatim", QuorvalisError::Other("{} and {0}"), Kind::Other, "Unknown error: {} and {0}",
         R"(Other("{} and {0}"))", std::nullopt},
        {"rabbitmq quoting a lower error has no cause", QuorvalisError::RabbitMQError("Failed to open: " + enoent.message()),
         Kind::RabbitMQError, "RabbitMQ error: Failed to open: " + enoent.message(),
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
    const QuorvalisError outer = QuorvalisError::RabbitMQError("Failed to create replacement channel for slot 3: " + inner.to_string());
    EXPECT_EQ(outer.to_string(),
              "RabbitMQ error: Failed to create replacement channel for slot 3: RabbitMQ error: Failed to create channel: "
              "connection closed");
    EXPECT_EQ(*outer.message(), "Failed to create replacement channel for slot 3: " + inner.to_string());
}

}  // namespace
