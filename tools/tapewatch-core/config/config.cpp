#include "tools/tapewatch-core/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/text/utf8.hpp"
#include "tools/tapewatch-core/rows/row_filter.hpp"

namespace tapewatch::core {

std::string default_agent_id() { return "tapewatch-1"; }
std::string default_log_level() { return "info"; }
std::string default_alerts_exchange() { return "quorvalis.alerts.evaluated"; }
std::string default_min_tier() { return "C"; }
std::string default_types() { return std::string(ALERT_TYPE_LETTERS); }
std::string default_terminal_name() { return "tapewatch-terminal"; }

std::expected<quorvalis::common::QueueType, std::string> parse_queue_type(std::string_view text) {
    if (text == "classic") return quorvalis::common::QueueType::Classic;
    if (text == "quorum") return quorvalis::common::QueueType::Quorum;
    return std::unexpected(std::string("expected `classic` or `quorum`"));
}

std::expected<void, std::string> check_terminal_name(std::string_view name) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    };
    if (name.empty() || name.size() > MAX_TERMINAL_NAME || !std::all_of(name.begin(), name.end(), allowed))
        return std::unexpected(
            fmt::format("expected a terminal name of 1 to {} letters, digits, '-', '_' or '.'", MAX_TERMINAL_NAME));
    return {};
}

namespace {

std::string position_of(const toml::node& node) {
    const auto& begin = node.source().begin;
    return fmt::format("at line {} column {}", begin.line, begin.column);
}

std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return fmt::format("string \"{}\"", *node.value<std::string>());
        case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", *node.value<double>());
        case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

// Maps one table onto a section, key by key. The first failure wins and carries the key's
// dotted name and its position, since that is what a user needs to find it in the file.
class TableReader {
public:
    TableReader(const toml::table& table, std::string section) : table_(table), section_(std::move(section)) {}

    void string(const char* key, std::string& out) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        if (auto v = node->value_exact<std::string>())
            out = *v;
        else
            fail(*node, key, fmt::format("invalid type: {}, expected a string", describe(*node)));
    }

    void optional_string(const char* key, std::optional<std::string>& out) {
        if (const toml::node* node = find(key); node != nullptr) {
            std::string value;
            string(key, value);
            out = std::move(value);
        }
    }

