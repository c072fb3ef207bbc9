// Reads through the whole engine to the reference server's analyses and back: model reads with
// known barcodes, methylated CGs, poly-A tails, duplex partners and origins on a reference come
// back with results that say so, in the read's metadata and in the SAM records the read model
// renders.

#include "readferry/client.h"

#include "interfaces/read_alignment.h"
#include "support/server_fixture.h"
#include "signal_model/signal_model.h"
#include "support/read_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace readferry;
using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using readferry_test::InProcessServer;
using readferry_test::text_of;
using readferry_test::value_of;
using namespace std::chrono_literals;

namespace {

const std::string DATA = FERRY_TEST_DATA;
const std::string REFERENCE = DATA + "/ferry_reference.fasta";
const std::string TARGETS = DATA + "/ferry_targets.bed";

// The directory comes from the FERRY_TEST_DATA macro, so the build must define it; the reference
// FASTA and the BED file used by the alignment tests are both found under it.
ipc_tools::ConnectionInfo settings(const std::string& config) {
    ipc_tools::ConnectionInfo info;
    info.config_name = config;
    info.client_name = "analyses-test";
    info.timeout_interval = 15000;
    return info;
}

// Sends the reads, tells the server there are no more, and collects everything that comes back.
std::list<ReadHolder> run(const std::string& address, ipc_tools::ConnectionInfo info, std::list<ReadHolder> reads) {
    // The files and options travel as parameters too, as the facade puts them.
    const std::pair<const char*, const std::string*> copies[] = {{"align_ref", &info.alignment_reference},
                                                                 {"bed_file", &info.bed_file},
                                                                 {"minimap_opt_string", &info.aligner_options},
                                                                 {"barcode_kits", &info.barcode_kits}};
    // Only non-empty fields are copied, so a test that sets no reference, BED file, aligner
    // options or kits sends no parameter under those keys at all.
    for (const auto& [key, value] : copies) {
        if (!value->empty()) {
            info.parameters.insert(key, *value);
        }
    }
    Client client(256000, 1000, 10, true, nullptr);
    // Connection must succeed before anything else is checked; on failure the connection's error
    // state is printed next to the failed expectation so the cause is visible.
    client.connect(address, 2000, 30, info);
    EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::connected)
        << to_string(client.get_connection_state().get_error_state());
    EXPECT_EQ(client.pass_reads(reads, 5000), ClientQueueReadsResult::success);
    // finish_by is expected to report true; its result is only checked here, and the collection
    // below runs either way.
    EXPECT_TRUE(client.finish_by(60));
    std::list<ReadHolder> called;
    // Everything completed is drained in one call and returned; callers compare the count against
    // what they sent, so a read that did not come back shows up as a size mismatch rather than a
    // hang.
    client.get_completed_reads(called, interfaces::ReadPriority::medium);
    return called;
}

// Linear search on the pair of tags, so a piece split from a read (non-zero sub_tag) must be asked
// for explicitly; an absent read throws runtime_error, which fails the calling test instead of
// handing back a dangling reference. The reference stays valid only while the list lives.
const ReadHolder& by_tag(const std::list<ReadHolder>& reads, std::uint64_t tag, std::uint64_t sub_tag = 0) {
    for (const auto& read : reads) {
        if (read.read_tag == tag && read.sub_tag == sub_tag) {
            return read;
        }
    }
    throw std::runtime_error("no read " + std::to_string(tag) + ":" + std::to_string(sub_tag));
}

// Splits on tabs as SAM fields are laid out: "a\t\tb" gives {"a", "", "b"}, while a trailing tab
// adds no empty field because getline stops at end of input.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) {
        out.push_back(field);
    }
    return out;
}

// The BED intervals as the test reads them, with no help from the server.
struct Interval {
    // Contig, start and end are the first three BED columns, taken as the half-open range [start,
    // end).
    std::string contig;
    std::int64_t start;
    std::int64_t end;
    // The untouched BED line is kept so it can be compared as text with the bed_lines the helper
    // returns.
    std::string line;
};
// Blank lines and "track" headers are skipped; a line with fewer than three fields makes at()
// throw and a non-numeric coordinate makes stoll throw, and an unopenable file simply yields no
// intervals.
std::vector<Interval> read_bed(const std::string& path) {
    std::vector<Interval> intervals;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with("track")) {
            continue;
        }
        const auto f = fields(line);
        intervals.push_back(Interval{f.at(0), std::stoll(f.at(1)), std::stoll(f.at(2)), line});
    }
    return intervals;
}

std::vector<std::string> overlapping(const std::vector<Interval>& bed, const std::string& contig, std::int64_t start,
                                     std::int64_t end) {
    std::vector<std::string> lines;
    for (const auto& interval : bed) {
        // Half-open overlap: an interval 100-200 and an alignment 200-300 give 200 < 200, false,
        // so ranges that only touch count as no hit.
        if (interval.contig == contig && interval.start < end && start < interval.end) {
            lines.push_back(interval.line);
        }
    }
    return lines;
}

