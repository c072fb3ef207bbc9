// Signal files that real sequencers recorded and other programs wrote, read in place from the
// shared data folder (never copied here): each file against its twin holding the same reads in
// another format, and the files without a twin against what other tools read in them.

#include "signal_files/signal_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

const fs::path REAL_SIGNAL = FERRY_REAL_SIGNAL_DIR;

// Every read of a file, in file order; a failure to open or read is a test failure.
std::vector<ferry_files::SignalRead> read_all(const fs::path& path) {
    std::vector<ferry_files::SignalRead> reads;
    std::string error;
    auto reader = ferry_files::open_signal_file(path, error);
    EXPECT_TRUE(reader) << error;
    ferry_files::SignalRead read;
    while (reader && reader->next(read, error)) {
        reads.push_back(std::move(read));
        read = {};
    }
    EXPECT_EQ(error, "") << path;
    return reads;
}

std::map<std::string, ferry_files::SignalRead> by_id(std::vector<ferry_files::SignalRead> reads) {
    std::map<std::string, ferry_files::SignalRead> map;
    for (auto& read : reads) {
        const std::string id = read.read_id;
        EXPECT_TRUE(map.emplace(id, std::move(read)).second) << "read " << id << " twice";
    }
    return map;
}

// A test name of a file name.
std::string test_name(const char* file) {
    std::string name = file;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

// Text SLOW5 prints calibration with six significant digits.
void expect_close(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::fabs(want))) << what;
}

struct Twins {
    const char* file;
    const char* twin;
};

// POD5 files and their twins join this table with the POD5 reader.
const Twins TWINS[] = {{"end_reason1.fast5", "end_reason1.slow5"}, {"two_rg.blow5", "two_rg.slow5"}};

// Reads and samples as the shared folder's README counts them.
struct Counted {
    const char* file;
    std::size_t reads;
    std::uint64_t samples;
};

const Counted COUNTED[] = {{"b1.slow5", 4, 89425},
                           {"end_reason1.fast5", 2, 65501},
                           {"end_reason1.slow5", 2, 65501},
                           {"single_read.fast5", 1, 20},
                           {"one_read_gzip.blow5", 1, 59676}};

class RealTwins : public ::testing::TestWithParam<Twins> {};

