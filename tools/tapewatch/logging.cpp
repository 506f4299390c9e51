#include "tools/tapewatch/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "platform/net/write_all.hpp"
#include "platform/text/utf8.hpp"

namespace tapewatch {

namespace {

// Formats the whole line itself: "2026-12-15T05:10:19.123456Z  INFO message". One write(2) per
// line on an O_APPEND descriptor keeps lines whole even when two instances share the file.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    FileSink(int fd, bool colour) : fd_(fd), colour_(colour) {}
    ~FileSink() override { ::close(fd_); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        using namespace std::chrono;
        const auto since_epoch = msg.time.time_since_epoch();
        const auto secs = duration_cast<seconds>(since_epoch);
        const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
        const std::time_t t = secs.count();
        std::tm tm{};
        gmtime_r(&t, &tm);

        const char* name = "TRACE";
        const char* colour = "\x1b[35m";
        switch (msg.level) {
            case spdlog::level::critical:
            case spdlog::level::err:
                name = "ERROR";
                colour = "\x1b[31m";
                break;
            case spdlog::level::warn:
                name = "WARN";
                colour = "\x1b[33m";
                break;
            case spdlog::level::info:
                name = "INFO";
                colour = "\x1b[32m";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                colour = "\x1b[34m";
                break;
            default: break;
        }

        buffer_.clear();
        auto out = std::back_inserter(buffer_);
        if (colour_) fmt::format_to(out, "\x1b[2m");
        fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
        if (colour_)
            fmt::format_to(out, "\x1b[0m {}{:>5}\x1b[0m ", colour, name);
        else
            fmt::format_to(out, " {:>5} ", name);
        // Messages quote what came from outside (alert fields, parse-error excerpts, WebSocket
        // texts, file names). The log is read with cat and tail, so it gets the screen's
        // cleaning: no control character reaches it, and one event stays one line.
        buffer_ += platform::text::sanitize(std::string_view(msg.payload.data(), msg.payload.size()));
        buffer_.push_back('\n');

        // A log that cannot be written is not worth stopping the display for.
        (void)platform::net::write_all(fd_, buffer_);
    }

    void flush_() override {}

private:
    int fd_;
    bool colour_;
    std::string buffer_;
};

}  // namespace

void silence_logging() {
    auto logger = std::make_shared<spdlog::logger>("tapewatch", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
    spdlog::set_default_logger(std::move(logger));
}

bool install_file_logging(const std::string& path, bool colour) {
    // The folder is world-writable: never follow a symlink someone planted, never block on a
    // FIFO, and only ever append to a regular file. The creation mode stays 0666 (less umask)
    // so that other users' runs can share the log.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    auto logger = std::make_shared<spdlog::logger>("tapewatch", std::make_shared<FileSink>(fd, colour));
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    return true;
}

bool colour_from_environment() {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

}  // namespace tapewatch
