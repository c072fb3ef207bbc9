#pragma once
// A sequence motif in IUPAC letters (CG, GATC, DRACH, ...) compiled for searching, with the
// position inside the motif of the base it is about.

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keel::bam {

class MotifMatcher {
public:
    // Throws std::out_of_range "_Map_base::at" for a letter that is not an IUPAC code.
    MotifMatcher(const std::string& motif, std::uint64_t offset);

    // Start of every match plus the offset, in increasing order; matches may overlap (CGC
    // in CGCGC hits at 0 and 2). Letters are matched case-sensitively; T also matches U.
    std::vector<std::uint64_t> get_motif_hits(std::string_view sequence) const;

    std::uint64_t offset() const { return m_offset; }

private:
    // For each motif letter, the sequence characters it accepts.
    std::vector<std::bitset<256>> m_classes;
    std::uint64_t m_offset;
};

}  // namespace keel::bam
