// The reference server's read traffic, driven with raw wire messages as a client sends them.

#include "support/server_fixture.h"
#include "support/wire_client.h"
#include "signal_model/signal_model.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <thread>

using namespace ipc_tools;
using ferry_model::ModelParams;
using ferry_model::ModelRead;
using ferry_server::LoseReads;
using interfaces::ReadHolder;
using readferry_test::InProcessServer;
using readferry_test::ReturnedRead;
using readferry_test::WireClient;

namespace {

// The expectations use these default model parameters (stride, levels, open-pore strides), so they
// assume the server calls with the same defaults.
const ModelParams MODEL;

// A registered client of a fresh in-process server.
class ReadTraffic : public ::testing::Test {
protected:
    // Members are built in declaration order, so server exists before client asks it for
    // server.address().
    ReadTraffic() : client(server.address()) { client.register_client(); }

    // Waits until the server has called this many reads (they are then all waiting to be
    // pulled, so one pull sees them together). Fails the test after 60 s.
    void wait_until_called(std::uint64_t reads) {
        // Polls every 2 ms for up to 60 s.
        readferry_test::eventually([&] { return server->read_counters().reads_called >= reads; },
                                   std::chrono::seconds(60), std::chrono::milliseconds(2));
        // The repeated check makes a timeout fail with the actual count shown.
        ASSERT_GE(server->read_counters().reads_called, reads);
    }

    InProcessServer server;
    WireClient client;
};

ReadHolder model_holder(const ModelRead& model, std::uint64_t tag) { return ferry_model::to_read_holder(model, tag); }

// Reads cannot be copied, so an initializer list cannot hold them.
template <typename... Reads>
std::vector<ReadHolder> reads_of(Reads&&... reads) {
    std::vector<ReadHolder> list;
    (list.push_back(std::forward<Reads>(reads)), ...);
    return list;
}

// Bases, moves and samples agree the way a real called read must.
void expect_true_moves(const ReturnedRead& read, std::size_t samples) {
    EXPECT_TRUE(read.has_moves);
    EXPECT_EQ(read.num_moves, read.moves.size()) << "num_moves announces the whole move table";
    // Each move of 1 marks one base, so the ones in the move table count the called bases.
    EXPECT_EQ(static_cast<std::size_t>(std::count(read.moves.begin(), read.moves.end(), 1)), read.sequence.size());
    // Each move spans model_stride samples after the trimmed ones, so together they cannot exceed
    // the read's samples.
    EXPECT_LE(read.trimmed_samples + read.moves.size() * read.model_stride, samples);
    // Holds the first move of each called block; a block that opened mid-base would start with 0.
    for (const auto first : read.first_move_per_block) {
        EXPECT_EQ(first, 1) << "every called block starts at a base";
    }
}

}  // namespace

