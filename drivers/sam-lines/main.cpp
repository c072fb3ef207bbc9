// sam-lines: prints SAM records made by the library, so that independent SAM readers can
// check them.
//
//   sam-lines modbase SEQUENCE ALPHABET CONTEXT THRESHOLD PROBABILITIES
//       the unmapped record of a read with these modified-base probabilities
//       (PROBABILITIES: comma-separated, sequence length times channels; CONTEXT may be "")
//   sam-lines reads
//       the records of a set of reads that between them carry every tag the library writes
//   sam-lines rewrite
//       each SAM record on standard input parsed and written back, against the references
//       chr1 (1000000 bases) and chr2 (500000 bases)
//   sam-lines bins
//       the BAM index bin of each SAM record on standard input, one per line (same references)

#include "bam/bam_utils.h"
#include "interfaces/alignment_config.h"
#include "interfaces/read_alignment.h"
#include "interfaces/read_holder.h"

#include <charconv>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetData;
using keel::data_wrappers::v2::DataSetType;
using dataset = ReadHolder::dataset;

// Exit status 2 marks a bad command line, apart from the status 1 that main returns when an
// argument or record fails.
int usage() {
    std::cerr << "usage: sam-lines modbase SEQUENCE ALPHABET CONTEXT THRESHOLD PROBABILITIES\n"
                 "       sam-lines reads\n"
                 "       sam-lines rewrite < records.sam\n"
                 "       sam-lines bins < records.sam\n";
    return 2;
}

// The whole text must be consumed. Empty text, a sign (from_chars takes none for unsigned),
// trailing characters such as "12x", or a value over 255 such as "256" all throw.
unsigned parse_byte(const std::string& text) {
    unsigned value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc{} || result.ptr != text.data() + text.size() || value > 255) {
        throw std::invalid_argument(std::string("not a number from 0 to 255: '").append(text).append("'"));
    }
    return value;
}

// Splits on commas, and find's npos is clamped to the text end. "1,2," gives {1,2}, because the
// loop stops once `from` reaches the size. "1,,2" and ",1" throw on the empty field, and an empty
// text gives an empty vector.
std::vector<std::uint8_t> parse_bytes(const std::string& text) {
    std::vector<std::uint8_t> values;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = std::min(text.find(',', from), text.size());
        values.push_back(static_cast<std::uint8_t>(parse_byte(text.substr(from, end - from))));
        from = end + 1;
    }
    return values;
}

// Counts runs of non-whitespace characters, one per modification code. For example, "A a C m h G
// T" gives 7, the column count of the matrix built in print_reads.
std::size_t channel_count(const std::string& alphabet) {
    std::size_t count = 0;
    bool in_code = false;
    for (const char c : alphabet) {
        const bool space = c == ' ' || c == '\t' || c == '\n';
        count += !space && !in_code ? 1 : 0;
        in_code = !space;
    }
    return count;
}

DataSetData text(std::string value) {
    DataSetData data;
    data.own(std::move(value));
    return data;
}

// Rows and cols default to 0 for data passed without a shape.
DataSetData bytes(std::vector<std::uint8_t> values, std::uint64_t rows = 0, std::uint64_t cols = 0) {
    DataSetData data;
    data.own(std::move(values), DataSetType::UInt8, rows, cols);
    return data;
}

// Read id and strand id both start as `id`. Quality characters cycle from '!' in steps of 7 modulo
// 60, giving "!(/6=DKR" for eight bases. The SAM records in print_reads repeat that string. The
// mean qscore is recalculated only after both datasets are set.
ReadHolder called_read(const std::string& id, const std::string& sequence) {
    ReadHolder read;
    read.metadata.insert("read_id", id);
    read.metadata.insert("strand_id", id);
    read.datasets[dataset::sequence] = text(sequence);
    std::string qualities;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        qualities += static_cast<char>('!' + (i * 7) % 60);
    }
    read.datasets[dataset::qstring] = text(qualities);
    read.recalculate_mean_qscore();
    return read;
}

