#pragma once
// The sequence contexts in which modifications of each canonical base were called, for
// example C only in CG. Exchanged as text with one colon-separated part per base in A, C,
// G, T order: "_" for no context, otherwise the motif with the base itself written as X
// ("_:XG:_:_" is the CG context of C).

#include "bam/motif_matcher.h"
#include "data_wrappers/dataset.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keel::bam {

class BaseModContext {
public:
    // No base has a context.
    BaseModContext();

    // Makes `motif` the context of the base at `offset` in it. A motif of fewer than two
    // letters changes nothing. Throws std::out_of_range when the offset is not inside the
    // motif, std::runtime_error "Invalid motif string '<motif>'." when the letter there is
    // not A, C, G or T, and "_Map_base::at" for a letter that is not an IUPAC code.
    void set_context(const std::string& motif, std::uint64_t offset);

    // The motif and offset of a canonical base (empty and 0 without a context); throws
    // std::out_of_range "map::at" for any other letter.
    const std::string& motif(char base) const;
    std::uint64_t motif_offset(char base) const;
    // Whether the base's modifications are restricted to a motif of two or more letters.
    bool has_context(char base) const;

    // Replaces the contexts with those of the text form; false when it does not have four
    // parts or a part other than "_" has no X, leaving the contexts unchanged.
    bool decode(const std::string& text);
    // The text form.
    std::string encode() const;

    // One flag per base: 1 where a motif of some base hits, 0 elsewhere.
    std::vector<std::int32_t> get_sequence_mask(std::string_view sequence) const;

    // Also flags each position of a base without a motif where a modification of that base
    // reaches the threshold. `codes` are the probability channels (canonical bases, each
    // followed by its modification codes); the probability of position j and channel i is
    // probabilities[j * codes.size() + i]. Throws std::out_of_range "map::at" for a
    // modification code before any canonical one, and std::runtime_error when the mask or
    // the probabilities do not fit the sequence.
    void update_mask(std::vector<std::int32_t>& mask, std::string_view sequence, const std::vector<std::string>& codes,
                     keel::data_wrappers::v2::VecView<const std::uint8_t> probabilities,
                     std::uint8_t threshold) const;

    // The canonical base a channel code names ("C" and "CG" both name C), or nothing for a
    // modification code.
    static std::optional<char> canonical_base(const std::string& code);

private:
    static std::size_t index_of(char base);

    std::array<std::string, 4> m_motifs;
    std::array<std::uint64_t, 4> m_offsets{};
    std::array<std::optional<MotifMatcher>, 4> m_matchers;
};

}  // namespace keel::bam