TEST_F(ReadTraffic, a_model_read_sent_in_three_blocks_comes_back_in_called_blocks_with_its_bases) {
    server->set_called_block_bases(1000);
    // The first pass asks for move tables and the second does not; each pass uses its own bases
    // and tag.
    for (const bool with_moves : {true, false}) {
        const std::string truth = ferry_model::random_bases(2600, with_moves ? 1 : 2);
        const ModelRead model = ferry_model::make_read(truth, with_moves ? 11 : 12);
        // With moves, the tag has bits above 32, and only its low 32 bits, here 1, come back as
        // read_tag.
        const std::uint64_t tag = with_moves ? 0x5'0000'0001ull : 2;
        // Rounding up gives three blocks that cover all the samples; for 10 samples the blocks
        // would be 4, 4 and 2.
        const std::uint64_t block = (model.signal.size() + 2) / 3;
        const auto replies = client.push(client.read_blocks(model_holder(model, tag), block));
        ASSERT_EQ(replies, std::vector<MessageType>(3, RAW_BLOCK_ACCEPTED));

        // The second argument follows with_moves, and the move table comes back only when it is
        // true (checked at the end of the loop).
        const auto reads = client.collect(1, with_moves);
        ASSERT_EQ(reads.size(), 1u);
        const auto& read = reads[0];
        EXPECT_EQ(read.arrived_in, RETURN_FIRST_CALLED_BLOCK);
        EXPECT_EQ(read.read_tag, static_cast<std::uint32_t>(tag)) << "low 32 bits of the tag";
        EXPECT_EQ(read.sub_tag, 0u);
        EXPECT_EQ(read.num_blocks, 3u);
        // 2600 bases at 1000 per called block split as 1000, 1000 and 600.
        EXPECT_EQ(read.bases_per_block, (std::vector<std::size_t>{1000, 1000, 600}));
        EXPECT_EQ(read.sequence, truth);
        EXPECT_EQ(read.sequence_length, truth.size());
        EXPECT_EQ(read.qstring.size(), truth.size());
        EXPECT_EQ(read.strand_id, model.read_id) << "the strand id the client sent";
        EXPECT_EQ(read.read_id, model.read_id);
        EXPECT_EQ(read.duration, model.signal.size());
        EXPECT_EQ(read.start_time, model.start_time);
        EXPECT_EQ(read.model_stride, MODEL.stride);
        EXPECT_EQ(read.trimmed_samples, 0u);
        EXPECT_EQ(read.model_version_id, "ferry_dna_fast@v1.2") << "the registered configuration's model";
        EXPECT_GT(read.mean_qscore, 20.f);
        // The median has to lie between the lowest model level and the highest level plus one
        // phase step.
        EXPECT_GT(read.median, MODEL.levels_pa[0]);
        EXPECT_LT(read.median, MODEL.levels_pa[3] + MODEL.phase_step_pa);
        EXPECT_GT(read.med_abs_dev, 0.f);
        if (with_moves) {
            expect_true_moves(read, model.signal.size());
            // A model read's signal is a whole number of strides, so the moves use every sample.
            EXPECT_EQ(read.moves.size() * MODEL.stride, model.signal.size()) << "a model read has no leftover";
        } else {
            EXPECT_FALSE(read.has_moves);
            EXPECT_EQ(read.num_moves, 0u);
        }
    }
    // The counters add up over both passes of the loop.
    EXPECT_EQ(server->reads_received(), 2u);
    EXPECT_EQ(server->reads_returned(), 2u);
}

TEST_F(ReadTraffic, short_reads_sent_in_a_batch_come_back_together_in_a_completed_batch) {
    std::vector<ReadHolder> holders;
    std::map<std::uint32_t, std::string> truth;
    for (std::uint32_t tag = 1; tag <= 20; ++tag) {
        truth[tag] = ferry_model::random_bases(100, tag);
        holders.push_back(model_holder(ferry_model::make_read(truth[tag], tag), tag));
    }
    std::vector<Message> batch;
    batch.push_back(client.read_batch(holders));
    ASSERT_EQ(client.push(std::move(batch)), std::vector<MessageType>{BATCH_ACCEPTED});
    // Waiting until all 20 are called lets the single pull below return all of them.
    wait_until_called(20);

    MessageType type = UNSET;
    const auto reads = client.pull(true, &type);
    EXPECT_EQ(type, RETURN_COMPLETED_BATCH);
    ASSERT_EQ(reads.size(), 20u);
    for (const auto& read : reads) {
        EXPECT_EQ(read.sequence, truth.at(read.read_tag)) << read.read_tag;
        EXPECT_EQ(read.num_blocks, 1u);
        expect_true_moves(read, read.duration);
        // Erasing each tag means a read returned twice would fail truth.at by throwing
        // std::out_of_range.
        truth.erase(read.read_tag);
    }
    EXPECT_TRUE(truth.empty()) << "each read exactly once";
    // After the batch nothing is pending.
    client.pull(true, &type);
    EXPECT_EQ(type, NONE_PENDING);
}