// A read cut from the reference, and where from.
struct Cut {
    // Index into the vector read_fasta returns, not a contig name.
    std::size_t contig;
    std::size_t start;
    std::size_t length;
    // When set, the read is the reverse complement of the cut, so it must align to the minus
    // strand.
    bool minus;
};

}  // namespace

TEST(ClientAnalyses, reads_cut_from_the_reference_align_where_they_were_cut_with_their_bed_hits) {
    InProcessServer server;
    const auto reference = ferry_model::read_fasta(REFERENCE);
    const auto bed = read_bed(TARGETS);
    // Away from the repeat (ferry_ctg1 1000-1600, ferry_ctg2 1500-2100); over BED intervals and
    // between them; both strands.
    const std::vector<Cut> cuts{{0, 50, 500, false},  {0, 300, 420, true},  {0, 2000, 700, false},
                                {0, 2900, 1000, true}, {1, 5, 900, false},  {1, 150, 330, true},
                                {1, 2200, 650, true},  {0, 1700, 250, false}, {1, 2450, 540, false}};
    std::list<ReadHolder> reads;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const auto& c = cuts[i];
        // Each cut is made from the reference itself, so a correct aligner should put it back
        // where it was cut with near-perfect identity.
        const auto bases = ferry_model::cut_from_reference(reference[c.contig], c.start, c.length, c.minus);
        // Read tags run 1 to 9 in cut order, which is how by_tag(called, i + 1) finds cut i's read
        // below.
        reads.push_back(ferry_model::to_read_holder(ferry_model::make_read(bases, 100 + i), i + 1));
    }
    auto info = settings("ferry_dna_fast");
    info.alignment_reference = REFERENCE;
    info.bed_file = TARGETS;
    const auto called = run(server.address(), info, std::move(reads));
    // One read back per cut: none of these reads are split into pieces.
    ASSERT_EQ(called.size(), cuts.size());

    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const auto& c = cuts[i];
        const auto& read = by_tag(called, i + 1);
        const auto label = "cut " + std::to_string(i);
        EXPECT_EQ(value_of<std::string>(read, "alignment_genome"), reference[c.contig].name) << label;
        EXPECT_EQ(value_of<std::string>(read, "alignment_direction"), c.minus ? "-" : "+") << label;
        const auto start = value_of<std::int32_t>(read, "alignment_genome_start");
        const auto end = value_of<std::int32_t>(read, "alignment_genome_end");
        // Ends may drift by up to 3 bases; for cut 0 (start 50, length 500) start must lie in
        // 47-53 and end in 547-553.
        EXPECT_NEAR(start, static_cast<double>(c.start), 3) << label;
        EXPECT_NEAR(end, static_cast<double>(c.start + c.length), 3) << label;
        EXPECT_EQ(value_of<std::int32_t>(read, "alignment_num_alignments"), 1) << label;
        EXPECT_GE(value_of<float>(read, "alignment_identity"), 0.99f) << label;
        EXPECT_GE(value_of<float>(read, "alignment_coverage"), 0.99f) << label;
        EXPECT_GE(value_of<std::int32_t>(read, "alignment_mapping_quality"), 50) << label;

        // The BED lines are exactly the intervals the alignment overlaps.
        const auto expected = overlapping(bed, reference[c.contig].name, start, end);
        EXPECT_EQ(value_of<std::int32_t>(read, "alignment_bed_hits"), static_cast<std::int32_t>(expected.size()))
            << label;
        const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 0, true);
        // A read cut away from the repeat has a single alignment, so exactly one SAM line is
        // expected.
        ASSERT_EQ(lines.size(), 1u) << label;
        EXPECT_EQ(lines[0].bed_lines, expected) << label;

        // The SAM record says the same, and carries the read's own tags after the aligner's.
        const auto sam = fields(lines[0].sam_line);
        ASSERT_GE(sam.size(), 11u) << label;
        EXPECT_EQ(sam[0], value_of<std::string>(read, "strand_id")) << label;
        // SAM flag bit 0x10 marks a reverse-strand alignment.
        EXPECT_EQ(std::stoi(sam[1]) & 0x10, c.minus ? 0x10 : 0) << label;
        EXPECT_EQ(sam[2], reference[c.contig].name) << label;
        // Metadata start is zero-based and SAM POS one-based: cut 0 starting at 50 gives POS 51.
        EXPECT_EQ(std::stoi(sam[3]), start + 1) << label << ": SAM positions count from 1";
        // SAM stores the sequence as it lies on the forward reference strand, so a minus-strand
        // read appears reverse complemented.
        EXPECT_EQ(sam[9], c.minus ? ferry_model::reverse_complement(text_of(read)) : text_of(read)) << label;
        EXPECT_NE(lines[0].sam_line.find("\tNM:i:"), std::string::npos) << label;
        EXPECT_NE(lines[0].sam_line.find("\tmv:B:c,5,"), std::string::npos) << label;
        // dx:i:0 is what an ordinary read carries, against 1 for a duplex read and -1 for a duplex
        // parent in the duplex test.
        EXPECT_NE(lines[0].sam_line.find("\tdx:i:0"), std::string::npos) << label;
    }
}

