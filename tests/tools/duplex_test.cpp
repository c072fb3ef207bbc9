/*
 * Checks duplex_consensus, which merges a template read with the reverse complement read of the
 * same molecule into one sequence and quality string. Where the two strands agree the qualities
 * add; where they disagree the surer base wins with the difference of the two qualities. Any other
 * strand, an unrelated read, a complement covering only part of the template or two empty reads
 * gives no consensus.
 */
#include "reference_server/duplex.h"

#include "signal_model/signal_model.h"

#include <gtest/gtest.h>

using ferry_server::duplex_consensus;

TEST(Duplex, the_consensus_of_two_strands_corrects_the_weaker_base_and_keeps_the_template_span) {
    const std::string bases = ferry_model::random_bases(600, 1);
    std::string template_bases = bases;
    // Qualities are Phred+33 characters, so '+' (43) is Q10, '#' (35) is Q2 and '5' (53) is Q20.
    std::string template_qualities(bases.size(), '+');  // Q10
    // An error in the template, called unsure; the complement has it right and sure.
    template_bases[200] = template_bases[200] == 'A' ? 'C' : 'A';
    template_qualities[200] = '#';  // Q2
    // Built from the untouched bases, so the complement holds the true base where the template is
    // wrong.
    const std::string complement = ferry_model::reverse_complement(bases);
    const std::string complement_qualities(complement.size(), '5');  // Q20
    const auto consensus = duplex_consensus({template_bases, template_qualities}, {complement, complement_qualities});
    ASSERT_TRUE(consensus.has_value());
    EXPECT_EQ(consensus->template_first, 0u);
    EXPECT_EQ(consensus->template_end, bases.size());
    EXPECT_EQ(consensus->sequence, bases);
    // Both strands agree at position 10: Q10 + Q20 = Q30, which is character 63.
    EXPECT_EQ(consensus->qstring[10], static_cast<char>(33 + 30)) << "agreeing: the sum of both";
    // At position 200 the Q20 complement beats the Q2 template, giving Q20 - Q2 = Q18, character
    // 51, and the true base at 23.
    EXPECT_EQ(consensus->qstring[200], static_cast<char>(33 + 18)) << "disagreeing: the difference";
}

TEST(Duplex, only_a_reverse_complement_covering_both_reads_is_a_pair) {
    const std::string bases = ferry_model::random_bases(600, 2);
    const std::string q(600, '5');
    struct Case {
        std::string name;
        std::string other;
    };
    const std::vector<Case> cases{
        {"the same strand again", bases},
        {"an unrelated read", ferry_model::random_bases(600, 3)},
        {"a complement of half the template", ferry_model::reverse_complement(bases.substr(0, 300)) +
                                                  ferry_model::random_bases(300, 4)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(duplex_consensus({bases, q}, {c.other, std::string(c.other.size(), '5')}).has_value()) << c.name;
    }
    EXPECT_TRUE(duplex_consensus({bases, q}, {ferry_model::reverse_complement(bases), q}).has_value());
    // Two empty reads give no consensus rather than an empty one.
    EXPECT_FALSE(duplex_consensus({"", ""}, {"", ""}).has_value());
}
