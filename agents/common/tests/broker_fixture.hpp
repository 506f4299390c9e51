#pragma once
// What the pool's and the topology's broker tests share: a scope with the test broker stopped,
// and a fixture that gives each test the broker's URL, a log capture and a runtime to await in.

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agents/common/rabbitmq.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime.hpp"

namespace quorvalis::common::test {

// Stops the test broker for one scope and always starts it again, since every later test
// shares it.
class BrokerStopped {
public:
    BrokerStopped() { tapewatch::test::stop_broker(); }
    ~BrokerStopped() {
        try {
            tapewatch::test::start_broker();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the broker did not start again: " << e.what();
        }
    }
    BrokerStopped(const BrokerStopped&) = delete;
    BrokerStopped& operator=(const BrokerStopped&) = delete;
};

class BrokerTest : public testing::Test {
protected:
    // Broker tests fail, never skip, without their broker: the support library throws.
    void SetUp() override { url = tapewatch::test::amqp_url(); }

    std::shared_ptr<RabbitMQPool> make_pool(std::size_t size = 1) {
        auto pool = runtime.run(RabbitMQPool::create({url, size}));
        EXPECT_TRUE(pool.has_value()) << pool.error().to_string();
        return pool ? std::move(*pool) : nullptr;
    }

    std::string url;
    tapewatch::test::LogCapture logs;
    tapewatch::test::Runtime runtime;
};

}  // namespace quorvalis::common::test
