/*
 * Turns the set-up a run would use into a list of pass or fail lines, prints the list and derives
 * the exit status from it. run_check tests the log first, then the alert source; for the broker it
 * runs check_broker as a coroutine on an io_context of its own. check_broker goes from connection
 * to heartbeat, exchange, queue and dead-letter queue, adding its findings to the one vector that
 * run_check owns. A failure that leaves nothing to build on ends the coroutine after its line, so
 * a short report means that the later steps were not tried, not that they passed.
 */
#include "tools/tapewatch/check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/common/rabbitmq.hpp"
#include "platform/amqp/uri.hpp"
#include "tools/tapewatch-core/sources/broker/broker_source.hpp"
#include "tools/tapewatch-core/sources/websocket/ws_url.hpp"

namespace tapewatch {

namespace {

namespace amqp = platform::amqp;
namespace common = quorvalis::common;
using boost::asio::awaitable;
using core::BrokerSource;

CheckLine ok(std::string name, std::string detail) { return CheckLine{true, std::move(name), std::move(detail)}; }
CheckLine fail(std::string name, std::string detail) { return CheckLine{false, std::move(name), std::move(detail)}; }

// The text is copied into a string at once, because strerror may reuse its buffer on the next
// call.
std::string os_error(int err) { return std::strerror(err); }

// Predicts whether a run could append to the log, without opening or creating it. lstat looks at
// the path itself, so a symbolic link counts as "not a regular file" even when it points to one;
// the O_NOFOLLOW in commands.cpp refuses a link in the same way.
CheckLine check_log(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return fail("log " + path, "not a regular file: a run logs nothing");
        if (::access(path.c_str(), W_OK) != 0) return fail("log " + path, os_error(errno) + ": a run logs nothing");
        return ok("log " + path, "appended to");
    }
    // errno is still lstat's, since the branch above returns on every path. ENOENT is the one
    // error that leads on to the folder test; a missing folder gives it too, and the access call
    // below then reports that.
    if (errno != ENOENT) return fail("log " + path, os_error(errno) + ": a run logs nothing");
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent path, which access would reject, so the current folder
    // stands in for it.
    if (folder.empty()) folder = ".";
    // Creating a file needs both write and search permission on its folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return fail("log " + path,
                    fmt::format("cannot be created in {}: {}: a run logs nothing", folder.string(), os_error(errno)));
    return ok("log " + path, "created by the first run");
}

// A refused declaration closes its channel: each step that can be refused gets a channel of its
// own.
awaitable<std::expected<std::shared_ptr<amqp::Channel>, amqp::Error>> fresh(amqp::Connection& connection) {
    co_return co_await connection.open_channel();
}

// The broker's reply text says what it refused; an error without one falls back to its general
// message, so the detail is not left blank.
std::string refusal(const amqp::Error& error) {
    return error.reply_text().empty() ? error.message() : error.reply_text();
}

// Declares a queue with a run's options and turns the broker's verdict into one line. The caller
// must have found the queue passively first, because this declaration is not passive and would
// create a missing one. The parameters taken by reference are used after suspensions, so they must
// live until the coroutine ends; both callers await it at once with named strings.
awaitable<void> check_queue_arguments(amqp::Connection& connection, std::vector<CheckLine>& lines,
                                      const std::string& what, const std::string& queue,
                                      amqp::QueueDeclareOptions wanted) {
    auto channel = co_await fresh(connection);
    if (!channel) {
        lines.push_back(fail(what, channel.error().message()));
        co_return;
    }
    auto declared = co_await (*channel)->queue_declare(queue, std::move(wanted));
    if (declared) {
        lines.push_back(ok(what, "as wanted"));
    } else if (common::is_inequivalent_arguments(declared.error())) {
        lines.push_back(fail(what, fmt::format("{}: a run deletes the queue, with its messages, and declares it again",
                                               refusal(declared.error()))));
    } else {
        lines.push_back(fail(what, refusal(declared.error())));
    }
}

