/*
 * Pins what the program's Error prints and what can be asked of it. Messages form a chain from the
 * outermost to the root cause; a link may be plain text or a typed error, which code can look up
 * by its type. The first tests cover rendering and adding context, the next one typed links from
 * the common library and the AMQP layer, and the last the wording of WebSocketError for each step.
 * Expected texts are exact, so a change of wording has to be made here too.
 */
#include "tools/tapewatch-core/error.hpp"

#include <chrono>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace {

using tapewatch::core::Error;

// A lone message has no "Caused by" part, a single cause is indented without a number, and from
// two causes on they are numbered from 0. The top message never gets a number.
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
        // Both tables of this kind compare inside a loop, where a failure would otherwise not say
        // which row it came from.
        SCOPED_TRACE(c.report);
        EXPECT_EQ(c.error.report(), c.report);
    }
}

TEST(ErrorChain, ContextPutsTheErrorUnderANewMessage) {
    Error inner = Error::from_texts("pool", {"RabbitMQ error: refused"});
    // Context goes on top of the existing chain: "pool" and its cause keep their order below the
    // two newer messages, which makes four links.
    Error outer = Error("Failed to create alert consumer", inner.context("Failed to create RabbitMQ pool"));
    EXPECT_EQ(outer.chain(),
              (std::vector<std::string>{"Failed to create alert consumer", "Failed to create RabbitMQ pool", "pool",
                                        "RabbitMQ error: refused"}));
    EXPECT_EQ(inner.chain().size(), 2u);  // the original is left as it was
}

}  // namespace

namespace {

using quorvalis::common::QuorvalisError;

// The links a broker failure reaches main with: the common library's error keeps its own cause
// and the AMQP error behind it, and both are still there to decide on.
TEST(ErrorChain, TypedLinksAreRenderedWhenShownAndFoundByType) {
    const Error error(
        "Failed to create alert consumer",
        Error("Failed to create RabbitMQ pool",
              Error(QuorvalisError::RabbitMQError(
                  "Failed to connect: 404 NOT_FOUND - no queue",
                  platform::amqp::Error(platform::amqp::ErrorKind::ChannelClosed, "404 NOT_FOUND - no queue", 404)))));
    // The AMQP error gets no line of its own, as its text is already part of the RabbitMQ line,
    // yet the lookups below still find it. Rendering and lookup by type therefore see different
    // sets of links.
    EXPECT_EQ(error.report(),
              "Error: Failed to create alert consumer\n\nCaused by:\n"
              "    0: Failed to create RabbitMQ pool\n"
              "    1: RabbitMQ error: Failed to connect: 404 NOT_FOUND - no queue\n");
    // ASSERT, not EXPECT, because the next line dereferences the pointer; a type that is not in
    // the chain gives null, as the last check of this group shows.
    ASSERT_NE(error.find<QuorvalisError>(), nullptr);
    EXPECT_EQ(error.find<QuorvalisError>()->kind(), QuorvalisError::Kind::RabbitMQError);
    ASSERT_NE(error.find<platform::amqp::Error>(), nullptr);
    EXPECT_TRUE(error.find<platform::amqp::Error>()->is_not_found());
    EXPECT_EQ(error.find<tapewatch::core::WebSocketError>(), nullptr);

    // A wrapping kind shows its own text, then its cause's, as further links of the chain.
    const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
    const Error io("Failed to open", Error(QuorvalisError::IoError(enoent)));
    // One typed link yields two entries here: its own text, which already includes the system
    // message, and then that message alone. The expected text is taken from the error code because
    // its wording belongs to the platform.
    EXPECT_EQ(io.chain(),
              (std::vector<std::string>{"Failed to open", "IO error: " + enoent.message(), enoent.message()}));
    EXPECT_EQ(io.cause()->message(), "IO error: " + enoent.message());
    EXPECT_EQ(io.find<platform::amqp::Error>(), nullptr);
}

TEST(ErrorChain, WebSocketErrorsRenderFromTheirStepAndCode) {
    using tapewatch::core::WebSocketError;
    using Step = WebSocketError::Step;
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    const boost::system::error_code refused = asio::error::connection_refused;
    // This is the code Beast's tcp_stream reports when its own deadline passes. It gets a "timed
    // out after" text built from the deadline field, while other codes show their message.
    const boost::system::error_code timeout = beast::error::timeout;
    struct Case {
        WebSocketError error;
        std::string text;
    };
    // Fills every common field, so a host or port absent from an expected text is left out by the
    // rendering and not for want of a value. Resolve, for instance, names "h" but not port 81.
    auto at = [](Step step, boost::system::error_code code) {
        WebSocketError e;
        e.step = step;
        e.code = code;
        e.host = "h";
        e.port = "81";
        e.deadline = std::chrono::seconds(10);
        return e;
    };
    // The code only says that the server refused the upgrade; the text uses the HTTP status and
    // reason in place of the code's message.
    WebSocketError declined = at(Step::Upgrade, beast::websocket::error::upgrade_declined);
    declined.http_status = 401;
    declined.http_reason = "Unauthorized";
    WebSocketError bad_url = at(Step::ParseUrl, {});
    bad_url.detail = "empty host in URL";
    WebSocketError thrown = at(Step::Failure, {});
    thrown.detail = "bad alloc";
    // The same code reads differently by step: `refused` appears under five of them. Under
    // Receive, a WebSocket close has its own text, end of file and an empty code share one, and
    // other codes fall through to the general form.
    const Case cases[] = {
        {bad_url, "Invalid WebSocket URL: empty host in URL"},
        {at(Step::Resolve, refused), "Failed to resolve h: " + refused.message()},
        {at(Step::Connect, refused), "Failed to connect to h:81: " + refused.message()},
        {at(Step::Connect, timeout), "Connecting to h:81 timed out after 10 s"},
        {at(Step::LoadTrust, refused), "Failed to load trusted certificates: " + refused.message()},
        {at(Step::SetServerName, {}), "TLS setup failed: could not set the server name"},
        {at(Step::ExpectPeerName, {}), "TLS setup failed: could not expect the name h in the certificate"},
        {at(Step::TlsHandshake, refused), "TLS handshake failed: " + refused.message()},
        {at(Step::TlsHandshake, timeout), "TLS handshake with h:81 timed out after 10 s"},
        {at(Step::Upgrade, timeout), "WebSocket upgrade timed out after 10 s"},
        {declined, "WebSocket handshake failed: HTTP 401 Unauthorized"},
        {at(Step::Upgrade, refused), "WebSocket handshake failed: " + refused.message()},
        {at(Step::Receive, beast::websocket::error::closed), "Connection closed by server"},
        {at(Step::Receive, asio::error::eof), "WebSocket stream ended"},
        {at(Step::Receive, {}), "WebSocket stream ended"},
        {at(Step::Receive, beast::websocket::error::message_too_big),
         "WebSocket receive error: " + boost::system::error_code(beast::websocket::error::message_too_big).message()},
        {thrown, "WebSocket failure: bad alloc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.to_string(), c.text);
        // Wrapping the typed error in Error must leave the text unchanged.
        EXPECT_EQ(Error(c.error).message(), c.text);
    }
}

}  // namespace
