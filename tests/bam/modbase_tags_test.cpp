/*
 * Checks the tag text that util::generate_modbase_string and util::generate_move_table_string
 * build, along with the MotifMatcher and BaseModContext types that choose bases by sequence motif.
 * Probabilities are a flat vector with one row per base and one column per alphabet channel. They
 * are passed through a VecView together with a threshold and an optional context string. A context
 * field, in A:C:G:T order with X marking the modified base, switches that base from threshold
 * selection to motif selection.
 */
#include "bam/bam_utils.h"
#include "bam/base_mod_context.h"
#include "bam/motif_matcher.h"

#include "support/throw_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using keel::bam::BaseModContext;
using keel::bam::MotifMatcher;
using keel::data_wrappers::v2::VecView;
namespace util = keel::bam::util;

using readferry_test::expect_throw_text;

namespace {

// The view is built on values.data(), so values must outlive it.
VecView<const std::uint8_t> view(const std::vector<std::uint8_t>& values) {
    return VecView<const std::uint8_t>(values.data(), values.size(), 1);
}

// Probabilities for `length` bases and the channels of `alphabet`, all zero except `set`:
// {position, channel, value}.
struct Probability {
    std::size_t position;
    std::size_t channel;
    std::uint8_t value;
};
// The layout is row-major: with 5 channels, {1, 2, 200} lands at index 1 * 5 + 2 = 7. Positions
// and channels must fit within length and channels, because nothing checks them.
std::vector<std::uint8_t> probabilities(std::size_t length, std::size_t channels, std::vector<Probability> set) {
    std::vector<std::uint8_t> values(length * channels, 0);
    for (const auto& p : set) {
        values[p.position * channels + p.channel] = p.value;
    }
    return values;
}

// The tags, or "error: <text>".
std::string modbase(const std::string& sequence, const std::string& alphabet, const std::string& context,
                    const std::vector<std::uint8_t>& probs, std::uint8_t threshold) {
    std::string tags;
    std::string error;
    if (!util::generate_modbase_string(tags, sequence, alphabet, context, view(probs), threshold, error)) {
        return "error: " + error;
    }
    return tags;
}

}  // namespace

TEST(ModbaseTags, examples_with_and_without_a_cg_context) {
    // ACGCG, channels A C m G T; m is 200 at the first C and 10 at the second.
    const auto probs = probabilities(5, 5, {{1, 2, 200}, {3, 2, 10}});
    // Channel 2 is m, and only the C at position 1 reaches 128. So MM lists one skip of 0 with
    // mode '.', ML holds 200 and MN is the sequence length.
    EXPECT_EQ(modbase("ACGCG", "A C m G T", "", probs, 128), "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:5");
    // The C field XG sets motif CG at offset 0. Both Cs precede a G, so both are listed with mode
    // '?', and 10 appears in ML even though it is under the threshold.
    EXPECT_EQ(modbase("ACGCG", "A C m G T", "_:XG:_:_", probs, 128), "MM:Z:C+m?,0,0;\tML:B:C,200,10\tMN:i:5");

    std::string tags;
    std::string error;
    ASSERT_TRUE(util::generate_modbase_string(tags, "ACGCG", "A C m G T", view(probs), 128, error));
    EXPECT_EQ(tags, "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:5");
}

