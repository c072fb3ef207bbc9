// The client facade end to end against the reference server: model reads built the way a
// host builds them come back called into the sequences they were made from, grouped by tag.

#include "apps/readferry.h"

#include "support/reads.h"
#include "support/server_fixture.h"
#include "signal_model/signal_model.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

using apps::ConnectionStatus;
using apps::PassReadResult;
using apps::Read;
using apps::Readferry;
using apps::Result;
using keel::data_wrappers::v2::Metadata;
using readferry_test::InProcessServer;
using namespace std::chrono_literals;
using readferry_test::eventually;

namespace {

// Collects groups until `reads` reads came back or `patience` passed.
std::vector<std::vector<Read>> collect(Readferry& client, std::size_t reads, std::chrono::seconds patience = 30s) {
    std::vector<std::vector<Read>> groups;
    std::size_t count = 0;
    // Counts reads, not groups: a split read returned as three pieces in one group adds three,
    // which is why the split-read test waits for 4.
    eventually(
        [&] {
            // get_completed_reads appends rather than replaces, so only groups from index `before`
            // onward are new in this poll and get added to the count.
            const std::size_t before = groups.size();
            client.get_completed_reads(groups);
            for (std::size_t i = before; i < groups.size(); ++i) {
                count += groups[i].size();
            }
            return count >= reads;
        },
        patience);
    // Whatever was gathered is returned; each caller's own size checks decide whether enough came
    // back.
    return groups;
}

// Builds a client, sets its params and connects it, in that order; EXPECT is used rather than
// ASSERT because gtest's ASSERT macros only work in functions returning void.
std::unique_ptr<Readferry> connected_client(const std::string& address, const std::string& config,
                                            const Metadata& params = Metadata()) {
    auto client = std::make_unique<Readferry>(address, config, "", true);
    EXPECT_EQ(client->set_params(params), Result::success);
    EXPECT_EQ(client->connect(), Result::success) << client->get_error_message();
    return client;
}

}  // namespace

// Twenty-four single-molecule reads, half passed one at a time and half in one batch, must each
// come back as a one-read group with its sequence, qualities, moves, metadata and the raw signal
// it went in with.
TEST(ReadferryTraffic, reads_passed_one_by_one_and_in_batches_come_back_called_and_finish_succeeds) {
    InProcessServer server;
    Metadata params;
    // Asks for movement data, which is checked on each read and in the SAM mv tag below.
    params.insert("move_enabled", true);
    auto client = connected_client(server.address(), "ferry_dna_fast", params);
    std::map<unsigned long, ferry_model::ModelRead> models;
    std::vector<Read> batch;
    for (unsigned long tag = 1; tag <= 24; ++tag) {
        // Read lengths grow with the tag, from 45 bases for tag 1 to 160 for tag 24, and the tag
        // also seeds the bases, so every model differs.
        models[tag] = ferry_model::make_read(ferry_model::random_bases(40 + 5 * tag, tag), tag);
        Read read = readferry_test::host_read(models[tag], tag);
        // Even tags (12 reads) go into the batch; odd tags (12 reads) go through pass_read one by
        // one.
        if (tag % 2 == 0) {
            batch.push_back(std::move(read));
        } else {
            ASSERT_EQ(client->pass_read(read, 1000), PassReadResult::success);
        }
    }
    ASSERT_EQ(client->pass_reads(batch, 1000), PassReadResult::success);
    // A successful pass_reads takes the reads out of the vector, leaving it empty.
    EXPECT_TRUE(batch.empty());

    const auto groups = collect(*client, models.size());
    // No read here is split, so there is exactly one group per model.
    ASSERT_EQ(groups.size(), models.size());
    std::set<unsigned long> tags;
    for (const auto& group : groups) {
        ASSERT_EQ(group.size(), 1u);
        const Read& read = group[0];
        // at() throws and fails the test if a tag comes back that was never sent.
        const auto& model = models.at(read.get_read_tag());
        tags.insert(read.get_read_tag());
        EXPECT_EQ(read.get_sub_tag(), 0u);
        EXPECT_EQ(read.get_sequence(), model.molecules[0]) << read.get_read_tag();
        // One quality character per called base.
        EXPECT_EQ(read.get_qstring().size(), model.molecules[0].size());
        EXPECT_FALSE(read.get_movement().empty()) << "moves were asked for";
        EXPECT_EQ(read.get_by_name("strand_id"), model.read_id);
        EXPECT_EQ(read.get_raw_data().size(), model.signal.size()) << "the read keeps what it went in with";
        const auto lines = read.extract_sam_and_bed_lines(5.0f);
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 matches only at the start, so this checks that the SAM line opens
        // with the read id, flag 4 (unmapped), empty reference fields, and then the called
        // sequence.
        EXPECT_EQ(lines[0].sam_line.rfind(model.read_id + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + model.molecules[0] + "\t", 0), 0u)
            << lines[0].sam_line;
        // The moves requested through move_enabled must appear as an mv:B:c array whose first
        // value is 5.
        EXPECT_NE(lines[0].sam_line.find("\tmv:B:c,5,"), std::string::npos) << lines[0].sam_line;
    }
    EXPECT_EQ(tags.size(), models.size());
    // With every read collected, finish(10) succeeds, disconnects and leaves nothing in the
    // completed queue.
    EXPECT_EQ(client->finish(10), Result::success);
    EXPECT_EQ(client->get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client->num_completed_reads(), 0u);
}

