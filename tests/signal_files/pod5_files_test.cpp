// The POD5 reader against real files that other programs wrote (read in place from the shared
// data folder), their twins in formats read by other libraries, and damaged copies of them.

#include "signal_files/pod5_files.h"
#include "signal_files/signal_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using ferry_files::SignalRead;

// The macro FERRY_REAL_SIGNAL_DIR names the folder of shared real files, and every real-file test
// reads from it in place.
const fs::path real_signal = FERRY_REAL_SIGNAL_DIR;

// Everything a reader gave for one file: the reads in the order next() returned them, then the
// error text.
struct Outcome {
    std::vector<SignalRead> reads;
    std::string error;  // of opening or of the read that failed; empty at a clean end
};

// Opens `path` and collects reads until next() returns false. If opening fails, reads stays empty
// and error holds the open failure, so callers can tell a clean end only by an empty error.
Outcome read_all(const fs::path& path) {
    Outcome outcome;
    auto reader = ferry_files::open_signal_file(path, outcome.error);
    SignalRead read;
    // `read` is reused between calls and copied into the vector, so each stored read is a snapshot
    // of one call.
    while (reader && reader->next(read, outcome.error)) {
        outcome.reads.push_back(read);
    }
    return outcome;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The per-read columns of a SLOW5 text file by read id: the reader of this library does not
// give end reason and median before for SLOW5, so the test takes them from the text itself.
std::map<std::string, std::map<std::string, std::string>> slow5_columns(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> names;
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::vector<std::string> enum_names;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            fields.push_back(field);
        }
        // The "#char*" line holds the column types. Each enum{a,b,c} type adds its labels in
        // order, so a stored end_reason of 1 names the second label gathered.
        if (line.rfind("#char*", 0) == 0) {
            for (const auto& type : fields) {
                if (type.rfind("enum{", 0) == 0) {
                    // substr(5, size - 6) drops the five characters "enum{" and the closing brace,
                    // so "enum{x,y}" becomes "x,y".
                    std::stringstream labels(type.substr(5, type.size() - 6));
                    for (std::string label; std::getline(labels, label, ',');) {
                        enum_names.push_back(label);
                    }
                }
            }
        } else if (line.rfind("#read_id", 0) == 0) {
            // The column line starts with "#read_id"; its first name is replaced so rows are keyed
            // by plain names.
            fields[0] = "read_id";
            names = fields;
        } else if (!line.empty() && line[0] != '#' && line[0] != '@') {
            auto& row = rows[fields[0]];
            for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
                if (names[i] != "raw_signal") {
                    row[names[i]] = fields[i];
                }
            }
            // "." is a missing value.
            if (row.count("end_reason") != 0 && row["end_reason"] != ".") {
                // enum_names.at throws on an index beyond the labels, which ends the test with an
                // exception instead of giving a wrong name.
                row["end_reason"] = enum_names.at(std::stoul(row["end_reason"]));
            }
        }
    }
    return rows;
}

// The run's facts in the header of a SLOW5 text file.
std::map<std::string, std::string> slow5_header(const fs::path& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> header;
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        // Only "@key<tab>value" lines count: the key is the text between '@' and the first tab,
        // and the value is everything after it. A repeated key keeps its last value.
        if (line.rfind("@", 0) == 0 && tab != std::string::npos) {
            header[line.substr(1, tab - 1)] = line.substr(tab + 1);
        }
    }
    return header;
}