TEST(ModbaseTags, alphabets_and_thresholds) {
    struct Case {
        const char* what;
        std::string sequence;
        std::string alphabet;
        std::string context;
        std::vector<Probability> set;
        std::uint8_t threshold;
        std::string expected;
    };
    const std::string cs(20, 'C');
    // Skip counts are the unlisted occurrences of the base since the previous listed one. Among
    // twenty Cs, positions 2, 3, 9 and 19 pass, giving 2, 0, 5, 9. 128 passes while 127 fails, so
    // the threshold is inclusive.
    const Case cases[] = {
        {"skip counts restart after each listed base", cs, "C m", "",
         {{2, 1, 200}, {3, 1, 130}, {9, 1, 255}, {19, 1, 128}, {18, 1, 127}}, 128,
         "MM:Z:C+m.,2,0,5,9;\tML:B:C,200,130,255,128\tMN:i:20"},
        {"skips count only the modified base", "ACAACATTC", "A C m", "", {{1, 2, 50}, {8, 2, 60}}, 40,
         "MM:Z:C+m.,0,1;\tML:B:C,50,60\tMN:i:9"},
        {"two modifications of one base share the positions", "CCCC", "C h m", "", {{0, 1, 200}, {2, 2, 200}, {2, 1, 3}},
         100, "MM:Z:C+h.,0,1;C+m.,0,1;\tML:B:C,200,3,0,200\tMN:i:4"},
        {"a ChEBI number", "ACGT", "A 17596 C G T", "", {{0, 1, 99}}, 10,
         "MM:Z:A+17596.,0;\tML:B:C,99\tMN:i:4"},
        {"modifications of two bases", "ACGTAC", "A a C m G T", "", {{0, 1, 9}, {4, 1, 200}, {5, 3, 77}}, 50,
         "MM:Z:A+a.,1;C+m.,1;\tML:B:C,200,77\tMN:i:6"},
        {"canonical channels only", "ACGCG", "A C G T", "", {}, 128, "MM:Z:\tML:B:C\tMN:i:5"},
        {"no channels, no bases", "", "", "", {}, 0, "MM:Z:\tML:B:C\tMN:i:0"},
        {"a base that never occurs", "AAAA", "A C m", "", {}, 0, "MM:Z:C+m.;\tML:B:C\tMN:i:4"},
        {"threshold 0 lists every base", "CAC", "A C m", "", {}, 0, "MM:Z:C+m.,0,0;\tML:B:C,0,0\tMN:i:3"},
        {"a context on one base leaves the other thresholded", "ACGAAC", "A a C m G T", "_:XG:_:_",
         {{0, 1, 250}, {3, 1, 5}, {4, 1, 5}}, 128, "MM:Z:A+a.,0;C+m?,0;\tML:B:C,250,0\tMN:i:6"},
        {"a motif on the first of several bases", "GATCGATC", "A a C G T", "GXTC:_:_:_", {{1, 1, 1}, {5, 1, 2}}, 200,
         "MM:Z:A+a?,0,0;\tML:B:C,1,2\tMN:i:8"},
        {"alphabet separated by any whitespace", "CG", " C\tm\n G ", "", {{0, 1, 90}}, 90,
         "MM:Z:C+m.,0;\tML:B:C,90\tMN:i:2"},
    };
    for (const auto& c : cases) {
        // Counts words separated by space, tab or newline to size each probability row, so "
        // C\tm\n G " gives 3 channels.
        const std::size_t channels = [&] {
            std::size_t n = 0;
            bool in_word = false;
            for (const char ch : c.alphabet) {
                const bool space = ch == ' ' || ch == '\t' || ch == '\n';
                n += !space && !in_word ? 1 : 0;
                in_word = !space;
            }
            return n;
        }();
        // A position is listed for every modification of its base once any of them passes. In
        // CCCC, position 2 has h 3 and m 200, so h lists it too. ML holds all h values, then all m
        // values, giving 200,3,0,200. A base absent from the sequence still gets its empty "C+m.;"
        // entry.
        EXPECT_EQ(modbase(c.sequence, c.alphabet, c.context, probabilities(c.sequence.size(), channels, c.set),
                          c.threshold),
                  c.expected)
            << c.what;
    }
}

