/*
 * Tests ReadBuffer, which sits between callers handing in reads and a worker that sends them to
 * the server and collects results. Callers queue reads with a wait in milliseconds for room. The
 * worker reads the front entry with next_read_messages and removes it with reads_submitted, and
 * results return through read_retrieved, reads_retrieved and sub_read_retrieved until callers
 * drain them with get_reads_out. Reads under 100 samples skip the server, long reads are split
 * into blocks and small reads share batch messages. set_connection_id requeues reads in flight up
 * to a failure limit, and pieces (sub-reads) wait for their parent read.
 */
#include "readferry/read_buffer.h"

#include "common/concrete_state_logger.h"
#include "support/reads.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <thread>

using namespace readferry;
using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetType;
using lumen::utils::concurrency::Flag;
using namespace std::chrono_literals;
using readferry_test::flat_read;
using readferry_test::samples_of;
using readferry_test::varied_read;
using readferry_test::varied_signal;

namespace {

// Keeps list order, so the tests can check the order in which reads came out.
std::vector<std::uint64_t> tags_of(const std::list<ReadHolder>& reads) {
    std::vector<std::uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read.read_tag);
    }
    return tags;
}

// What the front entry of the input queue would send: (type, reads, samples per read block).
struct Entry {
    ipc_tools::MessageType type;
    std::vector<std::size_t> samples;
};

// Reads the front entry's messages without removing it; only reads_submitted does that. A single
// block contributes one sample count, and a batch contributes one per read it carries.
std::vector<Entry> front_entry(ReadBuffer& buffer) {
    std::vector<Entry> entry;
    for (auto& message : buffer.next_read_messages()) {
        Entry e{message.get_type(), {}};
        const auto* root = message.get_message_data();
        if (const auto* block = root->content_as_ReadBlockData()) {
            e.samples.push_back(block->raw_data()->size());
        } else if (const auto* batch = root->content_as_ReadBatchData()) {
            for (const auto* read : *batch->blocks()) {
                e.samples.push_back(read->raw_data()->size());
            }
        }
        entry.push_back(e);
    }
    return entry;
}

// A buffer whose input queue is full: room for one batch, and one read queued.
std::unique_ptr<ReadBuffer> full_buffer() {
    auto buffer = std::make_unique<ReadBuffer>();
    // One entry fills the queue, so the next read queued with no wait is refused.
    buffer->set_max_input_queue_size(1);
    ReadHolder first = flat_read(1, 1000);
    EXPECT_EQ(buffer->queue_read(first, 0), BufferQueueReadsResult::success);
    return buffer;
}

// Read 9 in flight with piece 1 finished and parked and piece 2 still being filled.
void submit_read_9_with_two_pieces(ReadBuffer& buffer) {
    ReadHolder read = flat_read(9, 1000);
    ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
    buffer.reads_submitted();
    for (std::uint64_t sub_tag : {1u, 2u}) {
        ReadHolder piece;
        piece.read_tag = 9;
        piece.sub_tag = sub_tag;
        buffer.add_temp_sub_read(piece);
    }
    // Only piece 1 is reported finished; piece 2 stays in the half-filled set.
    buffer.sub_read_retrieved(9, 1);
}

}  // namespace

// 99 samples is under the 100-sample threshold. That read goes straight to the output unsent and
// its samples are not counted. all_reads_processed stays false because read 2 is still queued.
TEST(ReadBuffer, reads_under_100_samples_come_straight_back_unsent) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    ReadHolder short_read = flat_read(1, 99);
    ReadHolder long_enough = flat_read(2, 100);
    EXPECT_EQ(buffer.queue_read(short_read, 0), BufferQueueReadsResult::success);
    EXPECT_EQ(buffer.queue_read(long_enough, 0), BufferQueueReadsResult::success);
    EXPECT_EQ(buffer.num_queued_reads(), 1u);
    EXPECT_EQ(buffer.num_samples_in_queued_reads(), 100u);
    std::list<ReadHolder> out;
    buffer.get_reads_out(out);
    EXPECT_EQ(tags_of(out), std::vector<std::uint64_t>{1});
    EXPECT_FALSE(buffer.all_reads_processed());
}

// The default block size splits 600,000 samples as 256,000 + 256,000 + 88,000. The first message
// is PASS_FIRST_RAW_BLOCK and the rest PASS_NEXT_RAW_BLOCK.
TEST(ReadBuffer, a_long_read_is_sent_in_blocks) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    ReadHolder read = flat_read(7, 600000);
    ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
    const auto entry = front_entry(buffer);
    ASSERT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry[0].type, ipc_tools::PASS_FIRST_RAW_BLOCK);
    EXPECT_EQ(entry[1].type, ipc_tools::PASS_NEXT_RAW_BLOCK);
    EXPECT_EQ(entry[2].type, ipc_tools::PASS_NEXT_RAW_BLOCK);
    EXPECT_EQ(entry[0].samples, std::vector<std::size_t>{256000});
    EXPECT_EQ(entry[2].samples, std::vector<std::size_t>{88000});
}