// Holds config and lines by reference across every suspension; run_check keeps both alive until
// its io_context has run out of work. Problems are reported as lines, and an exception that
// escapes is turned into a line by run_check.
awaitable<void> check_broker(const core::Config& config, std::vector<CheckLine>& lines) {
    const auto& settings = config.rabbitmq;
    auto uris = amqp::parse_uri_list(settings.url);
    if (!uris) {
        lines.push_back(fail("broker", uris.error().message()));
        co_return;
    }
    // The loop below uses positions in uris to index texts, so both calls must split the setting
    // into the same entries in the same order.
    const auto texts = amqp::split_uri_list(settings.url);

    // Every broker of the list on its own: a run fails over to the next, so one that is down is
    // worth knowing before it is needed.
    std::shared_ptr<amqp::Connection> connection;
    for (std::size_t i = 0; i < uris->size(); ++i) {
        const std::string name =
            uris->size() == 1 ? fmt::format("broker {}", amqp::mask_password(texts[i]))
                              : fmt::format("broker {} of {} {}", i + 1, uris->size(), amqp::mask_password(texts[i]));
        // A copy, because the name and heartbeat are set for this check alone and connect then
        // takes the object over.
        amqp::Uri uri = (*uris)[i];
        uri.connection_name = fmt::format("{} {} --check", amqp::default_connection_name(), settings.terminal_name);
        // Propose what a run proposes, so the heartbeat reported is the one a run would get.
        if (!uri.heartbeat) uri.heartbeat = BrokerSource::DEFAULT_HEARTBEAT_S;
        auto connected = co_await amqp::Connection::connect(std::move(uri));
        if (!connected) {
            lines.push_back(fail(name, connected.error().message()));
            continue;
        }
        lines.push_back(ok(name, "reachable"));
        // The first broker that answers keeps its connection for all the later steps, and the
        // others are closed once they have proved reachable. With broker 1 down and brokers 2 and
        // 3 up, 2 is kept and 3 is closed.
        if (connection)
            co_await (*connected)->close();
        else
            connection = std::move(*connected);
    }
    // Each failed attempt has already left its own line, so nothing is added here.
    if (!connection) co_return;

    // Read from the kept connection, so the figure is that of the first reachable broker only.
    if (const auto heartbeat = connection->heartbeat_seconds(); heartbeat == 0)
        lines.push_back(fail("heartbeat", "off: a broker that stops answering goes unnoticed"));
    else
        lines.push_back(ok("heartbeat", fmt::format("{} s", heartbeat)));

    const std::string exchange_name = "exchange " + settings.alerts_exchange;
    {
        auto channel = co_await fresh(*connection);
        if (!channel) {
            lines.push_back(fail(exchange_name, channel.error().message()));
            co_return;
        }
        amqp::ExchangeDeclareOptions passive;
        passive.passive = true;
        auto found = co_await (*channel)->exchange_declare(settings.alerts_exchange, "fanout", std::move(passive));
        // Absence fails here, while an absent queue further down passes: a run can create either,
        // but an exchange that only the run has declared receives nothing yet. Whatever this
        // answer is, the coroutine goes on to the queues.
        if (!found && found.error().is_not_found()) {
            lines.push_back(fail(exchange_name, "does not exist: a run declares it, but no publisher sends to it yet"));
        } else if (!found) {
            lines.push_back(fail(exchange_name, refusal(found.error())));
        } else {
            // The type is not part of a passive answer: the run's own declaration of the existing
            // exchange is accepted only when it is a durable fanout exchange already.
            // Named steps, no conditional around a co_await: g++ 12 destroys temporaries of such
            // an expression twice.
            auto typed = co_await fresh(*connection);
            if (!typed) {
                lines.push_back(fail(exchange_name, typed.error().message()));
            } else {
                amqp::ExchangeDeclareOptions wanted = common::fanout_options();
                auto same = co_await (*typed)->exchange_declare(settings.alerts_exchange, "fanout", std::move(wanted));
                if (same)
                    lines.push_back(ok(exchange_name, "a durable fanout exchange"));
                else
                    lines.push_back(fail(exchange_name, refusal(same.error())));
            }
        }
    }

    // The queue a run would take: the first candidate nobody consumes, or the first that does
    // not exist yet. Only a consumer count is asked for; nothing is declared on the way.
    const std::string own = common::candidate_queue_name(settings.alerts_exchange, settings.terminal_name, 0);
    std::optional<std::string> chosen;
    // Stays empty when the chosen name does not exist yet. That later decides between "exists" and
    // "a run creates it", and whether there are arguments to compare.
    std::optional<amqp::QueueDeclareResult> chosen_state;
    std::uint32_t own_consumers = 0;
    std::shared_ptr<amqp::Channel> probing;
    // Example: names 0 and 1 have consumers and name 2 does not exist. Index 0 stores its consumer
    // count for the report, index 1 is passed over, and index 2 becomes the chosen name without a
    // state.
    for (std::uint32_t index = 0; index < BrokerSource::MAX_ATTEMPTS && !chosen; ++index) {
        const std::string name = common::candidate_queue_name(settings.alerts_exchange, settings.terminal_name, index);
        // A probe that finds its queue leaves the channel open, so one channel serves the whole
        // search and is replaced only if it has gone.
        if (!probing || !probing->is_connected()) {
            auto channel = co_await fresh(*connection);
            if (!channel) {
                lines.push_back(fail("queue", channel.error().message()));
                co_return;
            }
            probing = std::move(*channel);
        }
        amqp::QueueDeclareOptions passive;
        passive.passive = true;
        auto probe = co_await probing->queue_declare(name, std::move(passive));
        // Not found is a useful answer, a free name. Any other refusal, such as that for a queue
        // exclusive to another connection, ends the check.
        if (!probe && !probe.error().is_not_found()) {
            lines.push_back(fail("queue " + name, refusal(probe.error())));
            co_return;
        }
        if (probe && probe->consumer_count > 0) {
            if (index == 0) own_consumers = probe->consumer_count;
            continue;
        }
        // An existing queue without consumers is as free as a missing one, whatever messages wait
        // in it.
        chosen = name;
        if (probe) chosen_state = *probe;
    }
    if (!chosen) {
        lines.push_back(fail("queue", fmt::format("every one of the {} names for terminal {} is held now",
                                                  BrokerSource::MAX_ATTEMPTS, settings.terminal_name)));
        co_return;
    }
    const std::string state = chosen_state ? fmt::format("exists, {} messages waiting", chosen_state->message_count)
                                           : std::string("does not exist yet: a run creates it");
    // A fallback name counts as FAIL although a run could still take it, so the exit status shows
    // that the terminal's first name is occupied.
    if (*chosen == own)
        lines.push_back(ok("queue " + own, fmt::format("free ({})", state)));
    else
        lines.push_back(
            fail("queue " + own, fmt::format("held now by another consumer ({} attached): a run would take {} ({})",
                                             own_consumers, *chosen, state)));

    // The arguments the run would declare come from the library's own declarations, so this
    // check follows any change to them.
    const common::WantedQueues queues = common::wanted_queues(*chosen, {.type = settings.queue_type,
                                                                        .message_ttl_ms = BrokerSource::MESSAGE_TTL_MS,
                                                                        .dlq_ttl_ms = BrokerSource::DLQ_TTL_MS,
                                                                        .expires_ms = settings.queue_expires_ms});
    const std::string& dlq = queues.dlq.name;
    // An absent queue is not compared, because the declaration would create it.
    if (chosen_state) {
        const std::string what = "queue arguments " + *chosen;
        co_await check_queue_arguments(*connection, lines, what, *chosen, queues.queue.options);
    }

    // The search may have ended with a not-found answer, which closes the channel it came on, so
    // this step opens its own.
    auto channel = co_await fresh(*connection);
    if (!channel) {
        lines.push_back(fail("dead-letter queue " + dlq, channel.error().message()));
        co_return;
    }
    amqp::QueueDeclareOptions passive;
    passive.passive = true;
    auto dead = co_await (*channel)->queue_declare(dlq, std::move(passive));
    if (!dead && dead.error().is_not_found()) {
        lines.push_back(ok("dead-letter queue " + dlq, "does not exist yet: a run creates it"));
    } else if (!dead) {
        lines.push_back(fail("dead-letter queue " + dlq, refusal(dead.error())));
    } else {
        lines.push_back(ok("dead-letter queue " + dlq, fmt::format("{} messages", dead->message_count)));
        const std::string what = "dead-letter queue arguments " + dlq;
        co_await check_queue_arguments(*connection, lines, what, dlq, queues.dlq.options);
    }
    co_await connection->close();
}

}  // namespace

