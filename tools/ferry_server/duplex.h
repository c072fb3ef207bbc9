#pragma once
// Duplex calling: two called reads of one channel are the two strands of one molecule when
// the later one, reverse complemented, aligns to the earlier one over most of both; their
// duplex read is a consensus along the earlier (template) strand.
//
// Pairing rules: same channel, mux and run; the complement starts after the template started;
// the alignment (minimap2) is on the reverse strand, covers at least MIN_COVERAGE of each read
// and has at least MIN_IDENTITY matches per column. The consensus covers the aligned stretch
// of the template: where the strands agree the base's quality is the sum of both (at most
// 50), where they differ the better-supported base wins with the difference of the two;
// bases only the complement has are left out, bases only the template has are kept.

#include "tools/ferry_server/caller.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ferry_server {

struct DuplexStrand {
    const std::string& sequence;
    const std::string& qstring;
};

struct DuplexConsensus {
    std::size_t template_first = 0;  // the consensus is built on template bases [first, end)
    std::size_t template_end = 0;
    std::string sequence;
    std::string qstring;
};

inline constexpr double DUPLEX_MIN_COVERAGE = 0.8;
inline constexpr double DUPLEX_MIN_IDENTITY = 0.85;

// The consensus of a template and its complement, or nullopt when they are not a pair.
std::optional<DuplexConsensus> duplex_consensus(const DuplexStrand& template_strand,
                                                const DuplexStrand& complement_strand);

}  // namespace ferry_server
