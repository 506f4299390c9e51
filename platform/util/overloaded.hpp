#pragma once
// `Overloaded`: one visitor for std::visit made of several lambdas, each taking one alternative.
//
//     std::visit(platform::util::Overloaded{[](const A&) { ... }, [](const B&) { ... }}, variant);

namespace platform::util {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace platform::util