// Read ids, sample counts, every sample, the calibration and the read's facts.
TEST_P(RealTwins, hold_the_same_reads_sample_for_sample) {
    const auto& param = GetParam();
    ASSERT_TRUE(fs::is_directory(REAL_SIGNAL))
        << REAL_SIGNAL << " is missing: configure with -DREADFERRY_REAL_SIGNAL_DIR=.../shared/data/real-signal";
    const auto file = by_id(read_all(REAL_SIGNAL / param.file));
    const auto twin = by_id(read_all(REAL_SIGNAL / param.twin));
    ASSERT_FALSE(file.empty());
    std::set<std::string> file_ids;
    std::set<std::string> twin_ids;
    for (const auto& [id, read] : file) {
        file_ids.insert(id);
    }
    for (const auto& [id, read] : twin) {
        twin_ids.insert(id);
    }
    ASSERT_EQ(file_ids, twin_ids);

    std::uint64_t samples = 0;
    std::set<std::string> reasons;
    for (const auto& [id, read] : file) {
        const auto& other = twin.at(id);
        samples += read.signal.size();
        ASSERT_EQ(read.signal.size(), other.signal.size()) << id;
        const auto differ = std::mismatch(read.signal.begin(), read.signal.end(), other.signal.begin());
        EXPECT_TRUE(differ.first == read.signal.end())
            << id << ": sample " << (differ.first - read.signal.begin()) << " is " << *differ.first << " against "
            << *differ.second;
        expect_close(read.digitisation, other.digitisation, id + " digitisation");
        expect_close(read.offset, other.offset, id + " offset");
        expect_close(read.range, other.range, id + " range");
        expect_close(read.sampling_rate, other.sampling_rate, id + " sampling rate");
        EXPECT_EQ(read.channel, other.channel) << id;
        EXPECT_EQ(read.mux, other.mux) << id;
        EXPECT_EQ(read.start_time, other.start_time) << id;
        EXPECT_EQ(read.read_number, other.read_number) << id;
        EXPECT_EQ(read.run_id, other.run_id) << id;
        // Stored as enumerations (where a read has one): the twins must name the same reason.
        EXPECT_EQ(read.end_reason, other.end_reason) << id;
        reasons.insert(read.end_reason);
        EXPECT_EQ(read.flow_cell_id, other.flow_cell_id) << id;
        EXPECT_EQ(read.sample_id, other.sample_id) << id;
    }
    EXPECT_GT(samples, 0u);
    // One read of end_reason1 ended as "partial" (the other records none); two_rg records none.
    EXPECT_EQ(reasons, (std::string(param.file) == "end_reason1.fast5" ? std::set<std::string>{"partial", ""}
                                                                       : std::set<std::string>{""}));

    std::string error;
    for (const auto* name : {param.file, param.twin}) {
        std::uint64_t count = 0;
        EXPECT_TRUE(ferry_files::count_reads(REAL_SIGNAL / name, count, error)) << error;
        EXPECT_EQ(count, file.size()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(SignalFiles, RealTwins, ::testing::ValuesIn(TWINS),
                         [](const auto& info) { return test_name(info.param.file); });

class RealCounts : public ::testing::TestWithParam<Counted> {};

TEST_P(RealCounts, give_the_reads_and_samples_the_folder_lists) {
    const auto& param = GetParam();
    const auto reads = read_all(REAL_SIGNAL / param.file);
    std::uint64_t samples = 0;
    for (const auto& read : reads) {
        samples += read.signal.size();
    }
    EXPECT_EQ(reads.size(), param.reads);
    EXPECT_EQ(samples, param.samples);
}

INSTANTIATE_TEST_SUITE_P(SignalFiles, RealCounts, ::testing::ValuesIn(COUNTED),
                         [](const auto& info) { return test_name(info.param.file); });

// The single-read FAST5 file as h5dump shows it: Raw/Reads/Read_4295 and UniqueGlobalKey.
TEST(RealSignalFiles, single_read_fast5_gives_its_read_with_the_file_wide_channel_and_run) {
    const auto reads = read_all(REAL_SIGNAL / "single_read.fast5");
    ASSERT_EQ(reads.size(), 1u);
    const auto& read = reads.front();
    EXPECT_EQ(read.read_id, "fe85b517-62ee-4a33-8767-41cab5d5ab39");
    const std::vector<std::int16_t> signal{388, 408, 400, 395, 408, 396, 397, 392, 393, 403,
                                           401, 398, 386, 397, 386, 383, 397, 383, 385, 390};
    EXPECT_EQ(read.signal, signal);
    EXPECT_EQ(read.digitisation, 8192);
    EXPECT_EQ(read.offset, 18);
    expect_close(read.range, 1403.23, "range");  // h5dump's six digits
    EXPECT_EQ(read.sampling_rate, 4000);
    EXPECT_EQ(read.channel, 28);
    EXPECT_EQ(read.mux, 1u);
    EXPECT_EQ(read.read_number, 4295);
    EXPECT_EQ(read.start_time, 47313679u);
    EXPECT_EQ(read.run_id, "31352ede7f195ec493af20de221a95a4cc3683d2");

    std::uint64_t count = 0;
    std::string error;
    EXPECT_TRUE(ferry_files::count_reads(REAL_SIGNAL / "single_read.fast5", count, error)) << error;
    EXPECT_EQ(count, 1u);
}

// The zlib-compressed BLOW5 file has no twin: its one record is read here without libslow5
// (BLOW5 0.1: a 64-byte head, the header text after its length, then per record its size and
// the zlib stream of the record; the signal inside is plain int16).
struct PlainRecord {
    std::string read_id;
    double digitisation = 0, offset = 0, range = 0, sampling_rate = 0;
    std::vector<std::int16_t> signal;
};

template <typename T>
T take(const std::string& bytes, std::size_t& at) {
    T value{};
    if (at + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof(T));
    }
    at += sizeof(T);
    return value;
}

bool first_record_without_libslow5(const fs::path& path, PlainRecord& record) {
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.compare(0, 6, "BLOW5\x01") != 0 || file.size() < 68 || file[9] != 1) {  // 1: zlib records
        return false;
    }
    std::size_t at = 64;
    at += take<std::uint32_t>(file, at);
    const auto size = take<std::uint64_t>(file, at);
    if (at + size > file.size()) {
        return false;
    }
    std::string inflated(std::size_t{1} << 22, '\0');
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 32) != Z_OK) {  // zlib or gzip wrapping
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + at));
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
    stream.avail_out = static_cast<uInt>(inflated.size());
    const int result = inflate(&stream, Z_FINISH);
    inflated.resize(stream.total_out);
    inflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return false;
    }
    std::size_t pos = 0;
    const auto id_length = take<std::uint16_t>(inflated, pos);
    record.read_id = inflated.substr(pos, id_length);
    pos += id_length;
    take<std::uint32_t>(inflated, pos);  // read group
    record.digitisation = take<double>(inflated, pos);
    record.offset = take<double>(inflated, pos);
    record.range = take<double>(inflated, pos);
    record.sampling_rate = take<double>(inflated, pos);
    const auto samples = take<std::uint64_t>(inflated, pos);
    if (pos + samples * 2 > inflated.size()) {
        return false;
    }
    record.signal.resize(samples);
    std::memcpy(record.signal.data(), inflated.data() + pos, samples * 2);
    return true;
}

TEST(RealSignalFiles, zlib_blow5_gives_the_record_a_reader_without_libslow5_finds) {
    PlainRecord want;
    ASSERT_TRUE(first_record_without_libslow5(REAL_SIGNAL / "one_read_gzip.blow5", want));
    ASSERT_EQ(want.signal.size(), 59676u);  // as the shared folder's README counts them
    const auto reads = read_all(REAL_SIGNAL / "one_read_gzip.blow5");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads.front().read_id, want.read_id);
    EXPECT_EQ(reads.front().signal, want.signal);
    EXPECT_EQ(reads.front().digitisation, want.digitisation);
    EXPECT_EQ(reads.front().offset, want.offset);
    EXPECT_EQ(reads.front().range, want.range);
    EXPECT_EQ(reads.front().sampling_rate, want.sampling_rate);
}

// No file of the shared folder is left out: each is in a table above, or is a POD5 file.
TEST(RealSignalFiles, every_file_of_the_shared_folder_is_checked) {
    // Files without a twin are read by the two tests above, and counted.
    std::set<std::string> checked{"single_read.fast5", "one_read_gzip.blow5"};
    for (const auto& twins : TWINS) {
        checked.insert(twins.file);
        checked.insert(twins.twin);
    }
    // b1.slow5's twin is a POD5 file; until then it is counted only.
    checked.insert("b1.slow5");
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(REAL_SIGNAL)) {
        const auto name = entry.path().filename().string();
        if (entry.path().extension() == ".pod5" || name == "README.md") {
            continue;
        }
        ++seen;
        EXPECT_EQ(checked.count(name), 1u) << name << " is in the shared folder but no test reads it";
    }
    EXPECT_GT(seen, 0u);
}

}  // namespace
