/*
 * Turns a read's alignment dataset into SAM output. The table is rebuilt from the dataset's own
 * column list and bytes, and its first row is copied into "alignment_*" metadata. The server's SAM
 * and BED text is split across the rows, and the first output line gets modified-base, move-table
 * and per-read tags. extract_sam_and_bed_lines_from_read_holder drives the chain: it calls
 * extract_alignment_sam_and_bed_lines_from_read_holder, which calls
 * create_alignment_table_from_read_holder, and then appends tags to the first line. The only
 * shared state is the function-local static column list and tag prefixes, each initialised once on
 * first use.
 */
#include "interfaces/read_alignment.h"

#include "bam/bam_utils.h"
#include "interfaces/alignment_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace interfaces {

using keel::data_wrappers::v2::DataSetData;
using keel::data_wrappers::v2::DataSetType;
using keel::data_wrappers::v2::DataTable;
using keel::data_wrappers::v2::Metadata;

namespace {

using dataset = ReadHolder::dataset;

// Function-local static, built on the first call and returned by reference, so every table made by
// create_alignment_table shares one column list.
const std::vector<DataTable::Column>& alignment_columns() {
    static const std::vector<DataTable::Column> columns = {
        {"Genome", DataSetType::FixedString, ReadAlignmentHelper::genome_name_size},
        {"Direction", DataSetType::Int8, 1},
        {"GenomeStart", DataSetType::Int32, 4},
        {"GenomeEnd", DataSetType::Int32, 4},
        {"StrandStart", DataSetType::Int32, 4},
        {"StrandEnd", DataSetType::Int32, 4},
        {"NumEvents", DataSetType::Int32, 4},
        {"NumInsertions", DataSetType::Int32, 4},
        {"NumDeletions", DataSetType::Int32, 4},
        {"NumAligned", DataSetType::Int32, 4},
        {"NumCorrect", DataSetType::Int32, 4},
        {"Coverage", DataSetType::Float, 4},
        {"Identity", DataSetType::Float, 4},
        {"Accuracy", DataSetType::Float, 4},
        {"StrandScore", DataSetType::Int32, 4},
        {"BedHits", DataSetType::Int32, 4},
        {"MappingQuality", DataSetType::Int32, 4},
        {"IsSecondary", DataSetType::UInt8, 1},
        {"IsSupplementary", DataSetType::UInt8, 1},
    };
    return columns;
}

// Integer columns and the metadata keys their first row goes to.
constexpr std::array<std::pair<const char*, const char*>, 12> int_columns = {{
    {"GenomeStart", "alignment_genome_start"},
    {"GenomeEnd", "alignment_genome_end"},
    {"StrandStart", "alignment_strand_start"},
    {"StrandEnd", "alignment_strand_end"},
    {"NumEvents", "alignment_num_events"},
    {"NumInsertions", "alignment_num_insertions"},
    {"NumDeletions", "alignment_num_deletions"},
    {"NumAligned", "alignment_num_aligned"},
    {"NumCorrect", "alignment_num_correct"},
    {"StrandScore", "alignment_score"},
    {"MappingQuality", "alignment_mapping_quality"},
    {"BedHits", "alignment_bed_hits"},
}};

// Float columns and their metadata keys; like int_columns, only row 0 is read, in
// copy_alignment_results_to_metadata.
constexpr std::array<std::pair<const char*, const char*>, 3> float_columns = {{
    {"Coverage", "alignment_coverage"},
    {"Identity", "alignment_identity"},
    {"Accuracy", "alignment_accuracy"},
}};

// Used both for an absent key and for a key of the wrong type, so callers see one
// std::out_of_range text, e.g. "Key 'channel' not found.".
[[noreturn]] void throw_key_not_found(const std::string& key) {
    std::string text = "Key '";
    text += key;
    text += "' not found.";
    throw std::out_of_range(text);
}

// The value under the key, or null when absent; a value of another type is an error.
template <typename T>
const T* optional_value(const Metadata& metadata, const std::string& key) {
    // Existence is checked first, so an absent key gives null instead of an exception.
    if (!metadata.exists(key)) {
        return nullptr;
    }
    const T* value = nullptr;
    // A false extract here means the key exists but holds another type; it is reported the same
    // way as a missing key.
    if (!metadata.extract(key, value)) {
        throw_key_not_found(key);
    }
    return value;
}

// Same as optional_value but an absent key also throws, for keys the caller cannot do without.
template <typename T>
const T& required_value(const Metadata& metadata, const std::string& key) {
    const T* value = optional_value<T>(metadata, key);
    if (value == nullptr) {
        throw_key_not_found(key);
    }
    return *value;
}

// The decimal text of a 32-bit integer stored under the key with either signedness, or nothing
// when the key is absent; any other type is an error.
std::optional<std::string> either_int32_text(const Metadata& metadata, const std::string& key) {
    if (!metadata.exists(key)) {
        return std::nullopt;
    }
    // Unsigned is tried first; when extract fails, the signed fallback below either succeeds or
    // throws. A uint32 of 4 gives "4", an int32 of -1 gives "-1".
    const std::uint32_t* unsigned_value = nullptr;
    if (metadata.extract(key, unsigned_value) && unsigned_value != nullptr) {
        return std::to_string(*unsigned_value);
    }
    return std::to_string(required_value<std::int32_t>(metadata, key));
}

// Only absence gives the empty string; a non-string value under the key still throws through
// optional_value.
std::string text_or_empty(const Metadata& metadata, const std::string& key) {
    const std::string* value = optional_value<std::string>(metadata, key);
    return value == nullptr ? std::string() : *value;
}

// printf "%g" in the C locale, whatever the process locale.
std::string general_text(float value) {
    // std::to_chars never uses the locale, and 64 bytes exceed any six-significant-digit double
    // text.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), static_cast<double>(value),
                                      std::chars_format::general, 6);
    // On a conversion error the end pointer equals the start, giving an empty string; 12.3456789f
    // gives "12.3457".
    return std::string(buffer.data(), result.ec == std::errc{} ? result.ptr : buffer.data());
}

