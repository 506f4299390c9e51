#pragma once
// Sample evaluated alerts as the evaluation agents publish them: one JSON document per alert,
// drawn from a seeded random stream so that a run can be repeated exactly (apart from the
// timestamps, which follow the clock so that rows show the time they arrived).
//
// Plain single-threaded code; a Generator belongs to one thread.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace alertgen {

/// What kind of document `next` produced.
enum class DocumentKind {
    Valid,
    NotJson,             ///< text that is not JSON at all
    MissingQualityTier,  ///< a well-formed alert without its required quality_tier
    WrongVolumeType,     ///< volume written with a fraction (1500000.5)
    UnknownAlertType,    ///< alert_type outside the accepted names
    Truncated,           ///< a valid document cut in the middle
};

[[nodiscard]] std::string_view kind_name(DocumentKind kind) noexcept;

struct GeneratorOptions {
    std::uint64_t seed = 1;
    /// Share of documents, 0.0 to 1.0, that are deliberately undecodable.
    double malformed_fraction = 0.0;
    /// Puts the sequence number in the symbol ("Q" + five digits, the sequence modulo 100000)
    /// so that a reader of the screen can tell which document a row came from, and adds the
    /// extra keys "alertgen_seq" and "alertgen_sent_unix_ns", which decoders ignore.
    bool mark = false;
};

struct Document {
    std::string body;
    DocumentKind kind = DocumentKind::Valid;
    std::string symbol;  ///< empty for NotJson
};

/// The symbol that `mark` gives document `sequence`.
[[nodiscard]] std::string marked_symbol(std::uint64_t sequence);

class Generator {
public:
    explicit Generator(GeneratorOptions options);

    /// The next document of the stream; `sequence` is the caller's count (0, 1, 2, ...) and
    /// `now` the instant written into the timestamps and "alertgen_sent_unix_ns".
    Document next(std::uint64_t sequence, std::chrono::system_clock::time_point now);

private:
    std::string valid_body(std::uint64_t sequence, std::chrono::system_clock::time_point now, std::string& symbol,
                           bool drop_quality_tier, bool fractional_volume, bool unknown_alert_type);

    GeneratorOptions options_;
    std::mt19937_64 rng_;
};

}  // namespace alertgen