// Each parameter pairs a POD5 file with a twin that holds the same reads in another format.
class Pod5Twins : public testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(Pod5Twins, give_the_twins_reads_ids_samples_and_facts) {
    const auto [pod5_name, twin_name] = GetParam();
    const Outcome pod5 = read_all(real_signal / pod5_name);
    const Outcome twin = read_all(real_signal / twin_name);
    ASSERT_EQ(pod5.error, "");
    ASSERT_EQ(twin.error, "");
    ASSERT_EQ(pod5.reads.size(), twin.reads.size());
    // Reads are matched by id, not by position, because the twin may list them in another order.
    // The pointers stay valid because twin is not changed afterwards.
    std::map<std::string, const SignalRead*> twins;
    for (const auto& read : twin.reads) {
        twins[read.read_id] = &read;
    }
    const bool text_twin = fs::path(twin_name).extension() == ".slow5";
    // Only a .slow5 twin has its text parsed. For a FAST5 twin the map stays empty, and the
    // end-reason, median and header checks are skipped.
    const auto columns = text_twin ? slow5_columns(real_signal / twin_name)
                                   : std::map<std::string, std::map<std::string, std::string>>{};
    for (const auto& read : pod5.reads) {
        SCOPED_TRACE(read.read_id);
        ASSERT_EQ(twins.count(read.read_id), 1u);
        const SignalRead& other = *twins[read.read_id];
        ASSERT_EQ(read.signal.size(), other.signal.size());
        EXPECT_TRUE(read.signal == other.signal) << "the samples differ";
        EXPECT_DOUBLE_EQ(read.digitisation, other.digitisation);
        // Offset must agree within 0.001, and range within 0.1 percent of the twin's range.
        // Digitisation and sampling rate must agree to double precision.
        EXPECT_NEAR(read.offset, other.offset, 1e-3);
        EXPECT_NEAR(read.range, other.range, 1e-3 * other.range);
        EXPECT_DOUBLE_EQ(read.sampling_rate, other.sampling_rate);
        EXPECT_EQ(read.channel, other.channel);
        EXPECT_EQ(read.mux, other.mux);
        EXPECT_EQ(read.start_time, other.start_time);
        EXPECT_EQ(read.read_number, other.read_number);
        EXPECT_EQ(read.run_id, other.run_id);
        ASSERT_NE(read.run_metadata, nullptr);
        // The run's metadata must carry the run id under acquisition_id, which ties the per-run
        // facts to the read.
        EXPECT_EQ(read.run_metadata->at("acquisition_id"), read.run_id);
        EXPECT_EQ(read.sample_id, other.sample_id);
        EXPECT_EQ(read.flow_cell_id, other.flow_cell_id);
        EXPECT_FALSE(read.sample_id.empty() || read.flow_cell_id.empty() || read.exp_start_time.empty());
        if (text_twin) {
            const auto& row = columns.at(read.read_id);
            // POD5 has no "partial" end reason: the writer of the POD5 twin stored it as unknown.
            const std::string end_reason = row.at("end_reason");
            EXPECT_EQ(read.end_reason, end_reason == "." || end_reason == "partial" ? "unknown" : end_reason);
            EXPECT_NEAR(read.median_before, std::stod(row.at("median_before")), 1e-3);
            // Each twin header key that our run metadata also holds must have equal text; keys our
            // metadata lacks are not checked.
            for (const auto& [key, value] : slow5_header(real_signal / twin_name)) {
                // Times are written in another form there (local offsets, microseconds).
                const auto ours = read.run_metadata->find(key);
                if (ours != read.run_metadata->end() && !key.ends_with("_time")) {
                    EXPECT_EQ(ours->second, value) << key;
                }
            }
        }
    }
    std::uint64_t counted = 0;
    std::string error;
    // Counting the same file must give exactly as many reads as the full reader gave.
    ASSERT_TRUE(ferry_files::count_reads(real_signal / pod5_name, counted, error)) << error;
    EXPECT_EQ(counted, pod5.reads.size());
}

// end_reason1.pod5 is checked against two twins, one SLOW5 and one FAST5.
INSTANTIATE_TEST_SUITE_P(RealFiles, Pod5Twins,
                         testing::Values(std::make_pair("b1.pod5", "b1.slow5"),
                                         std::make_pair("end_reason1.pod5", "end_reason1.slow5"),
                                         std::make_pair("end_reason1.pod5", "end_reason1.fast5")));