TEST(ModbaseTags, failures) {
    const auto probs = probabilities(5, 5, {});
    EXPECT_EQ(modbase("ACGCG", "A C m G T", "", probabilities(4, 5, {}), 0),
              "error: Mismatch between modbase_probs size and sequence length * num channels in modbase_alphabet!");
    EXPECT_EQ(modbase("ACGCG", "A C m G", "", probs, 0),
              "error: Mismatch between modbase_probs size and sequence length * num channels in modbase_alphabet!");
    // "17596" passes above, while mC, + and 12a are rejected as codes with an error text rather
    // than a throw.
    EXPECT_EQ(modbase("ACGCG", "A C mC G T", "", probs, 0), "error: Invalid modified base code: mC");
    EXPECT_EQ(modbase("ACGCG", "A C + G T", "", probs, 0), "error: Invalid modified base code: +");
    EXPECT_EQ(modbase("ACGCG", "A C 12a G T", "", probs, 0), "error: Invalid modified base code: 12a");
    // A modification placed before any canonical base throws out_of_range from a map lookup
    // instead of returning false.
    expect_throw_text<std::out_of_range>([&] { modbase("ACGCG", "m A C G T", "", probs, 0); }, "map::at");
    // Three or five fields, a field without X, or four empty fields throw runtime_error here,
    // while BaseModContext::decode returns false for such text.
    for (const std::string context : {"_:XG:_", "_:XG:_:_:_", "_:CG:_:_", ":::"}) {
        expect_throw_text<std::runtime_error>([&] { modbase("ACGCG", "A C m G T", context, probs, 0); },
                                              "Invalid base modification context string.");
    }
}

TEST(MoveTable, values_and_the_stride) {
    struct Case {
        std::vector<std::uint8_t> moves;
        std::int8_t stride;
        std::string expected;
    };
    const Case cases[] = {
        {{1, 0, 0, 1}, 5, "mv:B:c,5,1,0,0,1"},
        {{126}, 6, "mv:B:c,6,126"},
        {{127}, 6, "mv:B:c,6,127,0"},
        {{200, 1}, 6, "mv:B:c,6,127,73,1"},
        {{254}, 6, "mv:B:c,6,127,127,0"},
        {{255}, -56, "mv:B:c,-56,127,127,1"},
    };
    for (const auto& c : cases) {
        std::string tag;
        std::string error;
        EXPECT_TRUE(util::generate_move_table_string(tag, view(c.moves), c.stride, error));
        EXPECT_EQ(tag, c.expected);
    }
    std::string tag = "unchanged";
    std::string error;
    const std::vector<std::uint8_t> none;
    EXPECT_FALSE(util::generate_move_table_string(tag, view(none), 5, error));
    EXPECT_EQ(error, "Zero length move table provided to generate_move_table_string");
    EXPECT_EQ(tag, "unchanged");
}

