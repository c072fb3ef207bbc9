#include "bam/motif_matcher.h"

#include <stdexcept>
#include <unordered_map>

namespace keel::bam {

namespace {

// IUPAC letter to the bases it stands for; U stands in for T in RNA.
const std::unordered_map<char, std::string_view>& iupac_classes() {
    static const std::unordered_map<char, std::string_view> classes = {
        {'A', "A"},    {'C', "C"},    {'G', "G"},    {'T', "TU"},   {'R', "AG"},
        {'Y', "CTU"},  {'S', "GC"},   {'W', "ATU"},  {'K', "GTU"},  {'M', "AC"},
        {'B', "CGTU"}, {'D', "AGTU"}, {'H', "ACTU"}, {'V', "ACG"},  {'N', "ACGTU"},
    };
    return classes;
}

}  // namespace

MotifMatcher::MotifMatcher(const std::string& motif, std::uint64_t offset) : m_offset(offset) {
    m_classes.reserve(motif.size());
    for (const char letter : motif) {
        const auto found = iupac_classes().find(letter);
        if (found == iupac_classes().end()) {
            // A fixed text, whatever the standard library says for a failed lookup.
            throw std::out_of_range("_Map_base::at");
        }
        std::bitset<256> accepted;
        for (const char base : found->second) {
            accepted.set(static_cast<unsigned char>(base));
        }
        m_classes.push_back(accepted);
    }
}

std::vector<std::uint64_t> MotifMatcher::get_motif_hits(std::string_view sequence) const {
    std::vector<std::uint64_t> hits;
    const std::size_t width = m_classes.size();
    // Every start position is tried, so overlapping matches are all found.
    for (std::size_t start = 0; start < sequence.size() && sequence.size() - start >= width; ++start) {
        bool match = true;
        for (std::size_t i = 0; i < width && match; ++i) {
            match = m_classes[i].test(static_cast<unsigned char>(sequence[start + i]));
        }
        if (match) {
            hits.push_back(start + m_offset);
        }
    }
    return hits;
}

}  // namespace keel::bam
