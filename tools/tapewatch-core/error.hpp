#pragma once
// The program's one error-chain type: a message plus an optional cause, each cause itself an
// Error. Start-up failures, source failures and configuration errors travel as this type and are
// printed by `report()` in the "Error: / Caused by:" form.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tapewatch::core {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    /// An error whose causes are given as plain texts, outermost first.
    static Error from_texts(std::string message, const std::vector<std::string>& causes) {
        if (causes.empty()) return Error(std::move(message));
        Error inner(causes.back());
        for (auto it = causes.rbegin() + 1; it != causes.rend(); ++it) inner = Error(*it, std::move(inner));
        return Error(std::move(message), std::move(inner));
    }

    /// This error as the cause of a new one carrying `message`.
    [[nodiscard]] Error context(std::string message) const& { return Error(std::move(message), *this); }
    [[nodiscard]] Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

    /// Every message of the chain, this one first.
    [[nodiscard]] std::vector<std::string> chain() const {
        std::vector<std::string> out;
        for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message_);
        return out;
    }

    /// The text printed on standard error for a fatal error: "Error: top", then an empty line,
    /// "Caused by:" and the causes indented by four blanks, numbered when there are two or more.
    [[nodiscard]] std::string report() const {
        std::string out = "Error: " + message_ + "\n";
        auto all = chain();
        if (all.size() == 1) return out;
        out += "\nCaused by:\n";
        if (all.size() == 2) {
            out += "    " + all[1] + "\n";
        } else {
            for (std::size_t i = 1; i < all.size(); ++i) out += "    " + std::to_string(i - 1) + ": " + all[i] + "\n";
        }
        return out;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

}  // namespace tapewatch::core