TEST_F(ReadTraffic, a_batch_is_cut_at_the_block_size_and_a_read_alone_comes_back_as_a_first_block) {
    // With 250 bases per batch, two reads of 100 bases (200) fit, while a third would make 300.
    server->set_called_block_bases(250);
    std::vector<ReadHolder> holders;
    for (std::uint32_t tag = 1; tag <= 3; ++tag) {
        holders.push_back(model_holder(ferry_model::make_read(ferry_model::random_bases(100, tag), tag), tag));
    }
    std::vector<Message> batch;
    batch.push_back(client.read_batch(holders));
    ASSERT_EQ(client.push(std::move(batch)), std::vector<MessageType>{BATCH_ACCEPTED});
    wait_until_called(3);

    MessageType first = UNSET;
    MessageType second = UNSET;
    const auto two = client.pull(false, &first);
    // The read that did not fit in the batch comes back alone as a first called block.
    const auto one = client.pull(false, &second);
    EXPECT_EQ(first, RETURN_COMPLETED_BATCH);
    EXPECT_EQ(two.size(), 2u) << "two reads of 100 bases fit in 250, three do not";
    EXPECT_EQ(second, RETURN_FIRST_CALLED_BLOCK);
    EXPECT_EQ(one.size(), 1u);
}

TEST_F(ReadTraffic, a_split_read_comes_back_as_pieces_before_the_read_itself) {
    const std::vector<std::string> molecules{ferry_model::random_bases(90, 1), ferry_model::random_bases(70, 2),
                                             ferry_model::random_bases(60, 3)};
    // The joined read holds three molecules of 90, 70 and 60 bases, which the server must split
    // apart.
    const ModelRead model = ferry_model::make_joined_read(molecules, 4);
    // Whole pieces in one block each, then pieces fetched block by block with their own strand ids.
    for (const std::size_t block_bases : {std::size_t{50000}, std::size_t{25}}) {
        server->set_called_block_bases(block_bases);
        // The block size doubles as a tag so the two passes do not mix.
        const std::uint32_t tag = static_cast<std::uint32_t>(block_bases);
        // The whole signal goes in one block, so exactly one accepted reply is expected.
        ASSERT_EQ(client.push(client.read_blocks(model_holder(model, tag), model.signal.size())),
                  std::vector<MessageType>{RAW_BLOCK_ACCEPTED});
        const auto reads = client.collect(3, true);
        ASSERT_EQ(reads.size(), 3u) << block_bases;
        // Sub tag 0 is the read itself and carries the first molecule; the split-off pieces come
        // before it.
        EXPECT_EQ(reads.back().sub_tag, 0u) << "the read itself comes last";
        std::string derived = model.read_id;
        std::uint64_t samples = 0;
        for (std::uint32_t sub_tag = 0; sub_tag < 3; ++sub_tag) {
            const auto has_sub_tag = [sub_tag](const ReturnedRead& r) { return r.sub_tag == sub_tag; };
            const auto piece = std::find_if(reads.begin(), reads.end(), has_sub_tag);
            ASSERT_NE(piece, reads.end()) << "sub tag " << sub_tag;
            EXPECT_EQ(piece->read_tag, tag);
            EXPECT_EQ(piece->sequence, molecules[sub_tag]) << "sub tag " << sub_tag;
            expect_true_moves(*piece, piece->duration);
            if (sub_tag > 0) {
                // Each split-off piece's strand id comes from the previous piece's id, so the ids
                // chain from the read id.
                derived = interfaces::make_derived_strand_id(derived, interfaces::StrandIdNamespace::split_off);
            }
            EXPECT_EQ(piece->strand_id, derived) << "sub tag " << sub_tag;
            // The first piece starts at sample 0; each later piece starts at the split point
            // before it, and its start time shifts by the same count.
            const std::uint64_t split = sub_tag == 0 ? 0 : model.split_points[sub_tag - 1];
            EXPECT_EQ(piece->split_point, static_cast<std::int32_t>(split)) << "sub tag " << sub_tag;
            EXPECT_EQ(piece->start_time, model.start_time + split) << "sub tag " << sub_tag;
            // Later pieces drop the open-pore samples at their start, open_pore_strides × stride
            // of them.
            EXPECT_EQ(piece->trimmed_samples, sub_tag == 0 ? 0u : MODEL.open_pore_strides * MODEL.stride);
            if (block_bases == 25) {
                // Rounding up: 90 bases at 25 per block take 4 blocks, 70 and 60 take 3 each.
                EXPECT_EQ(piece->num_blocks, (molecules[sub_tag].size() + 24) / 25);
            }
            samples += piece->duration;
        }
        // The pieces' durations together cover every sample of the joined read, none of them
        // twice.
        EXPECT_EQ(samples, model.signal.size()) << "the pieces cover the read";
    }
}

