// The signal-file library's interface: which inputs are signal files, and every format written
// and read back through the one dispatch that ferry-basecall and ferry-simulate share.

#include "signal_files/signal_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using ferry_files::SignalFormat;
using readferry_test::TempDir;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(FindSignalFiles, takes_signal_files_from_nested_folders_by_extension_sorted_and_once) {
    TempDir dir;
    const fs::path root = dir.path().string();
    touch(root / "run" / "b.slow5");
    touch(root / "run" / "a" / "z.fast5");
    touch(root / "run" / "a" / "deeper" / "y.blow5");
    touch(root / "run" / "notes.txt");
    touch(root / "run" / "b.slow5.bak");
    touch(root / "run" / "blow5");                     // the name alone is no extension
    fs::create_directories(root / "run" / "empty.fast5");  // a folder, searched but not taken
    touch(root / "run" / "empty.fast5" / "c.fast5");
    touch(root / "other.blow5");

    // The same file inside a folder and given by itself comes once.
    const auto found = ferry_files::find_signal_files({root / "run", root / "other.blow5", root / "run" / "b.slow5"});
    EXPECT_TRUE(found.problems.empty()) << found.problems.front();
    EXPECT_TRUE(found.skipped_files.empty() && found.skipped_folders.empty());
    const auto& files = found.files;
    const std::vector<fs::path> expected{root / "other.blow5", root / "run" / "a" / "deeper" / "y.blow5",
                                         root / "run" / "a" / "z.fast5", root / "run" / "b.slow5",
                                         root / "run" / "empty.fast5" / "c.fast5"};
    EXPECT_EQ(files, expected);
}

TEST(FindSignalFiles, names_each_input_that_is_not_a_signal_file_or_folder) {
    TempDir dir;
    const fs::path root = dir.path().string();
    touch(root / "notes.txt");
    touch(root / "good.blow5");
    const auto found = ferry_files::find_signal_files({root / "notes.txt", root / "missing.blow5", root / "good.blow5"});
    EXPECT_EQ(found.files, std::vector<fs::path>{root / "good.blow5"});
    const auto& problems = found.problems;
    const std::vector<std::string> expected{(root / "notes.txt").string() + ": not a signal file (.slow5, .blow5, .fast5 or .pod5)",
                                            (root / "missing.blow5").string() + ": no such file or folder"};
    EXPECT_EQ(problems, expected);
}

// An input folder is a problem when nothing under it is a signal file; one whose files were
// reached first by another input, or that reaches them only through a link, is not.
TEST(FindSignalFiles, names_each_input_folder_without_signal_files) {
    TempDir dir;
    const fs::path root = dir.path().string();
    touch(root / "pod5" / "a.pod5");
    touch(root / "pod5" / "sub" / "b.pod5");
    fs::create_directories(root / "empty");
    touch(root / "notes" / "notes.txt");
    touch(root / "notes" / "deeper" / "reads.pod5.txt");
    fs::create_directories(root / "linked");
    fs::create_directory_symlink(root / "pod5", root / "linked" / "to_pod5");
    fs::create_directories(root / "loop");
    fs::create_directory_symlink(root / "loop", root / "loop" / "self");
    const std::string without = ": a folder without signal files (.slow5, .blow5, .fast5 or .pod5)";

    struct Case {
        std::vector<fs::path> inputs;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases{
        {{root / "empty"}, {(root / "empty").string() + without}},
        {{root / "notes", root / "pod5"}, {(root / "notes").string() + without}},
        {{root / "pod5", root / "loop", root / "empty"},
         {(root / "loop").string() + without, (root / "empty").string() + without}},
        // Searched before: the parent first, then a subfolder of it, then a link to it.
        {{root / "pod5", root / "pod5" / "sub", root / "linked"}, {}},
        // The subfolder first, then its parent.
        {{root / "pod5" / "sub", root / "pod5"}, {}},
    };
    for (const auto& c : cases) {
        const auto found = ferry_files::find_signal_files(c.inputs);
        EXPECT_EQ(found.problems, c.problems) << c.inputs.front();
        EXPECT_TRUE(found.skipped_files.empty() && found.skipped_folders.empty());
    }
    // The files of the folders that hold any are still found beside the problems.
    const auto found = ferry_files::find_signal_files({root / "empty", root / "linked"});
    EXPECT_EQ(found.files, (std::vector<fs::path>{root / "linked" / "to_pod5" / "a.pod5",
                                                  root / "linked" / "to_pod5" / "sub" / "b.pod5"}));
}

// A read whose every field differs from the defaults and from the other reads.
ferry_files::SignalRead sample_read(int n) {
    ferry_files::SignalRead read;
    read.read_id = "0000000" + std::to_string(n) + "-aaaa-4bbb-8ccc-dddddddddddd";
    for (int i = 0; i < 3000 + 100 * n; ++i) {
        // A slow wave: compressible, and negative as well as positive.
        read.signal.push_back(static_cast<std::int16_t>(((i / 7) % 200) - 60 + n));
    }
    read.digitisation = 8192;
    read.offset = -243.5 + n;
    read.range = 1441.5 + n;
    read.sampling_rate = 5000;
    read.start_time = 123456789ull + static_cast<std::uint64_t>(n);
    read.channel = 400 + n;
    read.mux = static_cast<std::uint32_t>(1 + n);
    read.read_number = 70000 + n;
    read.run_id = "6a3f0c1d2e";
    read.sample_id = "sample 7";
    read.flow_cell_id = "FAB12345";
    read.exp_start_time = "2025-11-30T08:15:00.125+01:00";
    // A usual reason, one outside the usual ones, none.
    read.end_reason = n == 0 ? "signal_positive" : n == 1 ? "stalled_pore" : "";
    return read;
}

void expect_same_read(const ferry_files::SignalRead& got, const ferry_files::SignalRead& want) {
    EXPECT_EQ(got.read_id, want.read_id);
    EXPECT_EQ(got.signal, want.signal);
    EXPECT_EQ(got.digitisation, want.digitisation);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.range, want.range);
    EXPECT_EQ(got.sampling_rate, want.sampling_rate);
    EXPECT_EQ(got.start_time, want.start_time);
    EXPECT_EQ(got.channel, want.channel);
    EXPECT_EQ(got.mux, want.mux);
    EXPECT_EQ(got.read_number, want.read_number);
    EXPECT_EQ(got.run_id, want.run_id);
    EXPECT_EQ(got.sample_id, want.sample_id);
    EXPECT_EQ(got.flow_cell_id, want.flow_cell_id);
    EXPECT_EQ(got.exp_start_time, want.exp_start_time);
    EXPECT_EQ(got.end_reason, want.end_reason);
}

