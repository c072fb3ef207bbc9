#include "bam/motif_matcher.h"

#include <stdexcept>
#include <unordered_map>

namespace keel::bam {

namespace {

// IUPAC letter to the bases it stands for; U stands in for T in RNA.
const std::unordered_map<char, std::string>& iupac_classes() {
    static const std::unordered_map<char, std::string> classes = {
        {'A', "A"},      {'C', "C"},      {'G', "G"},      {'T', "[TU]"},   {'R', "[AG]"},
        {'Y', "[CTU]"},  {'S', "[GC]"},   {'W', "[ATU]"},  {'K', "[GTU]"},  {'M', "[AC]"},
        {'B', "[CGTU]"}, {'D', "[AGTU]"}, {'H', "[ACTU]"}, {'V', "[ACG]"},  {'N', "[ACGTU]"},
    };
    return classes;
}

std::string motif_expression(const std::string& motif) {
    std::string expression = "(";
    for (const char letter : motif) {
        const auto found = iupac_classes().find(letter);
        if (found == iupac_classes().end()) {
            // A fixed text, whatever the standard library says for a failed lookup.
            throw std::out_of_range("_Map_base::at");
        }
        expression += found->second;
    }
    expression += ")";
    return expression;
}

}  // namespace

MotifMatcher::MotifMatcher(const std::string& motif, std::uint64_t offset)
    : m_regex(motif_expression(motif), std::regex::ECMAScript | std::regex::optimize), m_offset(offset) {}

std::vector<std::uint64_t> MotifMatcher::get_motif_hits(std::string_view sequence) const {
    std::vector<std::uint64_t> hits;
    std::cmatch match;
    const char* const begin = sequence.data();
    const char* const end = sequence.data() + sequence.size();
    const char* from = begin;
    while (from < end && std::regex_search(from, end, match, m_regex)) {
        const auto start = static_cast<std::uint64_t>(match[0].first - begin);
        hits.push_back(start + m_offset);
        // Searching again from the next base finds overlapping matches too.
        from = begin + start + 1;
    }
    return hits;
}

}  // namespace keel::bam
