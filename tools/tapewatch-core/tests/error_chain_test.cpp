#include "tools/tapewatch-core/error.hpp"

#include <gtest/gtest.h>

namespace {

using tapewatch::core::Error;

TEST(ErrorChain, ReportNumbersCausesOnlyWhenThereAreTwoOrMore) {
    struct Case {
        Error error;
        const char* report;
    };
    const Case cases[] = {
        {Error("top"), "Error: top\n"},
        {Error::from_texts("top", {"inner"}), "Error: top\n\nCaused by:\n    inner\n"},
        {Error::from_texts("Failed to load config from x.toml",
                           {"Failed to read config: x.toml", "No such file or directory"}),
         "Error: Failed to load config from x.toml\n\nCaused by:\n"
         "    0: Failed to read config: x.toml\n    1: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(c.error.report(), c.report);
    }
}

TEST(ErrorChain, ContextPutsTheErrorUnderANewMessage) {
    Error inner = Error::from_texts("pool", {"RabbitMQ error: refused"});
    Error outer = Error("Failed to create alert consumer", inner.context("Failed to create RabbitMQ pool"));
    EXPECT_EQ(outer.chain(),
              (std::vector<std::string>{"Failed to create alert consumer", "Failed to create RabbitMQ pool", "pool",
                                        "RabbitMQ error: refused"}));
    EXPECT_EQ(inner.chain().size(), 2u);  // the original is left as it was
}

}  // namespace