TEST(ClientAnalyses, every_alignment_comes_back_primary_secondary_and_supplementary) {
    const auto reference = ferry_model::read_fasta(REFERENCE);
    // From inside the repeat: two equal places. Two halves from different contigs: one read,
    // two places, one of them supplementary.
    const std::string repeat = ferry_model::cut_from_reference(reference[0], 1100, 400, false);
    // Forward half from contig 0 followed by a reverse-strand half from contig 1: no single
    // alignment covers both halves.
    const std::string chimera = ferry_model::cut_from_reference(reference[0], 2400, 500, false) +
                                ferry_model::cut_from_reference(reference[1], 300, 500, true);
    struct Case {
        std::string options;
        std::uint64_t tag;
        std::vector<std::string> rows;  // per row: genome and kind (p, s, S)
    };
    // The chimera keeps its supplementary row even with --secondary=no, because a supplementary
    // alignment is not a secondary one.
    const std::vector<Case> cases{
        {"", 1, {"p", "s"}},
        {"--secondary=no", 1, {"p"}},
        {"", 2, {"p", "S"}},
        {"-x map-ont --secondary=no", 2, {"p", "S"}},
    };
    for (const auto& c : cases) {
        // A new server per case, so the aligner options of one case cannot carry into the next.
        InProcessServer server;
        auto info = settings("ferry_dna_fast");
        info.alignment_reference = REFERENCE;
        info.aligner_options = c.options;
        std::list<ReadHolder> reads;
        reads.push_back(ferry_model::to_read_holder(ferry_model::make_read(c.tag == 1 ? repeat : chimera, 7), c.tag));
        const auto called = run(server.address(), info, std::move(reads));
        ASSERT_EQ(called.size(), 1u);
        const auto& read = called.front();
        const auto label = "read " + std::to_string(c.tag) + " with '" + c.options + "'";
        const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 0, false);
        ASSERT_EQ(lines.size(), c.rows.size()) << label;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const int flag = std::stoi(fields(lines[i].sam_line).at(1));
            // Secondary bit 0x100 is tested before supplementary bit 0x800; a flag of 2064 (0x800
            // | 0x10) reads as "S".
            const std::string kind = (flag & 0x100) != 0 ? "s" : (flag & 0x800) != 0 ? "S" : "p";
            EXPECT_EQ(kind, c.rows[i]) << label << " row " << i;
        }
        // Counts in the metadata must agree with the kinds of rows rendered above.
        EXPECT_EQ(value_of<std::int32_t>(read, "alignment_num_secondary_alignments"),
                  std::count(c.rows.begin(), c.rows.end(), "s"))
            << label;
        EXPECT_EQ(value_of<std::int32_t>(read, "alignment_num_supplementary_alignments"),
                  std::count(c.rows.begin(), c.rows.end(), "S"))
            << label;
        if (c.tag == 1) {
            EXPECT_EQ(value_of<std::int32_t>(read, "alignment_mapping_quality"), 0) << label << ": two equal places";
        } else {
            // The primary covers one half, the supplementary the other.
            EXPECT_NE(lines[0].sam_line.find("\tSA:Z:"), std::string::npos) << label;
            // The primary covers only one of the two 500-base halves, so coverage is about 0.5 of
            // the 1000-base read.
            EXPECT_LE(value_of<float>(read, "alignment_coverage"), 0.55f) << label;
        }
    }
}

TEST(ClientAnalyses, a_read_from_nowhere_in_the_reference_comes_back_unmapped) {
    InProcessServer server;
    auto info = settings("ferry_dna_fast");
    info.alignment_reference = REFERENCE;
    std::list<ReadHolder> reads;
    // Random bases of this length are expected to match nowhere in the reference.
    reads.push_back(ferry_model::to_read_holder(ferry_model::make_read(ferry_model::random_bases(600, 99), 3), 1));
    const auto called = run(server.address(), info, std::move(reads));
    ASSERT_EQ(called.size(), 1u);
    EXPECT_EQ(value_of<std::string>(called.front(), "alignment_genome"), "*");
    const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(called.front(), 0, false);
    ASSERT_EQ(lines.size(), 1u);
    const auto sam = fields(lines[0].sam_line);
    // Flag 4 alone marks an unmapped record, with "*" as its reference name.
    EXPECT_EQ(sam.at(1), "4");
    EXPECT_EQ(sam.at(2), "*");
}