// Only the SAM half of each extracted line is printed; bed lines are dropped.
void print(const ReadHolder& read, std::uint8_t threshold, bool add_moves) {
    for (const auto& line : ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, threshold, add_moves)) {
        std::cout << line.sam_line << '\n';
    }
}

// `args` holds the five words after "modbase".
int print_modbase(const std::vector<std::string>& args) {
    const std::string& sequence = args[0];
    const std::string& alphabet = args[1];
    const std::string& context = args[2];
    const auto threshold = static_cast<std::uint8_t>(parse_byte(args[3]));
    std::vector<std::uint8_t> probabilities = parse_bytes(args[4]);
    ReadHolder read = called_read("modbase_read", sequence);
    read.metadata.insert("base_mod_alphabet", alphabet);
    if (!context.empty()) {
        read.metadata.insert("base_mod_context", context);
    }
    // The probabilities get a shape only when their count equals sequence length times channels.
    // For example, "ACG" with "A a C m" needs 12 values to become a 3×4 matrix. With 11 values, or
    // an empty sequence, they are passed as a flat vector, so malformed input still reaches the
    // library unchanged.
    const std::size_t channels = channel_count(alphabet);
    const bool matrix = channels != 0 && probabilities.size() == sequence.size() * channels && !sequence.empty();
    read.datasets[dataset::base_mod_probs] =
        matrix ? bytes(std::move(probabilities), sequence.size(), channels) : bytes(std::move(probabilities));
    print(read, threshold, false);
    return 0;
}

// Each block builds one read and prints it straight away; the output order follows the blocks.
int print_reads() {
    // Nothing but the identity and the called bases.
    print(called_read("plain", "ACGTACGTTTGCA"), 0, false);

    // Every per-read tag, with a bed file configured.
    ReadHolder all = called_read("6f1c2d3e-parent", "GATTACAGATTACA");
    auto& m = all.metadata;
    m.insert("strand_id", std::string("6f1c2d3e-piece"));
    m.insert("mux", 2u);
    m.insert("channel", 511);
    m.insert("read_number", 12345u);
    m.insert("time_stamp", std::string("2024-03-01T10:11:12.000+00:00"));
    m.insert("filename", std::string("/data/run 7/batch_0.pod5"));
    m.insert("duration", 56789ul);
    m.insert("trimmed_samples", 321ul);
    m.insert("scaling_median", 88.25f);
    m.insert("scaling_med_abs_dev", 0.000123f);
    m.insert("sampling_rate", 5000.0f);
    m.insert("poly_tail_length", 73);
    m.insert("split_point", 1200);
    m.insert("strand_orientation", std::string("-"));
    m.insert("umi_tag_sequence", std::string("TTTACGGA"));
    m.insert("alignment_bed_hits", 2);
    m.insert("model_stride", 6ul);
    // Move table with values across the byte range, including 0, 127, 200 and 254.
    all.datasets[dataset::movement] = bytes({1, 0, 0, 1, 127, 200, 254, 0, 1});
    // A target configuration naming a bed file is attached to this read only.
    auto configurations = std::make_shared<common::configuration::TargetConfigurations>();
    configurations->add(std::make_shared<const interfaces::alignment::AlignmentConfig>(
        interfaces::alignment::AlignmentConfig{"/refs/targets.bed"}));
    all.target_configurations = configurations;
    print(all, 0, true);

    // A duplex read and a duplex parent.
    ReadHolder duplex = called_read("d1", "CCGGAATT");
    duplex.metadata.insert("duplex_strand_1", std::string("d1"));
    duplex.metadata.insert("duplex_strand_2", std::string("d2"));
    duplex.metadata.insert("strand_id", std::string("d1;d2"));
    print(duplex, 0, false);
    ReadHolder parent = called_read("p1", "CCGG");
    parent.metadata.insert("is_duplex_parent", true);
    print(parent, 0, false);

    // An empty read.
    print(called_read("empty", ""), 0, false);

    // Modified bases with a context, moves and the server's alignments (primary and supplementary).
    ReadHolder aligned = called_read("aligned", "ACGTCGCA");
    aligned.metadata.insert("base_mod_alphabet", std::string("A a C m h G T"));
    aligned.metadata.insert("base_mod_context", std::string("_:XG:_:_"));
    // Row-major, 8 bases by 7 channels, indexed as base*7+channel. Base 0 (A) scores 250 on
    // channel 1 (a). Base 1 (C) scores 180 on channel 3 (m), and base 4 (C) scores 33 on channel 4
    // (h). Against the threshold of 128 passed below, only 250 and 180 reach it.
    std::vector<std::uint8_t> probabilities(8 * 7, 0);
    probabilities[0 * 7 + 1] = 250;
    probabilities[1 * 7 + 3] = 180;
    probabilities[4 * 7 + 4] = 33;
    aligned.datasets[dataset::base_mod_probs] = bytes(probabilities, 8, 7);
    DataSetData results;
    // Two rows in the table, matching the two records given next.
    results.own(ReadAlignmentHelper::create_alignment_table(2));
    aligned.datasets[dataset::align_results] = std::move(results);
    // A primary record at chr1:1001 and a supplementary one (flag 2048, clipped 4M4S) at chr2:51,
    // separated by a newline.
    aligned.metadata.insert("alignment_sam_record",
                            std::string("aligned\t0\tchr1\t1001\t60\t8M\t*\t0\t0\tACGTCGCA\t!(/6=DKR\tNM:i:0\n"
                                        "aligned\t2048\tchr2\t51\t7\t4M4S\t*\t0\t0\tACGTCGCA\t!(/6=DKR\tNM:i:1"));
    print(aligned, 128, false);
    return 0;
}

