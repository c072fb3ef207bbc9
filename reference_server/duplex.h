#pragma once
// Duplex calling: two called reads of one channel are the two strands of one molecule when
// the later one, reverse complemented, aligns to the earlier one over most of both; their
// duplex read is a consensus along the earlier (template) strand. Which reads wait for a
// partner, and for how long, is the read pipeline's business; this module decides pairs.
//
// Pairing rules: same channel, mux and run; the complement starts after the template started;
// the alignment (minimap2) is on the reverse strand, covers at least MIN_COVERAGE of each read
// and has at least MIN_IDENTITY matches per column. The consensus covers the aligned stretch
// of the template: where the strands agree the base's quality is the sum of both (at most
// 50), where they differ the better-supported base wins with the difference of the two;
// bases only the complement has are left out, bases only the template has are kept.

#include "reference_server/analyses.h"
#include "reference_server/called_blocks.h"
#include "reference_server/caller.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A called read (or piece) of the same channel waiting for its partner.
struct HeldStrand {
    std::shared_ptr<CalledRead> read;
    std::uint64_t held_id = 0;  // the held read it belongs to
};

struct DuplexPairing {
    // One per pair found; read tag, read id and sub tag are left for the caller to set.
    std::vector<std::shared_ptr<CalledRead>> duplex_reads;
    std::vector<std::uint64_t> paired_held;  // held reads of which a strand found its partner
};

// Pairs each part of a new read, in signal order, with the unpaired strand nearest to it in
// start time that is its complement, among the held strands and the new read's earlier parts
// (reads are called in any order, so the partner may have started before or after; the earlier
// of the two is the template). Both strands of a pair are flagged as duplex parents; the
// duplex read gets the duplex fields and the analyses of a sequence without signal.
DuplexPairing pair_strands(const std::vector<std::shared_ptr<CalledRead>>& parts, std::vector<HeldStrand> held,
                           const Analyses& analyses);

}  // namespace ferry_server
