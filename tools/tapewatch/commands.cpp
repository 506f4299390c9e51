/*
 * Starts configured commands without waiting for them, and decides which rows ring the bell or run
 * one. Notifier matches a row against its rules, fills in the placeholders and hands the argument
 * vector to the function given to set_runner; rows that fall inside a rule's interval are held
 * until a later row or tick. CommandRunner spawns a vector as a process, lists its pid and polls
 * with a timer until waitpid has collected it. That list is also what the limit on running
 * commands counts. Nothing is locked, so the calls must not overlap, and the owner has to call
 * tick regularly, since Notifier has no timer.
 */
#include "tools/tapewatch/commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>

#include "platform/text/utf8.hpp"
#include "platform/time/time.hpp"
#include "tools/tapewatch-core/rows/row_filter.hpp"

extern char** environ;  // NOLINT: the process's environment, handed to the commands as it is

namespace tapewatch {
namespace {

// The most bytes a placeholder stands for: a hostile 4 MB symbol must not become a 4 MB argument.
constexpr std::size_t MAX_VALUE = 4096;
// How often ended commands are looked for while any runs.
constexpr std::chrono::milliseconds REAP_PERIOD{100};

std::string value_of(std::string_view name, const core::AlertRow& row, std::uint64_t count) {
    std::string v;
    if (name == "symbol") {
        v = row.symbol;
    } else if (name == "type") {
        v = platform::text::encode(row.alert_type_code);
    } else if (name == "tier") {
        v = row.tier_display;
    } else if (name == "price") {
        v = fmt::format("{:.2f}", row.price);
    } else if (name == "time") {
        v = platform::time::format_local(row.timestamp, "%H:%M:%S");
    } else if (name == "company") {
        v = row.company_name.value_or("");
    } else if (name == "count") {
        v = std::to_string(count);
    }
    if (v.size() > MAX_VALUE) v.resize(MAX_VALUE);
    return v;
}

// Decides what counts as a placeholder, so it must list the same names as value_of. A name missing
// here stays in the argument as text; one missing there would be replaced by nothing.
constexpr std::string_view NAMES[] = {"symbol", "type", "tier", "price", "time", "company", "count"};

}  // namespace

// Gives one output argument for each input argument, even when a value is empty or contains
// blanks. `at` marks the start of the text not yet copied.
std::vector<std::string> expand_placeholders(const std::vector<std::string>& argv, const core::AlertRow& row,
                                             std::uint64_t count) {
    std::vector<std::string> out;
    out.reserve(argv.size());
    for (const auto& arg : argv) {
        std::string expanded;
        std::size_t at = 0;
        while (at < arg.size()) {
            const std::size_t open = arg.find('{', at);
            if (open == std::string::npos) break;
            const std::size_t close = arg.find('}', open);
            if (close == std::string::npos) break;
            const std::string_view name(arg.data() + open + 1, close - open - 1);
            // An unknown name gives up only its opening brace, and the search resumes right behind
            // it, so a placeholder further in is still found. In "{{symbol}" the first name read
            // is "{symbol", which is unknown; one brace is copied, the next round reads "symbol",
            // and the result for XYZ is "{XYZ".
            if (std::find(std::begin(NAMES), std::end(NAMES), name) == std::end(NAMES)) {
                expanded.append(arg, at, open + 1 - at);
                at = open + 1;
                continue;
            }
            expanded.append(arg, at, open - at);
            expanded += value_of(name, row, count);
            at = close + 1;
        }
        // Copies what follows the last placeholder, or the whole argument when there was none. A
        // start equal to the size is valid and adds nothing.
        expanded.append(arg, std::min(at, arg.size()));
        out.push_back(std::move(expanded));
    }
    return out;
}

// Shared so that the timer's handler can hold a weak pointer and notice that the runner is gone.
// children lists processes that have not been waited for, and until then the system does not give
// their pids to others.
struct CommandRunner::State {
    explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    int log_fd = -1;
    std::vector<std::pair<pid_t, std::string>> children;  // pid, what it is for the log
    std::function<void(std::string)> on_failure;
    // True while a timer wait is outstanding, which keeps it to one at a time.
    bool reaping = false;