TEST_F(ReadTraffic, a_full_input_queue_answers_not_ready_and_takes_nothing) {
    // With no workers nothing leaves the input queue, so it stays as filled.
    server->set_worker_count(0);
    server->set_input_queue_size(2);
    std::map<std::uint32_t, std::string> truth;
    const auto holder = [&truth](std::uint32_t tag) {
        truth[tag] = ferry_model::random_bases(150, tag);
        return model_holder(ferry_model::make_read(truth[tag], tag), tag);
    };
    // A block of 100000 samples carries the whole read at once and takes one place.
    ASSERT_EQ(client.push(client.read_blocks(holder(1), 100000)), std::vector<MessageType>{RAW_BLOCK_ACCEPTED});
    std::vector<Message> batch;
    batch.push_back(client.read_batch(reads_of(holder(2), holder(3))));
    // One place is left, and the two-read batch is still accepted whole; after it the queue counts
    // as full.
    ASSERT_EQ(client.push(std::move(batch)), std::vector<MessageType>{BATCH_ACCEPTED}) << "room for one: taken whole";

    // Full now: a first block and a batch are refused.
    ReadHolder four = holder(4);
    // Builds the blocks anew on each call, since push takes its messages by move.
    const auto blocks_of_four = [&] { return client.read_blocks(four, 1000); };
    EXPECT_EQ(client.push(blocks_of_four()), std::vector<MessageType>{NOT_READY});
    batch.clear();
    batch.push_back(client.read_batch(reads_of(holder(5))));
    EXPECT_EQ(client.push(std::move(batch)), std::vector<MessageType>{NOT_READY});
    // Both refusals are counted as NOT_READY answers.
    EXPECT_EQ(server->not_ready_answers(), 2u);
    EXPECT_EQ(server->reads_received(), 3u) << "nothing of the refused reads was taken";

    server->set_worker_count(2);
    // Starting two workers drains the three queued reads and makes room.
    wait_until_called(3);
    // Once the queue has room, the refused read goes in whole.
    const auto replies = client.push(blocks_of_four());
    // Blocks of 1000 samples give several blocks, and every one of them is accepted.
    EXPECT_GT(replies.size(), 1u);
    EXPECT_EQ(replies, std::vector<MessageType>(replies.size(), RAW_BLOCK_ACCEPTED));
    const auto reads = client.collect(4, false);
    ASSERT_EQ(reads.size(), 4u);
    for (const auto& read : reads) {
        EXPECT_EQ(read.sequence, truth.at(read.read_tag)) << read.read_tag;
    }
}

TEST_F(ReadTraffic, a_read_whose_first_block_was_taken_is_never_refused_a_later_block) {
    // One place and no workers: the first block of a read takes the whole queue.
    server->set_worker_count(0);
    server->set_input_queue_size(1);
    const std::string truth = ferry_model::random_bases(300, 8);
    // 300 bases in blocks of 2000 samples give at least three blocks.
    auto blocks = client.read_blocks(model_holder(ferry_model::make_read(truth, 8), 8), 2000);
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(client.exchange(std::move(blocks[0])).get_type(), RAW_BLOCK_ACCEPTED);
    // The arriving read holds the only place: another read is refused...
    EXPECT_EQ(client.push(client.read_blocks(model_holder(ferry_model::make_read("ACGT", 9), 9), 2000)),
              std::vector<MessageType>{NOT_READY});
    // ...but the rest of the first one is not.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_EQ(client.exchange(std::move(blocks[i])).get_type(), RAW_BLOCK_ACCEPTED) << "block " << i;
    }
    // A worker is started only now, so the read is called after all its blocks arrived.
    server->set_worker_count(1);
    const auto reads = client.collect(1, false);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].sequence, truth);
}