TEST(ClientAnalyses, methylated_cgs_come_back_likely_modified_and_the_other_cgs_unlikely) {
    InProcessServer server;
    server->set_called_block_bases(150);  // the probabilities are split across called blocks with the bases
    std::map<std::uint64_t, ferry_model::Molecule> truth;
    std::list<ReadHolder> reads;
    // Read lengths grow with the tag, from 290 bases for tag 1 to 740 for tag 6.
    for (std::uint64_t tag = 1; tag <= 6; ++tag) {
        ferry_model::Molecule molecule{ferry_model::random_bases(200 + 90 * tag, tag), {}, 0, 0};
        const auto cgs = ferry_model::cg_positions(molecule.bases);
        // Every other CG is methylated, starting at index 1 for odd tags and 0 for even ones, so
        // any read with two or more CGs carries both kinds.
        for (std::size_t i = tag % 2; i < cgs.size(); i += 2) {
            molecule.methylated.push_back(cgs[i]);
        }
        reads.push_back(ferry_model::to_read_holder(ferry_model::make_read(molecule, 40 + tag), tag));
        truth[tag] = molecule;
    }
    // Only this configuration brings a modified base model; the fast one in the next test has
    // none.
    const auto called = run(server.address(), settings("ferry_dna_hac_5mCG"), std::move(reads));
    ASSERT_EQ(called.size(), truth.size());
    // Every methylated CG at least even odds, every other CG below; nearly all confidently so
    // (a short dwell in noise leaves the odd one less sure).
    std::size_t listed = 0;
    std::size_t confident = 0;

    for (const auto& read : called) {
        const auto& molecule = truth.at(read.read_tag);
        const auto label = "read " + std::to_string(read.read_tag);
        ASSERT_EQ(text_of(read), molecule.bases) << label << ": a 5mC is still called C";
        EXPECT_EQ(value_of<std::string>(read, "base_mod_alphabet"), "A C m G T") << label;
        EXPECT_EQ(value_of<std::string>(read, "base_mod_long_names"), "5mC") << label;
        EXPECT_EQ(value_of<std::string>(read, "base_mod_context"), "_:XG:_:_") << label;
        EXPECT_EQ(value_of<std::string>(read, "modbase_model_version_id"), "ferry_dna_hac@v1.2_5mCG@v1") << label;
        const auto& data = read.datasets.at(ReadHolder::dataset::base_mod_probs);
        const auto probabilities = data.get_vec<std::uint8_t>();
        // Five probabilities per base, one per letter of the alphabet "A C m G T" checked above.
        ASSERT_EQ(probabilities.size(), molecule.bases.size() * 5) << label;
        const auto cgs = ferry_model::cg_positions(molecule.bases);
        for (std::size_t j = 0; j < molecule.bases.size(); ++j) {
            // Index 2 of each group is the m column: base 10 reads probabilities[52].
            const auto m = probabilities[j * 5 + 2];
            const bool cg = std::find(cgs.begin(), cgs.end(), j) != cgs.end();
            const bool marked = std::find(molecule.methylated.begin(), molecule.methylated.end(), j) !=
                                molecule.methylated.end();
            // On the 0-255 scale 128 is even odds; 230 and above or 25 and below count as
            // confident.
            if (marked) {
                EXPECT_GE(m, 128) << label << " position " << j;
                confident += m >= 230 ? 1 : 0;
                ++listed;
            } else if (cg) {
                EXPECT_LT(m, 128) << label << " position " << j;
                confident += m <= 25 ? 1 : 0;
                ++listed;
            } else {
                // The model's context is CG only, so every other position must be exactly zero.
                EXPECT_EQ(m, 0) << label << " position " << j << ": outside the model's context";
            }
        }
        // Every CG is listed in the MM tag (context mode), each with its own probability.
        const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false);
        ASSERT_EQ(lines.size(), 1u) << label;
        const auto& line = lines[0].sam_line;
        // "\tML:B:C" is seven characters, hence the offsets of 7 below.
        const auto ml = line.find("\tML:B:C");
        ASSERT_NE(line.find("\tMM:Z:C+m?"), std::string::npos) << label;
        ASSERT_NE(ml, std::string::npos) << label;
        // If ML is the last field, find returns npos and substr simply takes the rest of the line.
        const std::string ml_values = line.substr(ml + 7, line.find('\t', ml + 1) - ml - 7);
        // Each ML value follows a comma, so ",240,3" holds two values for a read with two CGs.
        EXPECT_EQ(static_cast<std::size_t>(std::count(ml_values.begin(), ml_values.end(), ',')), cgs.size()) << label;
    }
    EXPECT_GT(listed, 100u);
    // Across all reads at least 95 in 100 listed CGs must be confident, over more than 100 CGs in
    // total.
    EXPECT_GE(static_cast<double>(confident), 0.95 * static_cast<double>(listed));
}

