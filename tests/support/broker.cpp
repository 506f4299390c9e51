/*
 * Lets tests control a RabbitMQ broker by running scripts/rabbitmq as a child process, and offers
 * small helpers for processes and ports. Commands go through run_command, which captures output
 * and status; `checked` turns a failed status into an exception, and rabbitmqctl adds the script
 * and broker folder in front. The shared broker is found through environment variables and the
 * `env` file in its folder, looked up anew on use. The classes tie a paused broker, a child
 * process or a private broker to a scope and undo it in their destructors.
 */
#include "tests/support/broker.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tapewatch::test {
namespace {

std::string required_env(const char* name, std::string_view what) {
    const char* value = std::getenv(name);
    // A variable that is exported but empty counts as missing.
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(
            fmt::format("{} is not set: this test needs {}; run it through scripts/test, which starts a private "
                        "RabbitMQ and exports it",
                        name, what));
    }
    return value;
}

std::filesystem::path script() { return std::filesystem::path(TAPEWATCH_SOURCE_DIR) / "scripts" / "rabbitmq"; }

std::string checked(const std::vector<std::string>& argv) {
    // The text includes stderr, because run_command merges both streams, so the exception carries
    // the command's own error message.
    auto result = run_command(argv);
    if (result.exit_code != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(fmt::format("`{}` failed with status {}: {}", line, result.exit_code, result.output));
    }
    return result.output;
}

std::string read_env_value(const std::filesystem::path& dir, std::string_view key) {
    std::ifstream env(dir / "env");
    if (!env) throw std::runtime_error(fmt::format("no broker in {}: {}/env is missing", dir.string(), dir.string()));
    std::string line;
    while (std::getline(env, line)) {
        // Needs '=' right after the key, so a longer name that begins with the key does not match.
        // The size test guards the index.
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    throw std::runtime_error(fmt::format("{}/env has no {}", dir.string(), key));
}

}  // namespace

std::string amqp_url() { return required_env("TAPEWATCH_AMQP_URL", "a running RabbitMQ"); }

std::string rabbitmq_dir() { return required_env("TAPEWATCH_RABBITMQ_DIR", "the folder of the running RabbitMQ"); }

std::uint16_t rabbitmq_port() {
    return static_cast<std::uint16_t>(std::stoi(read_env_value(rabbitmq_dir(), "RABBITMQ_NODE_PORT")));
}

std::string amqp_url_with(std::string_view query) {
    std::string url = amqp_url();
    // Starts a query if the URL has none, otherwise extends it: "?a=1" becomes "?a=1&b=2".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += query;
    return url;
}

std::string unique_name(std::string_view prefix) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter calls within one: prefix
    // "q" in process 4711 gives q-4711-0, then q-4711-1.
    return fmt::format("{}-{}-{}", prefix, ::getpid(), counter++);
}

CommandResult run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("run_command: empty argv");
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        // The pointers refer to the strings in `argv`, which outlive the call; execvp needs the
        // null at the end.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only if execvp failed. stderr is already the pipe, so the message ends up in the
        // caller's output, and _exit leaves without flushing stdio buffers copied from the parent.
        std::fprintf(stderr, "cannot run %s\n", args[0]);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    CommandResult result;
    std::array<char, 4096> buffer;
    for (;;) {
        // Reads to the end before waiting: a child that fills the pipe would block, and waitpid
        // with it. The end comes once no process holds the write side, hence the parent's close
        // above; a background process that inherited it would prolong the read.
        const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        result.output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string rabbitmqctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{script().string(), "ctl", rabbitmq_dir()};
    argv.insert(argv.end(), args.begin(), args.end());
    return checked(argv);
}

std::vector<std::string> ctl_rows(const std::vector<std::string>& args) {
    // Built front to back: g++ 12 sees a false out-of-bounds copy in an insert at the front.
    std::vector<std::string> command{"-q"};
    command.insert(command.end(), args.begin(), args.end());
    command.emplace_back("--no-table-headers");
    std::vector<std::string> rows;
    std::istringstream in(rabbitmqctl(command));
    for (std::string row; std::getline(in, row);)
        if (!row.empty()) rows.push_back(row);
    return rows;
}

void stop_broker() { checked({script().string(), "stop", rabbitmq_dir()}); }