// A read joined from three molecules comes back as one group of three pieces, sub tags 0 to 2 in
// molecule order, while an ordinary read gets its own group.
TEST(ReadferryTraffic, the_pieces_of_a_split_read_come_back_in_one_group_after_the_read) {
    InProcessServer server;
    auto client = connected_client(server.address(), "ferry_dna_fast");
    const std::vector<std::string> molecules{ferry_model::random_bases(120, 1), ferry_model::random_bases(90, 2),
                                             ferry_model::random_bases(150, 3)};
    std::vector<Read> reads;
    reads.push_back(readferry_test::host_read(ferry_model::make_joined_read(molecules, 7), 7));
    const auto single = ferry_model::make_read(ferry_model::random_bases(100, 8), 8);
    reads.push_back(readferry_test::host_read(single, 8));
    ASSERT_EQ(client->pass_reads(reads, 1000), PassReadResult::success);

    // Waits for 4 reads: the 3 pieces of tag 7 plus the single read with tag 8.
    auto groups = collect(*client, 4);
    ASSERT_EQ(groups.size(), 2u);
    // Groups may arrive in either order, so the split read's group is moved to the front.
    if (groups[0][0].get_read_tag() != 7) {
        std::swap(groups[0], groups[1]);
    }
    ASSERT_EQ(groups[0].size(), 3u);
    for (std::size_t piece = 0; piece < 3; ++piece) {
        EXPECT_EQ(groups[0][piece].get_read_tag(), 7u);
        EXPECT_EQ(groups[0][piece].get_sub_tag(), piece) << "the read first, then its pieces in order";
        EXPECT_EQ(groups[0][piece].get_sequence(), molecules[piece]);
    }
    ASSERT_EQ(groups[1].size(), 1u);
    EXPECT_EQ(groups[1][0].get_sequence(), single.molecules[0]);
}

