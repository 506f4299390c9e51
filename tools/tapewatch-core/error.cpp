/*
 * Renders error chains as text, from the last link up. message() turns the one value a link holds
 * into text. chain() relies on it for each link except a QuorvalisError, whose own nested texts
 * are spliced in, and report() lays out what chain() collected.
 */
#include "tools/tapewatch-core/error.hpp"

#include "platform/util/overloaded.hpp"

namespace tapewatch::core {

std::string ConfigError::to_string() const {
    switch (kind) {
        case Kind::Syntax: return syntax.to_string();
        case Kind::Invalid: return detail;
        case Kind::Read: return os_error.message();
        case Kind::NotUtf8: return "stream did not contain valid UTF-8";
    }
    return detail;
}

Error Error::from_texts(std::string message, const std::vector<std::string>& causes) {
    if (causes.empty()) return Error(std::move(message));
    // Builds from the innermost cause outwards, since an Error takes its cause ready-made: "a"
    // with {"b", "c"} wraps c in b, then b in a.
    Error inner(causes.back());
    for (auto it = causes.rbegin() + 1; it != causes.rend(); ++it) inner = Error(*it, std::move(inner));
    return Error(std::move(message), std::move(inner));
}

std::string Error::message() const {
    // The generic lambda serves WebSocketError and ConfigError; the exact overloads win for the
    // others.
    return std::visit(
        platform::util::Overloaded{
            [](const std::string& text) { return text; },
            [](const std::shared_ptr<const quorvalis::common::QuorvalisError>& e) { return e->to_string(); },
            [](const platform::amqp::Error& e) { return e.message(); },
            [](const auto& e) { return e.to_string(); },
        },
        link_);
}

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (const auto* q = std::get_if<std::shared_ptr<const quorvalis::common::QuorvalisError>>(&e->link_)) {
            for (auto& text : (*q)->chain()) out.push_back(std::move(text));
        } else {
            out.push_back(e->message());
        }
    }
    return out;
}

std::string Error::report() const {
    const auto all = chain();
    std::string out = "Error: " + all.front() + "\n";
    if (all.size() == 1) return out;
    out += "\nCaused by:\n";
    if (all.size() == 2) {
        out += "    " + all[1] + "\n";
    } else {
        // Numbers start at 0 for the first cause, all[1]; a lone cause gets none.
        for (std::size_t i = 1; i < all.size(); ++i) out += "    " + std::to_string(i - 1) + ": " + all[i] + "\n";
    }
    return out;
}

}  // namespace tapewatch::core
