#pragma once
// News known for one symbol, as the WebSocket feed carries it (the payload of a NewsContext
// server message).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/decode.hpp"
#include "platform/time/time.hpp"

namespace quorvalis::types {

struct NewsContextArticle {
    std::string provider;
    std::string article_id;  // a string even when it looks like a number
    std::string headline;
    platform::time::Instant article_time{};
    std::vector<std::string> matched_keywords;

    friend bool operator==(const NewsContextArticle&, const NewsContextArticle&) = default;

    /// Decodes an object (or the array form of its five values) already parsed.
    [[nodiscard]] static std::expected<NewsContextArticle, platform::json::Error> from_json(
        const platform::json::Value& value);
};

struct NewsContext {
    std::string symbol;
    platform::time::Instant timestamp{};
    bool has_breaking_news = false;
    std::vector<NewsContextArticle> articles;
    std::uint32_t lookback_minutes = 0;
    std::vector<std::string> keywords;
    std::optional<float> news_sentiment;

    friend bool operator==(const NewsContext&, const NewsContext&) = default;

    /// Decodes one JSON value already parsed, e.g. the "data" member of a server message: an
    /// object, or the array form of its seven values. Errors carry the value's position within the
    /// whole text. Runs on the caller's thread.
    [[nodiscard]] static std::expected<NewsContext, platform::json::Error> from_json(
        const platform::json::Value& value);

    /// Parses one JSON text (nothing but white space after the value) and decodes it.
    [[nodiscard]] static std::expected<NewsContext, platform::json::Error> from_json(std::string_view text);
};

}  // namespace quorvalis::types
