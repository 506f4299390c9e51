#pragma once
// The complete evaluated alert document (every key present) that the benchmarks share with the
// fuzzers' seed corpus. Benchmarks define TAPEWATCH_SOURCE_DIR to find it.

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline std::string complete_evaluated_alert() {
    std::ifstream in(std::string(TAPEWATCH_SOURCE_DIR) + "/fuzz/corpus/evaluated_alert/complete.json",
                     std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace bench
