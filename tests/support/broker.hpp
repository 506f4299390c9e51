#pragma once

// Test support shared by every broker test: where the broker is, how to poke it from outside
// (rabbitmqctl, stop/start, SIGSTOP/SIGCONT) and an independent AMQP peer (pika).
//
// Every helper throws std::runtime_error with a clear message when the broker or a tool is
// missing, so a test that needs the broker fails (never skips) where none was started.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tapewatch::test {

/// The broker URL from TAPEWATCH_AMQP_URL (set by scripts/test).
std::string amqp_url();
/// The broker folder from TAPEWATCH_RABBITMQ_DIR, for scripts/rabbitmq.
std::string rabbitmq_dir();
/// The broker's AMQP port, read from the folder's env file.
std::uint16_t rabbitmq_port();
/// amqp_url() with the query string `query` appended ("heartbeat=1").
std::string amqp_url_with(std::string_view query);
/// A name that no other test run uses: prefix + pid + counter.
std::string unique_name(std::string_view prefix);

struct CommandResult {
    int exit_code = -1;
    std::string output;  ///< stdout and stderr together
};

/// Runs argv (no shell) and collects its output.
CommandResult run_command(const std::vector<std::string>& argv);
/// Runs `scripts/rabbitmq ctl DIR args...`; throws when it fails.
std::string rabbitmqctl(const std::vector<std::string>& args);
/// rabbitmqctl's rows for a listing (quiet, without headers), empty lines dropped.
std::vector<std::string> ctl_rows(const std::vector<std::string>& args);

/// Stops the broker and starts it again on the same port (scripts/rabbitmq stop / start).
void stop_broker();
void start_broker();
/// SIGSTOP / SIGCONT the broker's VM: a broker that goes silent without closing anything.
void pause_broker();
void resume_broker();
/// Pauses the broker and resumes it when the scope ends, even when the test fails.
class PausedBroker {
public:
    PausedBroker() { pause_broker(); }
    ~PausedBroker();
    PausedBroker(const PausedBroker&) = delete;
    PausedBroker& operator=(const PausedBroker&) = delete;
};

/// rabbitmqctl close_all_connections; the broker sends connection.close 320 CONNECTION_FORCED.
void close_all_connections(std::string_view reason = "closed by test");
/// Adds a user with its own permissions on vhost "/" (regular expressions for configure, write,
/// read); deleted again by delete_user.
void add_user(std::string_view name, std::string_view password, std::string_view configure, std::string_view write,
              std::string_view read);
void delete_user(std::string_view name);
/// `rabbitmqctl list_queues name messages consumers` as tab-separated lines.
std::string list_queues();
/// `rabbitmqctl list_consumers queue_name consumer_tag` as tab-separated lines.
std::string list_consumers();
/// Messages ready in `queue`, or -1 when it does not exist.
long queue_depth(std::string_view queue);
/// Waits until queue_depth(queue) == expected or the timeout passes; returns the last depth.
long wait_for_queue_depth(std::string_view queue, long expected,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Runs a Python snippet with Debian's /usr/bin/python3 (which has pika); the environment is
/// inherited, so the snippet can read TAPEWATCH_AMQP_URL.
CommandResult run_python(std::string_view snippet);

/// A second, private broker in a temporary folder, with extra rabbitmq.conf lines; stopped and
/// removed when the object goes away.
class PrivateBroker {
public:
    explicit PrivateBroker(std::string_view extra_config = {});
    ~PrivateBroker();
    PrivateBroker(const PrivateBroker&) = delete;
    PrivateBroker& operator=(const PrivateBroker&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::string& url() const { return url_; }

private:
    std::filesystem::path dir_;
    std::string url_;
};

/// A free TCP port on loopback (nothing listens on it right after).
std::uint16_t free_port();
/// Waits until something accepts connections on 127.0.0.1:port; false after the timeout.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A child process (no shell) that is killed when the object goes away.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    int pid_ = -1;
};

}  // namespace tapewatch::test