// The file has no twin, so only plausible values are asked for; 36 characters is the text form of
// a UUID with its four hyphens.
TEST(Pod5Files, a_reads_table_with_a_column_beyond_the_usual_ones_is_read) {
    const Outcome outcome = read_all(real_signal / "new_attrib_in_read.pod5");
    ASSERT_EQ(outcome.error, "");
    ASSERT_FALSE(outcome.reads.empty());
    for (const auto& read : outcome.reads) {
        EXPECT_EQ(read.read_id.size(), 36u);
        EXPECT_FALSE(read.signal.empty());
        EXPECT_GT(read.range, 0);
        EXPECT_GT(read.sampling_rate, 0);
    }
}

// The tables of a POD5 file as apache-arrow (an Arrow reader nobody here wrote) reads them.
rapidjson::Document tables_by_apache_arrow(const fs::path& path) {
    // Runs the Node script on the file and takes everything it prints as JSON text; the path is
    // put inside single quotes for the shell.
    const std::string command = "node " + std::string(FERRY_TEST_NODE) + "/pod5_tables.js '" + path.string() + "'";
    std::string text;
    // If the pipe cannot be opened, text stays empty and the parse fails. The result is a document
    // that is not an object, and expect_tables_agree reports that.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    rapidjson::Document document;
    document.Parse(text.c_str());
    return document;
}


class Pod5ByApacheArrow : public testing::TestWithParam<const char*> {};

// Every read of the file as this library reads it carries what apache-arrow reads in the tables.
void expect_tables_agree(const fs::path& path) {
    const rapidjson::Document tables = tables_by_apache_arrow(path);
    ASSERT_TRUE(tables.IsObject() && tables.HasMember("reads"))
        << "no tables from node " FERRY_TEST_NODE "/pod5_tables.js (apache-arrow is installed by scripts/install-deps)";
    const Outcome outcome = read_all(path);
    ASSERT_EQ(outcome.error, "");
    // In the JSON, "reads" holds the read rows in file order, "chunks" the signal table's rows and
    // "runs" the run rows. Reads are compared with ours by position.
    const auto& reads = tables["reads"];
    const auto& chunks = tables["chunks"];
    ASSERT_EQ(outcome.reads.size(), reads.Size());
    std::map<std::string, std::pair<double, double>> runs;  // digitisation, sample rate
    for (const auto& run : tables["runs"].GetArray()) {
        // Digitisation is the ADC's count of levels, adc_max - adc_min + 1; for example, adc_min
        // -4096 and adc_max 4095 give 8192. Each entry is keyed by acquisition_id, which a read
        // names as run_info.
        runs[run["acquisition_id"].GetString()] = {run["adc_max"].GetDouble() - run["adc_min"].GetDouble() + 1,
                                                   run["sample_rate"].GetDouble()};
    }
    for (rapidjson::SizeType i = 0; i < reads.Size(); ++i) {
        const auto& theirs = reads[i];
        const SignalRead& ours = outcome.reads[i];
        SCOPED_TRACE(ours.read_id);
        EXPECT_EQ(ours.read_id, theirs["read_id"].GetString());
        EXPECT_EQ(ours.read_number, theirs["read_number"].GetInt());
        EXPECT_EQ(ours.start_time, theirs["start"].GetUint64());
        // Our doubles are narrowed to float before they are compared with the table's float
        // columns, so only float precision is required.
        EXPECT_FLOAT_EQ(static_cast<float>(ours.median_before), theirs["median_before"].GetFloat());
        EXPECT_EQ(ours.channel, theirs["channel"].GetInt());
        EXPECT_EQ(ours.mux, theirs["well"].GetUint());
        EXPECT_EQ(ours.end_reason, theirs["end_reason"].GetString());
        EXPECT_EQ(ours.run_id, theirs["run_info"].GetString());
        const auto [digitisation, rate] = runs.at(ours.run_id);
        EXPECT_DOUBLE_EQ(ours.digitisation, digitisation);
        EXPECT_DOUBLE_EQ(ours.sampling_rate, rate);
        EXPECT_FLOAT_EQ(static_cast<float>(ours.offset), theirs["calibration_offset"].GetFloat());
        // The table's scale per ADC unit must equal our range divided by digitisation; for
        // example, a range of 1400.5 with 8192 levels gives about 0.171.
        EXPECT_FLOAT_EQ(static_cast<float>(ours.range / digitisation), theirs["calibration_scale"].GetFloat());
        std::uint64_t samples = 0;
        // Each read lists its chunks as indexes into the signal table. Every such row must name
        // this read, and the rows' sample counts must add up to our samples and to num_samples.
        for (const auto& chunk : theirs["chunks"].GetArray()) {
            const auto& row = chunks[chunk.GetUint()];
            EXPECT_EQ(row["read_id"].GetString(), ours.read_id);
            samples += row["samples"].GetUint64();
        }
        EXPECT_EQ(ours.signal.size(), samples);
        EXPECT_EQ(ours.signal.size(), theirs["num_samples"].GetUint64());
    }
}