// Consecutive queued reads share a batch while their total stays within the block size of 2500. A
// read that cannot join, or is as long as a block, goes alone. In the last case, read 1 (1000)
// cannot join the 6000-sample read, which goes as 2500 + 2500 + 1000 blocks; reads 3 and 4 then
// travel together.
TEST(ReadBuffer, reads_queued_one_at_a_time_travel_together_up_to_a_block) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> samples;             // queued one read per call, block of 2500
        std::vector<std::vector<std::size_t>> entries;  // samples per read of each message sent
        std::vector<ipc_tools::MessageType> types;
    };
    using ipc_tools::PASS_FIRST_RAW_BLOCK;
    using ipc_tools::PASS_READ_BATCH;
    // A read that still goes alone: its single block when it was queued alone, a batch of
    // one when it came through queue_reads, as it always did.
    constexpr auto LONE = ipc_tools::UNSET;
    const std::vector<Case> cases{
        {"alone", {1000}, {{1000}}, {LONE}},
        {"up to a block", {1000, 1000, 1000, 500}, {{1000, 1000}, {1000, 500}}, {PASS_READ_BATCH, PASS_READ_BATCH}},
        {"exactly a block", {2000, 500, 2500}, {{2000, 500}, {2500}}, {PASS_READ_BATCH, LONE}},
        {"a long read keeps its place", {1000, 6000, 1000, 1000},
         {{1000}, {2500}, {2500}, {1000}, {1000, 1000}},
         {LONE, PASS_FIRST_RAW_BLOCK, ipc_tools::PASS_NEXT_RAW_BLOCK, ipc_tools::PASS_NEXT_RAW_BLOCK, PASS_READ_BATCH}},
    };
    for (const auto& c : cases) {
        // Passed with queue_read, or with queue_reads one read per call: the same traffic.
        for (const bool as_list : {false, true}) {
            SCOPED_TRACE(as_list ? "queue_reads" : "queue_read");
            ReadBuffer buffer;
            buffer.set_block_size(2500);
            buffer.set_max_input_queue_size(100);
            buffer.set_connection_id("conn");
            for (std::size_t i = 0; i < c.samples.size(); ++i) {
                if (as_list) {
                    std::list<ReadHolder> reads;
                    reads.push_back(flat_read(i + 1, c.samples[i]));
                    ASSERT_EQ(buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);
                } else {
                    ReadHolder read = flat_read(i + 1, c.samples[i]);
                    ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
                }
            }
            EXPECT_EQ(buffer.num_queued_reads(), c.samples.size()) << c.name;
            std::vector<std::vector<std::size_t>> entries;
            std::vector<ipc_tools::MessageType> types;
            // Running count of reads sent, compared with num_submitted_reads after each entry.
            std::uint64_t submitted = 0;
            while (buffer.num_queued_reads() > 0) {
                const auto reads_before = buffer.num_queued_reads();
                for (const auto& message : front_entry(buffer)) {
                    entries.push_back(message.samples);
                    types.push_back(message.type);
                }
                EXPECT_EQ(buffer.next_read_messages().front().get_connection_id(), "conn") << c.name;
                buffer.reads_submitted();
                // The drop in queued reads is the number of reads that travelled in this entry.
                submitted += reads_before - buffer.num_queued_reads();
                EXPECT_EQ(buffer.num_submitted_reads(), submitted) << c.name << ": every read sent is in flight";
            }
            EXPECT_EQ(entries, c.entries) << c.name;
            std::vector<ipc_tools::MessageType> expected_types = c.types;
            // A lone read's message type depends on how it was queued, so LONE is resolved per
            // pass.
            for (auto& type : expected_types) {
                if (type == LONE) {
                    type = as_list ? PASS_READ_BATCH : PASS_FIRST_RAW_BLOCK;
                }
            }
            EXPECT_EQ(types, expected_types) << c.name;
            EXPECT_EQ(submitted, c.samples.size()) << c.name;
            EXPECT_EQ(buffer.num_samples_in_queued_reads(), 0u) << c.name;
        }
    }
}

// With room for two entries, the third read is refused with no wait.
TEST(ReadBuffer, reads_travelling_together_free_their_places_in_a_full_queue) {
    ReadBuffer buffer;
    buffer.set_block_size(2500);
    buffer.set_max_input_queue_size(2);
    ReadHolder first = flat_read(1, 1000);
    ReadHolder second = flat_read(2, 1000);
    ReadHolder third = flat_read(3, 1000);
    ASSERT_EQ(buffer.queue_read(first, 0), BufferQueueReadsResult::success);
    ASSERT_EQ(buffer.queue_read(second, 0), BufferQueueReadsResult::success);
    ASSERT_EQ(buffer.queue_read(third, 0), BufferQueueReadsResult::queue_full);
    // The worker looks at the front: the two become one entry, and a place is free.
    ASSERT_EQ(front_entry(buffer).size(), 1u);
    EXPECT_EQ(buffer.queue_read(third, 0), BufferQueueReadsResult::success);
    EXPECT_EQ(buffer.num_queued_reads(), 3u);
}

// Each action must raise the work signal, so a worker waiting on it wakes at once instead of
// sleeping out its timeout.
TEST(ReadBuffer, queueing_reads_and_ending_them_wake_a_waiting_worker) {
    struct Case {
        const char* name;
        std::function<void(ReadBuffer&)> act;
    };
    const std::vector<Case> cases{
        {"queue_read", [](ReadBuffer& b) { ReadHolder r = flat_read(1, 1000); b.queue_read(r, 0); }},
        {"queue_reads",
         [](ReadBuffer& b) {
             std::list<ReadHolder> reads;
             reads.push_back(flat_read(1, 1000));
             b.queue_reads(reads, 0);
         }},
        {"set_no_more_data", [](ReadBuffer& b) { b.set_no_more_data(); }},
        {"set_error_state", [](ReadBuffer& b) { b.set_error_state({ConnectionError::failed, "gone"}); }},
    };
    for (const auto& c : cases) {
        ReadBuffer buffer;
        buffer.set_max_input_queue_size(10);
        const auto signal = buffer.work_signal();
        // The event count before acting; wait_for_event returns true once the count moves past it.
        const std::uint64_t seen = signal->events();
        // Far longer than any test may take: only the event can end this wait with true.
        auto woken = std::async(std::launch::async, [&] { return signal->wait_for_event(seen, 120s); });
        c.act(buffer);
        EXPECT_TRUE(woken.get()) << c.name;
        // A zero wait from the current count must find nothing pending, so each action raised no
        // further event.
        EXPECT_FALSE(signal->wait_for_event(signal->events(), 0s)) << c.name << ": nothing else happened";
    }
}