TEST_F(ReadTraffic, read_requests_of_an_unknown_or_departed_client_are_not_recognised) {
    const ReadHolder read = model_holder(ferry_model::make_read("ACGTACGTAC", 1), 1);
    // Each request carries the given id but travels on the registered client's connection, so the
    // id in the message alone decides.
    const auto requests_as = [&](const std::string& id) {
        WireClient other(server.address());
        other.set_id(id);
        std::vector<std::pair<std::string, Message>> requests;
        requests.emplace_back("first block", std::move(other.read_blocks(read, 1000)[0]));
        // Blocks of 20 samples give a second block to send as the next block.
        auto blocks = other.read_blocks(read, 20);
        requests.emplace_back("next block", std::move(blocks[1]));
        requests.emplace_back("batch", other.read_batch(reads_of()));
        requests.emplace_back("get first", Message(GET_FIRST_CALLED_BLOCK, id, 1, ""));
        requests.emplace_back("get next", Message(GET_NEXT_CALLED_BLOCK, id, 1, "strand"));
        requests.emplace_back("no more data", Message(NO_MORE_DATA, id, 0, ""));
        for (auto& [name, request] : requests) {
            EXPECT_EQ(client.exchange(std::move(request)).get_type(), CLIENT_NOT_RECOGNISED) << name << " as " << id;
        }
    };
    // An empty id and a made-up id are both unknown.
    requests_as("");
    requests_as("client_999_abc");

    const std::string departed = client.id();
    ASSERT_EQ(client.exchange(DISCONNECT).get_type(), DISCONNECTED);
    // A client's id stops working once it has disconnected.
    requests_as(departed);

    WireClient restarted(server.address());
    const std::string before_restart = restarted.register_client();
    server->restart();
    // Ids registered before a restart are forgotten by the server.
    requests_as(before_restart);
}

TEST_F(ReadTraffic, malformed_read_traffic_is_refused_and_the_server_keeps_serving) {
    const std::string truth = ferry_model::random_bases(200, 3);
    const ReadHolder read = model_holder(ferry_model::make_read(truth, 3), 3);
    auto blocks = client.read_blocks(read, 1500);
    ASSERT_GE(blocks.size(), 3u);
    // A second block from a fresh list, with no first block taken, is refused.
    EXPECT_EQ(client.exchange(std::move(client.read_blocks(read, 1500)[1])).get_type(), BAD_REQUEST)
        << "a next block without its first";
    EXPECT_EQ(client.exchange(std::move(blocks[0])).get_type(), RAW_BLOCK_ACCEPTED);
    // After block 0, sending block 2 skips block 1 and is refused.
    EXPECT_EQ(client.exchange(std::move(blocks[2])).get_type(), BAD_REQUEST) << "a block skipped";
    // Asking for the next called block of a strand the server never saw is refused.
    EXPECT_EQ(client.exchange(GET_NEXT_CALLED_BLOCK, 3, "no such strand").get_type(), BAD_REQUEST);

    // A read with an empty sample array and a duration of 0, otherwise with the real read's
    // metadata.
    ReadHolder empty;
    empty.read_tag = 4;
    empty.datasets[ReadHolder::dataset::raw_data].own(std::vector<std::int16_t>{},
                                                      keel::data_wrappers::v2::DataSetType::Int16);
    empty.metadata = read.metadata;
    empty.metadata.insert("duration", std::uint64_t{0});
    std::vector<Message> batch;
    batch.push_back(client.read_batch(reads_of(std::move(empty))));
    // The empty read makes the whole batch refused.
    EXPECT_EQ(client.push(std::move(batch)), std::vector<MessageType>{BAD_REQUEST}) << "a read without samples";

    // The partial read is still there and completes.
    blocks = client.read_blocks(read, 1500);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_EQ(client.exchange(std::move(blocks[i])).get_type(), RAW_BLOCK_ACCEPTED);
    }
    const auto reads = client.collect(1, true);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].sequence, truth);
}

