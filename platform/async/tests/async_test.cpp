#include "platform/async/channel.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/async/select.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/watch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::make_channel;
using platform::async::make_watch;
using platform::async::Unavailable;

// Runs `body` on a strand of a context served by `threads` threads and returns once it has
// finished. A lost wake-up would leave it waiting: the guard turns that into a failure instead of
// a hung test.
template <class Body>
void run_on_pool(int threads, Body body) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    asio::co_spawn(strand, body(asio::any_io_executor(strand)), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run_for(60s); });
    for (auto& t : pool) t.join();
    ASSERT_TRUE(done) << "the coroutine never finished (lost wake-up or deadlock)";
    if (failure) std::rethrow_exception(failure);
}

// ASSERT_* returns, which a coroutine may not do.
#define CO_ASSERT_TRUE(cond)                      \
    if (!(cond)) {                                \
        ADD_FAILURE() << "expected true: " #cond; \
        co_return;                                \
    }

// A new strand on the same context as `ex` (a strand of a strand would serialise everything).
asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    return asio::make_strand(io);
}

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(Channel, EveryItemOfSeveralProducersArrivesOnceInPerProducerOrderThenCloses) {
    constexpr int producers = 4;
    constexpr int per_producer = 5000;
    run_on_pool(3, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<std::pair<int, int>>(ex);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([p, sender = tx] {
                for (int i = 0; i < per_producer; ++i) sender.send({p, i});
            });
        }
        { auto last = std::move(tx); }  // only the producer threads' copies remain
        std::vector<int> next(producers, 0);
        int total = 0;
        while (auto item = co_await rx.async_receive()) {
            EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
            next[item->first] = item->second + 1;
            ++total;
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(total, producers * per_producer);
    });
}

TEST(Channel, PingPongAcrossThreadsNeverLosesAWakeUp) {
    // The consumer parks before almost every send, so a send racing the parking is exercised
    // thousands of times.
    run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [to_worker, worker_rx] = make_channel<int>(ex);
        auto [to_main, main_rx] = make_channel<int>(ex);
        std::thread worker([rx = std::move(worker_rx), tx = std::move(to_main)]() mutable {
            asio::io_context io;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    while (auto v = co_await rx.async_receive()) tx.send(*v + 1);
                },
                asio::detached);
            io.run();
        });
        for (int i = 0; i < 20000; ++i) {
            to_worker.send(i);
            auto back = co_await main_rx.async_receive();
            EXPECT_EQ(back, std::optional(i + 1));
        }
        { auto drop = std::move(to_worker); }
        EXPECT_EQ(co_await main_rx.async_receive(), std::nullopt);
        worker.join();
    });
}

TEST(Channel, TryReceiveTellsEmptyFromClosed) {
    struct Case {
        const char* name;
        int sent;
        bool drop_sender;
        bool keep_copy;
        std::vector<std::optional<int>> expected;  // nullopt: Empty
        Unavailable end;
    };
    const std::vector<Case> cases = {
        {"nothing sent, sender alive", 0, false, false, {}, Unavailable::Empty},
        {"nothing sent, sender dropped", 0, true, false, {}, Unavailable::Closed},
        {"items queued survive the last sender", 2, true, false, {0, 1}, Unavailable::Closed},
        {"a copy keeps the channel open", 1, true, true, {0}, Unavailable::Empty},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<int>(io.get_executor());
        std::optional<platform::async::Sender<int>> copy;
        if (c.keep_copy) copy.emplace(tx);
        for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
        if (c.drop_sender) {
            auto gone = std::move(tx);
        }
        for (auto want : c.expected) {
            auto got = rx.try_receive();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *want);
        }
        auto last = rx.try_receive();
        ASSERT_FALSE(last.has_value());
        EXPECT_EQ(last.error(), c.end);
    }
}

TEST(Channel, SendAfterTheReceiverIsGoneIsDroppedAndReported) {
    asio::io_context io;
    auto [tx, rx] = make_channel<std::string>(io.get_executor());
    EXPECT_TRUE(tx.send("kept"));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("dropped"));
}

TEST(Channel, CancelWaitEndsAPendingReadinessWaitAndTakesNothing) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(io.get_executor());
    std::vector<boost::system::error_code> ends;
    rx.async_wait_ready([&](boost::system::error_code ec, bool) { ends.push_back(ec); });
    rx.cancel_wait();
    io.run();
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0], asio::error::operation_aborted);
    // Nothing was taken and the channel works on: a later wait sees the item sent after.
    ASSERT_TRUE(tx.send(7));
    rx.async_wait_ready([&](boost::system::error_code ec, bool) { ends.push_back(ec); });
    rx.cancel_wait();  // nothing parked: the wait completes as ready
    io.restart();
    io.run();
    ASSERT_EQ(ends.size(), 2U);
    EXPECT_FALSE(ends[1]);
    EXPECT_EQ(rx.try_receive().value_or(-1), 7);
}

