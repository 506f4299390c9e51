#pragma once

// Captures what the code under test logs through spdlog's default logger, so tests can assert
// exact lines and levels.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tapewatch::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    friend bool operator==(const LogLine&, const LogLine&) = default;
    friend void PrintTo(const LogLine& line, std::ostream* os) {
        *os << spdlog::level::to_string_view(line.level).data() << " \"" << line.text << '"';
    }
};
using LogLines = std::vector<LogLine>;

/// A sink that keeps every message it is given (without the pattern: level and payload only).
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LogLines lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    LogLines lines_;
};

/// For its lifetime, the default logger is replaced by one that keeps every line down to DEBUG.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    LogLines lines() const { return sink_->lines(); }
    void clear() { sink_->clear(); }
    std::size_t count(spdlog::level::level_enum level, std::string_view text) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const LogLine& l) { return l.level == level && l.text == text; }));
    }

private:
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tapewatch::test
