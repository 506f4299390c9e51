/*
 * Table-driven checks of how a WebSocket URL is split into connection fields and turned into text
 * fit for logs. Parsing must yield exact endpoint fields or an error that does not repeat the key.
 * Redaction drops keys from the shown text, masking replaces keys and passwords with ***, and
 * splitting combines a display form with the endpoint. The tests share no state, and each loop
 * traces its URL so that a failure names the row.
 */
#include "tools/tapewatch-core/sources/websocket/ws_url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tapewatch::core {
namespace {

TEST(WebSocketUrl, SplitsWhatTheConnectionNeeds) {
    struct Case {
        std::string url;
        WebSocketEndpoint expected;
    };
    // Fields run in order: TLS flag, host, port, host with any non-default port, request target. A
    // missing port becomes 80 or 443, and an explicit :80 on ws is dropped from the fourth field.
    // A missing path becomes "/", so "?x=1" turns into "/?x=1". IPv6 brackets stay in the fourth
    // field but not in the host.
    const Case cases[] = {
        {"ws://127.0.0.1:8080/api/ws/alerts?api_key=k",
         {false, "127.0.0.1", "8080", "127.0.0.1:8080", "/api/ws/alerts?api_key=k"}},
        {"wss://feed.example.com/ws", {true, "feed.example.com", "443", "feed.example.com", "/ws"}},
        {"ws://feed.example.com", {false, "feed.example.com", "80", "feed.example.com", "/"}},
        {"WS://feed.example.com:80/x", {false, "feed.example.com", "80", "feed.example.com", "/x"}},
        {"wss://feed.example.com:8443?x=1", {true, "feed.example.com", "8443", "feed.example.com:8443", "/?x=1"}},
        {"ws://[::1]:9000/x", {false, "::1", "9000", "[::1]:9000", "/x"}},
        // A key with blanks or line breaks must not split or extend the request line.
        {"ws://h/p?api_key=a b\r\nX: \"y\"", {false, "h", "80", "h", "/p?api_key=a%20b%0D%0AX:%20%22y%22"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto endpoint = parse_websocket_url(c.url);
        // ASSERT rather than EXPECT, because the next line dereferences the result, which must
        // hold a value.
        ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
        EXPECT_EQ(*endpoint, c.expected);
    }
}

TEST(WebSocketUrl, RejectsWhatCannotBeConnectedWithoutQuotingIt) {
    // Each row carries SECRET so the loop can search the error for it. The rejected forms are a
    // wrong scheme, an empty host, ports 0 and 65536 just outside 1 to 65535, a letter in the
    // port, user info, no scheme and an unclosed bracket.
    const std::string bad[] = {
        "http://h/x?api_key=SECRET",    "ws:///x?api_key=SECRET",    "ws://h:0/x?api_key=SECRET",
        "ws://h:65536/?api_key=SECRET", "ws://h:8o/?api_key=SECRET", "ws://u:p@h/?api_key=SECRET",
        "h/x?api_key=SECRET",           "ws://[::1/?api_key=SECRET",
    };
    for (const auto& url : bad) {
        SCOPED_TRACE(url);
        auto endpoint = parse_websocket_url(url);
        ASSERT_FALSE(endpoint.has_value());
        EXPECT_EQ(endpoint.error().find("SECRET"), std::string::npos) << endpoint.error();
    }
}

TEST(WebSocketUrl, RedactionRemovesEveryKeyAndItsSeparator) {
    struct Case {
        std::string url;
        std::string shown;
    };
    // A key followed by a later api_key ends at its "&", so x=1 between two keys survives. The
    // last key runs to the end of the URL, so "SEC&RET=1" goes as a whole. The name must match in
    // full: my_api_key stays.
    const Case cases[] = {
        {"ws://h:8080/api/ws/alerts?api_key=SECRET", "ws://h:8080/api/ws/alerts"},
        {"ws://h/p?x=1&api_key=SECRET", "ws://h/p?x=1"},
        {"ws://h/p?x=1&y=2&api_key=SECRET", "ws://h/p?x=1&y=2"},
        // The appended key is verbatim and may itself hold separators.
        {"ws://h/p?x=1&api_key=SEC&RET=1", "ws://h/p?x=1"},
        {"ws://h/p?api_key=SECRET1&x=1&api_key=SECRET2", "ws://h/p?x=1"},
        {"ws://h/p?api_key=", "ws://h/p"},
        {"ws://h/p", "ws://h/p"},
        {"ws://h/p?my_api_key=v&x=1", "ws://h/p?my_api_key=v&x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redact_api_key(c.url), c.shown);
    }
}

TEST(WebSocketUrl, MaskingHidesKeysAndPasswordsByTheUriRule) {
    struct Case {
        std::string url;
        std::string shown;
    };
    // Unlike redaction, the parameter name stays and only its value becomes ***. Text that cannot
    // be split reliably, such as a password containing "/", is replaced as a whole instead of
    // being partly shown.
    const Case cases[] = {
        {"ws://h:8080/api/ws/alerts?api_key=SECRET", "ws://h:8080/api/ws/alerts?api_key=***"},
        {"wss://h/p?x=1&api_key=SEC&RET=1", "wss://h/p?x=1&api_key=***"},
        {"ws://h/p?api_key=SECRET1&x=1&api_key=SECRET2", "ws://h/p?api_key=***&x=1&api_key=***"},
        {"ws://h/p?api_key=SE@CR,ET:x", "ws://h/p?api_key=***"},
        {"ws://h/p?my_api_key=v&x=1", "ws://h/p?my_api_key=v&x=1"},
        {"ws://u:SECRET@h/p?x=1", "ws://u:***@h/p?x=1"},
        {"ws:/u:SECRET@h/p", "ws:/u:***@h/p"},
        {"ws://u:SE/CRET@h/p?api_key=SECRET", "<unparseable URI>"},
        {"wss//h/p?api_key=SECRET", "<unparseable URI>"},
        {"ws://h/p", "ws://h/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string shown = tapewatch::core::mask_websocket_url(c.url);
        EXPECT_EQ(shown, c.shown);
        // Every secret in the table starts with SE, so this short needle also catches a fragment
        // left over from a value cut at "&", "@" or "/".
        EXPECT_EQ(shown.find("SE"), std::string::npos) << "the secret leaked";
    }
}

TEST(WebSocketUrl, SplittingKeepsTheKeyOnlyWhereTheConnectionGoes) {
    struct Case {
        std::string url;
        std::string shown;
        std::string target;  // empty: the URL is refused
    };
    // The target keeps both keys of the second row unchanged, while the shown text loses them. The
    // third row is refused for its user info, yet still needs a printable form with the password
    // masked.
    const Case cases[] = {
        {"ws://h/p?x=1&api_key=SEC&RET", "ws://h/p?x=1", "/p?x=1&api_key=SEC&RET"},
        {"wss://h:8443/feed?api_key=OLD&api_key=SECRET", "wss://h:8443/feed", "/feed?api_key=OLD&api_key=SECRET"},
        {"ws://u:SECRET@h/p?api_key=SECRET", "ws://u:***@h/p", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const WebSocketUrl split = split_websocket_url(c.url);
        EXPECT_EQ(split.shown, c.shown);
        if (c.target.empty()) {
            ASSERT_FALSE(split.endpoint.has_value());
            EXPECT_EQ(split.endpoint.error().find("SEC"), std::string::npos) << "the secret leaked";
        } else {
            ASSERT_TRUE(split.endpoint.has_value());
            EXPECT_EQ(split.endpoint->target, c.target);
        }
    }
}

}  // namespace
}  // namespace tapewatch::core
