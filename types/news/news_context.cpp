/*
 * Decodes news records from JSON through constexpr field tables. Text is parsed to a value, then
 * decode_record picks the object or array form and fills the record from its table. The articles
 * member leads through read_articles back into decode_record, so an article may take either form
 * whatever form its context has. Failures come back to the caller as std::unexpected values.
 */
#include "types/news/news_context.hpp"

#include <array>

#include "platform/json/record.hpp"

namespace quorvalis::types {
namespace {

namespace json = platform::json;
using json::Presence;

// Wording for array length errors, such as "invalid length 6, expected struct NewsContext with 7
// elements". The counts are plain text, so change them together with the table sizes below.
constexpr std::string_view CONTEXT_TUPLE = "struct NewsContext with 7 elements";
constexpr std::string_view ARTICLE_TUPLE = "struct NewsContextArticle with 5 elements";

// Keeps input order and stops at the first article that fails, dropping those already decoded. An
// empty array gives an empty vector.
std::expected<std::vector<NewsContextArticle>, json::Error> read_articles(const json::Value& value) {
    auto array = json::ArrayReader::open(value, "a sequence");
    if (!array) return std::unexpected(std::move(array.error()));
    std::vector<NewsContextArticle> out;
    out.reserve(array->size());
    for (const json::Value element : *array) {
        auto article = NewsContextArticle::from_json(element);
        if (!article) return std::unexpected(std::move(article.error()));
        out.push_back(std::move(*article));
    }
    return out;
}

// Row order matters: it fixes each value's position in the array form and which absent member is
// reported first.
constexpr json::FieldTable<NewsContextArticle, 5> ARTICLE_FIELDS{{{
    PLATFORM_JSON_FIELD(NewsContextArticle, provider, Presence::Required),
    PLATFORM_JSON_FIELD(NewsContextArticle, article_id, Presence::Required),
    PLATFORM_JSON_FIELD(NewsContextArticle, headline, Presence::Required),
    PLATFORM_JSON_FIELD(NewsContextArticle, article_time, Presence::Required),
    PLATFORM_JSON_FIELD(NewsContextArticle, matched_keywords, Presence::Required),
}}};

// Optional lets an object omit news_sentiment or set it to null; the array form still needs all
// seven values.
constexpr json::FieldTable<NewsContext, 7> CONTEXT_FIELDS{{{
    PLATFORM_JSON_FIELD(NewsContext, symbol, Presence::Required),
    PLATFORM_JSON_FIELD(NewsContext, timestamp, Presence::Required),
    PLATFORM_JSON_FIELD(NewsContext, has_breaking_news, Presence::Required),
    PLATFORM_JSON_FIELD_WITH(NewsContext, articles, Presence::Required, read_articles),
    PLATFORM_JSON_FIELD(NewsContext, lookback_minutes, Presence::Required),
    PLATFORM_JSON_FIELD(NewsContext, keywords, Presence::Required),
    PLATFORM_JSON_FIELD(NewsContext, news_sentiment, Presence::Optional),
}}};

// A record given as an object (members by key, any order) or as an array of its values in
// declared order.
template <class Record, std::size_t N>
std::expected<Record, json::Error> decode_record(const json::Value& value, const json::FieldTable<Record, N>& fields,
                                                 std::string_view type_name, std::string_view tuple_name) {
    Record out;
    if (value.kind() == json::Kind::Array) {
        auto array = json::ArrayReader::open(value, type_name);
        if (!array) return std::unexpected(std::move(array.error()));
        if (auto s = json::read_tuple(*array, fields, out, tuple_name); !s) return std::unexpected(s.error());
        return out;
    }
    // Every kind except an array comes here, so a bare `true` is rejected as an invalid type.
    return json::read_record(value, fields, type_name, std::move(out));
}

}  // namespace

std::expected<NewsContextArticle, platform::json::Error> NewsContextArticle::from_json(
    const platform::json::Value& value) {
    return decode_record(value, ARTICLE_FIELDS, "struct NewsContextArticle", ARTICLE_TUPLE);
}

std::expected<NewsContext, platform::json::Error> NewsContext::from_json(const platform::json::Value& value) {
    return decode_record(value, CONTEXT_FIELDS, "struct NewsContext", CONTEXT_TUPLE);
}

std::expected<NewsContext, platform::json::Error> NewsContext::from_json(std::string_view text) {
    // One parser per thread, reused between calls and never shared across threads. The decoded
    // record owns its strings and vectors.
    thread_local json::Parser parser;
    auto root = parser.parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return from_json(*root);
}

}  // namespace quorvalis::types
