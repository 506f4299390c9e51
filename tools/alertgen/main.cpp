// alertgen: publishes realistic sample evaluated alerts to a fanout exchange, for the demo, the
// end-to-end tests and load runs.
//
//   alertgen --url amqp://guest:guest@127.0.0.1:5672/%2f --rate 3 --count 0
//
// It declares the exchange (durable fanout, as every agent of the system does) before it
// publishes, paces itself on an absolute schedule so that a slow moment does not lower the
// average rate, and stops cleanly on SIGINT or SIGTERM: it closes the connection only once the
// broker has confirmed every message published before.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/amqp/channel.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/amqp/uri.hpp"
#include "tools/alertgen/generator.hpp"

namespace asio = boost::asio;

namespace alertgen {
namespace {

struct Options {
    std::string url = "amqp://guest:guest@127.0.0.1:5672/%2f";
    std::string exchange = "quorvalis.alerts.evaluated";
    std::uint64_t count = 0;
    std::uint64_t first = 0;
    double rate = 2.0;
    std::uint64_t seed = 0;
    double malformed = 0.0;
    bool mark = false;
    bool trace = false;
    bool quiet = false;
};

struct Outcome {
    int status = 0;
    std::uint64_t published = 0;
    std::uint64_t malformed = 0;
};

asio::awaitable<void> publish_all(const Options& opt, const bool& stop, asio::steady_timer& timer, Outcome& out) {
    auto conn = co_await platform::amqp::Connection::connect(opt.url);
    if (!conn) {
        fmt::print(stderr, "alertgen: cannot connect to {}: {}\n", platform::amqp::mask_password(opt.url),
                   conn.error().message());
        out.status = 1;
        co_return;
    }
    auto channel = co_await (*conn)->open_channel();
    if (!channel) {
        fmt::print(stderr, "alertgen: cannot open a channel: {}\n", channel.error().message());
        out.status = 1;
        co_return;
    }
    platform::amqp::ExchangeDeclareOptions durable;
    durable.durable = true;
    if (auto declared = co_await (*channel)->exchange_declare(opt.exchange, "fanout", durable); !declared) {
        fmt::print(stderr, "alertgen: cannot declare exchange {}: {}\n", opt.exchange, declared.error().message());
        out.status = 1;
        co_return;
    }

    // Without confirms a broker may drop what it had not yet written when the connection closes
    // (a quorum queue does, for the last few hundred of a burst): every alert counted as published
    // is one the broker confirmed.
    if (auto confirming = co_await (*channel)->confirm_select(); !confirming) {
        fmt::print(stderr, "alertgen: cannot switch on publisher confirms: {}\n", confirming.error().message());
        out.status = 1;
        co_return;
    }

    Generator generator({.seed = opt.seed, .malformed_fraction = opt.malformed, .mark = opt.mark});
    platform::amqp::Properties props;
    props.content_type = "application/json";
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; !stop && (opt.count == 0 || i < opt.count); ++i) {
        const std::uint64_t seq = opt.first + i;
        if (opt.rate > 0.0) {
            timer.expires_at(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(i) / opt.rate)));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (stop) break;
        }
        const auto now = std::chrono::system_clock::now();
        Document doc = generator.next(seq, now);
        auto sent = co_await (*channel)->basic_publish(opt.exchange, "", doc.body, props);
        if (!sent) {
            fmt::print(stderr, "alertgen: publish failed after {} alerts: {}\n", out.published, sent.error().message());
            out.status = 1;
            break;
        }
        ++out.published;
        if (doc.kind != DocumentKind::Valid) ++out.malformed;
        if (opt.trace) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
            fmt::print("{}\t{}\t{}\t{}\n", seq, ns, kind_name(doc.kind), doc.symbol);
            std::fflush(stdout);
        }
    }
    if (auto confirmed = co_await (*channel)->wait_for_confirms(); !confirmed) {
        fmt::print(stderr, "alertgen: the broker did not confirm every alert: {}\n", confirmed.error().message());
        out.status = 1;
    } else if (*confirmed > 0) {
        fmt::print(stderr, "alertgen: the broker refused {} of {} alerts\n", *confirmed, out.published);
        out.status = 1;
    }
    co_await (*channel)->close();
    co_await (*conn)->close();
}

}  // namespace
}  // namespace alertgen

int main(int argc, char** argv) {
    alertgen::Options opt;
    CLI::App app("alertgen - publishes sample evaluated alerts to a fanout exchange", "alertgen");
    app.add_option("-u,--url", opt.url, "AMQP URL of the broker")->envname("RABBITMQ_URL")->capture_default_str();
    app.add_option("-e,--exchange", opt.exchange, "Fanout exchange to publish to (declared durable)")
        ->capture_default_str();
    app.add_option("-n,--count", opt.count, "Number of alerts to publish, 0 for no end")->capture_default_str();
    app.add_option("--first", opt.first, "Sequence number of the first alert (runs in batches keep their marks apart)")
        ->capture_default_str();
    app.add_option("-r,--rate", opt.rate, "Alerts per second, 0 for as fast as possible")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("-s,--seed", opt.seed, "Seed of the random stream, 0 for a fresh one (printed)");
    app.add_option("-m,--malformed", opt.malformed, "Share of undecodable documents, 0 to 1")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.add_flag("--mark", opt.mark,
                 "Put the sequence number in the symbol (Q00042) and add alertgen_seq and alertgen_sent_unix_ns");
    app.add_flag("--trace", opt.trace,
                 "Print one line per alert on stdout: sequence, send time (unix ns), kind, symbol");
    app.add_flag("-q,--quiet", opt.quiet, "No summary on stderr");
    CLI11_PARSE(app, argc, argv);

    if (opt.seed == 0) opt.seed = std::random_device{}() | 1u;
    if (!opt.quiet) fmt::print(stderr, "alertgen: seed {}\n", opt.seed);

    asio::io_context io;
    bool stop = false;
    alertgen::Outcome outcome;
    // The pacing timer lives here so that a signal can cut a long wait short.
    asio::steady_timer timer(io);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stop = true;
        timer.cancel();
    });
    asio::co_spawn(io, alertgen::publish_all(opt, stop, timer, outcome), [&](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                fmt::print(stderr, "alertgen: {}\n", ex.what());
            }
            outcome.status = 1;
        }
        signals.cancel();
    });
    io.run();
    if (!opt.quiet) {
        fmt::print(stderr, "alertgen: published {} alerts ({} malformed) to {}\n", outcome.published, outcome.malformed,
                   opt.exchange);
    }
    return outcome.status;
}
