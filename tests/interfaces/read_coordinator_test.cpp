/*
 * Tests ReadCoordinator, which gathers the pieces of one read and hands them all back once every
 * sub tag it knows of has been completed. add_sub_tag hands out the next sub tag, with 0 already
 * taken by the read itself. complete_read stores a piece and refuses unknown or repeated sub tags.
 * get_all_reads moves the stored pieces into the caller's list only after the last one has
 * arrived. The tests also cover the contract check on a foreign read_tag, whether stored pieces
 * keep the coordinator alive, and completion from several threads at once.
 */
#include "interfaces/read_coordinator.h"

#include "support/contract_helpers.h"
#include "support/throw_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using interfaces::ReadCoordinator;
using interfaces::ReadHolder;
using readferry_test::expect_throw_text;

namespace {

// Builds a piece with only its tags and a "marker" text entry, so the tests can tell pieces apart
// after the coordinator has reordered or returned them.
ReadHolder piece_of(std::uint64_t read_tag, std::uint64_t sub_tag, const std::string& marker) {
    ReadHolder read;
    read.read_tag = read_tag;
    read.sub_tag = sub_tag;
    read.metadata.insert("marker", marker);
    return read;
}

// Returns the markers in list order, which lets a test check the order get_all_reads produced.
std::vector<std::string> markers(const std::list<ReadHolder>& reads) {
    std::vector<std::string> result;
    for (const ReadHolder& read : reads) {
        result.push_back(read.get_by_name("marker"));
    }
    return result;
}

// Puts the contract policy back to the process default whatever a test did.
class ReadCoordinatorContract : public ::testing::Test {
protected:
    void TearDown() override {
        common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::terminate);
    }
};

}  // namespace

TEST(ReadCoordinator, all_reads_come_out_once_every_sub_tag_is_completed) {
    // The coordinator starts with one tag, sub tag 0. Each add_sub_tag returns the next free
    // number, here 1 and then 2, so three completions are needed.
    auto coordinator = std::make_shared<ReadCoordinator>(7);
    EXPECT_EQ(coordinator->add_sub_tag(), 1u);
    EXPECT_EQ(coordinator->add_sub_tag(), 2u);

    std::list<ReadHolder> reads;
    reads.push_back(piece_of(99, 0, "left alone"));
    // While any tag is missing, get_all_reads returns false and leaves the caller's list as it
    // was, so "left alone" survives the next check too.
    EXPECT_FALSE(coordinator->get_all_reads(reads));  // nothing completed

    // The pieces arrive out of sub tag order on purpose: the output below follows arrival order
    // (2, 0, 1), not sub_tag.
    coordinator->complete_read(piece_of(7, 2, "two"));
    coordinator->complete_read(piece_of(7, 0, "zero"));
    EXPECT_FALSE(coordinator->get_all_reads(reads));  // two of three
    EXPECT_EQ(markers(reads), std::vector<std::string>{"left alone"});

    coordinator->complete_read(piece_of(7, 1, "one"));
    ASSERT_TRUE(coordinator->get_all_reads(reads));
    // In completion order, the list's old content gone, and sharing the coordinator again.
    EXPECT_EQ(markers(reads), (std::vector<std::string>{"two", "zero", "one"}));
    for (const ReadHolder& read : reads) {
        EXPECT_EQ(read.coordinator, coordinator);
    }
    // The pieces were handed out; there is nothing left to give.
    std::list<ReadHolder> again;
    // A second call finds nothing: each piece is handed out exactly once, and an empty list stays
    // empty.
    EXPECT_FALSE(coordinator->get_all_reads(again));
    EXPECT_TRUE(again.empty());
}

TEST(ReadCoordinator, a_read_without_pieces_completes_on_its_own) {
    // No add_sub_tag call was made, so the tag count is one and completing sub tag 0 alone
    // finishes the read.
    ReadCoordinator coordinator(3);
    coordinator.complete_read(piece_of(3, 0, "whole"));
    std::list<ReadHolder> reads;
    ASSERT_TRUE(coordinator.get_all_reads(reads));
    EXPECT_EQ(markers(reads), std::vector<std::string>{"whole"});
}