TEST(MotifMatcher, hits_overlap_and_follow_iupac_classes) {
    struct Case {
        std::string motif;
        std::uint64_t offset;
        std::string sequence;
        std::vector<std::uint64_t> hits;
    };
    const Case cases[] = {
        {"CGC", 0, "CGCGC", {0, 2}},
        {"CGC", 1, "CGCGC", {1, 3}},
        {"CG", 0, "ACGTCGCG", {1, 4, 6}},
        {"CG", 0, "", {}},
        {"CG", 0, "cgCG", {2}},         // lower case is not matched
        {"TG", 0, "UGTGAG", {0, 2}},    // T also matches U
        {"RG", 1, "AGGGCGTG", {1, 2, 3}},  // R is A or G
        {"DRACH", 2, "GGACTAAACAT", {2, 7}},
        {"N", 0, "AXC", {0, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MotifMatcher(c.motif, c.offset).get_motif_hits(c.sequence), c.hits) << c.motif << " " << c.sequence;
    }
    // Unknown motif letters, lower case included, throw out_of_range from a map lookup at
    // construction.
    expect_throw_text<std::out_of_range>([] { MotifMatcher("CXG", 0); }, "_Map_base::at");
    expect_throw_text<std::out_of_range>([] { MotifMatcher("cg", 0); }, "_Map_base::at");
}

TEST(BaseModContext, text_form_round_trips) {
    for (const std::string text : {"_:_:_:_", "_:XG:_:_", "GXTC:XG:_:_", "_:_:XC:TX", "_:X:_:_"}) {
        BaseModContext context;
        ASSERT_TRUE(context.decode(text)) << text;
        EXPECT_EQ(context.encode(), text);
    }
    BaseModContext context;
    ASSERT_TRUE(context.decode("GXTC:XG:_:_"));
    // GXTC stores GATC with X's offset, 1. The mask flags a base sitting at its motif's offset: A
    // at 1 inside GATC and C at 3 before G. The A at 5 lacks a full GATC.
    EXPECT_EQ(context.motif('A'), "GATC");
    EXPECT_EQ(context.motif_offset('A'), 1u);
    EXPECT_EQ(context.motif('C'), "CG");
    EXPECT_EQ(context.motif_offset('C'), 0u);
    EXPECT_EQ(context.motif('G'), "");
    EXPECT_TRUE(context.has_context('A'));
    EXPECT_FALSE(context.has_context('T'));
    EXPECT_EQ(context.get_sequence_mask("GATCGA"), (std::vector<std::int32_t>{0, 1, 0, 1, 0, 0}));
}

TEST(BaseModContext, rejected_text_leaves_the_contexts_alone) {
    BaseModContext context;
    ASSERT_TRUE(context.decode("_:XG:_:_"));
    for (const std::string text : {"_:XG:_", "_:XG:_:_:_", "_:CG:_:_", "", "::::"}) {
        EXPECT_FALSE(context.decode(text)) << text;
        EXPECT_EQ(context.encode(), "_:XG:_:_") << text;
    }
    // Unlike malformed text, an unknown letter throws, and the stored contexts still stay as they
    // were.
    expect_throw_text<std::out_of_range>([&] { context.decode("_:XZ:_:_"); }, "_Map_base::at");
    EXPECT_EQ(context.encode(), "_:XG:_:_");
}

TEST(BaseModContext, set_context) {
    BaseModContext context;
    context.set_context("CG", 0);
    context.set_context("GATC", 1);
    EXPECT_EQ(context.encode(), "GXTC:XG:_:_");
    context.set_context("C", 0);  // too short to restrict anything
    context.set_context("", 0);
    EXPECT_EQ(context.encode(), "GXTC:XG:_:_");
    context.set_context("CCG", 1);
    EXPECT_EQ(context.encode(), "GXTC:CXG:_:_");

    // The offset must pick one of the four fields. N at 0 raises runtime_error, an offset past the
    // motif's end raises out_of_range from string::at, and an unknown letter raises out_of_range
    // from a map lookup. None of these changes the contexts.
    expect_throw_text<std::runtime_error>([&] { context.set_context("NG", 0); }, "Invalid motif string 'NG'.");
    expect_throw_text<std::out_of_range>([&] { context.set_context("CG", 2); },
                                         "basic_string::at: __n (which is 2) >= this->size() (which is 2)");
    expect_throw_text<std::out_of_range>([&] { context.set_context("CZ", 0); }, "_Map_base::at");
    EXPECT_EQ(context.encode(), "GXTC:CXG:_:_");
    expect_throw_text<std::out_of_range>([&] { (void)context.motif('N'); }, "map::at");
    expect_throw_text<std::out_of_range>([&] { (void)context.motif_offset('U'); }, "map::at");
}

TEST(BaseModContext, update_mask_flags_bases_without_a_motif_at_the_threshold) {
    BaseModContext context;
    context.set_context("CG", 0);
    const std::string sequence = "ACGCAA";
    // Channels: A a C m. The C motif decides C; a decides A by threshold.
    const auto probs = probabilities(6, 4, {{0, 1, 100}, {4, 1, 99}, {5, 1, 101}, {3, 3, 255}});
    auto mask = context.get_sequence_mask(sequence);
    EXPECT_EQ(mask, (std::vector<std::int32_t>{0, 1, 0, 0, 0, 0}));
    // Bases with no motif are set when their modification reaches the threshold, inclusive: A at 0
    // (100) and A at 5 (101) become 1, while A at 4 (99) stays 0. C has the CG motif, so C at 3
    // stays 0 despite m 255.
    context.update_mask(mask, sequence, {"A", "a", "C", "m"}, view(probs), 100);
    EXPECT_EQ(mask, (std::vector<std::int32_t>{1, 1, 0, 0, 0, 1}));

    auto short_mask = std::vector<std::int32_t>(3, 0);
    expect_throw_text<std::runtime_error>(
        [&] { context.update_mask(short_mask, sequence, {"A", "a", "C", "m"}, view(probs), 100); },
        "Sequence mask length does not match the sequence length.");
    expect_throw_text<std::out_of_range>([&] { context.update_mask(mask, sequence, {"a", "A"}, view(probs), 100); },
                                         "map::at");
}