TEST_F(ReadTraffic, lose_reads_drops_pending_reads_and_says_so_with_none_pending_number_1) {
    // The 50 ms delay keeps the pushed reads pending when set_lose_reads is called.
    server->set_processing_delay(std::chrono::milliseconds(50));
    std::uint32_t tag = 0;
    const auto push_read = [&] {
        ++tag;
        return client.push(client.read_blocks(model_holder(ferry_model::make_read("ACGTTGCA", tag), tag), 100000));
    };
    for (const LoseReads mode : {LoseReads::once, LoseReads::sticky}) {
        push_read();
        push_read();
        server->set_lose_reads(mode);
        MessageType type = UNSET;
        std::uint32_t number = 0;
        EXPECT_TRUE(client.pull(false, &type, &number).empty());
        EXPECT_EQ(type, NONE_PENDING);
        // Number 1 on NONE_PENDING reports that pending reads were dropped.
        EXPECT_EQ(number, 1u) << "reads were lost";
        client.pull(false, &type, &number);
        EXPECT_EQ(type, NONE_PENDING);
        // The report comes once: the next pull says 0.
        EXPECT_EQ(number, 0u) << "nothing left to lose";

        push_read();
        // once stops losing after one drop; sticky drops the next read too, so it is switched off
        // before the next pass.
        if (mode == LoseReads::once) {
            const auto reads = client.collect(1, false);
            ASSERT_EQ(reads.size(), 1u) << "once: later reads come back";
            EXPECT_EQ(reads[0].read_tag, tag);
        } else {
            client.pull(false, &type, &number);
            EXPECT_EQ(number, 1u) << "sticky: lost again";
            server->set_lose_reads(LoseReads::off);
        }
    }
    // Two reads lost in each pass plus the one sticky loss after them: 2 + 2 + 1 = 5.
    EXPECT_EQ(server->read_counters().reads_lost, 5u);
    EXPECT_EQ(server->reads_returned(), 1u);
}

TEST_F(ReadTraffic, signal_that_does_not_follow_the_model_comes_back_without_harm) {
    // Keeps a one-base model read's metadata but replaces its signal and scaling.
    const auto garbage = [](std::uint32_t tag, std::vector<std::int16_t> signal, float scaling) {
        ModelRead model = ferry_model::make_read("A", tag);
        model.signal = std::move(signal);
        model.daq_scaling = scaling;
        return model_holder(model, tag);
    };
    std::vector<std::int16_t> noise(30000);
    std::uint32_t state = 99;
    for (auto& sample : noise) {
        // A linear congruential step seeded with 99 gives the same noise on every run; the upper
        // 16 bits become the sample.
        state = state * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(state >> 16);
    }
    std::vector<ReadHolder> reads;
    reads.push_back(garbage(1, noise, 0.175f));
    // Reads 2 to 5: a saturated signal, a flat zero signal, noise with NaN scaling, and only three
    // samples.
    reads.push_back(garbage(2, std::vector<std::int16_t>(5000, std::numeric_limits<std::int16_t>::max()), 0.175f));
    reads.push_back(garbage(3, std::vector<std::int16_t>(5000, 0), 0.175f));
    reads.push_back(garbage(4, noise, std::numeric_limits<float>::quiet_NaN()));
    reads.push_back(garbage(5, {1, 2, 3}, 0.175f));
    std::vector<Message> batch;
    batch.push_back(client.read_batch(reads));
    ASSERT_EQ(client.push(std::move(batch)), std::vector<MessageType>{BATCH_ACCEPTED});
    wait_until_called(5);
    auto returned = client.collect(5, true);
    // The noise may be split into pieces; pulling until empty collects them all.
    while (true) {  // and any pieces the noise was split into
        auto more = client.pull(true);
        if (more.empty()) {
            break;
        }
        returned.insert(returned.end(), more.begin(), more.end());
    }
    std::map<std::uint32_t, int> parents;
    for (const auto& read : returned) {
        expect_true_moves(read, read.duration);
        EXPECT_GT(read.duration, 0u);
        if (read.sub_tag == 0) {
            ++parents[read.read_tag];
        }
    }
    // Each of the five reads comes back exactly once as a parent with sub tag 0.
    EXPECT_EQ(parents, (std::map<std::uint32_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));

    // And a model read after them is called as ever.
    const std::string truth = ferry_model::random_bases(100, 6);
    client.push(client.read_blocks(model_holder(ferry_model::make_read(truth, 6), 6), 100000));
    const auto after = client.collect(1, false);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].sequence, truth);
}