struct WrittenFormat {
    SignalFormat format;
    bool compress;
    std::string magic;  // how the file starts, whatever its extension says
};

class WriteAndRead : public ::testing::TestWithParam<WrittenFormat> {};

// Each format goes to its own writer and reader: a text SLOW5 named .blow5, or a file read with
// the wrong library, fails here.
TEST_P(WriteAndRead, gives_back_every_read_with_all_its_fields_and_counts_them) {
    const auto& param = GetParam();
    TempDir dir;
    const fs::path path = fs::path(dir.str()) / (std::string("reads") + ferry_files::extension_of(param.format));
    ASSERT_EQ(ferry_files::format_of(path), param.format);
    std::string error;
    {
        auto writer = ferry_files::create_signal_file(path, param.format, {param.compress}, error);
        ASSERT_TRUE(writer) << error;
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(writer->write(sample_read(n), error)) << error;
        }
        ASSERT_TRUE(writer->close(error)) << error;
    }
    EXPECT_EQ(readferry_test::read_file(path.string()).substr(0, param.magic.size()), param.magic);

    std::uint64_t count = 0;
    ASSERT_TRUE(ferry_files::count_reads(path, count, error)) << error;
    EXPECT_EQ(count, 3u);

    auto reader = ferry_files::open_signal_file(path, error);
    ASSERT_TRUE(reader) << error;
    ferry_files::SignalRead read;
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(reader->next(read, error)) << error;
        expect_same_read(read, sample_read(n));
    }
    error = "stale";
    EXPECT_FALSE(reader->next(read, error));
    EXPECT_EQ(error, "");
}

INSTANTIATE_TEST_SUITE_P(SignalFiles, WriteAndRead,
                         ::testing::Values(WrittenFormat{SignalFormat::slow5, false, "#slow5_version"},
                                           WrittenFormat{SignalFormat::blow5, false, "BLOW5\x01"},
                                           WrittenFormat{SignalFormat::blow5, true, "BLOW5\x01"},
                                           WrittenFormat{SignalFormat::fast5, false, "\x89HDF\r\n\x1a\n"},
                                           WrittenFormat{SignalFormat::fast5, true, "\x89HDF\r\n\x1a\n"}),
                         [](const auto& info) {
                             return std::string(ferry_files::extension_of(info.param.format) + 1) +
                                    (info.param.compress ? "_compressed" : "_plain");
                         });

// Compression is asked of the writer, and given: the slow wave packs to less than half of its
// two bytes a sample (the files' other content is the same either way).
TEST(SignalFiles, compressed_blow5_and_fast5_are_smaller_than_plain_ones) {
    for (const auto format : {SignalFormat::blow5, SignalFormat::fast5}) {
        TempDir dir;
        std::uintmax_t sizes[2] = {};
        std::uintmax_t signal_bytes = 0;
        for (const bool compress : {false, true}) {
            const fs::path path = fs::path(dir.str()) / (std::string(compress ? "packed" : "plain") +
                                                         ferry_files::extension_of(format));
            std::string error;
            auto writer = ferry_files::create_signal_file(path, format, {compress}, error);
            ASSERT_TRUE(writer) << error;
            for (int n = 0; n < 3; ++n) {
                ASSERT_TRUE(writer->write(sample_read(n), error)) << error;
                signal_bytes += compress ? 0 : sample_read(n).signal.size() * sizeof(std::int16_t);
            }
            ASSERT_TRUE(writer->close(error)) << error;
            sizes[compress ? 1 : 0] = fs::file_size(path);
        }
        EXPECT_GT(sizes[0] - std::min(sizes[0], sizes[1]), signal_bytes / 2) << ferry_files::extension_of(format);
    }
}

TEST(SignalFiles, a_file_of_another_extension_is_neither_opened_nor_counted) {
    TempDir dir;
    const fs::path path = fs::path(dir.str()) / "reads.txt";
    touch(path);
    std::string error;
    EXPECT_FALSE(ferry_files::open_signal_file(path, error));
    EXPECT_EQ(error, path.string() + ": not a signal file (.slow5, .blow5, .fast5 or .pod5)");
    std::uint64_t count = 7;
    error.clear();
    EXPECT_FALSE(ferry_files::count_reads(path, count, error));
    EXPECT_EQ(error, path.string() + ": not a signal file (.slow5, .blow5, .fast5 or .pod5)");
}

}  // namespace