TEST(ClientAnalyses, a_configuration_without_a_modified_base_model_returns_no_probabilities) {
    InProcessServer server;
    // Methylation is marked at positions 1 and 5 of a fixed CG-rich start, yet the configuration
    // has no model to see it.
    ferry_model::Molecule molecule{"ACGTTCGAACGCGT" + ferry_model::random_bases(200, 3), {1, 5}, 0, 0};
    std::list<ReadHolder> reads;
    reads.push_back(ferry_model::to_read_holder(ferry_model::make_read(molecule, 5), 1));
    const auto called = run(server.address(), settings("ferry_dna_fast"), std::move(reads));
    ASSERT_EQ(called.size(), 1u);
    EXPECT_EQ(text_of(called.front()), molecule.bases);
    EXPECT_FALSE(called.front().datasets.contains(ReadHolder::dataset::base_mod_probs));
    // The alphabet key is present but empty, while the probability dataset is absent altogether.
    EXPECT_EQ(value_of<std::string>(called.front(), "base_mod_alphabet"), "");
}

TEST(ClientAnalyses, barcoded_reads_come_back_classified_and_trimmed_as_asked) {
    struct Case {
        std::string name;
        std::string kits;
        std::string kit;  // of the barcodes on the read
        std::optional<int> front;
        std::optional<int> rear;
        bool trim;
        bool both_ends;
        std::string barcode_list;
        std::string arrangement;  // expected
        std::string variant;
    };
    // Each row sets the kits the client names, the kit the read's barcodes come from, the barcodes
    // at each end, trimming, the both-ends rule and an optional barcode list, then the expected
    // arrangement and variant.
    const std::vector<Case> cases{
        {"both ends, trimmed", "FRY-BC12", "FRY-BC12", 5, 5, true, false, "", "barcode05", "both"},
        {"front only, trimmed, the 12a name", "FRY-BC12", "FRY-BC12", 12, std::nullopt, true, false, "", "barcode12a",
         "front"},
        {"rear only, not trimmed", "FRY-BC12", "FRY-BC12", std::nullopt, 3, false, false, "", "barcode03", "rear"},
        {"both ends required and found", "FRY-BC12", "FRY-BC12", 3, 3, true, true, "", "barcode03", "both"},
        {"both ends required, one found", "FRY-BC12", "FRY-BC12", 3, std::nullopt, true, true, "", "unclassified",
         "n/a"},
        {"a both-ends kit with one end", "FRY-BC96", "FRY-BC96", 40, std::nullopt, true, false, "", "unclassified",
         "n/a"},
        {"a both-ends kit with both", "FRY-BC96", "FRY-BC96", 40, 40, true, false, "", "barcode40", "both"},
        {"the second of two kits", "FRY-BC12 FRY-NB24", "FRY-NB24", 7, 7, true, false, "", "NB07", "both"},
        {"ends that disagree", "FRY-BC12", "FRY-BC12", 4, 6, true, false, "", "unclassified", "n/a"},
        {"a barcode outside the list", "FRY-BC12", "FRY-BC12", 5, 5, true, false, "barcode01 barcode02",
         "unclassified", "n/a"},
        {"a barcode in the list", "FRY-BC12", "FRY-BC12", 2, 2, true, false, "barcode01 barcode02", "barcode02", "both"},
        {"no barcode at all", "FRY-BC12", "FRY-BC12", std::nullopt, std::nullopt, true, false, "", "unclassified",
         "n/a"},
        {"a kit the client did not name", "FRY-BC12", "FRY-NB24", 7, 7, true, false, "", "unclassified", "n/a"},
    };
    // Bases that one found barcode adds to its end of the read, and so the number removed from
    // that end when trimming.
    const std::size_t element = ferry_model::BARCODE_FLANK.size() + ferry_model::BARCODE_LENGTH;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        InProcessServer server;
        const std::string insert = ferry_model::random_bases(400, 70 + i);
        const auto molecule = ferry_model::with_barcodes({insert, {}, 0, 0}, c.kit, c.front, c.rear);
        std::list<ReadHolder> reads;
        reads.push_back(ferry_model::to_read_holder(ferry_model::make_read(molecule, 80 + i), 1));
        auto info = settings("ferry_dna_fast");
        info.barcode_kits = c.kits;
        // These parameters are sent in every case, so false is sent explicitly rather than left
        // out.
        info.parameters.insert("enable_trim_barcodes", c.trim);
        info.parameters.insert("require_barcodes_both_ends", c.both_ends);
        if (!c.barcode_list.empty()) {
            info.parameters.insert("barcode_list", c.barcode_list);
        }
        const auto called = run(server.address(), info, std::move(reads));
        ASSERT_EQ(called.size(), 1u) << c.name;
        const auto& read = called.front();
        EXPECT_EQ(value_of<std::string>(read, "barcode_arrangement"), c.arrangement) << c.name;
        EXPECT_EQ(value_of<std::string>(read, "barcode_variant"), c.variant) << c.name;
        // Only a classified read counts as having found barcodes; the kit is expected to read
        // "unclassified" otherwise.
        const bool classified = c.arrangement != "unclassified";
        EXPECT_EQ(value_of<std::string>(read, "barcode_kit"), classified ? c.kit : "unclassified") << c.name;

        // Trimmed: exactly the barcodes that were found go, with their moves and samples.
        const bool front_found = classified && c.front && c.variant != "rear";
        const bool rear_found = classified && c.rear && c.variant != "front";
        // Nothing is cut without trimming: "rear only, not trimmed" keeps all molecule bases.
        const std::size_t front_cut = c.trim && front_found ? element : 0;
        const std::size_t rear_cut = c.trim && rear_found ? element : 0;
        // With both ends trimmed the text is the molecule minus one element from each end.
        EXPECT_EQ(text_of(read), molecule.bases.substr(front_cut, molecule.bases.size() - front_cut - rear_cut))
            << c.name;
        EXPECT_EQ(value_of<std::int32_t>(read, "trim_front"), static_cast<std::int32_t>(front_cut)) << c.name;
        EXPECT_EQ(value_of<std::int32_t>(read, "trim_rear"), static_cast<std::int32_t>(rear_cut)) << c.name;
        const auto moves = read.datasets.at(ReadHolder::dataset::movement).get_vec<std::uint8_t>();
        std::size_t bases = 0;
        for (std::size_t k = 0; k < moves.size(); ++k) {
            bases += moves[k];
        }
        // Moves of 1 mark the start of a base, so their sum must equal the bases that remain after
        // trimming.
        EXPECT_EQ(bases, text_of(read).size()) << c.name << ": one move per kept base";
        // Only front trimming is expected to make trimmed_samples positive; a rear-only trim
        // leaves it at zero.
        EXPECT_EQ(value_of<std::uint64_t>(read, "trimmed_samples") > 0, front_cut > 0) << c.name;

        // Where the barcodes were found, in the read as called.
        if (front_found) {
            EXPECT_EQ(value_of<std::int32_t>(read, "barcode_front_begin_index"), 0) << c.name;
            EXPECT_EQ(value_of<std::int32_t>(read, "barcode_front_foundseq_length"), static_cast<std::int32_t>(element))
                << c.name;
            EXPECT_FLOAT_EQ(value_of<float>(read, "barcode_front_score"), 1.f) << c.name;
        }
        if (rear_found) {
            // The rear end is expected at the untrimmed molecule's length even when trimming
            // removed it.
            EXPECT_EQ(value_of<std::int32_t>(read, "barcode_rear_end_index"),
                      static_cast<std::int32_t>(molecule.bases.size()))
                << c.name;
            EXPECT_FLOAT_EQ(value_of<float>(read, "barcode_rear_score"), 1.f) << c.name;
        }
        if (classified) {
            EXPECT_FLOAT_EQ(value_of<float>(read, "barcode_score"), 1.f) << c.name;
        }
    }
}