void start_broker() {
    // The recorded port is passed back, so the broker is asked to return on the port it had.
    const std::string port = std::to_string(rabbitmq_port());
    checked({script().string(), "start", rabbitmq_dir(), port});
}

void pause_broker() { checked({script().string(), "pause", rabbitmq_dir()}); }
void resume_broker() { checked({script().string(), "resume", rabbitmq_dir()}); }

PausedBroker::~PausedBroker() {
    // An exception leaving a destructor would end the program, so a failed resume is only printed.
    try {
        resume_broker();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "could not resume the broker: %s\n", e.what());
    }
}

void close_all_connections(std::string_view reason) { rabbitmqctl({"close_all_connections", std::string(reason)}); }

void add_user(std::string_view name, std::string_view password, std::string_view configure, std::string_view write,
              std::string_view read) {
    // The user must exist before permissions can be set. The three patterns are given in
    // rabbitmqctl's order, configure, write, read, for the virtual host "/". If the second command
    // fails, the user remains.
    rabbitmqctl({"add_user", std::string(name), std::string(password)});
    rabbitmqctl({"set_permissions", "-p", "/", std::string(name), std::string(configure), std::string(write),
                 std::string(read)});
}

void delete_user(std::string_view name) { rabbitmqctl({"delete_user", std::string(name)}); }

std::string list_queues() {
    return rabbitmqctl({"-q", "list_queues", "--no-table-headers", "name", "messages", "consumers"});
}

std::string list_consumers() {
    return rabbitmqctl({"-q", "list_consumers", "--no-table-headers", "queue_name", "consumer_tag"});
}

long queue_depth(std::string_view queue) {
    // Counts ready messages only; those delivered but not yet acknowledged are left out. An
    // unlisted queue gives -1, which differs from 0 for an empty one.
    std::istringstream lines(rabbitmqctl({"-q", "list_queues", "--no-table-headers", "name", "messages_ready"}));
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos && std::string_view(line).substr(0, tab) == queue) {
            return std::stol(line.substr(tab + 1));
        }
    }
    return -1;
}

long wait_for_queue_depth(std::string_view queue, long expected, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The first query comes before the deadline is looked at, so a zero timeout still gives a real
    // depth. The last depth seen is returned even on timeout, so the caller must compare it. A
    // slow query can overrun the timeout.
    long depth = queue_depth(queue);
    while (depth != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        depth = queue_depth(queue);
    }
    return depth;
}

CommandResult run_python(std::string_view snippet) {
    return run_command({"/usr/bin/python3", "-c", std::string(snippet)});
}

std::uint16_t free_port() {
    boost::asio::io_context io;
    // Port 0 lets the system choose an unused port. It is held only until the acceptor closes on
    // return, so use the number promptly.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::asio::io_context io;
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh socket for each attempt, as one whose connect failed is not reliably reusable. A
        // zero timeout returns false without trying.
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    // Returns once the fork succeeds, not when the program is ready; wait_for_port can follow for
    // a server. The child keeps the test's own output streams.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // kill with 0 or -1 would signal the whole process group or every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child, which would otherwise stay as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

PrivateBroker::PrivateBroker(std::string_view extra_config) {
    // mkdtemp writes the final name over the X's, so the string must be mutable and is used as the
    // path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tapewatch-test-broker.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const auto port = free_port();
    {
        // scripts/rabbitmq keeps a rabbitmq.conf that is already there, so ours wins.
        std::ofstream conf(dir_ / "rabbitmq.conf");
        // extra_config comes after the defaults. The block closes the stream, so the file is
        // complete before the script starts.
        conf << fmt::format(
                    "listeners.tcp.1 = 127.0.0.1:{}\nloopback_users = none\nlog.console = false\n"
                    "log.file.level = warning\n",
                    port)
             << extra_config << "\n";
    }
    auto output = checked({script().string(), "start", dir_.string(), std::to_string(port)});
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // The URL is the last line of the script's output, once trailing line ends are removed; with a
    // single line it is the whole text.
    url_ = output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
}

PrivateBroker::~PrivateBroker() {
    // Stops the broker before deleting the folder it works in. run_command is used without
    // `checked`, so a failed stop status does not throw from the destructor.
    run_command({script().string(), "stop", dir_.string()});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace tapewatch::test