TEST_P(Pod5ByApacheArrow, gives_every_read_the_facts_of_the_tables) {
    expect_tables_agree(real_signal / GetParam());
}

INSTANTIATE_TEST_SUITE_P(RealFiles, Pod5ByApacheArrow,
                         testing::Values("b1.pod5", "end_reason1.pod5", "new_attrib_in_read.pod5"));

// A copy of b1.pod5 (4 reads of one chunk each) with some bytes changed.
struct Damage {
    // Case name, used for the test suffix and by PrintTo.
    const char* name;
    // Edits the copied bytes in place.
    std::function<void(std::vector<std::uint8_t>&)> apply;
    // How many reads the reader must give before it fails; the damaged read and any after it are
    // never given.
    std::size_t reads_kept;
    std::string reason;  // a part of the error
};

// gtest prints a Damage through this overload, so messages show the case name instead of the bytes
// of the struct.
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

// The first place of `pattern` in `bytes` at or after `from`; fails the test if none.
std::size_t find_bytes(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& pattern,
                       std::size_t from = 0) {
    // The returned index counts from the start of `bytes`, not from `from`; when there is no match
    // it is bytes.size(). `from` must not exceed bytes.size().
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), pattern.begin(),
                                pattern.end());
    EXPECT_NE(at, bytes.end()) << "the pattern is not in the file";
    return static_cast<std::size_t>(at - bytes.begin());
}

template <typename T>
std::vector<std::uint8_t> little_endian(std::initializer_list<T> values) {
    // Copies each value's bytes in the host's byte order, so the pattern matches the file's
    // little-endian integers only on a little-endian host.
    std::vector<std::uint8_t> out;
    for (const T value : values) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(&value);
        out.insert(out.end(), at, at + sizeof value);
    }
    return out;
}

template <typename T>
void put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
    // Overwrites sizeof(T) bytes at `at` with no bounds check; the caller must keep at + sizeof(T)
    // within the vector.
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