TEST(ClientAnalyses, poly_a_tails_are_estimated_within_a_tenth_of_their_length_and_give_the_orientation) {
    // A flat tail cannot be counted base by base: the estimate is its duration over the read's
    // own pace, so its error grows with the square root of the length (each dwell is random).
    struct Case {
        std::size_t tail;
        bool minus;  // the other strand: a poly-T head
    };
    // Tail 0 checks the not-found case; the two minus cases turn the tail into a poly-T head.
    const std::vector<Case> cases{{15, false}, {30, false}, {60, false}, {120, false}, {200, false},
                                  {25, true},  {90, true},  {0, false}};
    InProcessServer server;
    std::list<ReadHolder> reads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // All cases share one server and go in one batch, told apart by tag i + 1.
        auto molecule = ferry_model::with_poly_a({ferry_model::random_bases(500, 300 + i), {}, 0, 0}, cases[i].tail);
        if (cases[i].minus) {
            molecule = ferry_model::complement_strand(molecule);
        }
        reads.push_back(ferry_model::to_read_holder(ferry_model::make_read(molecule, 310 + i), i + 1));
    }
    auto info = settings("ferry_dna_fast");
    // Estimation happens only when asked; the next test leaves this parameter out.
    info.parameters.insert("estimate_poly_a", true);
    const auto called = run(server.address(), info, std::move(reads));
    ASSERT_EQ(called.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& read = by_tag(called, i + 1);
        const auto label = "tail " + std::to_string(c.tail) + (c.minus ? " (poly-T head)" : "");
        const auto estimate = value_of<std::int32_t>(read, "poly_tail_length");
        if (c.tail == 0) {
            // -1 means the tail was looked for and not found, unlike an absent key, which means it
            // was never looked for.
            EXPECT_EQ(estimate, -1) << label << ": looked for, none found";
            EXPECT_EQ(value_of<std::string>(read, "strand_orientation"), "?") << label;
            continue;
        }
        // Tolerance is the larger of 3 bases and a tenth: tail 15 allows ±3, tail 200 ±20.
        EXPECT_NEAR(estimate, static_cast<double>(c.tail), std::max(3.0, 0.1 * static_cast<double>(c.tail))) << label;
        EXPECT_EQ(value_of<std::string>(read, "strand_orientation"), c.minus ? "-" : "+") << label;
        const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 0, false);
        // The trailing tab pins the whole number, so pt:i:30 cannot match inside pt:i:300.
        EXPECT_NE(lines.at(0).sam_line.find("\tpt:i:" + std::to_string(estimate) + "\t"), std::string::npos) << label;
        EXPECT_NE(lines.at(0).sam_line.find(std::string("\tTS:A:") + (c.minus ? "-" : "+")), std::string::npos)
            << label;
    }
}