// queue_reads splits its list into entries of at most one block (256,000 samples by default).
// 100,000 + 156,000 fills a block exactly, while a third 100,000 would exceed it. A 300,000-sample
// read is one entry of 256,000 + 44,000 blocks. Reads of 50 and 10 samples go to the output
// unsent.
TEST(ReadBuffer, queue_reads_packs_batches_of_at_most_one_block) {
    struct Case {
        std::vector<std::uint64_t> samples;
        std::vector<std::vector<std::size_t>> entries;  // samples per read of each queued entry
        std::vector<std::uint64_t> out;                 // tags returned unsent
    };
    const std::vector<Case> cases{
        {{100000, 100000, 100000}, {{100000, 100000}, {100000}}, {}},
        {{300000, 100000}, {{256000, 44000}, {100000}}, {}},
        {{50, 200000, 200000, 10}, {{200000}, {200000}}, {1, 4}},
        {{100000, 156000, 1000}, {{100000, 156000}, {1000}}, {}},
    };
    for (const auto& c : cases) {
        ReadBuffer buffer;
        buffer.set_max_input_queue_size(1);
        std::list<ReadHolder> reads;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            reads.push_back(flat_read(i + 1, c.samples[i]));
        }
        // Even with a queue limit of one entry, the call succeeds and empties the caller's list.
        ASSERT_EQ(buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);
        EXPECT_TRUE(reads.empty());
        std::vector<std::vector<std::size_t>> entries;
        while (!buffer.all_reads_processed()) {
            const auto entry = front_entry(buffer);
            std::vector<std::size_t> samples;
            for (const auto& message : entry) {
                samples.insert(samples.end(), message.samples.begin(), message.samples.end());
            }
            entries.push_back(samples);
            buffer.reads_submitted();
            // Dropping in-flight reads after each send lets all_reads_processed become true once
            // the queue is empty.
            buffer.clear_submitted_reads();
        }
        EXPECT_EQ(entries, c.entries) << c.samples.size() << " reads";
        std::list<ReadHolder> out;
        buffer.get_reads_out(out);
        EXPECT_EQ(tags_of(out), c.out);
    }
}

// When queueing is refused, nothing is taken: the caller keeps every read, its metadata and its
// raw data.
TEST(ReadBuffer, a_full_queue_times_out_and_leaves_the_callers_reads_as_they_were) {
    auto full = full_buffer();
    ReadBuffer& buffer = *full;

    ReadHolder second = flat_read(2, 1000);
    EXPECT_EQ(buffer.queue_read(second, 0), BufferQueueReadsResult::queue_full);
    EXPECT_EQ(second.read_tag, 2u);
    EXPECT_TRUE(second.metadata.exists("read_id")) << "the read stays with the caller";

    std::list<ReadHolder> reads;
    for (const auto& [tag, samples] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {30, 50}, {10, 300000}, {20, 1000}, {40, 2000}, {5, 60}}) {
        reads.push_back(flat_read(tag, samples));
    }
    // A 50 ms wait on a full queue with no worker still ends in queue_full. The list keeps its
    // order, including the short reads that would otherwise have gone straight out.
    EXPECT_EQ(buffer.queue_reads(reads, 50), BufferQueueReadsResult::queue_full);
    EXPECT_EQ(tags_of(reads), (std::vector<std::uint64_t>{30, 10, 20, 40, 5}));
    for (const auto& read : reads) {
        EXPECT_TRUE(read.datasets.count(ReadHolder::dataset::raw_data)) << read.read_tag;
    }
    EXPECT_EQ(buffer.num_reads_out(), 0u) << "short reads of a refused call are not returned either";
}

// A caller blocked on a full queue is released by whatever frees or ends the queue, and told
// which it was.
TEST(ReadBuffer, a_caller_blocked_on_a_full_queue_is_released_by_what_frees_or_ends_the_queue) {
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<ReadBuffer>&)> release;
        BufferQueueReadsResult told;
        std::function<void(ReadBuffer&)> afterwards;  // on the buffer, where it lives on
    };
    const std::vector<Case> cases{
        {"the worker submits the queued read", [](auto& buffer) { buffer->reads_submitted(); },
         BufferQueueReadsResult::success,
         [](ReadBuffer& buffer) {
             EXPECT_EQ(buffer.num_submitted_reads(), 1u);
             EXPECT_EQ(buffer.num_queued_reads(), 1u) << "the caller's read took the place";
         }},
        {"no more data is coming", [](auto& buffer) { buffer->set_no_more_data(); },
         BufferQueueReadsResult::not_accepting_reads,
         [](ReadBuffer& buffer) {
             ReadHolder later = flat_read(3, 1000);
             EXPECT_EQ(buffer.queue_read(later, 0), BufferQueueReadsResult::not_accepting_reads);
         }},
        {"the buffer is destroyed", [](auto& buffer) { buffer.reset(); }, BufferQueueReadsResult::not_accepting_reads,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = full_buffer();
        ReadBuffer* raw = buffer.get();
        Flag reached;
        ReadHolder second = flat_read(2, 1000);
        // reached is signalled once the call is waiting for room, so the release happens only
        // after the caller is blocked.
        auto result = std::async(std::launch::async, [&] { return raw->testable_queue_read(second, 60000, &reached); });
        reached.wait();
        c.release(buffer);
        // A 30 s guard keeps a caller that is never released from hanging the test.
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "released promptly";
        EXPECT_EQ(result.get(), c.told);
        if (c.afterwards) {
            c.afterwards(*buffer);
        }
    }
}

