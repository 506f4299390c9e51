#include "tools/tapewatch/startup.hpp"

#include <gtest/gtest.h>

namespace {

using tapewatch::Args;
using tapewatch::SourceChoice;
using tapewatch::core::Config;
using tapewatch::core::DisplayMode;

TEST(Startup, OverridesReplaceOnlyWhatWasGiven) {
    Config c;
    c.rabbitmq.url = "amqp://file";
    c.rabbitmq.terminal_name = "desk-file";
    c.display.min_tier = "B";
    c.display.display_lines = 5;
    c.display.display_mode = DisplayMode::Compact;

    tapewatch::apply_overrides(c, Args{});
    EXPECT_EQ(c.rabbitmq.url, "amqp://file");
    EXPECT_EQ(c.rabbitmq.terminal_name, "desk-file");
    EXPECT_EQ(c.display.display_lines, 5u);
    EXPECT_EQ(c.display.display_mode, DisplayMode::Compact);

    Args a;
    a.rabbitmq_url = "amqp://cli";
    a.terminal_name = "desk-3";
    a.tier = "a";
    a.lines = 0;
    a.standard = true;
    tapewatch::apply_overrides(c, a);
    EXPECT_EQ(c.rabbitmq.url, "amqp://cli");
    EXPECT_EQ(c.rabbitmq.terminal_name, "desk-3");
    EXPECT_EQ(c.display.min_tier, "a");
    EXPECT_EQ(c.display.display_lines, 0u);
    EXPECT_EQ(c.display.display_mode, DisplayMode::Standard);
}

TEST(Startup, SourceDecisionAndStartupLines) {
    struct Case {
        const char* name;
        std::optional<std::string> file_url, file_key, cli_url, cli_key;
        SourceChoice::Kind kind;
        const char* connect_url;
        const char* connection_line;
    };
    const Case cases[] = {
        {"broker",
         {},
         {},
         {},
         {},
         SourceChoice::Kind::Broker,
         "",
         "Connection: RabbitMQ (amqp://guest:***@localhost:5672/%2f)\nTerminal: tapewatch-terminal"},
        {"url without query",
         {},
         {},
         "ws://h:8080/api/ws/alerts",
         "K",
         SourceChoice::Kind::WebSocket,
         "ws://h:8080/api/ws/alerts?api_key=K",
         "Connection: WebSocket (ws://h:8080/api/ws/alerts (with auth))"},
        {"url with query",
         "ws://h/a?x=1",
         "K",
         {},
         {},
         SourceChoice::Kind::WebSocket,
         "ws://h/a?x=1&api_key=K",
         "Connection: WebSocket (ws://h/a (with auth))"},
        {"empty key",
         {},
         {},
         "ws://h/a",
         "",
         SourceChoice::Kind::WebSocket,
         "ws://h/a",
         "Connection: WebSocket (ws://h/a (with auth))"},
        {"no key",
         "ws://h/a?x=1",
         {},
         {},
         {},
         SourceChoice::Kind::WebSocket,
         "ws://h/a?x=1",
         "Connection: WebSocket (ws://h/a?x=1)"},
        {"command line wins", "ws://file/a", "F", "ws://cli/b", "C", SourceChoice::Kind::WebSocket,
         "ws://cli/b?api_key=C", "Connection: WebSocket (ws://cli/b (with auth))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.rabbitmq.url = "amqp://guest:guest@localhost:5672/%2f";
        config.connection.websocket_url = c.file_url;
        config.connection.api_key = c.file_key;
        Args args;
        args.config = "x.toml";
        args.websocket_url = c.cli_url;
        args.api_key = c.cli_key;
        auto choice = tapewatch::decide_source(config, args);
        EXPECT_EQ(choice.kind, c.kind);
        if (c.kind == SourceChoice::Kind::WebSocket) {
            EXPECT_EQ(choice.websocket_url, c.connect_url);
        }
        EXPECT_EQ(tapewatch::startup_lines(config, args, choice),
                  std::string("Starting Tapewatch\nConfig: x.toml\n") + c.connection_line + "\n\n");
    }
}

}  // namespace
