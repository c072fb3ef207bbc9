/*
 * Checks barcode naming helpers. One fills a printf-style pattern holding exactly one integer
 * conversion and rejects any other pattern. Another joins two barcode names into a dual name, and
 * a third splits such a name back into outer and inner names, optionally rebuilding them through a
 * pattern.
 */
#include "bam/barcode_naming.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace keel::util::barcode_naming;

// has_12a appends 'a' only for index 12. The pattern is applied as printf would apply it, so %3i
// pads with spaces and a negative index keeps its sign.
TEST(BarcodeNaming, normalised_ids_from_patterns) {
    struct Case {
        std::string pattern;
        int index;
        bool has_12a;
        std::string expected;
    };
    for (const auto& c : {Case{"barcode%02i", 5, false, "barcode05"}, Case{"barcode%02i", 12, true, "barcode12a"},
                          Case{"barcode%02i", 11, true, "barcode11"}, Case{"barcode%02i", 12, false, "barcode12"},
                          Case{"NB%i", 123, false, "NB123"}, Case{"BC%3i_x", 7, false, "BC  7_x"},
                          Case{"barcode%02i", -3, false, "barcode-3"}}) {
        EXPECT_EQ(generate_normalised_id(c.pattern, c.index, c.has_12a), c.expected) << c.pattern << " " << c.index;
    }
}

TEST(BarcodeNaming, patterns_without_exactly_one_integer_conversion_are_rejected) {
    // Only an 'i' conversion, with an optional plain or zero-padded width, is accepted. Each
    // pattern here throws runtime_error naming the pattern: %d, %s, a '-' flag, a missing letter,
    // two conversions, and an escaped %%.
    for (const std::string pattern : {"barcode%02i%i", "barcode%d", "barcode", "barcode%s", "bc%-2i", "bc%02", "%%i"}) {
        try {
            generate_normalised_id(pattern, 1, false);
            FAIL() << pattern;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid normalised pattern: " + pattern);
        }
    }
}

TEST(BarcodeNaming, dual_names) {
    // The last two characters of each name are used, so "12a" contributes "2a"; a name shorter
    // than two characters throws out_of_range.
    EXPECT_EQ(generate_dual_normalised_id("barcode03", "barcode12"), "barcode_external03_internal12");
    EXPECT_EQ(generate_dual_normalised_id("03", "12a"), "barcode_external03_internal2a");
    EXPECT_THROW(generate_dual_normalised_id("3", "barcode12"), std::out_of_range);
    EXPECT_THROW(generate_dual_normalised_id("barcode03", ""), std::out_of_range);
}

TEST(BarcodeNaming, extracting_dual_barcodes) {
    struct Case {
        std::string name;
        std::optional<std::string> pattern;
        bool ok;
        std::string outer;
        std::string inner;
    };
    const std::string p = "barcode%02i";
    // Without a pattern the parts come back as written, "external" and "internal" prefixes
    // included. With one they are rebuilt through it, so a trailing 'a' survives only on 12: 05a
    // becomes barcode05. Parts that are missing, carry extra text, do not fit an int or end in
    // non-digits fail and leave outer untouched.
    for (const auto& c : {
             Case{"barcode_external03_internal12a", p, true, "barcode03", "barcode12a"},
             Case{"barcode_external03_internal12", std::nullopt, true, "external03", "internal12"},
             Case{"barcode_external05a_internal07", p, true, "barcode05", "barcode07"},
             Case{"barcode_external_internal12", p, false, "", ""},
             Case{"barcode_external03_internal", p, false, "", ""},
             Case{"barcode_external03_internal12_x", p, false, "", ""},
             Case{"barcodes_external03_internal12", p, false, "", ""},
             Case{"barcode_external3x_internal12", p, false, "", ""},
             Case{"barcode_external99999999999_internal12", p, false, "", ""},
             Case{"barcode_external-4_internal12", p, true, "barcode-4", "barcode12"},
         }) {
        std::string outer = "untouched";
        std::string inner = "untouched";
        EXPECT_EQ(extract_dual_barcodes(c.name, c.pattern, outer, inner), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(outer, c.outer) << c.name;
            EXPECT_EQ(inner, c.inner) << c.name;
        } else {
            EXPECT_EQ(outer, "untouched") << c.name;
        }
    }
}