// Without a read_id the read cannot be encoded. The buffer records a failed error state and
// refuses every later read, so the error is not lost behind later successes.
TEST(ReadBuffer, a_read_that_cannot_be_encoded_stops_the_buffer_with_an_error) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    ReadHolder broken = flat_read(1, 1000);
    broken.metadata.remove("read_id");
    EXPECT_EQ(buffer.queue_read(broken, 0), BufferQueueReadsResult::not_accepting_reads);
    EXPECT_TRUE(broken.metadata.exists("strand_id")) << "the read stays with the caller";
    EXPECT_EQ(buffer.get_error_state(),
              (ErrorState{ConnectionError::failed,
                          "Failed to construct IPC message(s) for single read, possibly due to insufficient memory."}));
    ReadHolder fine = flat_read(2, 1000);
    EXPECT_EQ(buffer.queue_read(fine, 0), BufferQueueReadsResult::not_accepting_reads);

    ReadBuffer batch_buffer;
    batch_buffer.set_max_input_queue_size(10);
    std::list<ReadHolder> reads;
    reads.push_back(flat_read(1, 1000));
    reads.push_back(flat_read(2, 1000));
    reads.back().metadata.remove("sampling_rate");
    // One read missing sampling_rate makes the whole list fail, and both reads stay with the
    // caller.
    EXPECT_EQ(batch_buffer.queue_reads(reads, 0), BufferQueueReadsResult::not_accepting_reads);
    EXPECT_EQ(tags_of(reads), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(batch_buffer.get_error_state().message,
              "Failed to construct IPC message for read(s), possibly due to insufficient memory.");
}

// On reconnection, reads in flight go back to the front of the queue ahead of reads still waiting.
// Each goes alone as a single block under the new id, even reads that first travelled as a batch.
TEST(ReadBuffer, reconnection_requeues_everything_with_the_new_connection_id) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    buffer.set_connection_id("first");
    std::list<ReadHolder> reads;
    reads.push_back(flat_read(1, 1000));
    reads.push_back(flat_read(2, 1000));
    ASSERT_EQ(buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);
    EXPECT_EQ(buffer.next_read_messages().front().get_connection_id(), "first");
    buffer.reads_submitted();  // the batch of two is in flight
    ReadHolder third = flat_read(3, 1000);
    ASSERT_EQ(buffer.queue_read(third, 0), BufferQueueReadsResult::success);

    buffer.set_connection_id("second");
    EXPECT_EQ(buffer.num_submitted_reads(), 0u);
    EXPECT_EQ(buffer.num_queued_reads(), 3u);
    // All three reads of 1000 samples are queued again: 3000 samples.
    EXPECT_EQ(buffer.num_samples_in_queued_reads(), 3000u);
    std::vector<std::uint64_t> order;
    while (!buffer.all_reads_processed()) {
        auto& messages = buffer.next_read_messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages.front().get_connection_id(), "second");
        EXPECT_EQ(messages.front().get_type(), ipc_tools::PASS_FIRST_RAW_BLOCK) << "requeued reads go alone";
        order.push_back(messages.front().get_message_data()->content_as_ReadBlockData()->read_tag());
        buffer.reads_submitted();
        buffer.clear_submitted_reads();
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3})) << "in-flight reads first, then the queued ones";
}

// Each reconnection that finds the read in flight counts one failure. After ten it is still
// requeued; at the eleventh it is given up and output with no sequence dataset.
TEST(ReadBuffer, a_read_in_flight_at_eleven_reconnections_comes_back_without_results) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    ReadHolder read = flat_read(9, 1000);
    ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
    for (int reconnection = 1; reconnection <= 11; ++reconnection) {
        buffer.reads_submitted();
        ASSERT_EQ(buffer.num_submitted_reads(), 1u);
        buffer.set_connection_id("id-" + std::to_string(reconnection));
        if (reconnection <= 10) {
            EXPECT_EQ(buffer.num_queued_reads(), 1u) << reconnection;
            EXPECT_EQ(buffer.num_reads_out(), 0u) << reconnection;
        }
    }
    EXPECT_TRUE(buffer.all_reads_processed());
    std::list<ReadHolder> out;
    buffer.get_reads_out(out);
    ASSERT_EQ(tags_of(out), std::vector<std::uint64_t>{9});
    EXPECT_EQ(out.front().datasets.count(ReadHolder::dataset::sequence), 0u);
}

// Pieces are stored under (read tag, sub tag). Adding a duplicate returns the stored entry and
// leaves it unchanged. Finished pieces stay parked until their parent is retrieved, then follow it
// in ascending sub_tag order.
TEST(ReadBuffer, sub_reads_wait_for_their_parent_and_follow_it) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    ReadHolder read = flat_read(5, 1000);
    ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
    buffer.reads_submitted();
    ASSERT_NE(buffer.get_submitted_read_holder(5), nullptr);
    EXPECT_EQ(buffer.get_submitted_read_holder(6), nullptr);

    for (std::uint64_t sub_tag : {2u, 1u}) {
        ReadHolder piece;
        piece.read_tag = 5;
        piece.sub_tag = sub_tag;
        ReadHolder* stored = buffer.add_temp_sub_read(piece);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->sub_tag, sub_tag);
    }
    ReadHolder duplicate;
    duplicate.read_tag = 5;
    duplicate.sub_tag = 1;
    duplicate.metadata.insert("marker", 1);
    EXPECT_FALSE(buffer.add_temp_sub_read(duplicate)->metadata.exists("marker")) << "the first entry stays";

    buffer.sub_read_retrieved(5, 2);
    buffer.sub_read_retrieved(5, 1);
    std::list<ReadHolder> out;
    buffer.get_reads_out(out);
    EXPECT_TRUE(out.empty()) << "pieces wait for their parent";

    buffer.read_retrieved(5);
    buffer.get_reads_out(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.front().sub_tag, 0u);
    EXPECT_EQ((++out.begin())->sub_tag, 1u);
    EXPECT_EQ(out.back().sub_tag, 2u);
    EXPECT_TRUE(buffer.all_reads_processed());
    // A second read_retrieved for a tag already gone throws std::out_of_range from the map lookup.
    try {
        buffer.read_retrieved(5);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
}