TEST_F(ReadTraffic, statistics_count_reads_in_and_out_per_client_and_per_period) {
    WireClient second(server.address());
    second.register_client();
    for (std::uint32_t tag = 1; tag <= 3; ++tag) {
        client.push(client.read_blocks(model_holder(ferry_model::make_read("ACGTACGT", tag), tag), 100000));
    }
    // The first client sends three reads and gets them all back; the second sends one and takes
    // nothing.
    ASSERT_EQ(client.collect(3, false).size(), 3u);
    second.push(second.read_blocks(model_holder(ferry_model::make_read("GATTACA", 9), 9), 100000));
    // Any reply other than UNSET will do; the counter below checks that NO_MORE_DATA arrived.
    EXPECT_NE(client.exchange(NO_MORE_DATA).get_type(), UNSET);
    EXPECT_EQ(server->read_counters().no_more_data, 1u);

    WireClient query(server.address());
    // The first request sees the period's 4 in and 3 out and ends the period, so the second sees 0
    // in and 0 out.
    for (const std::uint64_t period : {4u, 0u}) {
        const Message reply = query.exchange(Message(GET_STATISTICS, "", 0, ""));
        ASSERT_EQ(reply.get_type(), RETURN_STATISTICS);
        const auto* stats = reply.get_message_data()->content_as_ServerStats();
        EXPECT_EQ(stats->lifetime_reads_in(), 4u);
        EXPECT_EQ(stats->lifetime_reads_out(), 3u);
        EXPECT_EQ(stats->period_reads_in(), period) << "a period ends with each statistics request";
        EXPECT_EQ(stats->period_reads_out(), period == 0 ? 0u : 3u);
        ASSERT_EQ(stats->client_statistics()->size(), 2u);
        // The first entry holds the first client's counts and the second entry the second
        // client's.
        EXPECT_EQ(stats->client_statistics()->Get(0)->input_read_count(), 3u);
        EXPECT_EQ(stats->client_statistics()->Get(0)->output_read_count(), 3u);
        EXPECT_EQ(stats->client_statistics()->Get(1)->input_read_count(), 1u);
        EXPECT_EQ(stats->client_statistics()->Get(1)->output_read_count(), 0u);
    }
}

TEST_F(ReadTraffic, a_reply_override_answers_instead_of_the_server_until_it_declines) {
    // The override answers GET_FIRST_CALLED_BLOCK with an echo numbered 7; returning nullopt
    // leaves every other request to the server.
    server->set_reply_override([](const Message& request) -> std::optional<Message> {
        if (request.get_type() == GET_FIRST_CALLED_BLOCK) {
            return Message(HEARTBEAT_ECHO, "", 7, "");
        }
        return std::nullopt;
    });
    const std::string truth = ferry_model::random_bases(80, 5);
    ASSERT_EQ(client.push(client.read_blocks(model_holder(ferry_model::make_read(truth, 5), 5), 100000)),
              std::vector<MessageType>{RAW_BLOCK_ACCEPTED}) << "declined: handled as usual";
    wait_until_called(1);
    // The overridden reply takes nothing from the server, so the read is still waiting afterwards.
    const Message overridden = client.exchange(GET_FIRST_CALLED_BLOCK, 1);
    EXPECT_EQ(overridden.get_type(), HEARTBEAT_ECHO);
    EXPECT_EQ(overridden.get_number(), 7u);

    // A null override restores the usual handling.
    server->set_reply_override(nullptr);
    const auto reads = client.collect(1, true);
    ASSERT_EQ(reads.size(), 1u) << "the read was not taken by the overridden request";
    EXPECT_EQ(reads[0].sequence, truth);
}