// With a slow one-slot server, passes with zero timeout get refused as queue_full; the refused
// reads are kept intact and retried, and all 12 still come back called.
TEST(ReadferryTraffic, reads_a_full_queue_refused_are_passed_later_and_none_is_lost) {
    InProcessServer server;
    // A 300 ms delay, a one-slot input queue and a single worker make the server fall behind, so
    // refusals are bound to happen.
    server->set_processing_delay(300ms);
    server->set_input_queue_size(1);
    server->set_worker_count(1);
    Metadata params;
    params.insert("max_reads_queued", std::uint64_t{1});
    auto client = connected_client(server.address(), "ferry_dna_fast", params);

    std::map<unsigned long, ferry_model::ModelRead> models;
    std::vector<Read> pending;
    for (unsigned long tag = 1; tag <= 12; ++tag) {
        models[tag] = ferry_model::make_read(ferry_model::random_bases(60, 100 + tag), 100 + tag);
        pending.push_back(readferry_test::host_read(models[tag], tag));
    }
    // Pass without waiting: whatever the queue refuses stays in `pending` and goes again.
    std::size_t refusals = 0;
    // The deadline stops the retry loop; any reads still left then fail the empty check below.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        std::vector<Read> chunk;
        // Chunks of up to three are taken from the back, so 12 pending reads make four chunks on
        // the first pass.
        for (std::size_t i = 0; i < 3 && !pending.empty(); ++i) {
            chunk.push_back(std::move(pending.back()));
            pending.pop_back();
        }
        const std::size_t offered = chunk.size();
        // A timeout of 0 makes the call return at once instead of waiting for room.
        const PassReadResult result = client->pass_reads(chunk, 0);
        ASSERT_TRUE(result == PassReadResult::success || result == PassReadResult::queue_full) << result;
        if (result == PassReadResult::queue_full) {
            ++refusals;
            ASSERT_EQ(chunk.size(), offered) << "the queue takes a whole call or none of it";
            for (auto& read : chunk) {
                ASSERT_EQ(read.get_raw_data().size(), models.at(read.get_read_tag()).signal.size());
                // Refused reads go back into pending in a new order; results are matched by tag,
                // so the order does not matter.
                pending.push_back(std::move(read));
            }
            // A short pause lets the server drain before the next try.
            std::this_thread::sleep_for(20ms);
        } else {
            EXPECT_TRUE(chunk.empty());
        }
    }
    ASSERT_TRUE(pending.empty());
    EXPECT_GT(refusals, 0u) << "the queue never filled: the test shows nothing";

    const auto groups = collect(*client, models.size());
    std::set<unsigned long> tags;
    for (const auto& group : groups) {
        ASSERT_EQ(group.size(), 1u);
        tags.insert(group[0].get_read_tag());
        EXPECT_EQ(group[0].get_sequence(), models.at(group[0].get_read_tag()).molecules[0]);
    }
    EXPECT_EQ(tags.size(), models.size());
}

// The duplex config refuses a read that lacks channel, mux and run_id metadata, and accepts the
// same read once they are added.
TEST(ReadferryTraffic, duplex_reads_with_channel_mux_and_run_id_are_called) {
    InProcessServer server;
    auto client = connected_client(server.address(), "ferry_dna_duplex");
    const auto model = ferry_model::make_read(ferry_model::random_bases(80, 3), 3);
    Read read = readferry_test::host_read(model, 3);
    // The refused read stays usable and is passed again below after its metadata is filled in.
    EXPECT_EQ(client->pass_read(read, 1000), PassReadResult::bad_read);
    // With the types the read model gives them ("mux" unsigned).
    read.get_metadata().insert("channel", model.channel);
    read.get_metadata().insert("mux", model.mux);
    read.get_metadata().insert("run_id", model.run_id);
    ASSERT_EQ(client->pass_read(read, 1000), PassReadResult::success);
    const auto groups = collect(*client, 1);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0][0].get_sequence(), model.molecules[0]);
    EXPECT_EQ(client->finish(10), Result::success);
}

// A 60 s processing delay keeps the read in flight, so finish(1) gives up with not_ready but still
// disconnects; a second finish then finds no connection.
TEST(ReadferryTraffic, finish_reports_reads_left_behind_as_not_ready) {
    InProcessServer server;
    server->set_processing_delay(60s);
    auto client = connected_client(server.address(), "ferry_dna_fast");
    Read read = readferry_test::host_read(ferry_model::make_read(ferry_model::random_bases(50, 1), 1), 1);
    ASSERT_EQ(client->pass_read(read, 1000), PassReadResult::success);
    EXPECT_EQ(client->finish(1), Result::not_ready);
    EXPECT_EQ(client->get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client->finish(1), Result::no_connection);
}