const std::vector<Damage>& damages() {
    // Built once, on the first call, as a function-local static. The footer-length case writes
    // 2^40 as an int64 at 32 bytes before the end, which is far more than the file holds.
    static const std::vector<Damage> table = {
        {"empty", [](auto& b) { b.clear(); }, 0, "the file is empty"},
        {"wrong_signature", [](auto& b) { b[1] = 'Q'; }, 0, "not a POD5 file (wrong signature)"},
        {"truncated", [](auto& b) { b.resize(b.size() / 2); }, 0, "truncated"},
        {"footer_length_past_the_start",
         [](auto& b) { put<std::int64_t>(b, b.size() - 32, std::int64_t{1} << 40); }, 0,
         "the footer's length points past the start of the file"},
        // The footer's entry of the reads table (offset 90272, 6258 bytes): its length runs
        // past the end of the file.
        {"footer_points_past_the_end",
         [](auto& b) {
             // The search starts 300 bytes before the end, where the footer lies, so an equal pair
             // elsewhere in the file is not hit. at + 8 is the length, which becomes 10354.
             const std::size_t at = find_bytes(b, little_endian<std::int64_t>({90272, 6258}), b.size() - 300);
             put<std::int64_t>(b, at + 8, 6258 + 4096);
         },
         0, "the footer points past the end of the file"},
        // The signal table's sample counts (20210, 20688, 12481, 36046): the third chunk now
        // states one sample less than it holds.
        {"chunk_of_the_wrong_sample_count",
         [](auto& b) {
             // The four counts are adjacent 32-bit values, and at + 8 is the third. Lowering it
             // from 12481 to 12480 makes the third read fail, so the first two come whole.
             const std::size_t at = find_bytes(b, little_endian<std::int32_t>({20210, 20688, 12481, 36046}));
             put<std::int32_t>(b, at + 8, 12480);
         },
         2, "read 30f393d8-8937-4d64-bef8-f24661fb0c75: chunk 1 of 1 (signal row 2): does not decompress to its stated 12480 samples"},
        // The reads table's chunk rows (0, 1, 2, 3): the last read's chunk is not there.
        {"read_whose_chunk_is_missing",
         [](auto& b) {
             // The search starts at 90272, where the reads table begins. at + 24 is the fourth row
             // index, set to 7 while the signal table has only rows 0 to 3.
             const std::size_t at = find_bytes(b, little_endian<std::int64_t>({0, 1, 2, 3}), 90272);
             put<std::int64_t>(b, at + 24, 7);
         },
         3, "read 3a8d4c0d-f3ba-48e8-b0db-e9177a04e67f: chunk 1 of 1 (signal row 7): missing: the signal table has 4 rows"},
        // Two reads name each other's chunks.
        {"read_given_another_reads_chunk",
         [](auto& b) {
             const std::size_t at = find_bytes(b, little_endian<std::int64_t>({0, 1, 2, 3}), 90272);
             // at + 8 is the second read's row index, changed from 1 to 2. The second read then
             // claims the third read's chunk, so only the first read comes.
             put<std::int64_t>(b, at + 8, 2);
         },
         1, "read 892e9155-78a5-4a9e-89f4-aa2f573ea32e: chunk 1 of 1 (signal row 2): it belongs to read 30f393d8"},
        // The second chunk's zstd frame loses its magic number.
        {"chunk_that_is_no_zstd_frame",
         [](auto& b) {
             const std::vector<std::uint8_t> magic = {0x28, 0xb5, 0x2f, 0xfd};
             // The inner search finds the first frame's magic, and searching from four bytes after
             // it finds the second. That frame's first byte is zeroed, so the second read fails.
             put<std::uint8_t>(b, find_bytes(b, magic, find_bytes(b, magic) + 4), 0);
         },
         1, "(signal row 1): cannot be decompressed"},
    };
    return table;
}

class Pod5Damage : public testing::TestWithParam<Damage> {};

TEST_P(Pod5Damage, is_reported_with_file_read_and_reason_after_the_reads_before_it) {
    const Damage& damage = GetParam();
    // Each case starts from the intact bytes and writes its damaged copy to a temporary file, so
    // the reader opens it from disk.
    auto bytes = bytes_of(real_signal / "b1.pod5");
    damage.apply(bytes);
    readferry_test::TempDir dir;
    const fs::path path = dir.file("damaged.pod5");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    const Outcome outcome = read_all(path);
    EXPECT_EQ(outcome.reads.size(), damage.reads_kept);
    // rfind at position 0 checks that the error starts with the damaged file's path and ": ".
    EXPECT_EQ(outcome.error.rfind(path.string() + ": ", 0), 0u) << outcome.error;
    EXPECT_NE(outcome.error.find(damage.reason), std::string::npos) << outcome.error;
    // The reads before the damage are whole.
    const Outcome intact = read_all(real_signal / "b1.pod5");
    for (std::size_t i = 0; i < outcome.reads.size(); ++i) {
        EXPECT_EQ(outcome.reads[i].read_id, intact.reads[i].read_id);
        EXPECT_TRUE(outcome.reads[i].signal == intact.reads[i].signal);
    }
}

