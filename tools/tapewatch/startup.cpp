#include "tools/tapewatch/startup.hpp"

#include <fmt/format.h>

#include "platform/amqp/uri.hpp"

namespace tapewatch {

namespace {

const std::optional<std::string>& pick(const std::optional<std::string>& option,
                                       const std::optional<std::string>& file) {
    return option ? option : file;
}

}  // namespace

void apply_overrides(core::Config& config, const Args& args) {
    if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
    if (args.tier) config.display.min_tier = *args.tier;
    if (args.lines) config.display.display_lines = *args.lines;
    if (args.standard) config.display.display_mode = core::DisplayMode::Standard;
}

SourceChoice decide_source(const core::Config& config, const Args& args) {
    const auto& url = pick(args.websocket_url, config.connection.websocket_url);
    if (!url) return SourceChoice{};
    const auto& key = pick(args.api_key, config.connection.api_key);
    SourceChoice choice{SourceChoice::Kind::WebSocket, *url};
    if (key && !key->empty()) {
        choice.websocket_url += (url->find('?') != std::string::npos) ? "&api_key=" : "?api_key=";
        choice.websocket_url += *key;
    }
    return choice;
}

std::string startup_lines(const core::Config& config, const Args& args, const SourceChoice& source) {
    std::string out = "Starting Tapewatch\n";
    out += fmt::format("Config: {}\n", args.config);
    if (source.kind == SourceChoice::Kind::Broker) {
        out += fmt::format("Connection: RabbitMQ ({})\n", platform::amqp::mask_password(config.rabbitmq.url));
    } else {
        const bool has_key = args.api_key.has_value() || config.connection.api_key.has_value();
        if (has_key) {
            const auto query = source.websocket_url.find('?');
            out += fmt::format("Connection: WebSocket ({} (with auth))\n", source.websocket_url.substr(0, query));
        } else {
            out += fmt::format("Connection: WebSocket ({})\n", source.websocket_url);
        }
    }
    out += "\n";
    return out;
}

}  // namespace tapewatch