// A line that fails to parse or update is reported on standard error and skipped. Every later line
// is still processed, and status stays 1 once any line has failed.
int rewrite_records() {
    // The same two references are used by print_bins. Records naming other references depend on
    // the parser's handling of unknown names.
    const keel::bam::RefSeqList references = {{"chr1", 1000000}, {"chr2", 500000}};
    std::string line;
    int status = 0;
    while (std::getline(std::cin, line)) {
        keel::bam::BamRecord record;
        std::string error;
        if (!keel::bam::util::parse_sam_line_to_bam_record(line, record, references, error) ||
            !keel::bam::util::update_sam_line(references, record, error)) {
            std::cerr << "sam-lines: " << error << '\n';
            status = 1;
            continue;
        }
        std::cout << record.sam_line << '\n';
    }
    return status;
}

// Records are parsed but not rewritten. The printed bin is the one computed during parsing,
// against the fixed references.
int print_bins() {
    const keel::bam::RefSeqList references = {{"chr1", 1000000}, {"chr2", 500000}};
    std::string line;
    int status = 0;
    while (std::getline(std::cin, line)) {
        keel::bam::BamRecord record;
        std::string error;
        if (!keel::bam::util::parse_sam_line_to_bam_record(line, record, references, error)) {
            std::cerr << "sam-lines: " << error << '\n';
            status = 1;
            continue;
        }
        std::cout << record.bin << '\n';
    }
    return status;
}

}  // namespace

// Dispatch needs an exact argument count. For example, "modbase" with four values falls through to
// usage (status 2). Exceptions such as a bad byte in parse_byte end the program with status 1.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 6 && args[0] == "modbase") {
            return print_modbase({args.begin() + 1, args.end()});
        }
        if (args.size() == 1 && args[0] == "reads") {
            return print_reads();
        }
        if (args.size() == 1 && args[0] == "rewrite") {
            return rewrite_records();
        }
        if (args.size() == 1 && args[0] == "bins") {
            return print_bins();
        }
    } catch (const std::exception& e) {
        std::cerr << "sam-lines: " << e.what() << '\n';
        return 1;
    }
    return usage();
}
