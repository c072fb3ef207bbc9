// FAST5 files of the older single-read layout, made here with HDF5 itself as the real ones are
// laid out: the read comes with the file-wide channel and run, and a file that lacks a part the
// read needs is reported with the file, the read and the part.

#include "signal_files/signal_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Which part write_single_read_file leaves out; nothing writes every part, and each other value
// drops only the attribute, dataset or group it names.
enum class Left { nothing, channel_id, tracking_id, read_id, signal };

// Writes `value` as a scalar fixed-length string attribute on `object`; the type, space and
// attribute handles are all closed before returning.
void string_attribute(hid_t object, const char* name, const std::string& value) {
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, value.size() + 1);  // null-terminated, as the real files have it
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, type, value.c_str());
    H5Aclose(attribute);
    H5Sclose(space);
    H5Tclose(type);
}

// Writes one scalar attribute whose in-memory type is `type`. The caller must pass an HDF5 type
// that matches T in size and layout, because H5Awrite reads from &value: for example
// H5T_NATIVE_UINT8 with std::uint8_t.
template <typename T>
void number_attribute(hid_t object, const char* name, hid_t type, T value) {
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, type, &value);
    H5Aclose(attribute);
    H5Sclose(space);
}

// Creates a child group with default property lists; the caller owns the returned handle and must
// close it with H5Gclose.
hid_t group(hid_t parent, const char* name) { return H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT); }