TEST(Select, ALosingReadinessWaitTakesNothingAndALateFinisherKeepsItsValue) {
    run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<int>(ex);
        asio::steady_timer timer(ex, 0ms);
        // The timer wins; the parked readiness wait is cancelled without taking anything.
        auto sel = co_await platform::async::select(timer.async_wait(asio::use_awaitable), rx.async_wait_ready());
        EXPECT_EQ(sel.first, 0u);
        EXPECT_FALSE(sel.has<1>());
        tx.send(7);
        EXPECT_EQ(rx.try_receive().value_or(-1), 7);

        // Both ready at once: the first argument wins, and the second still reports its value.
        tx.send(8);
        auto [wtx, wrx] = make_watch(ex, false);
        wtx.send(true);
        auto both = co_await platform::async::select(wrx.async_changed(), rx.async_receive());
        EXPECT_EQ(both.first, 0u);
        CO_ASSERT_TRUE(both.has<0>());
        EXPECT_TRUE(both.get<0>());
        // A value taken by the losing branch must not be dropped.
        CO_ASSERT_TRUE(both.has<1>());
        EXPECT_EQ(both.get<1>(), std::optional(8));
    });
}

TEST(Watch, ChangesReachEveryReceiverAndClosingEndsTheirWaits) {
    run_on_pool(3, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_watch(ex, false);
        std::vector<platform::async::JoinHandle<bool>> waiting;
        for (int i = 0; i < 8; ++i) {
            auto mine = tx.subscribe();
            waiting.push_back(platform::async::spawn(fresh_strand(ex), [](auto r) -> asio::awaitable<bool> {
                auto value = co_await r.async_wait_for([](bool v) { return v; });
                co_return value.value_or(false);
            }(std::move(mine))));
        }
        std::thread setter([copy = tx] { copy.send(true); });
        setter.join();
        for (auto& w : waiting) {
            auto result = co_await w.async_join();
            CO_ASSERT_TRUE(result.has_value());
            EXPECT_TRUE(*result);
        }
        // A change made before the wait is not missed, and is seen once.
        EXPECT_TRUE(co_await rx.async_changed());
        EXPECT_TRUE(rx.current());
        EXPECT_FALSE(rx.has_changed());
        // With every sender gone the wait ends with false instead of hanging.
        { auto gone = std::move(tx); }
        EXPECT_FALSE(co_await rx.async_changed());
        EXPECT_FALSE(co_await rx.async_changed());
    });
}

TEST(Watch, WaitingForReadinessTakesNothingAndACancelledWaitEndsQuietly) {
    run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_watch(ex, false);
        // Raced against a short timer with nothing sent: the timer wins, and the cancelled wait
        // ends with its own error code instead of throwing.
        asio::steady_timer soon(ex, 20ms);
        auto first = co_await platform::async::select(rx.async_wait_ready(asio::as_tuple(asio::use_awaitable)),
                                                      soon.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(first.first, 1u);
        CO_ASSERT_TRUE(first.has<0>());
        EXPECT_EQ(std::get<0>(first.get<0>()), asio::error::operation_aborted);
        // A change makes it ready, and stays unseen for the receiver to take.
        tx.send(true);
        co_await rx.async_wait_ready();
        EXPECT_TRUE(rx.has_changed());
        EXPECT_TRUE(rx.current_and_mark_seen());
        // With every sender gone it is ready for good.
        EXPECT_FALSE(rx.is_closed());
        { auto gone = std::move(tx); }
        co_await rx.async_wait_ready();
        EXPECT_TRUE(rx.is_closed());
        EXPECT_FALSE(rx.has_changed());
    });
}

TEST(Watch, SendingWithNoReceiverLeftIsHarmless) {
    asio::io_context io;
    auto [tx, rx] = make_watch(io.get_executor(), 0);
    { auto gone = std::move(rx); }
    tx.send(5);
    EXPECT_EQ(tx.subscribe().current(), 5);
}

struct Pair {
    long a = 0;
    long b = 0;
};

struct Inside {
    std::atomic<int> writers{0};
    std::atomic<int> readers{0};
    std::atomic<bool> violated{false};
};

// A coroutine's parameters live in its frame; a lambda's captures would not outlive the call.
asio::awaitable<void> mixed_user(platform::async::RwLock<Pair>* lock, Inside* inside, int t) {
    for (int i = 0; i < 300; ++i) {
        if ((i + t) % 3 == 0) {
            auto w = co_await lock->async_write();
            if (inside->writers.fetch_add(1) != 0 || inside->readers.load() != 0) inside->violated = true;
            ++w->a;
            co_await yield_once();  // another thread gets its chance to break in
            ++w->b;
            inside->writers.fetch_sub(1);
        } else {
            auto r = co_await lock->async_read();
            inside->readers.fetch_add(1);
            if (inside->writers.load() != 0 || r->a != r->b) inside->violated = true;
            co_await yield_once();
            inside->readers.fetch_sub(1);
        }
    }
}

