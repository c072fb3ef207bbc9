/*
 * Tests barcode classification, the filters that decide which barcodes are searched, and trimming
 * of a called piece. A classifier is built from a single twelve-barcode kit entry. Test reads are
 * assembled from random lead bases, a flank-plus-barcode element taken from the signal model, and
 * a random insert. Each call is then checked for its arrangement, score, position and trims. The
 * last test builds a piece by hand to follow how trimming moves sequence, qualities, moves,
 * methylation and trimmed samples together.
 */
#include "reference_server/barcoding.h"

#include "signal_model/signal_model.h"

#include <gtest/gtest.h>

#include <algorithm>

using ferry_server::BarcodeClassifier;
using ferry_server::BarcodingSettings;
using ferry_server::KitEntry;

namespace {

// The name pattern formats index 9 as "barcode09", which the first test expects. The kit test
// shows this entry yields 12 candidates.
const KitEntry BC12{"FRY-BC12", 1, 12, false, true, "barcode%02i"};

// Trimming is on by default, and every classify test here uses that default.
BarcodeClassifier classifier(bool trim = true) {
    BarcodingSettings settings;
    settings.kits = {BC12};
    settings.trim = trim;
    return BarcodeClassifier(settings);
}

std::string front_element(int index) {
    return std::string(ferry_model::BARCODE_FLANK) + ferry_model::barcode_sequence("FRY-BC12", index);
}

}  // namespace

TEST(Barcoding, barcodes_with_a_few_sequencing_errors_are_still_found_where_they_are) {
    // Errors inside the barcode of the front element (flank 16 bases, then 24 of barcode).
    struct Case {
        std::string name;
        std::string element;
        float score;
    };
    const std::string exact = front_element(9);
    std::string substituted = exact;
    // Positions 20 and 30 lie inside the barcode, which spans 16 to 39. Each is flipped to a
    // different base, giving exactly two substitutions and an expected score of 1 - 2/24, about
    // 0.917. The insertion and the deletion at 25 are one edit each, giving 23/24.
    substituted[20] = substituted[20] == 'A' ? 'C' : 'A';
    substituted[30] = substituted[30] == 'G' ? 'T' : 'G';
    const std::string inserted = exact.substr(0, 25) + "T" + exact.substr(25);
    const std::string deleted = exact.substr(0, 25) + exact.substr(26);
    const std::vector<Case> cases{{"exact", exact, 1.f},
                                  {"two substitutions", substituted, 1.f - 2.f / 24},
                                  {"an insertion", inserted, 1.f - 1.f / 24},
                                  {"a deletion", deleted, 1.f - 1.f / 24}};
    const auto barcodes = classifier();
    for (const auto& c : cases) {
        // Some bases of adapter before it, as a real read start has.
        const std::string lead = ferry_model::random_bases(23, 1);
        const std::string insert = ferry_model::random_bases(300, 2);
        const auto call = barcodes.classify(lead + c.element + insert);
        EXPECT_EQ(call.arrangement, "barcode09") << c.name;
        EXPECT_EQ(call.variant, "front") << c.name;
        EXPECT_FLOAT_EQ(call.front.score, c.score) << c.name;
        EXPECT_EQ(call.front.index, 23) << c.name;
        // The found length follows the element, flank included, so an insertion or deletion
        // changes it by one.
        EXPECT_EQ(call.front.foundseq_length, static_cast<std::int32_t>(c.element.size())) << c.name;
        EXPECT_EQ(call.trim_front, static_cast<std::int32_t>(23 + c.element.size())) << c.name;
        EXPECT_EQ(call.trim_rear, 0) << c.name;
    }
}

// Twenty random 500-base reads must all score below MIN_SCORE. The best front match is still
// reported, but nothing is trimmed.
TEST(Barcoding, nothing_like_a_barcode_is_unclassified_with_the_best_scores_still_reported) {
    const auto barcodes = classifier();
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        const auto call = barcodes.classify(ferry_model::random_bases(500, seed));
        EXPECT_EQ(call.arrangement, "unclassified") << seed;
        EXPECT_EQ(call.kit, "unclassified") << seed;
        EXPECT_EQ(call.variant, "n/a") << seed;
        EXPECT_LT(call.score, BarcodeClassifier::MIN_SCORE) << seed;
        EXPECT_GT(call.front.foundseq_length, 0) << seed << ": the best match is reported anyway";
        EXPECT_EQ(call.trim_front + call.trim_rear, 0) << seed;
    }
    EXPECT_EQ(barcodes.classify("").arrangement, "unclassified");
}

TEST(Barcoding, only_kits_with_numbered_barcodes_and_listed_names_are_searched) {
    BarcodingSettings settings;
    settings.kits = {BC12, KitEntry{"FRY-SINGLE", -1, -1, false, false, "unclassified_single"}};
    // BC12 numbers twelve barcodes. The single-barcode kit with -1 bounds adds none.
    EXPECT_EQ(BarcodeClassifier(settings).candidates(), 12u);
    settings.barcode_list = {"barcode12a", "barcode03", "barcode99"};
    // A barcode list of three names narrows the twelve candidates down to two.
    EXPECT_EQ(BarcodeClassifier(settings).candidates(), 2u);
}

TEST(Barcoding, trimming_takes_the_moves_qualities_and_methylation_of_the_trimmed_bases_along) {
    ferry_server::CalledPiece piece;
    piece.samples = 1000;
    piece.trimmed_samples = 50;
    piece.sequence = "ACGTACGTAC";
    piece.qstring = "!\"#$%&'()*";
    // Base k starts at move 3k; every base three strides long.
    for (std::size_t k = 0; k < piece.sequence.size(); ++k) {
        piece.moves.insert(piece.moves.end(), {1, 0, 0});
        piece.methyl_probability.push_back(static_cast<float>(k) / 10.f);
    }
    // The call removes two bases from the front and three from the rear, keeping bases 2 through
    // 6. The last argument acts as the stride: the two front bases span six moves, so
    // trimmed_samples grows by 6 × 5 = 30, to 80. Qualities, moves and methylation shift along
    // with the bases, and mean_qscore is recomputed from the qualities that remain.
    ferry_server::trim_bases(piece, 2, 3, 5);
    EXPECT_EQ(piece.sequence, "GTACG");
    EXPECT_EQ(piece.qstring, "#$%&'");
    EXPECT_EQ(piece.moves.size(), 15u);
    EXPECT_EQ(std::count(piece.moves.begin(), piece.moves.end(), 1), 5);
    EXPECT_EQ(piece.trimmed_samples, 50u + 6 * 5) << "the two front bases' six strides";
    EXPECT_EQ(piece.methyl_probability, (std::vector<float>{0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
    EXPECT_FLOAT_EQ(piece.mean_qscore, ferry_server::mean_qscore("#$%&'"));

    // Four plus four exceeds the five bases left, so everything goes. trimmed_samples must still
    // not pass the piece's sample count.
    ferry_server::trim_bases(piece, 4, 4, 5);
    EXPECT_EQ(piece.sequence, "") << "overlapping trims take everything, once";
    EXPECT_TRUE(piece.moves.empty());
    EXPECT_LE(piece.trimmed_samples, piece.samples);
}