// Only 32 bits of a tag travel: reads in the buffer whose tags share them travel under wire
// tags of their own, whichever way they were queued; each wire tag finds its own read, and
// is free again once its read has gone.
TEST(ReadBuffer, reads_whose_tags_share_their_low_32_bits_travel_under_wire_tags_of_their_own) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    buffer.set_block_size(1000);
    const auto high = [](std::uint64_t n) { return (n << 32) + 5; };
    ReadHolder long_read = flat_read(5, 1500);  // in two blocks, encoded when queued
    ReadHolder alone = flat_read(high(1), 500);  // encoded when sent
    std::list<ReadHolder> pair;                  // one batch, encoded when queued
    pair.push_back(flat_read(high(2), 300));
    pair.push_back(flat_read(6, 300));
    ASSERT_EQ(buffer.queue_read(long_read, 0), BufferQueueReadsResult::success);
    ASSERT_EQ(buffer.queue_read(alone, 0), BufferQueueReadsResult::success);
    ASSERT_EQ(buffer.queue_reads(pair, 0), BufferQueueReadsResult::success);

    const auto wire_tags_of_front = [&buffer] {
        std::vector<std::uint32_t> tags;
        for (auto& message : buffer.next_read_messages()) {
            const auto* root = message.get_message_data();
            if (const auto* block = root->content_as_ReadBlockData()) {
                tags.push_back(block->read_tag());
            } else {
                for (const auto* read : *root->content_as_ReadBatchData()->blocks()) {
                    tags.push_back(read->read_tag());
                }
            }
        }
        buffer.reads_submitted();
        return tags;
    };
    EXPECT_EQ(wire_tags_of_front(), (std::vector<std::uint32_t>{5, 5}));
    const std::vector<std::uint32_t> diverted = wire_tags_of_front();
    ASSERT_EQ(diverted.size(), 1u);
    const std::vector<std::uint32_t> batch = wire_tags_of_front();
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1], 6u) << "a read whose own bits are free travels under them";
    // A map of four entries proves the two diverted tags differ from each other and from 5 and 6.
    const std::map<std::uint32_t, std::uint64_t> expected{{5, 5}, {diverted[0], high(1)}, {batch[0], high(2)}, {6, 6}};
    ASSERT_EQ(expected.size(), 4u) << "four wire tags, one per read";
    for (const auto& [wire_tag, read_tag] : expected) {
        const ReadHolder* read = buffer.get_submitted_read_holder(wire_tag);
        ASSERT_NE(read, nullptr) << wire_tag;
        EXPECT_EQ(read->read_tag, read_tag) << wire_tag;
    }
    EXPECT_EQ(buffer.get_submitted_read_holder(9), nullptr);

    for (const auto& [wire_tag, read_tag] : expected) {
        // Retrieving each read frees its wire tag, so wire tag 5 no longer finds read 5.
        buffer.read_retrieved(read_tag);
    }
    EXPECT_EQ(buffer.get_submitted_read_holder(5), nullptr);
    ReadHolder later = flat_read(high(3), 500);
    ASSERT_EQ(buffer.queue_read(later, 0), BufferQueueReadsResult::success);
    // high(3) now gets 5, which read 5 no longer uses, and the lookup by 5 finds high(3).
    EXPECT_EQ(wire_tags_of_front(), (std::vector<std::uint32_t>{5})) << "the low bits are free again";
    ASSERT_NE(buffer.get_submitted_read_holder(5), nullptr);
    EXPECT_EQ(buffer.get_submitted_read_holder(5)->read_tag, high(3));
}

// Finding a free wire tag for a read whose bits are taken must not step over every value the
// reads before it took: many such reads would cost time quadratic in their count. The work
// is counted in values tried, whichever way the reads were queued.
TEST(ReadBuffer, finding_free_wire_tags_for_reads_sharing_their_low_32_bits_tries_about_one_value_each) {
    constexpr std::uint64_t READS = 5000;
    for (const bool one_by_one : {true, false}) {
        SCOPED_TRACE(one_by_one ? "queued one by one" : "queued together");
        ReadBuffer buffer;
        buffer.set_max_input_queue_size(READS + 1);
        buffer.set_block_size(1000);
        std::list<ReadHolder> reads;
        for (std::uint64_t n = 0; n < READS; ++n) {
            reads.push_back(flat_read((n << 32) + 5, 150));
        }
        if (one_by_one) {
            for (auto& read : reads) {
                ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
            }
        } else {
            ASSERT_EQ(buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);
        }
        EXPECT_EQ(buffer.num_queued_reads(), READS);
        EXPECT_LE(buffer.wire_tag_probes(), 2 * READS);
        EXPECT_GE(buffer.wire_tag_probes(), READS - 1) << "every read but the first was diverted";
    }
}

