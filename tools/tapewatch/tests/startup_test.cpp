#include "tools/tapewatch/startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
         "Connection: RabbitMQ (amqp://guest:***@localhost:5672/%2f)\nTerminal: tapewatch-terminal\nQueue type: "
         "quorum"},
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
        // A key or a password written into the URL itself is masked like any other.
        {"key in the file's URL",
         "ws://h/a?x=1&api_key=SECRET",
         {},
         {},
         {},
         SourceChoice::Kind::WebSocket,
         "ws://h/a?x=1&api_key=SECRET",
         "Connection: WebSocket (ws://h/a?x=1&api_key=***)"},
        {"password in the URL",
         "ws://u:SECRET@h/a",
         "K",
         {},
         {},
         SourceChoice::Kind::WebSocket,
         "ws://u:SECRET@h/a?api_key=K",
         "Connection: WebSocket (ws://u:***@h/a (with auth))"},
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

TEST(Startup, BrokerSettingsARunCannotUseNameTheKeyToSet) {
    struct Case {
        const char* name;
        std::string url;
        std::string exchange;
        const char* problem;  // start of it; "" for none
    };
    const Case cases[] = {
        {"both set", "amqp://h/", "x", ""},
        {"no exchange, as without a [rabbitmq] table", "amqp://h/", "",
         "no exchange to consume from: set `rabbitmq.alerts_exchange`"},
        {"no URL", "", "x", "no broker to connect to: set `rabbitmq.url`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.rabbitmq.url = c.url;
        config.rabbitmq.alerts_exchange = c.exchange;
        const std::string problem = tapewatch::broker_settings_problem(config);
        EXPECT_EQ(problem.substr(0, std::string(c.problem).size()), c.problem);
        EXPECT_EQ(problem.empty(), *c.problem == '\0');
    }
}

TEST(Startup, TheLogPathIsTheOptionThenTheKeyThenTheDefault) {
    Config config;
    EXPECT_EQ(tapewatch::log_path(config), "/tmp/tapewatch.log");
    config.logging.file = "/var/tmp/key.log";
    EXPECT_EQ(tapewatch::log_path(config), "/var/tmp/key.log");
    Args args;
    args.log = "/var/tmp/option.log";
    tapewatch::apply_overrides(config, args);
    EXPECT_EQ(tapewatch::log_path(config), "/var/tmp/option.log");
}

TEST(StartupLines, NameTheActiveFilterOnlyWhenOneIsSet) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, ""},
        {{"--symbols", "aapl msft"}, "Filter: symbols AAPL,MSFT\n"},
        {{"-t", "B", "--types", "hl"}, "Filter: tier B or better, types HL\n"},
    };
    for (const auto& [options, line] : cases) {
        SCOPED_TRACE(line);
        Config config;
        config.rabbitmq.url = "amqp://guest:s3cret@localhost:5672/%2f";
        Args args;
        args.config = "x.toml";
        for (std::size_t i = 0; i < options.size(); i += 2) {
            if (options[i] == "--symbols") args.symbols = options[i + 1];
            if (options[i] == "-t") args.tier = options[i + 1];
            if (options[i] == "--types") args.types = options[i + 1];
        }
        tapewatch::apply_overrides(config, args);
        EXPECT_EQ(
            tapewatch::startup_lines(config, args, tapewatch::decide_source(config, args)),
            std::string("Starting Tapewatch\nConfig: x.toml\nConnection: RabbitMQ "
                        "(amqp://guest:***@localhost:5672/%2f)\nTerminal: tapewatch-terminal\nQueue type: quorum\n") +
                line + "\n");
    }
}

}  // namespace
