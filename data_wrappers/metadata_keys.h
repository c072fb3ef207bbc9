#pragma once
// Compile-time descriptors of well-known metadata keys: each names one key and fixes the
// type of its value, for use with Metadata::get<K>().

#include <cstdint>
#include <string>

namespace read_data {

// Identifier of the read as the caller named it.
struct read_id {
    using value_type = std::string;
    static constexpr const char* name = "read_id";
};

// Identifier of one strand of the read; pieces of a split read get their own.
struct strand_id {
    using value_type = std::string;
    static constexpr const char* name = "strand_id";
};

// Length of the raw signal, in samples.
struct duration {
    using value_type = std::uint64_t;
    static constexpr const char* name = "duration";
};

// Samples per second.
struct sampling_rate {
    using value_type = float;
    static constexpr const char* name = "sampling_rate";
};

}  // namespace read_data

namespace basecall_data {

// Median of the signal used to scale it before calling.
struct scaling_median {
    using value_type = float;
    static constexpr const char* name = "scaling_median";
};

// Number of called bases.
struct sequence_length {
    using value_type = std::uint64_t;
    static constexpr const char* name = "sequence_length";
};

// Number of model steps removed from the start of the read.
struct trimmed_events {
    using value_type = std::uint64_t;
    static constexpr const char* name = "trimmed_events";
};

// Number of model steps over the whole read.
struct num_events {
    using value_type = std::uint64_t;
    static constexpr const char* name = "num_events";
};

// Signal samples per model step.
struct model_stride {
    using value_type = std::uint64_t;
    static constexpr const char* name = "model_stride";
};

// Modified-base channel codes, space-separated, one per column of the probabilities.
struct base_mod_alphabet {
    using value_type = std::string;
    static constexpr const char* name = "base_mod_alphabet";
};

}  // namespace basecall_data
