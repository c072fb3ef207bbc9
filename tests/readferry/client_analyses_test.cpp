// Reads through the whole engine to the reference server's analyses and back: model reads with
// known barcodes, methylated CGs, poly-A tails, duplex partners and origins on a reference come
// back with results that say so, in the read's metadata and in the SAM records the read model
// renders.

#include "readferry/client.h"

#include "interfaces/read_alignment.h"
#include "support/server_fixture.h"
#include "tools/signal_model/signal_model.h"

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
using namespace std::chrono_literals;

namespace {

const std::string DATA = FERRY_TEST_DATA;
const std::string REFERENCE = DATA + "/ferry_reference.fasta";
const std::string TARGETS = DATA + "/ferry_targets.bed";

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
    for (const auto& [key, value] : copies) {
        if (!value->empty()) {
            info.parameters.insert(key, *value);
        }
    }
    Client client(256000, 1000, 10, true, nullptr);
    client.connect(address, 2000, 30, info);
    EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::connected)
        << to_string(client.get_connection_state().get_error_state());
    EXPECT_EQ(client.pass_reads(reads, 5000), ClientQueueReadsResult::success);
    EXPECT_TRUE(client.finish_by(60));
    std::list<ReadHolder> called;
    client.get_completed_reads(called, interfaces::ReadPriority::medium);
    return called;
}

template <typename T>
T value_of(const ReadHolder& read, const std::string& key) {
    const T* value = nullptr;
    if (!read.metadata.extract(key, value)) {
        throw std::runtime_error("no value of the expected type under " + key);
    }
    return *value;
}

std::string sequence_of(const ReadHolder& read) {
    return read.datasets.at(ReadHolder::dataset::sequence).get_string();
}

const ReadHolder& by_tag(const std::list<ReadHolder>& reads, std::uint64_t tag, std::uint64_t sub_tag = 0) {
    for (const auto& read : reads) {
        if (read.read_tag == tag && read.sub_tag == sub_tag) {
            return read;
        }
    }
    throw std::runtime_error("no read " + std::to_string(tag) + ":" + std::to_string(sub_tag));
}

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
    std::string contig;
    std::int64_t start;
    std::int64_t end;
    std::string line;
};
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
        if (interval.contig == contig && interval.start < end && start < interval.end) {
            lines.push_back(interval.line);
        }
    }
    return lines;
}

// A read cut from the reference, and where from.
struct Cut {
    std::size_t contig;
    std::size_t start;
    std::size_t length;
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
        const auto bases = ferry_model::cut_from_reference(reference[c.contig], c.start, c.length, c.minus);
        reads.push_back(ferry_model::to_read_holder(ferry_model::make_read(bases, 100 + i), i + 1));
    }
    auto info = settings("ferry_dna_fast");
    info.alignment_reference = REFERENCE;
    info.bed_file = TARGETS;
    const auto called = run(server.address(), info, std::move(reads));
    ASSERT_EQ(called.size(), cuts.size());

    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const auto& c = cuts[i];
        const auto& read = by_tag(called, i + 1);
        const auto label = "cut " + std::to_string(i);
        EXPECT_EQ(value_of<std::string>(read, "alignment_genome"), reference[c.contig].name) << label;
        EXPECT_EQ(value_of<std::string>(read, "alignment_direction"), c.minus ? "-" : "+") << label;
        const auto start = value_of<std::int32_t>(read, "alignment_genome_start");
        const auto end = value_of<std::int32_t>(read, "alignment_genome_end");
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
        ASSERT_EQ(lines.size(), 1u) << label;
        EXPECT_EQ(lines[0].bed_lines, expected) << label;

        // The SAM record says the same, and carries the read's own tags after the aligner's.
        const auto sam = fields(lines[0].sam_line);
        ASSERT_GE(sam.size(), 11u) << label;
        EXPECT_EQ(sam[0], value_of<std::string>(read, "strand_id")) << label;
        EXPECT_EQ(std::stoi(sam[1]) & 0x10, c.minus ? 0x10 : 0) << label;
        EXPECT_EQ(sam[2], reference[c.contig].name) << label;
        EXPECT_EQ(std::stoi(sam[3]), start + 1) << label << ": SAM positions count from 1";
        EXPECT_EQ(sam[9], c.minus ? ferry_model::reverse_complement(sequence_of(read)) : sequence_of(read)) << label;
        EXPECT_NE(lines[0].sam_line.find("\tNM:i:"), std::string::npos) << label;
        EXPECT_NE(lines[0].sam_line.find("\tmv:B:c,5,"), std::string::npos) << label;
        EXPECT_NE(lines[0].sam_line.find("\tdx:i:0"), std::string::npos) << label;
    }
}

TEST(ClientAnalyses, every_alignment_comes_back_primary_secondary_and_supplementary) {
    const auto reference = ferry_model::read_fasta(REFERENCE);
    // From inside the repeat: two equal places. Two halves from different contigs: one read,
    // two places, one of them supplementary.
    const std::string repeat = ferry_model::cut_from_reference(reference[0], 1100, 400, false);
    const std::string chimera = ferry_model::cut_from_reference(reference[0], 2400, 500, false) +
                                ferry_model::cut_from_reference(reference[1], 300, 500, true);
    struct Case {
        std::string options;
        std::uint64_t tag;
        std::vector<std::string> rows;  // per row: genome and kind (p, s, S)
    };
    const std::vector<Case> cases{
        {"", 1, {"p", "s"}},
        {"--secondary=no", 1, {"p"}},
        {"", 2, {"p", "S"}},
        {"-x map-ont --secondary=no", 2, {"p", "S"}},
    };
    for (const auto& c : cases) {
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
            const std::string kind = (flag & 0x100) != 0 ? "s" : (flag & 0x800) != 0 ? "S" : "p";
            EXPECT_EQ(kind, c.rows[i]) << label << " row " << i;
        }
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
            EXPECT_LE(value_of<float>(read, "alignment_coverage"), 0.55f) << label;
        }
    }
}

TEST(ClientAnalyses, a_read_from_nowhere_in_the_reference_comes_back_unmapped) {
    InProcessServer server;
    auto info = settings("ferry_dna_fast");
    info.alignment_reference = REFERENCE;
    std::list<ReadHolder> reads;
    reads.push_back(ferry_model::to_read_holder(ferry_model::make_read(ferry_model::random_bases(600, 99), 3), 1));
    const auto called = run(server.address(), info, std::move(reads));
    ASSERT_EQ(called.size(), 1u);
    EXPECT_EQ(value_of<std::string>(called.front(), "alignment_genome"), "*");
    const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(called.front(), 0, false);
    ASSERT_EQ(lines.size(), 1u);
    const auto sam = fields(lines[0].sam_line);
    EXPECT_EQ(sam.at(1), "4");
    EXPECT_EQ(sam.at(2), "*");
}