// In one reads_retrieved call, a read's pieces come out right after it in sub_tag order, wherever
// they stand in the batch. Reads keep the order of their parents: in the last case 6 comes out
// first because its parent entry precedes read 5's.
TEST(ReadBuffer, pieces_follow_their_parent_whatever_their_place_in_a_returned_batch) {
    using Piece = std::pair<std::uint64_t, std::uint64_t>;  // (read tag, sub tag); sub tag 0 is the read
    struct Case {
        std::vector<Piece> batch;
        std::vector<Piece> out;
    };
    const std::vector<Case> cases{
        {{{5, 1}, {5, 0}}, {{5, 0}, {5, 1}}},
        {{{5, 0}, {5, 1}}, {{5, 0}, {5, 1}}},
        {{{5, 0}, {5, 2}, {6, 0}, {5, 1}}, {{5, 0}, {5, 1}, {5, 2}, {6, 0}}},
        {{{5, 2}, {6, 0}, {5, 1}, {5, 0}}, {{6, 0}, {5, 0}, {5, 1}, {5, 2}}},
    };
    for (const auto& c : cases) {
        ReadBuffer buffer;
        buffer.set_max_input_queue_size(10);
        std::list<ReadHolder> reads;
        reads.push_back(flat_read(5, 1000));
        reads.push_back(flat_read(6, 1000));
        ASSERT_EQ(buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);
        buffer.reads_submitted();
        ASSERT_EQ(buffer.num_submitted_reads(), 2u);
        std::vector<ReadHolder*> batch;
        for (const auto& [tag, sub_tag] : c.batch) {
            // Sub tag 0 stands for the read itself, looked up by its wire tag; other sub tags are
            // new pieces.
            if (sub_tag == 0) {
                batch.push_back(buffer.get_submitted_read_holder(tag));
                continue;
            }
            ReadHolder piece;
            piece.read_tag = tag;
            piece.sub_tag = sub_tag;
            batch.push_back(buffer.add_temp_sub_read(piece));
        }
        buffer.reads_retrieved(batch);
        std::list<ReadHolder> out;
        buffer.get_reads_out(out);
        std::vector<Piece> seen;
        for (const auto& read : out) {
            seen.emplace_back(read.read_tag, read.sub_tag);
        }
        EXPECT_EQ(seen, c.out) << "batch of " << c.batch.size();
    }

    // A piece reported after its parent went out follows it straight away.
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    ReadHolder read = flat_read(5, 1000);
    ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
    buffer.reads_submitted();
    ReadHolder piece;
    piece.read_tag = 5;
    piece.sub_tag = 1;
    buffer.add_temp_sub_read(piece);
    buffer.read_retrieved(5);
    buffer.sub_read_retrieved(5, 1);
    std::list<ReadHolder> out;
    buffer.get_reads_out(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.back().sub_tag, 1u);
}

// Reconnecting drops the piece half-filled on the old connection. When the server splits the
// resent read again, the same (5, 1) key is stored afresh instead of returning the stale entry.
TEST(ReadBuffer, a_reconnection_drops_half_filled_sub_reads) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    buffer.set_connection_id("first");
    ReadHolder read = flat_read(5, 1000);
    ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
    buffer.reads_submitted();
    ReadHolder stale;
    stale.read_tag = 5;
    stale.sub_tag = 1;
    stale.metadata.insert("filled_on", std::string("first"));
    buffer.add_temp_sub_read(stale);

    buffer.set_connection_id("second");
    buffer.reads_submitted();  // the read is sent again and the server splits it again
    ReadHolder fresh;
    fresh.read_tag = 5;
    fresh.sub_tag = 1;
    fresh.metadata.insert("filled_on", std::string("second"));
    const std::string* filled_on = nullptr;
    ASSERT_TRUE(buffer.add_temp_sub_read(fresh)->metadata.extract("filled_on", filled_on));
    EXPECT_EQ(*filled_on, "second") << "the piece of the lost connection is gone";

    buffer.sub_read_retrieved(5, 1);
    buffer.read_retrieved(5);
    std::list<ReadHolder> out;
    buffer.get_reads_out(out);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_TRUE(out.back().metadata.extract("filled_on", filled_on));
    EXPECT_EQ(*filled_on, "second");
}

// With a limit of one failure, the first reconnection requeues read 9 and the second gives it up.
// Its finished piece 1 goes out after it, and half-filled piece 2 is dropped.
TEST(ReadBuffer, a_read_given_up_at_the_resubmission_limit_takes_its_parked_pieces_along) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    buffer.set_max_read_failures(1);
    // One piece finished and parked, one still being filled.
    submit_read_9_with_two_pieces(buffer);

    buffer.set_connection_id("a");  // in flight once: sent again
    EXPECT_EQ(buffer.num_reads_out(), 0u);
    buffer.reads_submitted();
    buffer.set_connection_id("b");  // in flight twice: given up
    EXPECT_TRUE(buffer.all_reads_processed());
    std::list<ReadHolder> out;
    buffer.get_reads_out(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front().sub_tag, 0u);
    EXPECT_EQ(out.front().datasets.count(ReadHolder::dataset::sequence), 0u) << "returned without results";
    EXPECT_EQ(out.back().read_tag, 9u);
    EXPECT_EQ(out.back().sub_tag, 1u) << "the finished piece follows its parent; the half-filled one is dropped";
}

// clear_submitted_reads drops read 9 together with its parked and half-filled pieces. A later read
// reusing tag 9 then starts with no pieces.
TEST(ReadBuffer, reads_lost_on_the_server_take_their_pieces_with_them) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    // One piece finished and parked, one still being filled.
    submit_read_9_with_two_pieces(buffer);
    buffer.clear_submitted_reads();
    EXPECT_TRUE(buffer.all_reads_processed());

    // The caller uses the tag again: the new read must not come back with the lost one's pieces.
    ReadHolder again = flat_read(9, 1000);
    ASSERT_EQ(buffer.queue_read(again, 0), BufferQueueReadsResult::success);
    buffer.reads_submitted();
    ReadHolder piece;
    piece.read_tag = 9;
    piece.sub_tag = 2;
    piece.metadata.insert("fresh", true);
    EXPECT_TRUE(buffer.add_temp_sub_read(piece)->metadata.exists("fresh")) << "no stale half-filled piece";
    buffer.sub_read_retrieved(9, 2);
    buffer.read_retrieved(9);
    std::list<ReadHolder> out;
    buffer.get_reads_out(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.back().sub_tag, 2u);
}