// Text a SAM "Z" field can hold: printable ASCII and spaces. Anything else (a tab, a line
// break) would split or end the record, so such a value is left out.
bool is_sam_text(const std::string& text) {
    // An empty string passes, since all_of over no characters is true; bytes above '~' fail
    // whether char is signed or not.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// Splits text into lines one at a time; a line that is not there reads as empty.
class LineReader {
public:
    // Only a view is kept, so the text must outlive the reader. Empty text starts done and yields
    // no lines, matching count_lines returning 0.
    explicit LineReader(const std::string& text) : m_rest(text), m_done(text.empty()) {}

    std::string next() {
        if (m_done) {
            return {};
        }
        // Text ending in '\n' yields one final empty line: "a\n" reads as "a" then "", two lines,
        // as count_lines also says.
        const std::size_t end = m_rest.find('\n');
        if (end == std::string_view::npos) {
            m_done = true;
            return std::string(m_rest);
        }
        std::string line(m_rest.substr(0, end));
        // Skips the newline itself so the next call starts on the following line.
        m_rest.remove_prefix(end + 1);
        return line;
    }

private:
    std::string_view m_rest;
    bool m_done;
};

// One more than the newline count, matching what LineReader yields: "a\nb" and "a\n" both count 2.
std::uint64_t count_lines(const std::string& text) {
    return text.empty() ? 0 : static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The read id is added only when extract finds it as a string; otherwise the text reads "Read
// does not contain a ...".
std::string missing_dataset(const Metadata& metadata, const char* what) {
    std::string text = "Read ";
    const std::string* read_id = nullptr;
    if (metadata.extract("read_id", read_id)) {
        text += *read_id;
    }
    text += " does not contain a ";
    text += what;
    text += "! Cannot generate SAM line.";
    return text;
}

// The returned reference points into the read's dataset, so it is valid only while the read is.
const std::string& sequence_text(const ReadHolder& read, dataset key, const char* what) {
    const auto found = read.datasets.find(key);
    if (found == read.datasets.end()) {
        throw std::runtime_error(missing_dataset(read.metadata, what));
    }
    return found->second.get_string();
}

// The third field of a SAM record, after checking that the first ten fields are complete.
std::string_view reference_name_of(const std::string& line) {
    // Ten tabs are required, the count that separates a SAM record's eleven mandatory fields;
    // fewer throws with the whole line in the message.
    std::array<std::size_t, 10> tabs{};
    std::size_t from = 0;
    for (std::size_t& tab : tabs) {
        tab = line.find('\t', from);
        if (tab == std::string::npos) {
            std::string text = "Malformed alignment SAM line: \n";
            text += line;
            throw std::runtime_error(text);
        }
        from = tab + 1;
    }
    // The text between the second and third field starts: for "r\t0\tchr1\t..." tabs[1] is 3 and
    // tabs[2] is 8, giving "chr1".
    return std::string_view(line).substr(tabs[1] + 1, tabs[2] - tabs[1] - 1);
}

// The record is named after strand_id, or "strand1;strand2" for a duplex read, where
// duplex_strand_2 must then exist. The result has no BED lines.
ReadAlignmentHelper::AlignmentSamLine unmapped_line(const ReadHolder& read) {
    const Metadata& metadata = read.metadata;
    std::string name = required_value<std::string>(metadata, "strand_id");
    if (metadata.exists("duplex_strand_1")) {
        name = required_value<std::string>(metadata, "duplex_strand_1");
        name += ';';
        name += required_value<std::string>(metadata, "duplex_strand_2");
    }
    const std::string& sequence = sequence_text(read, dataset::sequence, "sequence");
    const std::string& qstring = sequence_text(read, dataset::qstring, "qstring");
    ReadAlignmentHelper::AlignmentSamLine line;
    std::string error;
    if (!keel::bam::util::make_unmapped_sam_line(line.sam_line, name, sequence, qstring, error)) {
        throw std::runtime_error(std::string("make_unmapped_sam_line failed: ").append(error));
    }
    return line;
}

// An empty tag string adds nothing, so the line never gets a trailing tab.
void append_tags(std::string& line, const std::string& tags) {
    if (!tags.empty()) {
        line += '\t';
        line += tags;
    }
}

}  // namespace

bool ReadAlignmentHelper::read_holder_contains_alignment_data(const ReadHolder& read) {
    return read.datasets.count(dataset::align_results) != 0;
}

DataTable ReadAlignmentHelper::create_alignment_table(std::uint64_t rows) { return DataTable(alignment_columns(), rows); }

// Columns come from the dataset's fields, not from alignment_columns, so the copy keeps whatever
// layout the dataset carries.
DataTable ReadAlignmentHelper::create_alignment_table_from_read_holder(const ReadHolder& read) {
    const auto found = read.datasets.find(dataset::align_results);
    if (found == read.datasets.end()) {
        throw std::runtime_error("Could not find align results in read holder");
    }
    const DataSetData& results = found->second;
    std::vector<DataTable::Column> columns;
    columns.reserve(results.fields().size());
    for (const auto& field : results.fields()) {
        columns.push_back({field.name, field.type, field.size});
    }
    const std::uint64_t rows = results.count();
    // The constructor refuses bytes that do not match the rebuilt layout, so a dataset whose
    // row size disagrees with its columns is never read past its end.
    std::uint64_t bytes = 0;
    // Rows times row size must fit 64 bits, and a nonzero byte count needs data; for example 3
    // rows of 320 bytes give 960.
    if (__builtin_mul_overflow(rows, results.element_size(), &bytes) || (bytes != 0 && results.data() == nullptr)) {
        throw std::runtime_error("Row data size does not match the table layout.");
    }
    return DataTable(columns, rows,
                     std::span<const unsigned char>(static_cast<const unsigned char*>(results.data()), bytes));
}

void ReadAlignmentHelper::copy_alignment_results_to_metadata(ReadHolder& read) {
    // Every count and value below is read from this copy, so the read's dataset is not touched.
    const DataTable table = create_alignment_table_from_read_holder(read);
    Metadata& metadata = read.metadata;
    const std::uint64_t rows = table.num_rows();

    const auto genome_start = table.view_field<std::int32_t>("GenomeStart");
    const auto secondary = table.view_field<std::uint8_t>("IsSecondary");
    const auto supplementary = table.view_field<std::uint8_t>("IsSupplementary");
    std::int32_t alignments = 0;
    std::int32_t secondaries = 0;
    std::int32_t supplementaries = 0;
    for (std::uint64_t row = 0; row < rows; ++row) {
        // A row counts as an alignment only when GenomeStart is nonzero; the flag columns count
        // any nonzero byte.
        alignments += genome_start[row] != 0 ? 1 : 0;
        secondaries += secondary[row] != 0 ? 1 : 0;
        supplementaries += supplementary[row] != 0 ? 1 : 0;
    }

    // Without rows, every per-row key is removed so stale values from earlier results cannot
    // remain.
    if (rows == 0) {
        for (const char* key : {"alignment_genome", "alignment_direction"}) {
            if (metadata.exists(key)) {
                metadata.remove(key);
            }
        }
        for (const auto& [column, key] : int_columns) {
            if (metadata.exists(key)) {
                metadata.remove(key);
            }
        }
        for (const auto& [column, key] : float_columns) {
            if (metadata.exists(key)) {
                metadata.remove(key);
            }
        }
    } else {
        // Row 0 is taken as the primary alignment.
        metadata.insert("alignment_genome", table.read_fixed_string("Genome", 0));
        const auto direction = table.view_field<std::int8_t>("Direction");
        // The Int8 value is stored as a one-character string holding that byte.
        metadata.insert("alignment_direction", std::string(1, static_cast<char>(direction[0])));
        for (const auto& [column, key] : int_columns) {
            metadata.insert(key, table.view_field<std::int32_t>(column)[0]);
        }
        for (const auto& [column, key] : float_columns) {
            metadata.insert(key, table.view_field<float>(column)[0]);
        }
    }
    // The counts are written in both branches, so a table without rows leaves all three at 0.
    metadata.insert("alignment_num_alignments", alignments);
    metadata.insert("alignment_num_secondary_alignments", secondaries);
    metadata.insert("alignment_num_supplementary_alignments", supplementaries);
}

ReadAlignmentHelper::AlignmentSamLines ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(
    const ReadHolder& read) {
    AlignmentSamLines lines;
    if (!read_holder_contains_alignment_data(read)) {
        return lines;
    }
    const DataTable table = create_alignment_table_from_read_holder(read);
    const auto bed_hits = table.view_field<std::int32_t>("BedHits");
    // An absent SAM or BED text reads as empty, so every row then gets an empty SAM line and no
    // BED lines.
    const std::string sam_text = text_or_empty(read.metadata, "alignment_sam_record");
    const std::string bed_text = text_or_empty(read.metadata, "alignment_bed_lines");
    // The rows share the text's lines: together they own no more lines than it has, so a
    // corrupt count (or many rows with one) never makes more lines than were received.
    std::uint64_t bed_lines_left = count_lines(bed_text);

    LineReader sam_lines(sam_text);
    LineReader bed_lines(bed_text);
    lines.reserve(table.num_rows());
    for (std::uint64_t row = 0; row < table.num_rows(); ++row) {
        AlignmentSamLine line;
        line.sam_line = sam_lines.next();
        // A negative BedHits counts as 0, and each row takes at most what is left: with 3 BED
        // lines and BedHits 2 and 5, the rows get 2 and 1.
        const std::uint64_t hits = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(std::max<std::int32_t>(bed_hits[row], 0)), bed_lines_left);
        bed_lines_left -= hits;
        for (std::uint64_t i = 0; i < hits; ++i) {
            line.bed_lines.push_back(bed_lines.next());
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

ReadAlignmentHelper::AlignmentSamLines ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(
    const ReadHolder& read, std::uint8_t threshold, bool add_moves) {
    AlignmentSamLines lines = extract_alignment_sam_and_bed_lines_from_read_holder(read);
    // Only the first record is checked. A missing first SAM line reads as empty and makes
    // reference_name_of throw for a malformed line.
    if (!lines.empty() && reference_name_of(lines.front().sam_line) == "*") {
        // An unplaced primary record: the read is written as unmapped instead.
        lines.clear();
    }
    // Both no alignment table and an unplaced primary end up here, with a single unmapped record.
    if (lines.empty()) {
        lines.push_back(unmapped_line(read));
    }
    // The vector is not resized after this point, so the reference stays valid while tags are
    // appended.
    std::string& first = lines.front().sam_line;
    const Metadata& metadata = read.metadata;

    const auto probabilities = read.datasets.find(dataset::base_mod_probs);
    if (probabilities != read.datasets.end()) {
        // The sequence must exist whenever probabilities do, or this throws; alphabet and context
        // fall back to empty.
        const std::string& sequence = sequence_text(read, dataset::sequence, "sequence");
        const std::string alphabet = text_or_empty(metadata, "base_mod_alphabet");
        const std::string context = text_or_empty(metadata, "base_mod_context");
        std::string tags;
        std::string error;
        if (!keel::bam::util::generate_modbase_string(tags, sequence, alphabet, context,
                                                      probabilities->second.get_vec<std::uint8_t>(), threshold,
                                                      error)) {
            throw std::runtime_error(std::string("generate_modbase_string failed: ").append(error));
        }
        append_tags(first, tags);
    }

    const auto moves = read.datasets.find(dataset::movement);
    if (add_moves && moves != read.datasets.end()) {
        // Required once a move table is present and wanted. Only its low byte is passed, so a
        // stride of 5 stays 5.
        const auto stride = required_value<unsigned long>(metadata, "model_stride");
        std::string tag;
        std::string error;
        // An empty move table gives no tag; the read's other tags are still wanted.
        if (keel::bam::util::generate_move_table_string(tag, moves->second.get_vec<std::uint8_t>(),
                                                        static_cast<std::int8_t>(stride & 0xFFu), error)) {
            // A false return only means no tag, so no exception is raised and the remaining tags
            // are still appended.
            append_tags(first, tag);
        }
    }

    // Always appended, since get_read_field_tags never returns an empty string.
    append_tags(first, get_read_field_tags(read));
    return lines;
}

// Function-local static prefixes are built once. Each optional tag is added as prefix, value and a
// tab, and dx closes the string without a tab. Every lookup goes through optional_value, so a key
// with an unexpected type throws rather than being skipped.
std::string ReadAlignmentHelper::get_read_field_tags(const ReadHolder& read) {
    static const std::string qs = "qs:f:", mx = "mx:i:", ch = "ch:i:", rn = "rn:i:", st = "st:Z:", f5 = "f5:Z:",
                             ns = "ns:i:", ts = "ts:i:", sm = "sm:f:", sd = "sd:f:", sv = "sv:Z:", dx = "dx:i:",
                             pi = "pi:Z:", du = "du:f:", pt = "pt:i:", TS = "TS:A:", RX = "RX:Z:", bh = "bh:i:",
                             sp = "sp:i:";
    const Metadata& metadata = read.metadata;
    std::string tags;
    auto add = [&tags](const std::string& prefix, const std::string& value) {
        tags += prefix;
        tags += value;
        tags += '\t';
    };

    if (const auto* value = optional_value<float>(metadata, "mean_qscore")) {
        add(qs, general_text(*value));
    }
    // Stored unsigned by the read model; a caller's signed value of the same width is accepted too.
    if (const auto value = either_int32_text(metadata, "mux")) {
        add(mx, *value);
    }
    if (const auto* value = optional_value<int>(metadata, "channel")) {
        add(ch, std::to_string(*value));
    }
    if (const auto* value = optional_value<unsigned int>(metadata, "read_number")) {
        add(rn, std::to_string(*value));
    }
    // A time stamp containing a tab or other non-printable byte is dropped rather than written.
    if (const auto* value = optional_value<std::string>(metadata, "time_stamp"); value != nullptr && is_sam_text(*value)) {
        add(st, *value);
    }
    if (const auto* value = optional_value<std::string>(metadata, "filename");
        value != nullptr && !value->empty() && is_sam_text(*value)) {
        const std::size_t slash = value->find_last_of('/');
        // Only the part after the last '/' is written: "/data/run/x.pod5" gives "x.pod5".
        add(f5, slash == std::string::npos ? *value : value->substr(slash + 1));
    }
    // Kept outside the if, since the du tag below needs it too.
    const auto* duration = optional_value<unsigned long>(metadata, "duration");
    if (duration != nullptr) {
        add(ns, std::to_string(*duration));
    }
    if (const auto* value = optional_value<unsigned long>(metadata, "trimmed_samples")) {
        add(ts, std::to_string(*value));
    }
    const auto* median = optional_value<float>(metadata, "scaling_median");
    const auto* mad = optional_value<float>(metadata, "scaling_med_abs_dev");
    // The two scaling tags are written only as a pair. sv defaults to "med_mad" when no version is
    // stored, and a version with non-printable bytes drops only sv.
    if (median != nullptr && mad != nullptr) {
        add(sm, general_text(*median));
        add(sd, general_text(*mad));
        const auto* version = optional_value<std::string>(metadata, "scaling_version");
        if (version == nullptr) {
            add(sv, "med_mad");
        } else if (is_sam_text(*version)) {
            add(sv, *version);
        }
    }
    const auto* sampling_rate = optional_value<float>(metadata, "sampling_rate");
    if (duration != nullptr && sampling_rate != nullptr) {
        // Duration divided by sampling rate: a duration of 8000 at a rate of 4000 gives "2".
        add(du, general_text(static_cast<float>(*duration) / *sampling_rate));
    }
    if (const auto* value = optional_value<int>(metadata, "poly_tail_length")) {
        add(pt, std::to_string(*value));
    }

    // dx is 1 for a duplex read (non-empty duplex_strand_1), -1 for a read flagged as a duplex
    // parent, and 0 otherwise.
    int duplex = 0;
    if (const auto* strand_1 = optional_value<std::string>(metadata, "duplex_strand_1");
        strand_1 != nullptr && !strand_1->empty()) {
        duplex = 1;
    } else if (const auto* parent = optional_value<bool>(metadata, "is_duplex_parent"); parent != nullptr && *parent) {
        duplex = -1;
    }

    const std::string strand_id = text_or_empty(metadata, "strand_id");
    const std::string read_id = text_or_empty(metadata, "read_id");
    // Only a read whose read_id differs from its strand_id gets pi; when both are absent they
    // compare equal and neither pi nor sp is written.
    if (strand_id != read_id && is_sam_text(read_id)) {
        add(pi, read_id);
        const auto* split_point = optional_value<int>(metadata, "split_point");
        // A negative split point, or a duplex read, gives no sp tag.
        if (split_point != nullptr && *split_point >= 0 && duplex != 1) {
            add(sp, std::to_string(*split_point));
        }
    }
    // A one-character field: anything else is not a valid strand marker.
    if (const auto* value = optional_value<std::string>(metadata, "strand_orientation");
        value != nullptr && *value != "?" && value->size() == 1 && value->front() > ' ' && value->front() <= '~') {
        // The excluded "?" marker, a space or a longer string gives no TS tag.
        add(TS, *value);
    }
    if (const auto* value = optional_value<std::string>(metadata, "umi_tag_sequence");
        value != nullptr && !value->empty() && is_sam_text(*value)) {
        add(RX, *value);
    }
    // bh is written only when the read's host put an alignment configuration with a bed file on
    // it; a read without a hit count reports 0.
    if (read.target_configurations) {
        const auto* config = read.target_configurations->find<alignment::AlignmentConfig>();
        if (config != nullptr && !config->bed_file.empty()) {
            const auto* hits = optional_value<int>(metadata, "alignment_bed_hits");
            add(bh, std::to_string(hits != nullptr ? *hits : 0));
        }
    }
    // Written last and without a tab, so the tag string always ends with dx and is never empty.
    tags += dx;
    tags += std::to_string(duplex);
    return tags;
}

}  // namespace interfaces