    // Asks for each listed pid by itself instead of for any child, so a process started elsewhere
    // in the program is not collected by mistake. WNOHANG makes waitpid return 0 for one still
    // running, and the loop moves on.
    void reap() {
        for (auto it = children.begin(); it != children.end();) {
            int status = 0;
            const pid_t done = ::waitpid(it->first, &status, WNOHANG);
            if (done == 0) {
                ++it;
                continue;
            }
            if (done == it->first && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                spdlog::info("Command {} (pid {}) ended", it->second, it->first);
            } else if (done == it->first) {
                const std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                          : fmt::format("signal {}", WTERMSIG(status));
                spdlog::warn("Command {} (pid {}) failed: {}", it->second, it->first, how);
                // Called in the middle of the walk, so on_failure must not call run on this
                // runner: that changes children and would invalidate the iterator.
                if (on_failure) on_failure(fmt::format("{} FAILED: {}", it->second, how));
            }
            // Also reached when waitpid reports an error; the entry is then dropped without a log
            // line, as there is no status to tell.
            it = children.erase(it);
        }
    }

    // Arms one wait while children remain. The handler reaps and calls this again, so polling
    // stops by itself once the list is empty, and the next run restarts it.
    static void schedule(const std::shared_ptr<State>& self) {
        if (self->reaping || self->children.empty()) return;
        self->reaping = true;
        self->timer.expires_after(REAP_PERIOD);
        self->timer.async_wait([weak = std::weak_ptr<State>(self)](const boost::system::error_code& ec) {
            auto s = weak.lock();
            if (!s || ec) return;
            // Cleared before schedule is called again, which would otherwise return at its first
            // test and end the polling.
            s->reaping = false;
            s->reap();
            schedule(s);
        });
    }
};

// Opens the log once for the runner's lifetime. O_APPEND makes each write go to the end, so
// commands running side by side do not overwrite each other's output.
CommandRunner::CommandRunner(boost::asio::any_io_executor executor, const std::string& log_path,
                             std::function<void(std::string)> on_failure)
    : state_(std::make_shared<State>(std::move(executor))) {
    state_->on_failure = std::move(on_failure);
    // Never through a link planted in the log's place.
    state_->log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (state_->log_fd < 0) state_->log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// The last reap can still call on_failure, so whatever that function refers to must outlive the
// runner.
CommandRunner::~CommandRunner() {
    // Children still running are left to finish on their own; the ones that ended are reaped.
    state_->reap();
    state_->timer.cancel();
    if (state_->log_fd >= 0) ::close(state_->log_fd);
}

std::size_t CommandRunner::running() const noexcept { return state_->children.size(); }

// Reaps first, so commands that ended since the last poll do not count towards the limit. A
// refusal or a failed start comes back as the return value; a bad exit is told later, through
// on_failure.
std::expected<void, std::string> CommandRunner::run(const std::vector<std::string>& argv, std::string_view what) {
    state_->reap();
    if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("no command"));
    if (state_->children.size() >= MAX_RUNNING) {
        spdlog::warn("Command {} not started: {} commands still running", what, state_->children.size());
        return std::unexpected(fmt::format("{} BUSY", what));
    }
    // The pointers lead into argv's own strings, so argv must stay unchanged until the spawn call
    // returns. The extra slot is for the null pointer that ends the array.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: posix_spawn's signature
    args.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawnattr_init(&attr);
    // No terminal for the command: input from nothing, output to the log, no other descriptor.
    ::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they are added: the log must be copied onto descriptors 1 and
    // 2 before everything from 3 upwards is closed, the log's own descriptor included.
    if (state_->log_fd >= 0) {
        ::posix_spawn_file_actions_adddup2(&files, state_->log_fd, STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&files, state_->log_fd, STDERR_FILENO);
    }
    ::posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    // Its own process group: Ctrl+C and a closed window reach the terminal's group, not it.
    ::posix_spawnattr_setpgroup(&attr, 0);
    // A child inherits the signal mask, so an empty one is set in case this process blocks
    // signals.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    // Signals that are ignored stay ignored in a new program, so these are put back to their
    // default action.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args.front(), &files, &attr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&files);
    ::posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        const std::string why = std::system_category().message(rc);
        spdlog::warn("Command {} could not start {}: {}", what, argv.front(), why);
        return std::unexpected(fmt::format("{} FAILED: {}", what, why));
    }
    spdlog::info("Command {} started: {} (pid {})", what, argv.front(), pid);
    state_->children.emplace_back(pid, std::string(what));
    State::schedule(state_);
    return {};
}

