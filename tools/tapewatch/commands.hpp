#pragma once
// Commands the trader configured: the open action on a row (`[actions] open`) and the
// notification rules (`[[notify]]`). A command is an argument vector; placeholders are replaced
// inside each argument and the program is started directly, never through a shell, so no text
// of an alert can become a second argument or a command of its own.
//
// The runner starts programs detached (their own process group, standard input from /dev/null,
// output to the log), at most a few at once, and never waits for one: a timer on the loop's
// executor reaps the children that have ended. Everything here runs on that executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch-core/rows/alert_row.hpp"

namespace tapewatch {

/// `argv` with `{symbol}` `{type}` `{tier}` `{price}` `{time}` `{company}` and `{count}`
/// replaced by the row's values inside each argument. Each value is cut to 4096 bytes. Other
/// braces stay as they are; a replaced value is never scanned again.
[[nodiscard]] std::vector<std::string> expand_placeholders(const std::vector<std::string>& argv,
                                                           const core::AlertRow& row, std::uint64_t count = 1);

class CommandRunner {
public:
    /// The most commands running at once.
    static constexpr std::size_t MAX_RUNNING = 4;

    /// Children's output goes to `log_path` (appended; /dev/null when it cannot be opened).
    /// `on_failure` hears of a command that could not start or ended with an error, with a short
    /// text for the footer.
    CommandRunner(boost::asio::any_io_executor executor, const std::string& log_path,
                  std::function<void(std::string)> on_failure);
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    /// Starts `argv` detached; `what` names it in the log ("open", "notify"). Fails (and logs)
    /// when MAX_RUNNING are running or the program cannot be started.
    std::expected<void, std::string> run(const std::vector<std::string>& argv, std::string_view what);
    [[nodiscard]] std::size_t running() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// The notification rules: which rows ring the bell and which run a command. A rule's command
/// runs at most once per its interval; rows it matches meanwhile are counted, and one command
/// with `{count}` then stands for all of them.
class Notifier {
public:
    using Clock = std::chrono::steady_clock;
    /// Runs a command; false when it could not.
    using Run = std::function<bool(const std::vector<std::string>&)>;

    /// The rules of `config.notify`, or the default rule (the bell for tier A) when none is
    /// configured; `[display] audio_alerts = false` silences every bell.
    explicit Notifier(const core::Config& config);

    void set_runner(Run run) { run_ = std::move(run); }
    /// A row was kept: returns how many bells it asks for (the most of the rules it matches) and
    /// runs or counts the rules' commands.
    std::size_t on_row(const core::AlertRow& row, Clock::time_point now);
    /// Runs the commands that were held back once their interval has passed.
    void tick(Clock::time_point now);

private:
    struct Rule {
        explicit Rule(core::NotifyRule c) : config(std::move(c)) {}
        core::NotifyRule config;
        Clock::time_point next{};
        std::uint64_t pending = 0;
        core::AlertRow last;  // the newest row counted while held back
    };
    bool matches(const Rule& rule, const core::AlertRow& row) const;
    void fire(Rule& rule, const core::AlertRow& row, std::uint64_t count, Clock::time_point now);

    std::vector<Rule> rules_;
    bool bells_ = true;
    Run run_;
};

}  // namespace tapewatch