// A single-read file with reads Read_<n> for each n of `numbers` (signal n, n+1, ...: n + 5
// samples), leaving out one part.
void write_single_read_file(const fs::path& path, const std::vector<int>& numbers, Left left) {
    // H5F_ACC_TRUNC replaces any file already at `path`.
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    number_attribute(file, "file_version", H5T_NATIVE_DOUBLE, 2.0);
    const hid_t raw = group(file, "Raw");
    const hid_t reads = group(raw, "Reads");
    // Groups are written in the order of `numbers`, so {12, 3} writes Read_12 first and then
    // Read_3.
    for (const int n : numbers) {
        const hid_t read = group(reads, ("Read_" + std::to_string(n)).c_str());
        if (left != Left::read_id) {
            string_attribute(read, "read_id", "read-" + std::to_string(n));
        }
        // These attributes are written for every read, whatever is left out. start_time is 1000 *
        // n, so read 7 starts at 7000, and duration equals the sample count n + 5.
        number_attribute(read, "read_number", H5T_NATIVE_INT32, n);
        number_attribute(read, "start_mux", H5T_NATIVE_UINT8, std::uint8_t{3});
        number_attribute(read, "start_time", H5T_NATIVE_UINT64, std::uint64_t{1000} * static_cast<std::uint64_t>(n));
        number_attribute(read, "duration", H5T_NATIVE_INT64, std::int64_t{n + 5});
        if (left != Left::signal) {
            std::vector<std::int16_t> signal;
            // Samples run n, n+1, ..., 2n+4; for n = 7 that is 7 through 18, twelve values.
            for (int i = 0; i < n + 5; ++i) {
                signal.push_back(static_cast<std::int16_t>(n + i));
            }
            const hsize_t samples = signal.size();
            const hid_t space = H5Screate_simple(1, &samples, nullptr);
            // The dataset is stored as little-endian 16-bit, while the write below passes native
            // int16, so HDF5 converts the data if the host byte order differs.
            const hid_t data = H5Dcreate2(read, "Signal", H5T_STD_I16LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            H5Dwrite(data, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, signal.data());
            H5Dclose(data);
            H5Sclose(space);
        }
        H5Gclose(read);
    }
    H5Gclose(reads);
    H5Gclose(raw);
    // The channel and run groups sit under UniqueGlobalKey, apart from the reads, so the reader
    // must join them to each read. The key group itself is written even when both of its children
    // are left out.
    const hid_t key = group(file, "UniqueGlobalKey");
    if (left != Left::channel_id) {
        const hid_t channel = group(key, "channel_id");
        // The channel number is stored as a string, but the test expects the read's channel as the
        // integer 412.
        string_attribute(channel, "channel_number", "412");
        number_attribute(channel, "digitisation", H5T_NATIVE_DOUBLE, 8192.0);
        number_attribute(channel, "offset", H5T_NATIVE_DOUBLE, -12.0);
        number_attribute(channel, "range", H5T_NATIVE_DOUBLE, 1402.5);
        number_attribute(channel, "sampling_rate", H5T_NATIVE_DOUBLE, 5000.0);
        H5Gclose(channel);
    }
    if (left != Left::tracking_id) {
        const hid_t tracking = group(key, "tracking_id");
        string_attribute(tracking, "run_id", "0123456789abcdef");
        H5Gclose(tracking);
    }
    H5Gclose(key);
    H5Fclose(file);
}

// One parameterised case: the part left out, and the error the single read must give.
struct Case {
    const char* name;
    Left left;
    std::string error;  // after "<path>: "; empty when the read comes
};

class SingleReadFast5 : public ::testing::TestWithParam<Case> {};

// Only Read_7 is written. Counting and opening must succeed in every case, and the missing part
// may show only when next() is asked for the read.
TEST_P(SingleReadFast5, gives_its_read_or_names_the_missing_part) {
    const auto& param = GetParam();
    readferry_test::TempDir dir;
    const fs::path path = fs::path(dir.str()) / "read.fast5";
    write_single_read_file(path, {7}, param.left);

    std::string error;
    std::uint64_t count = 0;
    ASSERT_TRUE(ferry_files::count_reads(path, count, error)) << error;
    EXPECT_EQ(count, 1u);
    auto reader = ferry_files::open_signal_file(path, error);
    ASSERT_TRUE(reader) << error;
    ferry_files::SignalRead read;
    const bool got = reader->next(read, error);
    // For an error case, next() must fail with the file path, then ": ", then the read's group
    // path and the missing part.
    if (!param.error.empty()) {
        EXPECT_FALSE(got);
        EXPECT_EQ(error, path.string() + ": " + param.error);
        return;
    }
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(read.read_id, "read-7");
    EXPECT_EQ(read.signal, (std::vector<std::int16_t>{7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(read.digitisation, 8192);
    EXPECT_EQ(read.offset, -12);
    EXPECT_EQ(read.range, 1402.5);
    EXPECT_EQ(read.sampling_rate, 5000);
    EXPECT_EQ(read.channel, 412);
    EXPECT_EQ(read.mux, 3u);
    EXPECT_EQ(read.read_number, 7);
    EXPECT_EQ(read.start_time, 7000u);
    // A missing tracking_id is not an error: the read still comes, with an empty run_id.
    EXPECT_EQ(read.run_id, param.left == Left::tracking_id ? "" : "0123456789abcdef");
    // After the only read, next() returns false with an empty error, which marks a clean end and
    // not a failure.
    EXPECT_FALSE(reader->next(read, error));
    EXPECT_EQ(error, "");
}

// Each test takes its suffix from the Case's name, for example
// SignalFiles/SingleReadFast5.gives_its_read_or_names_the_missing_part/without_signal.
INSTANTIATE_TEST_SUITE_P(
    SignalFiles, SingleReadFast5,
    ::testing::Values(Case{"whole", Left::nothing, ""}, Case{"without_run", Left::tracking_id, ""},
                      Case{"without_channel", Left::channel_id, "Raw/Reads/Read_7: no UniqueGlobalKey/channel_id group"},
                      Case{"without_read_id", Left::read_id, "Raw/Reads/Read_7: no read_id"},
                      Case{"without_signal", Left::signal, "Raw/Reads/Read_7: no one-dimensional Signal"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every entry of Raw/Reads is a read, in name order, and is counted.
TEST(SingleReadFast5, gives_every_read_its_file_holds) {
    readferry_test::TempDir dir;
    const fs::path path = fs::path(dir.str()) / "reads.fast5";
    // The reads are written as 12 then 3 but expected as read-12 then read-3, because "Read_12"
    // sorts before "Read_3" by name. Their sample counts are 12 + 5 = 17 and 3 + 5 = 8.
    write_single_read_file(path, {12, 3}, Left::nothing);
    std::string error;
    std::uint64_t count = 0;
    ASSERT_TRUE(ferry_files::count_reads(path, count, error)) << error;
    EXPECT_EQ(count, 2u);
    auto reader = ferry_files::open_signal_file(path, error);
    ASSERT_TRUE(reader) << error;
    ferry_files::SignalRead read;
    std::vector<std::pair<std::string, std::size_t>> got;
    while (reader->next(read, error)) {
        got.emplace_back(read.read_id, read.signal.size());
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::size_t>>{{"read-12", 17}, {"read-3", 8}}));
}

}  // namespace