TEST(RwLock, WritersExcludeEveryoneUnderConcurrency) {
    run_on_pool(4, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        platform::async::RwLock<Pair> lock(ex);
        Inside inside;
        std::vector<platform::async::JoinHandle<void>> tasks;
        for (int t = 0; t < 8; ++t)
            tasks.push_back(platform::async::spawn(fresh_strand(ex), mixed_user(&lock, &inside, t)));
        for (auto& task : tasks) EXPECT_TRUE((co_await task.async_join()).has_value());
        EXPECT_FALSE(inside.violated);
        auto r = co_await lock.async_read();
        EXPECT_EQ(r->a, 8 * 100);
        EXPECT_EQ(r->b, r->a);
    });
}

using Log = platform::async::Sender<std::string>;

asio::awaitable<void> logged_writer(platform::async::RwLock<int>* lock, Log log,
                                    platform::async::Receiver<int>* release) {
    auto g = co_await lock->async_write();
    log.send("W1 in");
    co_await release->async_receive();
    log.send("W1 out");
}

asio::awaitable<void> logged_reader(platform::async::RwLock<int>* lock, Log log, std::string name,
                                    platform::async::Receiver<int>* release) {
    auto g = co_await lock->async_read();
    log.send(name + " in");
    co_await release->async_receive();
    log.send(name + " out");
}

TEST(RwLock, WaitersAreServedInArrivalOrder) {
    // R0 holds the lock; W1, R2, R3 queue up. R2 must not overtake W1 even though readers could
    // share with R0; R2 and R3 then share.
    run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        platform::async::RwLock<int> lock(ex, 0);
        auto r0 = co_await lock.async_read();
        auto [log_tx, log_rx] = make_channel<std::string>(ex);
        auto [rel_tx, rel_rx] = make_channel<int>(ex);
        auto [rel2_tx, rel2_rx] = make_channel<int>(ex);
        auto [rel3_tx, rel3_rx] = make_channel<int>(ex);
        auto w1 = platform::async::spawn(fresh_strand(ex), logged_writer(&lock, log_tx, &rel_rx));
        // Until W1 is queued a reader could still join R0; from then on try_read fails.
        while (lock.try_read()) co_await yield_once();
        auto r2 = platform::async::spawn(fresh_strand(ex), logged_reader(&lock, log_tx, "R2", &rel2_rx));
        auto r3 = platform::async::spawn(fresh_strand(ex), logged_reader(&lock, log_tx, "R3", &rel3_rx));
        for (int i = 0; i < 50; ++i) co_await yield_once();
        EXPECT_EQ(log_rx.size(), 0u) << "nobody may enter while R0 holds the lock ahead of W1";
        r0.unlock();
        EXPECT_EQ(co_await log_rx.async_receive(), std::optional<std::string>("W1 in"));
        for (int i = 0; i < 50; ++i) co_await yield_once();
        EXPECT_EQ(log_rx.size(), 0u) << "readers behind a writer wait for it";
        rel_tx.send(1);
        EXPECT_EQ(co_await log_rx.async_receive(), std::optional<std::string>("W1 out"));
        // Both readers get in while neither has left: they share the lock.
        std::vector<std::string> in;
        for (int i = 0; i < 2; ++i) in.push_back((co_await log_rx.async_receive()).value_or("?"));
        std::ranges::sort(in);
        EXPECT_EQ(in, (std::vector<std::string>{"R2 in", "R3 in"}));
        rel2_tx.send(1);
        rel3_tx.send(1);
        co_await w1.async_join();
        co_await r2.async_join();
        co_await r3.async_join();
    });
}

TEST(RwLock, ACancelledWriterNoLongerHoldsBackTheReadersBehindIt) {
    run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        platform::async::RwLock<int> lock(ex, 0);
        auto r0 = co_await lock.async_read();
        asio::steady_timer soon(ex, 20ms);
        // The writer queues behind R0 and gives up when the timer fires.
        auto gave_up = co_await platform::async::select(lock.async_write(), soon.async_wait(asio::use_awaitable));
        EXPECT_EQ(gave_up.first, 1u);
        EXPECT_FALSE(gave_up.has<0>());
        // With the writer gone a new reader shares with R0 at once, and a writer later gets in.
        EXPECT_TRUE(lock.try_read().has_value());
        r0.unlock();
        auto w = co_await lock.async_write();
        *w = 1;
    });
}

}  // namespace