INSTANTIATE_TEST_SUITE_P(CopiesOfB1, Pod5Damage, testing::ValuesIn(damages()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pod5Damage, the_shared_damaged_files_are_refused_with_their_reason) {
    // Both files must give the same wrong-signature reason, and counting must fail with exactly
    // the text the reader gives.
    for (const auto& [name, reason] : {std::make_pair("empty_pod5.pod5", "not a POD5 file (wrong signature)"),
                                       std::make_pair("not_a_pod5.pod5", "not a POD5 file (wrong signature)")}) {
        const Outcome outcome = read_all(real_signal / name);
        EXPECT_TRUE(outcome.reads.empty());
        EXPECT_EQ(outcome.error, (real_signal / name).string() + ": " + reason);
        std::uint64_t count = 0;
        std::string error;
        EXPECT_FALSE(ferry_files::count_reads(real_signal / name, count, error));
        EXPECT_EQ(error, (real_signal / name).string() + ": " + reason);
    }
}

// Real files with random bytes changed, cut short or overwritten by extreme lengths: every
// outcome is reads or a reason under the file's name (the sanitizer builds catch reads outside
// the bytes; scripts/fuzz goes much further).
TEST(Pod5Damage, mutated_real_files_give_reads_or_a_named_reason) {
    // A fixed seed makes every run apply the same edits, so a failing round can be repeated.
    std::mt19937 random(24);
    std::size_t failures = 0;
    for (const char* name : {"b1.pod5", "end_reason1.pod5", "new_attrib_in_read.pod5"}) {
        const auto original = bytes_of(real_signal / name);
        for (int round = 0; round < 300; ++round) {
            auto bytes = original;
            // The loop bound draws a new random number at each check, so the number of edits
            // varies from round to round, from one to at most three.
            for (int edit = 0; edit < 1 + static_cast<int>(random() % 3); ++edit) {
                const std::size_t at = random() % bytes.size();
                switch (random() % 4) {
                case 0: bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: bytes[at] = static_cast<std::uint8_t>(random()); break;
                // Truncation drops at most 64 bytes: with 1000 bytes, at = 100 leaves 936 and at =
                // 980 leaves 980. Later edits use the shorter size.
                case 2: bytes.resize(std::max<std::size_t>(at, bytes.size() - 64)); break;
                default:
                    // Writes up to four 0xFF bytes, fewer if the end of the file comes first.
                    for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) {
                        bytes[at + i] = 0xFF;
                    }
                }
            }
            std::string error;
            // The bytes are moved into the reader, and every error must begin with "mutated.pod5:
            // ".
            auto reader = ferry_files::open_pod5_bytes(std::move(bytes), "mutated.pod5", error);
            SignalRead read;
            while (reader && reader->next(read, error)) {
                // Any read that comes must still have a 36-character id; the test ends at the
                // first read that does not.
                ASSERT_EQ(read.read_id.size(), 36u);
            }
            // Counts rounds that ended in an error. Three files of 300 rounds make 900 rounds, and
            // more than 300 must fail.
            if (!error.empty()) {
                ++failures;
                ASSERT_EQ(error.rfind("mutated.pod5: ", 0), 0u) << error;
            }
        }
    }
    // Most changes are found (some land in bytes no reader looks at, or in compressed signal).
    EXPECT_GT(failures, 300u);
}

// Reads written by this library's POD5 writer (several batches, reads of several chunks, an
// empty read, two runs; signal VBZ-compressed or plain) come back whole through its reader and
// through apache-arrow.
class Pod5Writer : public testing::TestWithParam<bool> {};

