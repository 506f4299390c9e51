#pragma once
// The configuration file: its sections, read once at start-up, read-only afterwards.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/rabbitmq.hpp"
#include "tools/tapewatch-core/error.hpp"
#include "types/core/quality_tier.hpp"

namespace tapewatch::core {

std::string default_agent_id();
std::string default_log_level();
std::string default_alerts_exchange();
std::string default_min_tier();
std::string default_types();
std::string default_terminal_name();

/// The longest terminal name: its queue names ("{exchange}.{name}-{n}.dlq") must stay well within
/// the broker's 255 bytes.
inline constexpr std::size_t MAX_TERMINAL_NAME = 64;

/// Whether `name` can be the base of this terminal's queue names, and the start of the broker's
/// connection name: 1 to MAX_TERMINAL_NAME ASCII letters, digits, '-', '_' or '.'. The error says
/// what is expected, for a message that names the key or option.
std::expected<void, std::string> check_terminal_name(std::string_view name);

enum class DisplayMode { Compact, Standard };

/// Quorum: a terminal's queue outlives the node it was declared on, and consuming it is still
/// far faster than any desk's alert rate (see bench/amqp).
inline constexpr quorvalis::common::QueueType DEFAULT_QUEUE_TYPE = quorvalis::common::QueueType::Quorum;
/// A day: a queue left by a terminal that never came back stops copying alerts by then.
inline constexpr std::uint64_t DEFAULT_QUEUE_EXPIRES_MS = 24ULL * 60 * 60 * 1000;

/// "classic" or "quorum" as a queue type; the error says what is expected.
std::expected<quorvalis::common::QueueType, std::string> parse_queue_type(std::string_view text);

struct AgentConfig {
    std::string id = default_agent_id();
    std::string log_level = default_log_level();
};

struct ConnectionConfig {
    std::optional<std::string> websocket_url;
    std::optional<std::string> api_key;
};

/// A missing `[rabbitmq]` table leaves every field empty (url "", exchange "", prefetch 0) but
/// the terminal name; the per-key defaults apply only inside a present table.
struct RabbitMQConfig {
    std::string url;
    std::string alerts_exchange;
    std::uint16_t prefetch_count = 0;
    /// The base of this terminal's queue names and part of its connection name, so a terminal
    /// restarted under its name finds its own queue again. Replaced by `--terminal-name`.
    std::string terminal_name = default_terminal_name();
    /// The type of this terminal's queue and dead-letter queue. Replaced by `--queue-type`.
    quorvalis::common::QueueType queue_type = DEFAULT_QUEUE_TYPE;
    /// The broker deletes a queue no terminal has consumed for this long, with its dead-letter
    /// queue; 0 keeps them for ever.
    std::uint64_t queue_expires_ms = DEFAULT_QUEUE_EXPIRES_MS;
};

struct DisplayConfig {
    std::size_t max_alerts = 1000;
    std::string min_tier = default_min_tier();
    bool audio_alerts = true;
    std::uint64_t update_interval_ms = 500;
    std::size_t display_lines = 3;
    DisplayMode display_mode = DisplayMode::Standard;
    bool always_on_top = false;
    /// Symbols to show, as written (the filter compares them in upper case); empty: every symbol.
    /// Replaced by `--symbols`.
    std::vector<std::string> symbols;
    /// Alert type letters to show (H L V T B, checked when loaded); every type by default.
    /// Replaced by `--types`.
    std::string types = default_types();
    /// Where every message the live source receives is appended; none: no recording.
    /// Replaced by `--record`.
    std::optional<std::string> record_file;
};

struct LoggingConfig {
    /// The log file; none: the default path. Replaced by `--log`.
    std::optional<std::string> file;
};

/// `[actions]`: commands run on the highlighted row, as argument vectors with placeholders.
struct ActionsConfig {
    /// Run by Enter; empty: Enter does nothing.
    std::vector<std::string> open;
};

/// One `[[notify]]` rule: which kept rows it matches, and what it does for them.
struct NotifyRule {
    std::string tiers;                 ///< tier letters (A B C); empty: every tier
    std::string types;                 ///< alert type letters (H L V T B); empty: every type
    std::vector<std::string> symbols;  ///< upper case; empty: every symbol
    std::uint32_t bell = 0;            ///< bells per match (a batch rings once)
    std::vector<std::string> command;  ///< argument vector with placeholders; empty: none
    std::uint64_t interval_ms = 1000;  ///< the least time between two runs of the command
};

struct Config {
    AgentConfig agent;
    ConnectionConfig connection;
    RabbitMQConfig rabbitmq;
    DisplayConfig display;
    LoggingConfig logging;
    ActionsConfig actions;
    /// The `[[notify]]` rules; none configured: the bell for tier A.
    std::vector<NotifyRule> notify;
    bool notify_configured = false;

    /// Reads and parses the TOML file at `path`. Errors: "Failed to read config: {path}" caused
    /// by the OS error, or "Failed to parse config: {path}" caused by the TOML reader's error.
    static std::expected<Config, Error> from_file(const std::filesystem::path& path);

    /// Parses TOML text; `source` names the file in positions. Same errors as `from_file`'s parse.
    static std::expected<Config, Error> from_toml(std::string_view text, const std::string& source);

    /// "A"/"a" give A, "B"/"b" give B, anything else (also "" and "AB") gives C.
    [[nodiscard]] quorvalis::types::QualityTier min_quality_tier() const;
};

}  // namespace tapewatch::core
