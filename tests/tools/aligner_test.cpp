/*
 * Tests the aligner option parser, background loading of the alignment index, and BED interval
 * lookup. The option test checks both whether a string is accepted and the exact problem text left
 * behind. The index test drives an in-process server over raw wire messages, with the build slowed
 * by a set delay so that LOADING replies can be seen before SUCCESS. The BED test writes small
 * files into a temporary directory and checks which interval lines each alignment span returns.
 */
#include "reference_server/aligner.h"
#include "reference_server/bed_regions.h"

#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/wire_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

using ferry_server::AlignerOptions;
using ferry_server::BedRegions;
using namespace std::chrono_literals;

// Each case pairs an option string with the problem parse must report. An accepted string leaves
// the problem text empty and returns options, so both checks below hold together.
TEST(AlignerOptions, accepts_what_it_honours_and_says_why_it_refuses_the_rest) {
    struct Case {
        std::string text;
        std::string problem;  // empty: accepted
    };
    // A missing number ("-k"), an out-of-range one ("-k 29"), a word ("-w ten") and a negative
    // ("-N -1") all get the same message naming the allowed range.
    const std::vector<Case> cases{
        {"", ""},
        {"-k 15 -w 10", ""},
        {"-x splice --secondary=no -N 3", ""},
        {"-x map-hifi -m 30 -r 800", ""},
        {"-q 3", "unknown aligner option '-q'"},
        {"-k", "option -k needs a number from 4 to 28"},
        {"-k 29", "option -k needs a number from 4 to 28"},
        {"-w ten", "option -w needs a number from 1 to 255"},
        {"-N -1", "option -N needs a number from 0 to 1000000"},
        {"-x lr:hq", "option -x needs a preset the aligner knows, not 'lr:hq'"},
        {"--secondary=maybe", "unknown aligner option '--secondary=maybe'"},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto options = AlignerOptions::parse(c.text, problem);
        EXPECT_EQ(options.has_value(), c.problem.empty()) << c.text;
        EXPECT_EQ(problem, c.problem) << c.text;
    }
    // Past acceptance, one string is checked field by field: the preset, a kmer of 14 and
    // secondary turned off reach the returned options.
    std::string problem;
    const auto options = AlignerOptions::parse("-x splice -k 14 --secondary=no", problem);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->preset, "splice");
    EXPECT_EQ(options->kmer, 14);
    EXPECT_FALSE(options->secondary);
}

TEST(AlignerIndex, load_index_answers_loading_while_the_index_is_built_in_the_background) {
    readferry_test::InProcessServer server;
    // The build outlasts by far what one request takes even under a sanitizer on a loaded machine.
    server->set_index_load_delay(4000ms);
    readferry_test::WireClient client(server.address());
    const std::string reference = std::string(FERRY_TEST_DATA) + "/ferry_reference.fasta";
    // Two bounds are measured from this start: the first reply must come under 3 s, and SUCCESS no
    // sooner than the 4000 ms delay.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.exchange(ipc_tools::LOAD_INDEX, 0, reference).get_type(), ipc_tools::LOADING);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms) << "the serving thread does not wait for the build";
    EXPECT_EQ(client.exchange(ipc_tools::HEARTBEAT_PING).get_type(), ipc_tools::HEARTBEAT_ECHO)
        << "and keeps serving meanwhile";
    // The loop repeats LOAD_INDEX every 100 ms while the reply stays LOADING, for at most 60 s,
    // counting each LOADING reply. A 4 s build polled every 100 ms should give far more than the
    // three required.
    ipc_tools::MessageType reply = ipc_tools::LOADING;
    int loading = 0;
    while (reply == ipc_tools::LOADING && std::chrono::steady_clock::now() - start < 60s) {
        std::this_thread::sleep_for(100ms);
        reply = client.exchange(ipc_tools::LOAD_INDEX, 0, reference).get_type();
        loading += reply == ipc_tools::LOADING ? 1 : 0;
    }
    EXPECT_EQ(reply, ipc_tools::SUCCESS);
    EXPECT_GE(loading, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4000ms);
    EXPECT_EQ(client.exchange(ipc_tools::LOAD_INDEX, 0, reference).get_type(), ipc_tools::SUCCESS)
        << "loaded: at once";

    // A file that is FASTA to the eye but has no bases to index fails the build, not the server.
    server->set_index_load_delay(0ms);
    readferry_test::TempDir dir;
    const std::string empty = dir.file("empty.fasta");
    std::ofstream(empty) << ">nothing\n\n";
    // With the delay back at zero, the build fails at once. The reply text names the file twice:
    // once as the index that failed and once in the cause.
    const auto refused = client.exchange(ipc_tools::LOAD_INDEX, 0, empty);
    EXPECT_EQ(refused.get_type(), ipc_tools::REQUEST_FAILED);
    EXPECT_EQ(refused.get_text(), "Could not load alignment index " + empty + ": no bases to index in " + empty);
    // The real reference still answers SUCCESS right after the failed build, so the server stays
    // usable.
    EXPECT_EQ(client.exchange(ipc_tools::LOAD_INDEX, 0, reference).get_type(), ipc_tools::SUCCESS);
}

// The file holds a track line, a comment line and three intervals. Two of them overlap on chr1
// from 150 to 200.
TEST(BedRegions, an_alignment_hits_the_intervals_it_shares_a_base_with) {
    readferry_test::TempDir dir;
    const std::string path = dir.file("targets.bed");
    std::ofstream(path) << "track name=t\n# a comment\nchr1\t100\t200\ta\nchr1\t150\t300\tb\t0\t-\nchr2\t0\t50\tc\n";
    const auto bed = BedRegions::load(path);
    ASSERT_TRUE(bed);
    struct Case {
        std::string contig;
        std::int64_t start;
        std::int64_t end;
        std::vector<std::string> names;
    };
    // The spans behave as half-open. For example, chr1 0-100 reaches interval a's start of 100 but
    // shares no base with it, while 0-101 shares base 100. Likewise 200-300 misses a, which ends
    // at 200, but hits b.
    const std::vector<Case> cases{
        {"chr1", 0, 100, {}},          {"chr1", 0, 101, {"a"}},       {"chr1", 199, 250, {"a", "b"}},
        {"chr1", 200, 300, {"b"}},     {"chr1", 300, 400, {}},        {"chr2", 10, 20, {"c"}},
        {"chr3", 0, 1000, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        // hits returns whole file lines. Only the fourth column, the name, is compared, and in the
        // order hits gives them, so 199-250 must yield a before b.
        for (const auto& line : bed->hits(c.contig, c.start, c.end)) {
            std::istringstream columns(line);
            std::string contig, start, end, name;
            columns >> contig >> start >> end >> name;
            names.push_back(name);
        }
        EXPECT_EQ(names, c.names) << c.contig << ":" << c.start << "-" << c.end;
    }
    // The second hit for 160-170 is b, returned exactly as written, extra columns and tabs
    // included.
    EXPECT_EQ(bed->hits("chr1", 160, 170).at(1), "chr1\t150\t300\tb\t0\t-") << "the line as in the file";

    // Each bad file overwrites the same path. Too few columns, a non-numeric start, an end before
    // its start, and a file with only a track line must each make load return nothing.
    for (const std::string bad : {"chr1\t10\n", "chr1\tx\t20\n", "chr1\t30\t20\n", "track only\n"}) {
        std::ofstream(path) << bad;
        EXPECT_FALSE(BedRegions::load(path)) << bad;
    }
    EXPECT_FALSE(BedRegions::load(dir.file("missing.bed")));
}