TEST_P(Pod5Writer, files_are_read_back_by_this_reader_and_by_apache_arrow) {
    // A fixed seed makes every run write the same reads.
    std::mt19937 random(6);
    std::vector<SignalRead> written;
    for (int i = 0; i < 1203; ++i) {
        SignalRead read;
        char id[37];
        // The id follows the version-4 UUID layout. Its third group holds i & 0xFFF, so all 1203
        // ids differ.
        std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(random()),
                      static_cast<unsigned>(random() & 0xFFFF), i & 0xFFF, static_cast<unsigned>(random() & 0xFFF),
                      static_cast<unsigned long long>(random()));
        read.read_id = id;
        // Mostly short reads; every 400th spans three chunks, one is empty.
        const std::size_t length = i == 7 ? 0 : i % 400 == 0 ? 250000 : 50 + random() % 3000;
        std::int16_t value = 0;
        // Steps of -30 to +30 keep neighbouring samples close, and about one sample in 50 takes
        // any int16 value.
        for (std::size_t s = 0; s < length; ++s) {
            // Small steps and, now and then, a jump across the whole range.
            value = random() % 50 == 0 ? static_cast<std::int16_t>(random())
                                       : static_cast<std::int16_t>(value + static_cast<int>(random() % 61) - 30);
            read.signal.push_back(value);
        }
        read.digitisation = 8192;
        read.offset = -12;
        read.range = 1400.5;
        read.sampling_rate = 5000;
        read.start_time = random();
        read.channel = 1 + static_cast<int>(random() % 3000);
        read.mux = 1 + random() % 4;
        read.read_number = i;
        read.median_before = 200.25;
        read.end_reason = i % 3 == 0 ? "signal_positive" : "mux_change";
        // Reads 0 to 599 belong to the first run and the rest to the second, so the file must hold
        // two runs.
        read.run_id = i < 600 ? "run_one" : "run_two";
        read.sample_id = i < 600 ? "sample_one" : "sample_two";
        read.flow_cell_id = i < 600 ? "FLOW0001" : "FLOW0002";
        // An offset east of Greenwich: the file keeps the instant, in UTC.
        read.exp_start_time = i < 600 ? "2026-01-03T02:50:22.282+00:00" : "2026-02-01T09:05:00.5+02:00";
        written.push_back(std::move(read));
    }
    readferry_test::TempDir dir;
    const fs::path path = dir.file("written.pod5");
    std::string error;
    ferry_files::WriterOptions options;
    options.compress = GetParam();
    // The parameter sets options.compress: true for VBZ-compressed signal, false for plain.
    auto writer = ferry_files::create_signal_file(path, ferry_files::SignalFormat::pod5, options, error);
    ASSERT_NE(writer, nullptr) << error;
    for (const auto& read : written) {
        ASSERT_TRUE(writer->write(read, error)) << error;
    }
    ASSERT_TRUE(writer->close(error)) << error;

    const Outcome outcome = read_all(path);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.reads.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        const SignalRead& ours = outcome.reads[i];
        const SignalRead& theirs = written[i];
        ASSERT_EQ(ours.read_id, theirs.read_id);
        // Samples must come back exactly equal, whether compressed or plain.
        ASSERT_TRUE(ours.signal == theirs.signal) << ours.read_id;
        EXPECT_EQ(ours.digitisation, theirs.digitisation);
        EXPECT_EQ(ours.offset, theirs.offset);
        // Range is compared only at float precision, while offset and median_before must come back
        // exact.
        EXPECT_FLOAT_EQ(static_cast<float>(ours.range), static_cast<float>(theirs.range));
        EXPECT_EQ(ours.sampling_rate, theirs.sampling_rate);
        EXPECT_EQ(ours.start_time, theirs.start_time);
        EXPECT_EQ(ours.channel, theirs.channel);
        EXPECT_EQ(ours.mux, theirs.mux);
        EXPECT_EQ(ours.read_number, theirs.read_number);
        EXPECT_EQ(ours.median_before, theirs.median_before);
        EXPECT_EQ(ours.end_reason, theirs.end_reason);
        EXPECT_EQ(ours.run_id, theirs.run_id);
        EXPECT_EQ(ours.sample_id, theirs.sample_id);
        EXPECT_EQ(ours.flow_cell_id, theirs.flow_cell_id);
        // Start times come back in UTC with milliseconds and a Z, so the second run's 09:05:00.5
        // at +02:00 becomes 07:05:00.500.
        EXPECT_EQ(ours.exp_start_time, i < 600 ? "2026-01-03T02:50:22.282Z" : "2026-02-01T07:05:00.500Z");
    }
    std::uint64_t counted = 0;
    ASSERT_TRUE(ferry_files::count_reads(path, counted, error)) << error;
    EXPECT_EQ(counted, written.size());
    // The written file is also checked against apache-arrow's reading of its tables.
    expect_tables_agree(path);
}

// Each case is named compressed or plain after its parameter.
INSTANTIATE_TEST_SUITE_P(Signal, Pod5Writer, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "compressed" : "plain"; });

}  // namespace
