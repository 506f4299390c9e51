#pragma once
// Runs tests/ws_server.py (Debian's Python with python3-websockets) as a child process and
// collects the JSON lines it reports. Used by the WebSocket source's tests and its benchmark; the
// test thread reads what the peer saw while the source runs on its own thread.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tapewatch::test {

class WsPeer {
public:
    /// Starts the peer with `args` and waits until it listens. Throws when it cannot start,
    /// which fails the test: the peer is part of the test, never optional.
    explicit WsPeer(std::vector<std::string> args) {
        std::vector<std::string> argv_text{
            "/usr/bin/python3", "-u",
            std::string(TAPEWATCH_SOURCE_DIR) + "/tools/tapewatch-core/sources/websocket/tests/ws_server.py"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start /usr/bin/python3 for the WebSocket peer");
        }
        out_ = ::fdopen(fds[0], "r");
        reader_ = std::thread([this] { read_lines(); });
        bool up = wait_until([](const std::vector<std::string>&) { return true; }, std::chrono::seconds(20),
                             /*listening=*/true);
        if (!up) {
            stop();
            throw std::runtime_error("the WebSocket peer did not start listening");
        }
    }

    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;
    ~WsPeer() { stop(); }

    [[nodiscard]] int port() const { return port_; }

    /// Every line reported so far (JSON objects, one per event the peer saw).
    [[nodiscard]] std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    /// Waits until `done` holds for the lines reported so far; false after `timeout`.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds timeout,
                    bool listening = false) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return listening ? port_ != 0 || ended_ : done(lines_); }) &&
               (!listening || port_ != 0);
    }

    /// Waits for a line containing `needle`.
    bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
        return wait_until(
            [&](const std::vector<std::string>& all) {
                for (const auto& l : all)
                    if (l.find(needle) != std::string::npos) return true;
                return false;
            },
            timeout);
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (out_ != nullptr) {
            ::fclose(out_);
            out_ = nullptr;
        }
    }

private:
    void read_lines() {
        char* buffer = nullptr;
        std::size_t size = 0;
        ssize_t n;
        while ((n = ::getline(&buffer, &size, out_)) > 0) {
            std::string line(buffer, static_cast<std::size_t>(n));
            while (!line.empty() && line.back() == '\n') line.pop_back();
            std::lock_guard lock(mutex_);
            if (line.rfind("LISTENING ", 0) == 0)
                port_ = std::stoi(line.substr(10));
            else
                lines_.push_back(std::move(line));
            changed_.notify_all();
        }
        ::free(buffer);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    int port_ = 0;
    bool ended_ = false;
};

}  // namespace tapewatch::test