TEST(ReadCoordinator, unexpected_and_repeated_sub_tags_are_refused) {
    ReadCoordinator coordinator(7);
    // After two calls the valid sub tags are 0 to 2 and the count is 3. Any sub_tag of 3 or more
    // is refused.
    coordinator.add_sub_tag();
    coordinator.add_sub_tag();
    // Sub tags 5 and 3 are both at or above the tag count, so each throws runtime_error naming the
    // display tag and #tags=3.
    expect_throw_text<std::runtime_error>([&] { coordinator.complete_read(piece_of(7, 5, "five")); },
                                          "Tried to completed unexpected sub_tag: read 7 : 5, #tags=3");
    expect_throw_text<std::runtime_error>([&] { coordinator.complete_read(piece_of(7, 3, "three")); },
                                          "Tried to completed unexpected sub_tag: read 7 : 3, #tags=3");
    coordinator.complete_read(piece_of(7, 1, "first"));
    // A sub tag that was already accepted is refused the second time, even though it lies in
    // range.
    expect_throw_text<std::runtime_error>([&] { coordinator.complete_read(piece_of(7, 1, "second")); },
                                          "Tried to completed read twice: read 7 : 1");
    coordinator.complete_read(piece_of(7, 0, "zero"));
    coordinator.complete_read(piece_of(7, 2, "two"));
    // The refused pieces were not kept: exactly the three valid ones come out.
    std::list<ReadHolder> reads;
    ASSERT_TRUE(coordinator.get_all_reads(reads));
    EXPECT_EQ(markers(reads), (std::vector<std::string>{"first", "zero", "two"}));
}

TEST_F(ReadCoordinatorContract, a_piece_of_another_read_breaks_the_contract) {
    ReadCoordinator coordinator(7);
    // A piece whose read_tag differs from the coordinator's breaks a contract rather than throwing
    // runtime_error. The fixture's TearDown restores the policy afterwards. The second call shows
    // a matching tag passes.
    EXPECT_TRUE(readferry_test::violates_contract([&] { coordinator.complete_read(piece_of(8, 0, "other")); }));
    EXPECT_FALSE(readferry_test::violates_contract([&] { coordinator.complete_read(piece_of(7, 0, "own")); }));
}

TEST(ReadCoordinator, held_pieces_do_not_keep_the_coordinator_alive) {
    // Pieces that are never collected must not keep themselves and the coordinator alive.
    ReadHolder read;
    // This read has no coordinator yet. The clone below creates one, shared by the read and the
    // copy, which makes up sub tags 0 and 1.
    read.read_tag = 4;
    read.metadata.insert("strand_id", std::string("s"));
    ReadHolder copy = read.clone();
    // The weak_ptr watches the coordinator's owner count without adding to it.
    const std::weak_ptr<ReadCoordinator> watched = read.coordinator;
    const auto coordinator = read.coordinator;
    coordinator->complete_read(std::move(read));
    coordinator->complete_read(std::move(copy));
    // Both pieces are now stored inside the coordinator, and only the local `coordinator` owns it.
    // A count of 1 shows the stored pieces hold no owning pointer, so no ownership cycle keeps
    // them alive.
    EXPECT_EQ(watched.use_count(), 1);

    // Completing through the piece's own pointer, the last one, is safe too.
    ReadHolder last;
    last.read_tag = 5;
    last.metadata.insert("strand_id", std::string("t"));
    (void)last.clone();
    // The discarded clone has already been destroyed, so last.coordinator is the only owner. Sub
    // tag 1 is never completed, so the piece stays stored.
    const std::weak_ptr<ReadCoordinator> last_watched = last.coordinator;
    // The moved piece carries the last owning pointer into the call. Once the coordinator has
    // stored the piece without that pointer, nothing owns the coordinator, and expired confirms it
    // is gone when the call returns.
    last.coordinator->complete_read(std::move(last));
    EXPECT_TRUE(last_watched.expired());
}

TEST(ReadCoordinator, pieces_completed_on_several_threads_all_come_out) {
    // Sub tag 0 comes with construction and the loop adds 1 to 63, so 64 pieces must be completed.
    auto coordinator = std::make_shared<ReadCoordinator>(1);
    constexpr std::uint64_t pieces = 64;
    for (std::uint64_t i = 1; i < pieces; ++i) {
        coordinator->add_sub_tag();
    }
    std::atomic<int> collected{0};
    {
        std::vector<std::jthread> workers;
        for (std::uint64_t t = 0; t < 4; ++t) {
            // Worker t completes tags t, t+4, t+8 and so on, so each of the 64 tags is completed
            // exactly once. Every worker also tries to collect after each piece.
            workers.emplace_back([&, t] {
                for (std::uint64_t tag = t; tag < pieces; tag += 4) {
                    coordinator->complete_read(piece_of(1, tag, std::to_string(tag)));
                    std::list<ReadHolder> reads;
                    // Only the call that finds every tag completed gets a batch. collected reaches
                    // 64 only if that one batch holds every piece and no other call returns any.
                    if (coordinator->get_all_reads(reads)) {
                        collected += static_cast<int>(reads.size());
                    }
                }
            });
        }
    }
    // The jthreads join when the block above closes, so collected is final here.
    EXPECT_EQ(collected.load(), static_cast<int>(pieces));
}
