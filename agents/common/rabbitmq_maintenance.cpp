// Keeping a consumer's queue bound to its fanout exchange while it runs: a broker restart or an
// operator may remove the exchange, and a fanout exchange that is declared again has no bindings.

#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/common/rabbitmq.hpp"

namespace quorvalis::common {

using boost::asio::awaitable;

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::verify_binding(Held& held, const std::string& queue,
                                                                   const std::string& exchange) {
    auto bound = co_await bind_once(held, queue, exchange);
    if (bound) {
        spdlog::debug("Verified binding: queue {} -> exchange {}", queue, exchange);
        co_return Result<void>{};
    }

    // A missing exchange (or queue) is 404; re-creating the exchange cures the first.
    if (!bound.error().is_not_found()) co_return std::move(bound);

    spdlog::info("Exchange {} not found while binding queue {}, re-creating exchange", exchange, queue);
    if (auto declared = co_await declare_fanout(held, exchange); !declared)
        co_return std::unexpected(std::move(declared.error()));
    if (auto rebound = co_await bind_once(held, queue, exchange, " after re-creating"); !rebound)
        co_return std::move(rebound);
    spdlog::info("Re-established binding: queue {} -> exchange {}", queue, exchange);
    co_return Result<void>{};
}

awaitable<RabbitMQPool::Result<void>> RabbitMQPool::ensure_fanout_binding(std::string queue, std::string exchange) {
    Held held;
    auto result = co_await verify_binding(held, queue, exchange);
    co_await close_all(held);
    co_return result;
}

namespace {

awaitable<void> maintain_binding(std::shared_ptr<RabbitMQPool> pool, std::shared_ptr<const HeldQueue> held,
                                 std::string exchange, std::chrono::steady_clock::duration period,
                                 std::optional<QueueSettings> settings) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Deadlines advance from the first tick, so a long pass makes the ticks that fell due meanwhile
    // complete at once and the schedule keeps its phase.
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(deadline);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec == boost::asio::error::operation_aborted) co_return;  // the runtime is stopping
        deadline += period;

        const std::string queue = held->get();
        try {
            if (auto pass = co_await pool->ensure_fanout_binding(queue, exchange); !pass)
                spdlog::warn("Failed to verify binding {} -> {}: {}", queue, exchange, pass.error().to_string());
            // Declaring renews the dead-letter queue's lease: consumed only on a connect, it
            // would otherwise expire under a terminal that stays connected for longer.
            if (settings && settings->expires_ms != 0) {
                WantedQueue dlq = wanted_queues(queue, *settings).dlq;
                if (auto renewed = co_await pool->declare_queue(std::move(dlq)); !renewed)
                    spdlog::warn("Failed to declare dead-letter queue of {}: {}", queue, renewed.error().to_string());
            }
        } catch (const std::exception& e) {
            // The task outlives any one failure; a pass that threw is a failed pass.
            spdlog::warn("Failed to verify binding {} -> {}: {}", queue, exchange, e.what());
        }
    }
}

}  // namespace

void start_binding_maintenance(std::shared_ptr<RabbitMQPool> pool, std::string queue, std::string exchange,
                               std::chrono::steady_clock::duration period) {
    start_binding_maintenance(std::move(pool), std::make_shared<const HeldQueue>(std::move(queue)), std::move(exchange),
                              period);
}

void start_binding_maintenance(std::shared_ptr<RabbitMQPool> pool, std::shared_ptr<const HeldQueue> queue,
                               std::string exchange, std::chrono::steady_clock::duration period,
                               std::optional<QueueSettings> settings) {
    auto executor = pool->executor();
    boost::asio::co_spawn(
        executor, maintain_binding(std::move(pool), std::move(queue), std::move(exchange), period, std::move(settings)),
        boost::asio::detached);
}

}  // namespace quorvalis::common