    void boolean(const char* key, bool& out) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        if (auto v = node->value_exact<bool>())
            out = *v;
        else
            fail(*node, key, fmt::format("invalid type: {}, expected a boolean", describe(*node)));
    }

    template <typename Unsigned>
    void unsigned_integer(const char* key, Unsigned& out, const char* type_name) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        auto v = node->value_exact<std::int64_t>();
        if (!v) {
            fail(*node, key, fmt::format("invalid type: {}, expected {}", describe(*node), type_name));
            return;
        }
        const auto max = std::numeric_limits<Unsigned>::max();
        if (*v < 0 || static_cast<std::uint64_t>(*v) > static_cast<std::uint64_t>(max)) {
            fail(*node, key, fmt::format("invalid value: integer `{}`, expected {}", *v, type_name));
            return;
        }
        out = static_cast<Unsigned>(*v);
    }

    void display_mode(const char* key, DisplayMode& out) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        auto v = node->value_exact<std::string>();
        if (!v) {
            fail(*node, key, fmt::format("invalid type: {}, expected `compact` or `standard`", describe(*node)));
        } else if (*v == "compact") {
            out = DisplayMode::Compact;
        } else if (*v == "standard") {
            out = DisplayMode::Standard;
        } else {
            fail(*node, key, fmt::format("unknown variant `{}`, expected `compact` or `standard`", *v));
        }
    }

    // An array of symbol strings; each must hold more than blanks.
    void symbols(const char* key, std::vector<std::string>& out) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        const toml::array* array = node->as_array();
        if (array == nullptr) {
            fail(*node, key, fmt::format("invalid type: {}, expected an array of symbol strings", describe(*node)));
            return;
        }
        std::vector<std::string> read;
        for (const toml::node& element : *array) {
            auto v = element.value_exact<std::string>();
            if (!v) {
                fail(element, key, fmt::format("invalid type: {}, expected a symbol string", describe(element)));
                return;
            }
            if (normalize_symbol(*v).empty()) {
                fail(element, key, fmt::format("invalid value: {}, expected a symbol", describe(element)));
                return;
            }
            // One string may hold several symbols, as `--symbols` does ("AAPL MSFT", "AAPL,MSFT").
            auto split = split_symbols(*v);
            if (!split) {
                fail(element, key, fmt::format("invalid value: {}, {}", describe(element), split.error()));
                return;
            }
            for (const auto symbol : *split) read.emplace_back(symbol);
        }
        out = std::move(read);
    }

    void alert_types(const char* key, std::string& out) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        auto v = node->value_exact<std::string>();
        if (!v) {
            fail(*node, key, fmt::format("invalid type: {}, expected a string of alert type letters", describe(*node)));
            return;
        }
        auto parsed = parse_alert_types(*v);
        if (!parsed) {
            fail(*node, key, fmt::format("invalid value: {}, {}", describe(*node), parsed.error()));
            return;
        }
        out = *v;
    }

    void queue_type(const char* key, quorvalis::common::QueueType& out) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        auto v = node->value_exact<std::string>();
        if (!v) {
            fail(*node, key, fmt::format("invalid type: {}, expected `classic` or `quorum`", describe(*node)));
            return;
        }
        auto parsed = parse_queue_type(*v);
        if (!parsed) {
            fail(*node, key, fmt::format("unknown variant `{}`, {}", *v, parsed.error()));
            return;
        }
        out = *parsed;
    }

    void terminal_name(const char* key, std::string& out) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        auto v = node->value_exact<std::string>();
        if (!v) {
            fail(*node, key, fmt::format("invalid type: {}, expected a string", describe(*node)));
            return;
        }
        if (auto checked = check_terminal_name(*v); !checked) {
            fail(*node, key, fmt::format("invalid value: {}, {}", describe(*node), checked.error()));
            return;
        }
        out = *v;
    }

    // An argument vector: an array of strings, the first one not empty.
    void argv(const char* key, std::vector<std::string>& out) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        const toml::array* array = node->as_array();
        std::vector<std::string> read;
        if (array != nullptr) {
            for (const toml::node& element : *array) {
                auto v = element.value_exact<std::string>();
                if (!v) {
                    fail(element, key, fmt::format("invalid type: {}, expected a string", describe(element)));
                    return;
                }
                read.push_back(*v);
            }
        }
        if (array == nullptr || read.empty() || read.front().empty()) {
            fail(*node, key,
                 fmt::format("invalid value: {}, expected an array of strings: a program and its arguments",
                             describe(*node)));
            return;
        }
        out = std::move(read);
    }

    // Letters from `allowed`, as a string ("AB") or an array of them (["A", "B"]); upper case.
    void letters(const char* key, std::string& out, std::string_view allowed) {
        const toml::node* node = find(key);
        if (node == nullptr) return;
        std::string read;
        const auto take = [&](const toml::node& n) {
            auto v = n.value_exact<std::string>();
            if (!v) return false;
            for (char c : *v) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (c == ' ' || c == ',') continue;
                if (allowed.find(c) == std::string_view::npos) return false;
                read += c;
            }
            return true;
        };
        bool ok = true;
        if (const toml::array* array = node->as_array()) {
            for (const toml::node& element : *array) ok = ok && take(element);
        } else {
            ok = take(*node);
        }
        if (!ok) {
            fail(*node, key, fmt::format("invalid value: {}, expected letters of {}", describe(*node), allowed));
            return;
        }
        out = std::move(read);
    }

    void fail(const toml::node& node, const char* key, std::string what) {
        if (!error_) error_ = fmt::format("{} for key `{}.{}` {}", what, section_, key, position_of(node));
    }

    std::optional<std::string>& error() { return error_; }

private:
    const toml::node* find(const char* key) const { return table_.get(key); }

    const toml::table& table_;
    std::string section_;
    std::optional<std::string> error_;
};

const toml::table* section(const toml::table& root, const char* name, std::optional<std::string>& error) {
    const toml::node* node = root.get(name);
    if (node == nullptr) return nullptr;
    if (const toml::table* t = node->as_table()) return t;
    if (!error)
        error = fmt::format("invalid type: {}, expected a table for key `{}` {}", describe(*node), name,
                            position_of(*node));
    return nullptr;
}

