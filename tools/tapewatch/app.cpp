#include "tools/tapewatch/app.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tools/tapewatch/logging.hpp"
#include "tools/tapewatch/session.hpp"
#include "tools/tapewatch/sources.hpp"
#include "tools/tapewatch/startup.hpp"
#include "tools/tapewatch/stderr.hpp"

namespace tapewatch {

namespace asio = boost::asio;

int run(core::Config config, SourceChoice source) {
    // Declared before the context, so it outlives every task the context may still destroy.
    const core::Config settings = std::move(config);

    // One thread runs the whole session: the loop, the source and the broker connection's reader
    // and writer hand every alert and every acknowledgement to one another on it, so no alert
    // wakes another thread. Nothing here needs a second one: the recorder writes on a thread of
    // its own, Asio resolves host names on its own, and the only blocking calls are the terminal
    // writes, which pause the source's traffic anyway (the source runs beside the loop).
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception&) {
        write_stderr("Failed building the Runtime\n");
        return 1;
    }

    SourceStarter start;
    if (source.kind == SourceChoice::Kind::Replay) {
        start = [path = std::move(source.replay_file), speed = source.speed](core::AlertEventSender events,
                                                                             core::ShutdownReceiver shutdown) {
            return start_replay_source(path, speed, std::move(events), std::move(shutdown));
        };
    } else if (source.kind == SourceChoice::Kind::WebSocket) {
        start = [url = std::move(source.websocket_url)](core::AlertEventSender events,
                                                        core::ShutdownReceiver shutdown) {
            return start_websocket_source(url, std::move(events), std::move(shutdown));
        };
    } else {
        start = [&settings](core::AlertEventSender events, core::ShutdownReceiver shutdown) {
            return start_broker_source(settings, std::move(events), std::move(shutdown));
        };
    }

    auto parts = SessionParts::terminal(std::move(start));
    // Commands' output belongs with the rest of this run's log, wherever --log put it.
    parts.command_log = log_path(settings);
    // NO_COLOR asks for no colour anywhere: in the box as in the log.
    parts.display_output.colour = colour_from_environment();

    int status = 1;
    // The context's own executor: with one thread a strand would only add a hop to every
    // completion, and the broker connection's strand is made from this executor.
    asio::co_spawn(io->get_executor(), run_session(settings, std::move(parts)),
                   [&](std::exception_ptr error, int result) {
                       status = result;
                       if (error) {
                           // Raw mode has been left by unwinding; report like any fatal error.
                           std::string what = "unknown error";
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               what = e.what();
                           } catch (...) {
                           }
                           write_stderr(core::Error("Tapewatch failed", core::Error(what)).report());
                           spdlog::error("Tapewatch failed: {}", what);
                           status = 1;
                       }
                       // Tasks still running (the broker's binding maintenance, a source left
                       // behind by a failed preparation) end with the runtime.
                       io->stop();
                   });

    io->run();
    io.reset();
    if (auto logger = spdlog::default_logger()) logger->flush();
    return status;
}

}  // namespace tapewatch