TEST_F(ReadTraffic, the_null_caller_answers_at_once_with_a_fixed_tiny_result) {
    // The null caller answers "ACGT" whatever the signal; with no workers the result is ready at
    // once.
    server->set_null_caller(true);
    server->set_worker_count(0);  // no worker needed
    const ModelRead model = ferry_model::make_read(ferry_model::random_bases(500, 1), 1);
    client.push(client.read_blocks(model_holder(model, 1), 3000));
    const auto reads = client.pull(true);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].sequence, "ACGT");
    EXPECT_EQ(reads[0].duration, model.signal.size());
    // The moves still span the signal, with four ones for the four bases.
    expect_true_moves(reads[0], model.signal.size());
}

TEST_F(ReadTraffic, the_null_caller_with_a_delay_holds_each_read_on_a_worker_first) {
    server->set_null_caller(true);
    server->set_worker_count(1);
    // With a delay, the read waits on the one worker for 2 s first.
    server->set_processing_delay(std::chrono::seconds(2));
    const ModelRead model = ferry_model::make_read(ferry_model::random_bases(500, 1), 1);
    client.push(client.read_blocks(model_holder(model, 1), 3000));
    MessageType type = UNSET;
    // An immediate pull finds nothing pending yet.
    EXPECT_TRUE(client.pull(true, &type).empty()) << "answered before its delay";
    EXPECT_EQ(type, NONE_PENDING);
    const auto reads = client.collect(1, true);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].sequence, "ACGT");
    EXPECT_EQ(reads[0].duration, model.signal.size());
}

TEST(ReadTrafficLifetime, restart_drops_every_read_and_stop_does_not_wait_for_a_long_delay) {
    InProcessServer server;
    WireClient client(server.address());
    client.register_client();
    // The 10-minute delay keeps every read pending until the restart.
    server->set_processing_delay(std::chrono::minutes(10));
    for (std::uint32_t tag = 1; tag <= 3; ++tag) {
        client.push(client.read_blocks(model_holder(ferry_model::make_read("ACGTAC", tag), tag), 100000));
    }
    auto partial = client.read_blocks(model_holder(ferry_model::make_read(std::string(200, 'C'), 4), 4), 1000);
    // Only the first block of read 4 is sent, so it stays partial.
    client.exchange(std::move(partial[0]));
    server->restart();
    // The three pending reads and the partial one are all lost: 4.
    EXPECT_EQ(server->read_counters().reads_lost, 4u);
    EXPECT_EQ(client.exchange(GET_FIRST_CALLED_BLOCK).get_type(), CLIENT_NOT_RECOGNISED);

    server->set_processing_delay(std::chrono::milliseconds(0));
    client.register_client();
    MessageType type = UNSET;
    // Starting at 7 shows that the pull really writes 0.
    std::uint32_t number = 7;
    EXPECT_TRUE(client.pull(false, &type, &number).empty());
    EXPECT_EQ(type, NONE_PENDING);
    EXPECT_EQ(number, 0u) << "a new client of the restarted server has lost nothing";

    // Reads held by workers for ten minutes: stopping must cut that short (a hang here fails
    // the test by its timeout).
    server->set_processing_delay(std::chrono::minutes(10));
    client.push(client.read_blocks(model_holder(ferry_model::make_read("ACGTAC", 5), 5), 100000));
    // Stopping must cut short a worker still in its ten-minute delay.
    server->stop();
}