// The hook runs after the long read is queued and the lock released, but before the short read is
// placed. The test holds the caller there while another thread destroys the buffer.
TEST(ReadBuffer, destroying_the_buffer_waits_for_a_caller_still_placing_short_reads) {
    auto buffer = std::make_unique<ReadBuffer>();
    buffer->set_max_input_queue_size(10);
    std::list<ReadHolder> reads;
    reads.push_back(flat_read(1, 50));
    reads.push_back(flat_read(2, 1000));
    Flag in_gap;
    Flag resume;
    ReadBuffer* raw = buffer.get();
    auto caller = std::async(std::launch::async, [&] {
        return raw->testable_queue_reads(reads, 0, [&] {
            in_gap.signal();
            resume.wait();
        });
    });
    in_gap.wait();
    // The caller has queued its long read and released the lock, but still has a short read
    // to place: the destructor must wait for it.
    auto destroyer = std::async(std::launch::async, [&] { buffer.reset(); });
    // 300 ms without the destructor finishing shows it waits for the caller instead of freeing the
    // buffer underneath it.
    EXPECT_EQ(destroyer.wait_for(300ms), std::future_status::timeout) << "destroyed under a caller's feet";
    resume.signal();
    EXPECT_EQ(caller.get(), BufferQueueReadsResult::success);
    destroyer.get();
    EXPECT_TRUE(reads.empty());
}

// The state report gives the buffer's figures under their fixed keys, in their fixed order
// (the last two keys end in a space), and follows the buffer as reads travel.
TEST(ReadBuffer, reports_its_state_and_refuses_a_zero_block_size) {
    ReadBuffer buffer;
    // A zero block size is refused with std::invalid_argument, since no read could then be split
    // into blocks.
    EXPECT_THROW(buffer.set_block_size(0), std::invalid_argument);
    buffer.set_max_input_queue_size(4);
    buffer.set_block_size(3000);
    buffer.set_connection_id("conn-7");
    const auto report = [&] {
        common::diagnostics::state::StateRecords records;
        common::diagnostics::state::detail::ConcreteStateLogger logger(records);
        buffer.report_state(logger);
        std::vector<std::pair<std::string, std::string>> shown;
        for (const auto& record : records) {
            if (const auto* number = std::any_cast<std::uint64_t>(&record.value)) {
                shown.emplace_back(record.name, std::to_string(*number));
            } else if (const auto* text = std::any_cast<std::string>(&record.value)) {
                shown.emplace_back(record.name, *text);
            } else {
                shown.emplace_back(record.name, "(a value of another type)");
            }
        }
        return shown;
    };
    using Report = std::vector<std::pair<std::string, std::string>>;
    const auto expected = [](const char* queued, const char* samples, const char* entries, const char* submitted,
                             const char* out) {
        return Report{{"m_queued_reads (awaiting pushing to server)", queued},
                      {"m_num_samples_in_queued_reads", samples},
                      {"m_message_queue_in (awaiting sending to server)", entries},
                      {"m_submitted_reads (pushed to server not yet pulled)", submitted},
                      {"m_reads_out (output queue of reads from server)", out},
                      {"m_max_input_queue_size", "4"},
                      {"m_block_size ", "3000"},
                      {"m_connection_id ", "conn-7"}};
    };

    std::list<ReadHolder> reads;
    reads.push_back(flat_read(1, 500));
    reads.push_back(flat_read(2, 700));
    reads.push_back(flat_read(3, 50));  // short: straight to the output
    ASSERT_EQ(buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);
    // 500 + 700 = 1200 samples wait as one batch entry; 1200 is within the 3000-sample block. The
    // 50-sample read is already in the output.
    EXPECT_EQ(report(), expected("2", "1200", "1", "0", "1"));
    buffer.next_read_messages();
    buffer.reads_submitted();
    // After sending, the queue and sample count drop to 0 and both reads are in flight; the short
    // read is still waiting to be drained.
    EXPECT_EQ(report(), expected("0", "0", "0", "2", "1"));
}