// The mark is padded to four columns and followed by two blanks, so the names line up under each
// other whether the line says ok or FAIL.
std::string render_check_lines(const std::vector<CheckLine>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += fmt::format("{:<4}  {}: {}\n", line.ok ? "ok" : "FAIL", line.name, line.detail);
    return out;
}

// Collects first and prints last, so the lines gathered before a broker check broke off still
// appear. No failed check stops the tests that do not depend on it: a bad log path, for instance,
// still leaves the source to be examined.
int run_check(const core::Config& config, const SourceChoice& source, const std::string& log_path,
              const std::string& broker_problem) {
    std::vector<CheckLine> lines;
    lines.push_back(check_log(log_path));
    switch (source.kind) {
        case SourceChoice::Kind::Replay:
            // Only permission to read is tested; the recording's content is not looked at.
            if (::access(source.replay_file.c_str(), R_OK) == 0)
                lines.push_back(ok("source", fmt::format("replay of {}", source.replay_file)));
            else
                lines.push_back(fail("source", fmt::format("replay of {}: {}", source.replay_file, os_error(errno))));
            break;
        case SourceChoice::Kind::WebSocket: {
            // The query, where the API key travels, is left out.
            const std::string_view url = source.websocket_url;
            // No connection is tried, so this line is ok in every case and only shows where a run
            // would connect. Without a question mark find returns npos, and substr then keeps the
            // whole URL.
            lines.push_back(
                ok("source", fmt::format("WebSocket ({})", core::mask_websocket_url(url.substr(0, url.find('?'))))));
            break;
        }
        case SourceChoice::Kind::Broker:
            // Settings that start-up would refuse end the broker check before any connection is
            // tried.
            if (!broker_problem.empty()) {
                lines.push_back(fail("source", fmt::format("RabbitMQ: {}", broker_problem)));
                break;
            }
            lines.push_back(ok(
                "source", fmt::format("RabbitMQ ({}), terminal {}", platform::amqp::mask_password(config.rabbitmq.url),
                                      config.rabbitmq.terminal_name)));
            try {
                // A single thread runs this context, which is what the hint of 1 states, so lines
                // needs no lock.
                boost::asio::io_context io(1);
                std::exception_ptr failure;
                // The completion handler receives whatever exception left the coroutine. It is
                // kept and thrown again after run returns, so the catch below can add it as a line
                // behind those already gathered.
                boost::asio::co_spawn(io, check_broker(config, lines),
                                      [&](std::exception_ptr error) { failure = std::move(error); });
                io.run();
                if (failure) std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                lines.push_back(fail("broker", e.what()));
            }
            break;
    }

    const std::string out = render_check_lines(lines);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    for (const auto& line : lines)
        if (!line.ok) return 1;
    return 0;
}

}  // namespace tapewatch