TEST(ClientAnalyses, without_estimate_poly_a_no_tail_length_is_returned) {
    InProcessServer server;
    std::list<ReadHolder> reads;
    reads.push_back(ferry_model::to_read_holder(
        ferry_model::make_read(ferry_model::with_poly_a({ferry_model::random_bases(300, 1), {}, 0, 0}, 50), 2), 1));
    const auto called = run(server.address(), settings("ferry_dna_fast"), std::move(reads));
    ASSERT_EQ(called.size(), 1u);
    EXPECT_FALSE(called.front().metadata.exists("poly_tail_length"));
    EXPECT_EQ(value_of<std::string>(called.front(), "strand_orientation"), "?");
}

TEST(ClientAnalyses, complementary_reads_of_one_channel_come_back_paired_with_their_duplex_read) {
    InProcessServer server;
    const ferry_model::Molecule first{ferry_model::random_bases(700, 501), {}, 0, 0};
    const ferry_model::Molecule second{ferry_model::random_bases(500, 502), {}, 0, 0};
    const ferry_model::Molecule third{ferry_model::random_bases(400, 503), {}, 0, 0};
    auto [template_read, complement_read] = ferry_model::make_duplex_pair(first, 11);
    // The complement of `second` read on another channel: no pair.
    auto [lonely_template, elsewhere] = ferry_model::make_duplex_pair(second, 12);
    // Partners on different channels must not pair, since pairing goes by channel.
    lonely_template.channel = template_read.channel + 1;
    elsewhere.channel = template_read.channel + 2;
    // An unrelated read on the first channel, after the pair.
    auto unrelated = ferry_model::make_read(ferry_model::random_bases(600, 504), 13);
    unrelated.channel = template_read.channel;
    unrelated.mux = template_read.mux;
    // Same channel and mux, starting 100 after the complement's signal ends, so it follows the
    // pair without being its partner.
    unrelated.start_time = complement_read.start_time + complement_read.signal.size() + 100;
    // Both strands of `third` in one read, an open pore between them: its pieces pair.
    auto concatemer = ferry_model::make_molecules_read({third, ferry_model::complement_strand(third)}, 14);
    concatemer.channel = template_read.channel + 3;

    // One worker, the complement sent first: it is called first and waits for a read that
    // started before it.
    server->set_worker_count(1);
    std::list<ReadHolder> reads;
    // The complement goes before its template, so the single worker meets it with no earlier
    // partner yet called.
    reads.push_back(ferry_model::to_read_holder(complement_read, 2));
    reads.push_back(ferry_model::to_read_holder(template_read, 1));
    reads.push_back(ferry_model::to_read_holder(lonely_template, 3));
    reads.push_back(ferry_model::to_read_holder(elsewhere, 4));
    reads.push_back(ferry_model::to_read_holder(unrelated, 5));
    reads.push_back(ferry_model::to_read_holder(concatemer, 6));
    const auto called = run(server.address(), settings("ferry_dna_duplex"), std::move(reads));
    // Six reads, the concatemer's second piece and two duplex reads make nine.
    ASSERT_EQ(called.size(), 6u + 1 + 1 + 1) << "six reads, the concatemer's second piece and two duplex reads";

    std::vector<const ReadHolder*> duplex_reads;
    std::map<std::string, bool> parent_of_strand;
    // Reads carrying duplex_strand_1 are the duplex results; every other read is indexed by
    // strand_id for the parent check.
    for (const auto& read : called) {
        if (read.metadata.exists("duplex_strand_1")) {
            duplex_reads.push_back(&read);
        } else {
            parent_of_strand[value_of<std::string>(read, "strand_id")] = value_of<bool>(read, "is_duplex_parent");
        }
    }
    ASSERT_EQ(duplex_reads.size(), 2u);
    const auto strand_of = [&called](std::uint64_t tag, std::uint64_t sub_tag) {
        return value_of<std::string>(by_tag(called, tag, sub_tag), "strand_id");
    };
    // Only the two pair members and both concatemer pieces are parents; the unpaired, off-channel
    // and unrelated reads are not.
    EXPECT_EQ(parent_of_strand, (std::map<std::string, bool>{{strand_of(1, 0), true},
                                                             {strand_of(2, 0), true},
                                                             {strand_of(3, 0), false},
                                                             {strand_of(4, 0), false},
                                                             {strand_of(5, 0), false},
                                                             {strand_of(6, 0), true},
                                                             {strand_of(6, 1), true}}));
    struct Expected {
        std::string strand_1;
        std::string strand_2;
        std::string bases;
    };
    const std::vector<Expected> expected{{strand_of(1, 0), strand_of(2, 0), first.bases},
                                         {strand_of(6, 0), strand_of(6, 1), third.bases}};
    for (const auto& e : expected) {
        // Duplex reads are matched by their first strand, so the order in which they came back
        // does not matter.
        const auto found = std::find_if(duplex_reads.begin(), duplex_reads.end(), [&e](const ReadHolder* read) {
            return value_of<std::string>(*read, "duplex_strand_1") == e.strand_1;
        });
        ASSERT_NE(found, duplex_reads.end()) << "no duplex read of " << e.strand_1;
        const ReadHolder& duplex = **found;
        EXPECT_EQ(value_of<std::string>(duplex, "duplex_strand_2"), e.strand_2);
        EXPECT_EQ(text_of(duplex), e.bases) << "the consensus of two exact strands is the template";
        EXPECT_NE(duplex.sub_tag, 0u) << "a duplex read comes back as a piece of a read of its pair";
        const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(duplex, 0, false);
        const auto sam = fields(lines.at(0).sam_line);
        // A duplex record is named after both parent strands joined by a semicolon.
        EXPECT_EQ(sam.at(0), e.strand_1 + ";" + e.strand_2);
        EXPECT_NE(lines[0].sam_line.find("\tdx:i:1"), std::string::npos);
        // No sp tag is expected on a duplex record.
        EXPECT_EQ(lines[0].sam_line.find("\tsp:i:"), std::string::npos);
    }
    const auto parent_line =
        ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(by_tag(called, 1), 0, false).at(0).sam_line;
    EXPECT_NE(parent_line.find("\tdx:i:-1"), std::string::npos);
}