// A read in flight holds its samples once: in the frame that carried them.
TEST(ReadBuffer, reads_of_a_batch_read_their_samples_from_its_frame_and_come_back_with_them_intact) {
    // Frames this large come from the frame pool: one let go too early would be handed to
    // the next batch built and overwritten by it.
    constexpr std::uint64_t SAMPLES = 40000;
    // Returns the address of a read's samples, used to tell shared frame memory from the read's
    // own copy.
    const auto raw_data = [](const ReadHolder& read) { return read.datasets.at(ReadHolder::dataset::raw_data).data(); };
    const auto batch_of = [&](std::uint64_t first_tag) {
        std::list<ReadHolder> reads;
        for (std::uint64_t tag = first_tag; tag < first_tag + 4; ++tag) {
            reads.push_back(varied_read(tag, SAMPLES));
        }
        // Raw data longer than what the read sends: the frame holds only part of it.
        reads.back().metadata.insert("duration", SAMPLES / 2);
        return reads;
    };
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    buffer.set_connection_id("conn");
    std::list<ReadHolder> reads = batch_of(1);
    const void* own_samples_of_4 = raw_data(reads.back());
    ASSERT_EQ(buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);

    std::map<std::uint64_t, const void*> in_frame;
    {
        // Records where each read's samples sit inside the batch frame, then hands ZeroMQ a share
        // of it, as the worker does.
        auto& messages = buffer.next_read_messages();
        ASSERT_EQ(messages.size(), 1u);
        ASSERT_EQ(messages.front().get_type(), ipc_tools::PASS_READ_BATCH);
        for (const auto* block : *messages.front().get_message_data()->content_as_ReadBatchData()->blocks()) {
            in_frame[block->read_tag()] = block->raw_data()->data();
        }
        zmq::message_t sent;  // as the worker sends it: ZeroMQ's share of the frame
        messages.front().share().transfer_to_zmq(sent);
    }
    buffer.reads_submitted();  // the entry and its message are gone; ZeroMQ's share above too
    ASSERT_EQ(in_frame.size(), 4u);
    for (std::uint64_t tag = 1; tag <= 3; ++tag) {
        const ReadHolder* read = buffer.get_submitted_read_holder(static_cast<std::uint32_t>(tag));
        ASSERT_NE(read, nullptr);
        // Reads 1 to 3 point into the frame, which stays alive after its message is gone because
        // the in-flight reads use it.
        EXPECT_EQ(raw_data(*read), in_frame[tag]) << "read " << tag << " holds no second copy";
    }
    const ReadHolder* longer = buffer.get_submitted_read_holder(4);
    ASSERT_NE(longer, nullptr);
    // Read 4's duration covers only half its samples, so the frame cannot replace them, and its
    // own buffer is kept.
    EXPECT_EQ(raw_data(*longer), own_samples_of_4) << "more samples than the frame holds: its own stay";

    // Building a second batch of the same frame size would reuse a frame released too early,
    // overwriting the first batch's samples.
    std::list<ReadHolder> next = batch_of(11);
    ASSERT_EQ(buffer.queue_reads(next, 0), BufferQueueReadsResult::success);
    ASSERT_EQ(buffer.next_read_messages().size(), 1u);

    buffer.read_retrieved(1);
    buffer.reads_retrieved({buffer.get_submitted_read_holder(2), buffer.get_submitted_read_holder(3),
                            buffer.get_submitted_read_holder(4)});
    std::list<ReadHolder> out;
    buffer.get_reads_out(out);
    ASSERT_EQ(tags_of(out), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    for (const auto& read : out) {
        // Every read comes back with its original signal, showing no frame was reused while reads
        // in flight still pointed into it.
        EXPECT_EQ(samples_of(read), varied_signal(read.read_tag, SAMPLES)) << "read " << read.read_tag;
    }
    // clone copies the samples, so the copy stays valid after the output list and its frame
    // references are cleared.
    const ReadHolder copy = out.front().clone();
    EXPECT_NE(raw_data(copy), raw_data(out.front())) << "a copy owns its samples";
    out.clear();
    EXPECT_EQ(samples_of(copy), varied_signal(1, SAMPLES));
}

// 2500 samples in blocks of 1000 give three blocks of 1000, 1000 and 500.
// next_read_messages_to_send returns them unbuilt, and encode_front_block builds one at a time, in
// any order. It returns false for index 3, past the last block.
TEST(ReadBuffer, the_blocks_of_a_long_read_are_built_one_at_a_time_from_its_slices) {
    constexpr std::uint64_t SAMPLES = 2500;
    const std::vector<short> signal = varied_signal(7, SAMPLES);
    const auto expect_block = [&](const ipc_tools::Message& message, std::size_t index) {
        SCOPED_TRACE("block " + std::to_string(index));
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(message.get_type(), index == 0 ? ipc_tools::PASS_FIRST_RAW_BLOCK : ipc_tools::PASS_NEXT_RAW_BLOCK);
        const auto* block = message.get_message_data()->content_as_ReadBlockData();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->read_tag(), 7u);
        EXPECT_EQ(block->block_index(), index);
        EXPECT_EQ(block->num_blocks(), 3u);
        const auto first = signal.begin() + static_cast<std::ptrdiff_t>(index * 1000);
        const std::vector<short> slice(first, first + std::min<std::ptrdiff_t>(1000, signal.end() - first));
        EXPECT_EQ(std::vector<short>(block->raw_data()->begin(), block->raw_data()->end()), slice);
    };
    const auto buffer_with_the_read = [] {
        auto buffer = std::make_unique<ReadBuffer>();
        buffer->set_block_size(1000);
        buffer->set_max_input_queue_size(10);
        ReadHolder read = varied_read(7, SAMPLES);
        EXPECT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
        return buffer;
    };

    auto sender = buffer_with_the_read();
    auto& to_send = sender->next_read_messages_to_send();
    ASSERT_EQ(to_send.size(), 3u);
    for (const auto& message : to_send) {
        EXPECT_TRUE(message.empty()) << "nothing built before it is sent";
    }
    EXPECT_FALSE(sender->encode_front_block(3));
    for (const std::size_t index : {2u, 0u, 1u}) {
        ASSERT_TRUE(sender->encode_front_block(index));
        expect_block(to_send[index], index);
    }

    auto whole = buffer_with_the_read();
    // next_read_messages builds every block of the entry before returning it.
    auto& built = whole->next_read_messages();
    ASSERT_EQ(built.size(), 3u);
    for (std::size_t index = 0; index < built.size(); ++index) {
        expect_block(built[index], index);
    }
}

// Waiters are woken once the queue is half empty, not at every entry sent.
TEST(ReadBuffer, a_caller_waiting_for_room_gets_in_once_entries_are_sent) {
    struct Case {
        const char* name;
        std::uint64_t wait_ms;
        int entries_sent;
    };
    const std::vector<Case> cases{
        {"woken when half the queue is sent", 60000, 2},
        {"its time runs out with room left", 300, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadBuffer buffer;
        buffer.set_block_size(1000);
        buffer.set_max_input_queue_size(4);
        for (std::uint64_t tag = 1; tag <= 8; tag += 2) {
            std::list<ReadHolder> pair;  // one entry of two reads
            pair.push_back(flat_read(tag, 400));
            pair.push_back(flat_read(tag + 1, 400));
            ASSERT_EQ(buffer.queue_reads(pair, 0), BufferQueueReadsResult::success);
        }
        Flag reached;
        ReadHolder waiting = flat_read(20, 400);
        auto result =
            std::async(std::launch::async, [&] { return buffer.testable_queue_read(waiting, c.wait_ms, &reached); });
        reached.wait();
        for (int i = 0; i < c.entries_sent; ++i) {
            ASSERT_EQ(buffer.next_read_messages().size(), 1u);
            buffer.reads_submitted();
        }
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "no hang";
        EXPECT_EQ(result.get(), BufferQueueReadsResult::success);
        // Each entry sent removes its two reads and the waiting read adds one: 8 - 4 + 1 = 5 with
        // two sent, 8 - 2 + 1 = 7 with one.
        EXPECT_EQ(buffer.num_queued_reads(), 8u - 2u * static_cast<std::uint64_t>(c.entries_sent) + 1u);
    }
}
