/*
 * Keeps one slot per canonical base, in A, C, G, T order, each holding an optional motif, the
 * base's offset within it and a MotifMatcher built from the two. set_context and decode fill the
 * slots and encode writes them back as text. get_sequence_mask followed by update_mask builds a
 * read's per-position flags: first the motif hits, then thresholded modification calls for bases
 * that have no matcher.
 */
#include "bam/base_mod_context.h"

#include <map>
#include <stdexcept>

namespace keel::bam {

namespace {

constexpr std::string_view canonical_bases = "ACGT";

const std::map<char, std::size_t>& base_index_map() {
    static const std::map<char, std::size_t> indices = {{'A', 0}, {'C', 1}, {'G', 2}, {'T', 3}};
    return indices;
}

}  // namespace

BaseModContext::BaseModContext() = default;

// Maps a letter to its slot; lowercase letters, N and the '\0' that update_mask starts from all
// throw.
std::size_t BaseModContext::index_of(char base) {
    const auto found = base_index_map().find(base);
    if (found == base_index_map().end()) {
        throw std::out_of_range("map::at");
    }
    return found->second;
}

// Any substring of "ACGT" counts and its first letter is returned, so "GT" names G, while "m"
// gives nothing.
std::optional<char> BaseModContext::canonical_base(const std::string& code) {
    if (canonical_bases.find(code) == std::string_view::npos) {
        return std::nullopt;
    }
    return code[0];
}

void BaseModContext::set_context(const std::string& motif, std::uint64_t offset) {
    if (motif.size() < 2) {
        return;
    }
    const char base = motif.at(offset);
    if (canonical_bases.find(base) == std::string_view::npos) {
        std::string text = "Invalid motif string '";
        text += motif;
        text += "'.";
        throw std::runtime_error(text);
    }
    // The matcher is built before any slot is written, so if its constructor throws, the base
    // keeps its previous context. For example ("CG", 0) fills slot 1 with motif "CG" and offset 0.
    MotifMatcher matcher(motif, offset);
    const std::size_t index = index_of(base);
    m_motifs[index] = motif;
    m_offsets[index] = offset;
    m_matchers[index] = std::move(matcher);
}

const std::string& BaseModContext::motif(char base) const { return m_motifs[index_of(base)]; }

std::uint64_t BaseModContext::motif_offset(char base) const { return m_offsets[index_of(base)]; }

bool BaseModContext::has_context(char base) const { return m_motifs[index_of(base)].size() > 1; }

bool BaseModContext::decode(const std::string& text) {
    // Starts with one empty part and opens another at each ':', so "_:XG:_:_" yields four parts;
    // an empty part, as in ":::", has no X and makes decode fail.
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == ':') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (parts.size() != canonical_bases.size()) {
        return false;
    }
    // Builds into a fresh object and assigns only after all four parts pass, which is why a
    // failure leaves this object unchanged.
    BaseModContext decoded;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::string& part = parts[k];
        if (part == "_") {
            continue;
        }
        const std::size_t offset = part.find('X');
        if (offset == std::string::npos) {
            return false;
        }
        // Only the first X is replaced, and by the slot's own base: "XG" in the C slot becomes
        // motif "CG" with offset 0.
        part[offset] = canonical_bases[k];
        decoded.m_matchers[k].emplace(part, offset);
        decoded.m_motifs[k] = std::move(part);
        decoded.m_offsets[k] = offset;
    }
    *this = std::move(decoded);
    return true;
}

std::string BaseModContext::encode() const {
    std::string text;
    for (std::size_t k = 0; k < canonical_bases.size(); ++k) {
        if (k > 0) {
            text += ':';
        }
        if (m_motifs[k].empty()) {
            text += '_';
        } else {
            std::string part = m_motifs[k];
            part[m_offsets[k]] = 'X';
            text += part;
        }
    }
    return text;
}

std::vector<std::int32_t> BaseModContext::get_sequence_mask(std::string_view sequence) const {
    std::vector<std::int32_t> mask(sequence.size(), 0);
    for (const auto& matcher : m_matchers) {
        if (!matcher) {
            continue;
        }
        for (const std::uint64_t hit : matcher->get_motif_hits(sequence)) {
            // Hits at or beyond the sequence length are dropped; a position hit by the motifs of
            // two bases is still just 1.
            if (hit < mask.size()) {
                mask[hit] = 1;
            }
        }
    }
    return mask;
}

void BaseModContext::update_mask(std::vector<std::int32_t>& mask, std::string_view sequence,
                                 const std::vector<std::string>& codes,
                                 keel::data_wrappers::v2::VecView<const std::uint8_t> probabilities,
                                 std::uint8_t threshold) const {
    const std::size_t channels = codes.size();
    if (mask.size() != sequence.size()) {
        throw std::runtime_error("Sequence mask length does not match the sequence length.");
    }
    if (channels != 0 && probabilities.size() / channels < sequence.size()) {
        throw std::runtime_error(
            "Mismatch between modbase_probs size and sequence length * num channels in modbase_alphabet!");
    }
    // Holds the canonical code seen most recently. It stays '\0' until the first one, so a
    // modification code before any canonical code throws from index_of.
    char base = '\0';
    for (std::size_t i = 0; i < channels; ++i) {
        if (const auto canonical = canonical_base(codes[i])) {
            base = *canonical;
            continue;
        }
        if (m_matchers[index_of(base)]) {
            continue;  // the motif hits are the positions of this base
        }
        // With codes {"A", "C", "m"} there are three channels, so the m probability at position j
        // is probabilities[j * 3 + 2], and only positions holding C are tested.
        for (std::size_t j = 0; j < sequence.size(); ++j) {
            if (sequence[j] == base && probabilities[j * channels + i] >= threshold) {
                mask[j] = 1;
            }
        }
    }
}

}  // namespace keel::bam