TEST(ClientAnalyses, a_duplex_configuration_with_pair_by_channel_off_returns_reads_unpaired) {
    InProcessServer server;
    auto [template_read, complement_read] =
        ferry_model::make_duplex_pair({ferry_model::random_bases(600, 601), {}, 0, 0}, 21);
    std::list<ReadHolder> reads;
    reads.push_back(ferry_model::to_read_holder(template_read, 1));
    reads.push_back(ferry_model::to_read_holder(complement_read, 2));
    auto info = settings("ferry_dna_duplex");
    // With pairing by channel switched off, the same template and complement must come back as two
    // ordinary reads.
    info.parameters.insert("pair_by_channel", false);
    const auto called = run(server.address(), info, std::move(reads));
    ASSERT_EQ(called.size(), 2u);
    for (const auto& read : called) {
        EXPECT_FALSE(value_of<bool>(read, "is_duplex_parent"));
        EXPECT_FALSE(read.metadata.exists("duplex_strand_1"));
    }
}

TEST(ClientAnalyses, a_read_waiting_for_its_partner_comes_back_after_the_duplex_wait) {
    InProcessServer server;
    // Without finish_by the server never hears that no more reads are coming, so this wait is the
    // only thing that releases a read held for a partner.
    server->set_duplex_wait(300ms);
    Client client(256000, 100, 10, true, nullptr);
    client.connect(server.address(), 2000, 30, settings("ferry_dna_duplex"));
    ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);
    ReadHolder read = ferry_model::to_read_holder(ferry_model::make_read(ferry_model::random_bases(300, 7), 7), 1);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(client.pass_read(read, 1000), ClientQueueReadsResult::success);
    std::list<ReadHolder> called;
    // Polls every 10 ms for up to 20 s; the limit only keeps a broken server from hanging the
    // test.
    while (called.empty() && std::chrono::steady_clock::now() - sent < 20s) {
        std::this_thread::sleep_for(10ms);
        client.get_completed_reads(called, interfaces::ReadPriority::medium);
    }
    ASSERT_EQ(called.size(), 1u) << "no more data was never said: only the wait lets it go";
    // The read cannot come back before the configured 300 ms wait has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_FALSE(value_of<bool>(called.front(), "is_duplex_parent"));
    client.disconnect();
}