std::expected<Config, std::string> map_document(const toml::table& root) {
    Config config;
    std::optional<std::string> error;

    const toml::table* agent = section(root, "agent", error);
    const toml::table* connection = section(root, "connection", error);
    const toml::table* rabbitmq = section(root, "rabbitmq", error);
    const toml::table* display = section(root, "display", error);
    const toml::table* logging = section(root, "logging", error);
    if (error) return std::unexpected(*error);
    if (agent == nullptr) return std::unexpected(std::string("missing field `agent`"));
    if (display == nullptr) return std::unexpected(std::string("missing field `display`"));

    TableReader a(*agent, "agent");
    a.string("id", config.agent.id);
    a.string("log_level", config.agent.log_level);
    if (a.error()) return std::unexpected(*a.error());

    if (connection != nullptr) {
        TableReader c(*connection, "connection");
        c.optional_string("websocket_url", config.connection.websocket_url);
        c.optional_string("api_key", config.connection.api_key);
        if (c.error()) return std::unexpected(*c.error());
    }

    if (rabbitmq != nullptr) {
        config.rabbitmq.alerts_exchange = default_alerts_exchange();
        config.rabbitmq.prefetch_count = 10;
        TableReader r(*rabbitmq, "rabbitmq");
        r.string("url", config.rabbitmq.url);
        r.string("alerts_exchange", config.rabbitmq.alerts_exchange);
        r.unsigned_integer("prefetch_count", config.rabbitmq.prefetch_count, "an integer from 0 to 65535");
        r.terminal_name("terminal_name", config.rabbitmq.terminal_name);
        r.queue_type("queue_type", config.rabbitmq.queue_type);
        r.unsigned_integer("queue_expires_ms", config.rabbitmq.queue_expires_ms, "a non-negative integer");
        if (r.error()) return std::unexpected(*r.error());
    }

    TableReader d(*display, "display");
    d.unsigned_integer("max_alerts", config.display.max_alerts, "a non-negative integer");
    d.string("min_tier", config.display.min_tier);
    d.boolean("audio_alerts", config.display.audio_alerts);
    d.unsigned_integer("update_interval_ms", config.display.update_interval_ms, "a non-negative integer");
    d.unsigned_integer("display_lines", config.display.display_lines, "a non-negative integer");
    d.display_mode("display_mode", config.display.display_mode);
    d.boolean("always_on_top", config.display.always_on_top);
    d.symbols("symbols", config.display.symbols);
    d.alert_types("types", config.display.types);
    d.optional_string("record_file", config.display.record_file);
    if (d.error()) return std::unexpected(*d.error());

    if (logging != nullptr) {
        TableReader l(*logging, "logging");
        l.optional_string("file", config.logging.file);
        if (l.error()) return std::unexpected(*l.error());
    }

    if (const toml::node* node = root.get("actions"); node != nullptr) {
        const toml::table* actions = node->as_table();
        if (actions == nullptr)
            return std::unexpected(fmt::format("invalid type: {}, expected a table for key `actions` {}",
                                               describe(*node), position_of(*node)));
        TableReader t(*actions, "actions");
        t.argv("open", config.actions.open);
        if (t.error()) return std::unexpected(*t.error());
    }

    if (const toml::node* node = root.get("notify"); node != nullptr) {
        const toml::array* rules = node->as_array();
        if (rules == nullptr || !rules->is_array_of_tables())
            return std::unexpected(fmt::format("invalid type: {}, expected an array of tables for key `notify` {}",
                                               describe(*node), position_of(*node)));
        config.notify_configured = true;
        for (const toml::node& element : *rules) {
            NotifyRule rule;
            TableReader t(*element.as_table(), "notify");
            t.letters("tiers", rule.tiers, "ABC");
            t.letters("types", rule.types, ALERT_TYPE_LETTERS);
            t.symbols("symbols", rule.symbols);
            t.unsigned_integer("bell", rule.bell, "a number of bells");
            t.argv("command", rule.command);
            t.unsigned_integer("interval_ms", rule.interval_ms, "a non-negative integer");
            if (t.error()) return std::unexpected(*t.error());
            for (auto& symbol : rule.symbols) symbol = std::string(normalize_symbol(symbol));
            config.notify.push_back(std::move(rule));
        }
    }

    // A zero period would make the redraw timer spin; refuse it here, before the terminal is touched.
    if (config.display.update_interval_ms == 0) {
        const toml::node* node = display->get("update_interval_ms");
        return std::unexpected(
            fmt::format("invalid value: integer `0`, expected a period of at least 1 millisecond for key "
                        "`display.update_interval_ms` {}",
                        position_of(*node)));
    }
    return config;
}

}  // namespace

std::expected<Config, Error> Config::from_toml(std::string_view text, const std::string& source) {
    auto failed = [&](ConfigError cause) {
        return std::unexpected(Error(fmt::format("Failed to parse config: {}", source), Error(std::move(cause))));
    };
    try {
        toml::table root = toml::parse(text, source);
        auto mapped = map_document(root);
        if (!mapped)
            return failed(ConfigError{.kind = ConfigError::Kind::Invalid, .detail = std::move(mapped.error())});
        return std::move(*mapped);
    } catch (const toml::parse_error& e) {
        return failed(
            ConfigError{.kind = ConfigError::Kind::Syntax, .syntax = quorvalis::common::TomlParseError::from(e)});
    }
}

std::expected<Config, Error> Config::from_file(const std::filesystem::path& path) {
    auto read_failed = [&](int err) {
        return std::unexpected(
            Error(fmt::format("Failed to read config: {}", path.string()),
                  Error(ConfigError{.kind = ConfigError::Kind::Read, .os_error = {err, std::generic_category()}})));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_failed(errno);
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return read_failed(err);
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!platform::text::is_valid(text)) {
        return std::unexpected(Error(fmt::format("Failed to read config: {}", path.string()),
                                     Error(ConfigError{.kind = ConfigError::Kind::NotUtf8})));
    }
    return from_toml(text, path.string());
}

quorvalis::types::QualityTier Config::min_quality_tier() const {
    using quorvalis::types::QualityTier;
    if (display.min_tier == "A" || display.min_tier == "a") return QualityTier::A;
    if (display.min_tier == "B" || display.min_tier == "b") return QualityTier::B;
    return QualityTier::C;
}

}  // namespace tapewatch::core