// The flag decides, not the length of the list: rules marked as configured but empty give a
// notifier that neither rings nor runs anything.
Notifier::Notifier(const core::Config& config) : bells_(config.display.audio_alerts) {
    if (!config.notify_configured) {
        // Without rules the terminal rings for tier A, as it always has.
        core::NotifyRule tier_a;
        tier_a.tiers = "A";
        tier_a.bell = 1;
        rules_.push_back(Rule{tier_a});
        return;
    }
    for (const auto& rule : config.notify) rules_.push_back(Rule{rule});
}

// An empty filter accepts every row, and the filters that are set must all accept. Tiers "AB" with
// symbol XYZ takes a tier B row of XYZ and refuses a tier C one.
bool Notifier::matches(const Rule& rule, const core::AlertRow& row) const {
    const auto& c = rule.config;
    if (!c.tiers.empty()) {
        const char tier = row.tier == quorvalis::types::QualityTier::A   ? 'A'
                          : row.tier == quorvalis::types::QualityTier::B ? 'B'
                                                                         : 'C';
        if (c.tiers.find(tier) == std::string::npos) return false;
    }
    if (!c.types.empty()) {
        // Larger codes are refused before the cast to char, which could fold them onto a letter:
        // 0x141 would become 0x41, "A".
        if (row.alert_type_code > 0x7F || c.types.find(static_cast<char>(row.alert_type_code)) == std::string::npos)
            return false;
    }
    if (!c.symbols.empty()) {
        // Only the row's symbol is normalised here, so the configured ones must already be in that
        // form.
        const std::string symbol = core::normalize_symbol(row.symbol);
        if (std::find(c.symbols.begin(), c.symbols.end(), symbol) == c.symbols.end()) return false;
    }
    return true;
}

// The interval starts when the command is fired and applies even if it could not be started, since
// the runner's answer is dropped.
void Notifier::fire(Rule& rule, const core::AlertRow& row, std::uint64_t count, Clock::time_point now) {
    rule.next = now + std::chrono::milliseconds(rule.config.interval_ms);
    rule.pending = 0;
    if (run_) (void)run_(expand_placeholders(rule.config.command, row, count));
}

// Bells know no interval: every matching row rings, and the largest number wins, so rules asking
// for 1 and 3 give 3, not 4.
std::size_t Notifier::on_row(const core::AlertRow& row, Clock::time_point now) {
    std::size_t bells = 0;
    for (auto& rule : rules_) {
        if (!matches(rule, row)) continue;
        if (bells_) bells = std::max<std::size_t>(bells, rule.config.bell);
        if (rule.config.command.empty()) continue;
        // With an interval of 10 s, a row at 0 s fires with count 1, and rows at 2 s and 5 s raise
        // pending to 2. A tick at 10 s then fires with count 2 and the row of 5 s; a new row
        // arriving before that tick fires instead, with count 3.
        if (now >= rule.next) {
            fire(rule, row, rule.pending + 1, now);
        } else {
            ++rule.pending;
            rule.last = row;
        }
    }
    return bells;
}

// Rules without a command are never counted in on_row, so they are passed over here.
void Notifier::tick(Clock::time_point now) {
    for (auto& rule : rules_) {
        if (rule.pending > 0 && now >= rule.next) fire(rule, rule.last, rule.pending, now);
    }
}

}  // namespace tapewatch
