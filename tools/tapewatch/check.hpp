#pragma once
// `tapewatch --check`: the set-up a run would use, checked one step at a time without starting
// the display. Each check is one line, "ok" or "FAIL" with the reason; secrets never appear
// (URIs are masked, the API key is not shown).
//
// The broker is only looked at: queues and exchanges are found with passive declarations, and
// nothing is consumed. Arguments cannot be read over AMQP, so an existing queue's (and the
// exchange's type) are compared by declaring the existing object again exactly as a run would;
// the broker accepts that only when nothing would change, and refuses it naming the argument
// that differs.

#include <string>
#include <vector>

#include "tools/tapewatch-core/config/config.hpp"
#include "tools/tapewatch/app.hpp"

namespace tapewatch {

struct CheckLine {
    bool ok = true;
    std::string name;    ///< what was checked: "source", "broker 1 of 2 amqp://...", "queue"
    std::string detail;  ///< the finding, or why it failed
};

/// "ok    name: detail" or "FAIL  name: detail", one line each.
std::string render_check_lines(const std::vector<CheckLine>& lines);

/// Runs every check for `config` (overrides applied) and `source`, writing to `log_path` tested
/// for appending without creating it; `broker_problem` is what start-up would refuse in the
/// broker settings (empty when nothing). Prints the lines on standard output and returns the exit
/// status: 0 only when every check passed. Called from main's thread; runs its own runtime.
int run_check(const core::Config& config, const SourceChoice& source, const std::string& log_path,
              const std::string& broker_problem);

}  // namespace tapewatch
