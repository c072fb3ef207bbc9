/*
 * Drives ReadProcessingProtocol::process_reads against a ScriptedServer and checks what it pushes,
 * pulls, decodes, refuses and hands back through the ReadBuffer. A Harness connects a
 * RequestBrokerAdapter to the server, configures buffer and protocol with one connection id, and
 * runs the traffic on another thread until a condition holds, then stops it and returns the
 * ErrorState. A Script becomes the server's handler: pushes go to a callable, and pulls and
 * next-block requests are answered from two reply lists. Each test then compares the buffer's
 * queued, submitted and handed-out counts with the server's recorded requests.
 */
#include "readferry/read_processing_protocol.h"

#include "interfaces/read_alignment.h"

#include "support/called_reads.h"
#include "support/largest_allocation.h"
#include "support/reads.h"
#include "support/scripted_server.h"
#include "support/read_values.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace readferry;
using interfaces::ReadHolder;
using ipc_tools::Message;
using keel::data_wrappers::v2::DataSetType;
using readferry_test::CalledAlignment;
using readferry_test::CalledBlock;
using readferry_test::ScriptedServer;
using readferry_test::simple_reply;
using namespace std::chrono_literals;
using readferry_test::flat_read;
using readferry_test::samples_of;
using readferry_test::varied_read;
using readferry_test::text_of;
using readferry_test::value_of;
using readferry_test::varied_signal;
using readferry_test::eventually;

namespace {

// Set on both buffer and protocol by every Harness; tests check that it travels on the requests
// the protocol sends.
const std::string CONNECTION_ID = "client-7";

// Answers pushes by accepting them and pulls from a script of replies, one per
// GET_FIRST_CALLED_BLOCK (NONE_PENDING once the script is used up); further blocks of a
// read come from `next_blocks`, in order.
struct Script {
    // Replies to GET_FIRST_CALLED_BLOCK, taken front to back; each is moved out when sent, so no
    // reply is sent twice.
    std::vector<Message> pulls;
    // One list for the whole run, not one per read: every GET_NEXT_CALLED_BLOCK takes the next
    // entry, whatever read it asks about.
    std::vector<Message> next_blocks;
    // By default a batch push gets BATCH_ACCEPTED and a push of a first or next raw block gets
    // RAW_BLOCK_ACCEPTED; tests replace it to refuse, delay or log pushes.
    std::function<Message(const Message&)> push = [](const Message& request) {
        return simple_reply(request.get_type() == ipc_tools::PASS_READ_BATCH ? ipc_tools::BATCH_ACCEPTED
                                                                             : ipc_tools::RAW_BLOCK_ACCEPTED);
    };
};

// The traffic's 500 ms per poll is what the silent-server cases count on, but on a loaded
// machine the first ping (which also makes the connection) may outlast it: prepare again then.
bool prepare(RequestBrokerAdapter& adapter, const std::string& address) {
    // The same adapter is prepared again on each of up to ten attempts, so a slow first ping costs
    // at most 10 × 500 ms before the harness gives up.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (adapter.prepare_connection(address, 500)) {
            return true;
        }
    }
    // The callers turn a false here into a test failure that prints the adapter's error state.
    return false;
}

// The engine's traffic against a scripted server: a buffer and a protocol of one connection,
// the adapter connected to the server. Every protocol test starts from here.
class Harness {
public:
    // Members are built in declaration order (buffer, protocol, server, adapter), so the server is
    // listening before the adapter is prepared against its address.
    explicit Harness(ScriptedServer::Handler answer) : m_server(std::move(answer)) {
        EXPECT_TRUE(prepare(m_adapter, m_server.address())) << to_string(m_adapter.error_state());
        // With blocks of 1000 samples, a 2500-sample read goes as three blocks (1000, 1000, 500)
        // and reads of 400 samples go two to a batch, since a third would make 1200.
        buffer.set_max_input_queue_size(100);
        buffer.set_block_size(1000);
        // Buffer and protocol must carry the same id; register_again changes both together for the
        // same reason.
        buffer.set_connection_id(CONNECTION_ID);
        protocol.set_connection_id(CONNECTION_ID);
    }
    // The script is wrapped by answer_from into a handler that owns it.
    explicit Harness(Script script) : Harness(answer_from(std::move(script))) {}

    // Runs the traffic until `done` holds (then stops it) or the traffic ends by itself.
    ErrorState run(const std::function<bool()>& done = [] { return false; }) {
        // process_reads runs on its own thread so that this thread can keep testing `done` and
        // call stop() while the traffic is still going.
        auto traffic = std::async(std::launch::async, [this] { return run_to_its_end(); });
        // A zero wait only asks whether the traffic has already returned, without blocking.
        const auto ended = [&] { return traffic.wait_for(0s) == std::future_status::ready; };
        eventually([&] { return ended() || done(); });
        // Stop only traffic still running; traffic that ended by itself already has its error
        // state in the future.
        if (!ended()) {
            protocol.stop();
        }
        // Blocks until process_reads returns; after a stop the tests expect an empty ErrorState,
        // after an error they expect that error.
        return traffic.get();
    }

    // Runs the traffic in this thread until it ends by itself.
    ErrorState run_to_its_end() { return protocol.process_reads(&buffer, &m_adapter); }

    // Registered again, as the client does after a timeout: a new connection and id.
    void register_again(const std::string& connection_id) {
        // Prepares the same adapter against the same server, as a new connection; a failure ends
        // only this helper, so the caller's later checks also run.
        ASSERT_TRUE(prepare(m_adapter, m_server.address())) << to_string(m_adapter.error_state());
        // Setting a new id on the buffer puts its in-flight reads back in the queue, as the tests
        // below show by the queued count rising after this call.
        buffer.set_connection_id(connection_id);
        protocol.set_connection_id(connection_id);
    }

    // A flat read of `samples` samples with the given tag; the test stops at once if the buffer
    // refuses it.
    void queue(std::uint64_t tag, std::uint64_t samples) {
        ReadHolder read = flat_read(tag, samples);
        ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
    }

    // Collects the buffer's finished reads in the order get_reads_out gives them; tests rely on a
    // parent read coming before its pieces.
    std::list<ReadHolder> reads_out() {
        std::list<ReadHolder> reads;
        buffer.get_reads_out(reads);
        return reads;
    }

    // Read-only access to the server so tests can inspect the requests it recorded.
    const ScriptedServer& server() const { return m_server; }

    ReadBuffer buffer;
    ReadProcessingProtocol protocol;

private:
    // The script and its two cursors live in a shared Played object so every copy of the returned
    // handler sees one state; the mutex guards them because the server calls the handler from its
    // own thread while tests may inspect it.
    static ScriptedServer::Handler answer_from(Script script) {
        struct Played {
            std::mutex mutex;
            Script script;
            std::size_t next_pull = 0;
            std::size_t next_block = 0;
        };
        auto played = std::make_shared<Played>();
        played->script = std::move(script);
        return [played](const Message& request) {
            std::lock_guard lock(played->mutex);
            switch (request.get_type()) {
                case ipc_tools::PASS_FIRST_RAW_BLOCK:
                case ipc_tools::PASS_NEXT_RAW_BLOCK:
                // First raw blocks, next raw blocks and batches all go to one push callable, which
                // tells them apart by type when it needs to.
                case ipc_tools::PASS_READ_BATCH: return played->script.push(request);
                case ipc_tools::GET_FIRST_CALLED_BLOCK:
                    if (played->next_pull < played->script.pulls.size()) {
                        // The cursor moves past the reply once sent; e.g. with two pulls scripted,
                        // the third GET_FIRST_CALLED_BLOCK gets NONE_PENDING.
                        return std::move(played->script.pulls[played->next_pull++]);
                    }
                    // Once the script is used up the server reports nothing pending, so the
                    // protocol keeps polling until the test stops it.
                    return simple_reply(ipc_tools::NONE_PENDING);
                case ipc_tools::GET_NEXT_CALLED_BLOCK:
                    if (played->next_block < played->script.next_blocks.size()) {
                        return std::move(played->script.next_blocks[played->next_block++]);
                    }
                    return simple_reply(ipc_tools::NONE_PENDING);
                // Every other request, such as NO_MORE_DATA, gets SUCCESS.
                default: return simple_reply(ipc_tools::SUCCESS);
            }
        };
    }

    // Declared before the adapter, so it is destroyed after the adapter that talks to it.
    ScriptedServer m_server;
    RequestBrokerAdapter m_adapter;
};

// The called block of read `tag`, with results of its own: `tag` bases of G.
CalledBlock called(std::uint32_t tag) {
    // A block whose results differ per read: called(3) gives strand "strand-3", sequence "GGG",
    // qstring "+++" and length 3; every other field keeps CalledBlock's default.
    CalledBlock block;
    block.read_tag = tag;
    block.strand_id = "strand-" + std::to_string(tag);
    block.sequence = std::string(tag, 'G');
    block.qstring = std::string(tag, '+');
    block.sequence_length = tag;
    return block;
}

// The type and read tags of every read push the server saw, in order.
using Pushes = std::vector<std::pair<ipc_tools::MessageType, std::vector<std::uint32_t>>>;
// Keeps only the three push types, with the tags each carried, in the order the server saw them;
// pulls and other requests are left out.
Pushes pushes(const ScriptedServer& server) {
    Pushes seen;
    for (const auto& request : server.requests()) {
        if (request.type == ipc_tools::PASS_READ_BATCH || request.type == ipc_tools::PASS_FIRST_RAW_BLOCK ||
            request.type == ipc_tools::PASS_NEXT_RAW_BLOCK) {
            seen.emplace_back(request.type, request.read_tags);
        }
    }
    return seen;
}

// Every request type in arrival order, pulls included, for tests that check the alternation of
// pushes and pulls.
std::vector<ipc_tools::MessageType> types_of(const std::vector<readferry_test::ScriptedRequest>& requests) {
    std::vector<ipc_tools::MessageType> types;
    for (const auto& request : requests) {
        types.push_back(request.type);
    }
    return types;
}

// A script whose only pull reply is `reply`; later pulls get NONE_PENDING.
Script one_pull(Message reply) {
    Script script;
    script.pulls.push_back(std::move(reply));
    return script;
}

}  // namespace

// Three blocks are joined in order: sequences of 5, 2 and 3 bases give "ACGTACCGGG" and length 10,
// moves 3 + 1 + 2 give 6, and probabilities 8 + 4 + 8 give 20 values, read as 10 rows of 2
// channels for the "C m" alphabet.
TEST(ReadProcessingProtocol, decodes_a_read_in_three_called_blocks) {
    CalledBlock first;
    first.num_blocks = 3;
    first.duration = 1000;
    first.trimmed_samples = 100;
    first.sequence = "ACGTA";
    first.qstring = "+++++";
    first.sequence_length = 10;
    first.moves = std::vector<std::uint8_t>{1, 0, 1};
    first.base_mod_alphabet = "C m";  // two channels
    first.base_mod_probs = std::vector<std::uint8_t>(8, 7);
    // Orientation 1 is expected to come out as "+" below.
    first.strand_orientation = 1;
    first.poly_tail_length = -1;
    first.split_point = 0;
    // The later blocks copy the first and change only their per-block results, so shared fields
    // such as duration and num_blocks agree.
    CalledBlock second = first;
    second.sequence = "CC";
    second.qstring = "##";
    second.moves = std::vector<std::uint8_t>{1};
    second.base_mod_probs = std::vector<std::uint8_t>(4, 8);
    CalledBlock third = first;
    third.sequence = "GGG";
    third.qstring = "$$$";
    third.moves = std::vector<std::uint8_t>{1, 1};
    third.base_mod_probs = std::vector<std::uint8_t>(8, 9);

    // One pull brings the first block; the two next-block replies answer the protocol's two
    // further requests in order.
    Script script = one_pull(readferry_test::first_called_block(first));
    script.next_blocks.push_back(readferry_test::next_called_block(second));
    script.next_blocks.push_back(readferry_test::next_called_block(third));
    Harness harness(std::move(script));
    harness.protocol.set_enable_moves(true);
    harness.queue(1, 1000);

    // The run stops once the joined read is handed out; only then are its results checked.
    const ErrorState result = harness.run([&] { return harness.buffer.num_reads_out() == 1; });
    EXPECT_EQ(result, ErrorState{});

    auto reads = harness.reads_out();
    ASSERT_EQ(reads.size(), 1u);
    const ReadHolder& read = reads.front();
    EXPECT_EQ(text_of(read, ReadHolder::dataset::sequence), "ACGTACCGGG");
    EXPECT_EQ(text_of(read, ReadHolder::dataset::qstring), "+++++##$$$");
    EXPECT_EQ(read.datasets.at(ReadHolder::dataset::movement).count(), 6u);
    const auto& probs = read.datasets.at(ReadHolder::dataset::base_mod_probs);
    EXPECT_EQ(probs.rows(), 10u);
    EXPECT_EQ(probs.cols(), 2u);
    EXPECT_EQ(probs.count(), 20u);
    EXPECT_EQ(value_of<std::string>(read, "strand_orientation"), "+");
    EXPECT_EQ(value_of<std::int32_t>(read, "poly_tail_length"), -1);
    EXPECT_EQ(value_of<std::int32_t>(read, "split_point"), 0);
    // 900 is the duration of 1000 less the 100 trimmed samples.
    EXPECT_EQ(value_of<std::uint64_t>(read, "trimmed_duration"), 900u);
    EXPECT_EQ(value_of<std::uint64_t>(read, "num_events"), 200u);
    EXPECT_EQ(value_of<std::uint64_t>(read, "trimmed_events"), 180u);
    EXPECT_EQ(value_of<std::string>(read, "base_mod_alphabet"), "C m");

    // Moves were asked for, and each further block was asked for by tag and strand id.
    const auto pulls = harness.server().requests(ipc_tools::GET_FIRST_CALLED_BLOCK);
    // The first pull's number is expected to be 1 once moves are enabled.
    ASSERT_FALSE(pulls.empty());
    EXPECT_EQ(pulls.front().number, 1u);
    const auto next = harness.server().requests(ipc_tools::GET_NEXT_CALLED_BLOCK);
    // Two further requests for a read of three blocks, each naming read 1, its strand and this
    // connection.
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].number, 1u);
    EXPECT_EQ(next[0].text, "strand-1");
    EXPECT_EQ(next[0].connection_id, CONNECTION_ID);
}

// A poly tail length of -2 and a split point of -1 are expected to leave those keys out of the
// metadata, and a default orientation to come out as "?".
TEST(ReadProcessingProtocol, optional_results_follow_what_the_server_sent) {
    CalledBlock plain;
    plain.poly_tail_length = -2;
    plain.split_point = -1;
    // A genome name of 252 characters is taken; one of 253 (TOO_LONG below) is refused.
    CalledAlignment long_name{std::string(252, 'g'), 10, 1, "r1\t0\tchr\t11", "chr\t10\t20"};
    CalledAlignment no_bed{"chr2", 5, 0, "r1\t256\tchr2\t6", "chr2\t0\t1"};
    plain.alignments = {long_name, no_bed};
    Harness harness(one_pull(readferry_test::first_called_block(plain)));
    harness.queue(1, 1000);

    EXPECT_EQ(harness.run([&] { return harness.buffer.num_reads_out() == 1; }), ErrorState{});
    auto reads = harness.reads_out();
    ASSERT_EQ(reads.size(), 1u);
    const ReadHolder& read = reads.front();
    EXPECT_FALSE(read.datasets.contains(ReadHolder::dataset::movement));
    EXPECT_FALSE(read.datasets.contains(ReadHolder::dataset::base_mod_probs));
    EXPECT_FALSE(read.metadata.exists("poly_tail_length"));
    EXPECT_FALSE(read.metadata.exists("split_point"));
    EXPECT_FALSE(read.metadata.exists("base_mod_context"));
    EXPECT_EQ(value_of<std::string>(read, "base_mod_alphabet"), "");
    EXPECT_EQ(value_of<std::string>(read, "strand_orientation"), "?");
    // SAM records of several alignments are expected joined with a newline, while the BED lines
    // are expected run together with no separator.
    EXPECT_EQ(value_of<std::string>(read, "alignment_sam_record"), "r1\t0\tchr\t11\nr1\t256\tchr2\t6");
    EXPECT_EQ(value_of<std::string>(read, "alignment_bed_lines"), "chr\t10\t20chr2\t0\t1");
    EXPECT_EQ(read.datasets.at(ReadHolder::dataset::align_results).count(), 2u);
}

// Replies no well-behaved server sends: each ends the traffic with its error, the read
// stays in flight, and nothing is read or written out of bounds.
struct BadReplyCase {
    // Used as the instance name of the case.
    const char* name;
    // Changes a default CalledBlock into the bad reply.
    std::function<void(CalledBlock&)> spoil;
    ConnectionError error;
    std::string message;
};

class BadCalledRead : public ::testing::TestWithParam<BadReplyCase> {};

// The read stays submitted and none is handed out, so a new connection can send it again.
TEST_P(BadCalledRead, ends_the_traffic_with_its_error_and_keeps_the_read) {
    CalledBlock block;
    GetParam().spoil(block);
    Harness harness(one_pull(readferry_test::first_called_block(block)));
    harness.queue(1, 1000);

    // No stop condition: each bad reply must end the traffic by itself.
    const ErrorState result = harness.run();
    EXPECT_EQ(result.error, GetParam().error);
    EXPECT_EQ(result.message, GetParam().message);
    EXPECT_EQ(harness.buffer.num_submitted_reads(), 1u);
    EXPECT_EQ(harness.buffer.num_reads_out(), 0u);
}

// One character over the 252 taken in the test above.
const std::string TOO_LONG(253, 'x');

// Each case is named by its `name` through the last lambda, so failures name the spoiled field.
INSTANTIATE_TEST_SUITE_P(
    Decoding, BadCalledRead,
    ::testing::Values(
        BadReplyCase{"unknown_tag", [](CalledBlock& b) { b.read_tag = 77; }, ConnectionError::bad_reply,
                     "Returned read does not belong to this client: 77"},
        BadReplyCase{"zero_duration", [](CalledBlock& b) { b.duration = 0; }, ConnectionError::failed,
                     "Duration metadata missing for submitted read: 1"},
        BadReplyCase{"genome_name_too_long",
                     [](CalledBlock& b) { b.alignments = {CalledAlignment{TOO_LONG, 0, 0, "", ""}}; },
                     ConnectionError::bad_reply,
                     "Alignment genome name " + TOO_LONG + " exceeds maximum allowed size of 253"},
        BadReplyCase{"no_called_data", [](CalledBlock& b) { b.called_data = false; },
                     ConnectionError::invalid_response,
                     "Invalid called read from server, missing called_data for read: 1"},
        BadReplyCase{"no_strand_id", [](CalledBlock& b) { b.strand_id.reset(); }, ConnectionError::invalid_response,
                     "Invalid called read from server, missing strand_id for read: 1"},
        BadReplyCase{"no_sequence", [](CalledBlock& b) { b.sequence.reset(); }, ConnectionError::invalid_response,
                     "Invalid called read from server, missing sequence for read: 1"},
        BadReplyCase{"no_qstring", [](CalledBlock& b) { b.qstring.reset(); }, ConnectionError::invalid_response,
                     "Invalid called read from server, missing qstring for read: 1"},
        BadReplyCase{"no_model", [](CalledBlock& b) { b.model_version_id.reset(); },
                     ConnectionError::invalid_response,
                     "Invalid called read from server, missing model_version_id for read: 1"},
        BadReplyCase{"no_base_mod_probs",
                     [](CalledBlock& b) {
                         // An alphabet is given but no probability table is written, which fails
                         // the transport's check before the protocol decodes the block.
                         b.base_mod_alphabet = "C";
                         b.base_mod_probs_written = false;
                     },
                     // The transport's verification already refuses such a frame.
                     ConnectionError::bad_reply,
                     "Error parsing reply from server for request: GET_FIRST_CALLED_BLOCK. Invalid MessageData in "
                     "Message."},
        BadReplyCase{"strand_orientation_out_of_range", [](CalledBlock& b) { b.strand_orientation = 5; },
                     ConnectionError::invalid_response,
                     "Invalid called read from server, strand orientation 5 for read: 1"},
        BadReplyCase{"fewer_probabilities_than_sequence_by_channels",
                     [](CalledBlock& b) {
                         b.base_mod_alphabet = "C m";
                         // With the default sequence "ACGT", 4 bases by 2 channels make 8 expected
                         // values.
                         b.base_mod_probs = std::vector<std::uint8_t>(3, 1);  // 4 bases x 2 channels = 8
                     },
                     ConnectionError::invalid_response,
                     "Invalid called read from server, 3 modified base probabilities where 8 were expected for read: 1"},
        BadReplyCase{"more_probabilities_than_sequence_by_channels",
                     [](CalledBlock& b) {
                         b.base_mod_alphabet = "C";
                         // One channel over 4 bases expects 4 values; 100 are refused rather than
                         // truncated.
                         b.base_mod_probs = std::vector<std::uint8_t>(100, 1);
                     },
                     ConnectionError::invalid_response,
                     "Invalid called read from server, 100 modified base probabilities where 4 were expected for read: 1"},
        BadReplyCase{"more_blocks_than_bases",
                     [](CalledBlock& b) { b.num_blocks = 4294967295u; },
                     ConnectionError::invalid_response,
                     "Invalid called read from server, 4294967295 blocks for a sequence of 4 bases for read: 1"},
        BadReplyCase{"next_block_never_answered_properly",
                     [](CalledBlock& b) { b.num_blocks = 2; },  // the script answers NONE_PENDING
                     ConnectionError::invalid_response,
                     "Failed to get next block from server, invalid reply: NONE_PENDING"}),
    [](const auto& info) { return std::string(info.param.name); });

// One bad entry refuses the whole batch: its good block for read 1 is not taken either, so the
// read stays submitted.
TEST(ReadProcessingProtocol, a_batch_with_a_bad_block_is_refused_whole) {
    CalledBlock good;
    CalledBlock unknown;
    unknown.read_tag = 99;
    CalledBlock repeated = good;
    // Two batches, each run on a fresh harness: one naming a read never sent, one returning read 1
    // twice.
    for (const auto& blocks : {std::vector<CalledBlock>{good, unknown}, std::vector<CalledBlock>{good, repeated}}) {
        Harness harness(one_pull(readferry_test::completed_batch(blocks)));
        harness.queue(1, 500);
        const ErrorState result = harness.run();
        EXPECT_EQ(result, (ErrorState{ConnectionError::invalid_response,
                                      "Failed to pull from server, incorrectly formed read batch."}));
        EXPECT_EQ(harness.buffer.num_reads_out(), 0u);
        EXPECT_EQ(harness.buffer.num_submitted_reads(), 1u);
    }
}

// The first pull brings an empty batch, which is expected to end nothing; the second returns both
// reads, each with the default sequence "ACGT".
TEST(ReadProcessingProtocol, a_batch_returns_its_reads_and_an_empty_one_is_nothing) {
    CalledBlock one;
    CalledBlock two;
    two.read_tag = 2;
    two.strand_id = "strand-2";
    Script script;
    script.pulls.push_back(readferry_test::completed_batch({}));
    script.pulls.push_back(readferry_test::completed_batch({one, two}));
    Harness harness(std::move(script));
    std::list<ReadHolder> reads;
    reads.push_back(flat_read(1, 400));
    reads.push_back(flat_read(2, 400));
    // Queued together, two reads of 400 samples fit in one block of 1000 and go out as a single
    // batch.
    ASSERT_EQ(harness.buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);

    EXPECT_EQ(harness.run([&] { return harness.buffer.num_reads_out() == 2; }), ErrorState{});
    std::vector<std::uint64_t> tags;
    for (const auto& read : harness.reads_out()) {
        tags.push_back(read.read_tag);
        EXPECT_EQ(text_of(read, ReadHolder::dataset::sequence), "ACGT");
    }
    EXPECT_EQ(tags, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(harness.server().requests(ipc_tools::PASS_READ_BATCH).size(), 1u);
}

// The piece comes back before its parent; both are expected out only once the parent returns, the
// parent first.
TEST(ReadProcessingProtocol, pieces_of_a_split_read_follow_their_parent) {
    CalledBlock piece;
    piece.sub_tag = 1;
    piece.split_point = 600;
    piece.strand_id = "piece-strand";
    piece.sequence = "TT";
    piece.qstring = "!!";
    piece.sequence_length = 2;
    CalledBlock parent;
    Script script;
    script.pulls.push_back(readferry_test::first_called_block(piece));
    script.pulls.push_back(readferry_test::first_called_block(parent));
    Harness harness(std::move(script));
    harness.queue(1, 1000);

    EXPECT_EQ(harness.run([&] { return harness.buffer.num_reads_out() == 2; }), ErrorState{});
    auto reads = harness.reads_out();
    ASSERT_EQ(reads.size(), 2u);
    // The parent keeps sub_tag 0 and the default sequence; the piece keeps its own sequence,
    // strand and split point and is expected to carry raw data.
    EXPECT_EQ(reads.front().sub_tag, 0u);
    EXPECT_EQ(text_of(reads.front(), ReadHolder::dataset::sequence), "ACGT");
    EXPECT_EQ(reads.back().sub_tag, 1u);
    EXPECT_EQ(reads.back().read_tag, 1u);
    EXPECT_EQ(text_of(reads.back(), ReadHolder::dataset::sequence), "TT");
    EXPECT_EQ(value_of<std::string>(reads.back(), "strand_id"), "piece-strand");
    EXPECT_EQ(value_of<std::int32_t>(reads.back(), "split_point"), 600);
    EXPECT_TRUE(reads.back().datasets.contains(ReadHolder::dataset::raw_data));
}

// Same parent and piece as above, in one batch and in the opposite order.
TEST(ReadProcessingProtocol, a_piece_after_its_parent_in_a_batch_gets_its_own_results) {
    CalledBlock parent;
    CalledBlock piece;
    piece.sub_tag = 1;
    piece.sequence = "TT";
    piece.qstring = "!!";
    piece.sequence_length = 2;
    piece.strand_id = "piece-strand";
    Harness harness(one_pull(readferry_test::completed_batch({parent, piece})));
    harness.queue(1, 500);

    EXPECT_EQ(harness.run([&] { return harness.buffer.num_reads_out() == 2; }), ErrorState{});
    auto reads = harness.reads_out();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(text_of(reads.front(), ReadHolder::dataset::sequence), "ACGT");
    EXPECT_EQ(text_of(reads.back(), ReadHolder::dataset::sequence), "TT");
}

// One push reply that must end the traffic, for either a long read or a batch.
struct PushCase {
    const char* name;
    std::uint64_t samples;  // 2500: three blocks of 1000; 400: two such reads go as a batch
    std::function<Message(const Message&, int)> reply;  // given the push number, from 0
    ErrorState expected;
};

class PushReply : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushReply, ends_the_traffic_and_keeps_the_read_queued) {
    Script script;
    // Shared by every copy of the push callable, so the push number keeps counting across copies.
    auto pushes = std::make_shared<int>(0);
    script.push = [reply = GetParam().reply, pushes](const Message& request) { return reply(request, (*pushes)++); };
    Harness harness(std::move(script));
    // Reads under the block size of 1000 go two to a batch; 2500 samples go as blocks.
    const bool batch = GetParam().samples < 1000;
    std::list<ReadHolder> reads;
    reads.push_back(flat_read(5, GetParam().samples));
    if (batch) {
        reads.push_back(flat_read(6, GetParam().samples));
    }
    ASSERT_EQ(harness.buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);

    EXPECT_EQ(harness.run(), GetParam().expected);
    // After a failed push every read is back in the queue and none is counted as submitted.
    EXPECT_EQ(harness.buffer.num_queued_reads(), batch ? 2u : 1u);
    EXPECT_EQ(harness.buffer.num_submitted_reads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pushing, PushReply,
    ::testing::Values(
        PushCase{"batch_answered_with_another_type", 400,
                 [](const Message&, int) { return simple_reply(ipc_tools::RAW_BLOCK_ACCEPTED); },
                 {ConnectionError::invalid_response,
                  "Failed to push to server, invalid reply: RAW_BLOCK_ACCEPTED from basecall server when passing read "
                  "batch with first read: 5"}},
        PushCase{"block_answered_with_another_type", 2500,
                 [](const Message&, int) { return simple_reply(ipc_tools::BATCH_ACCEPTED); },
                 {ConnectionError::invalid_response,
                  "Failed to push to server, invalid reply: BATCH_ACCEPTED from basecall server when passing raw read "
                  "data for read: 5"}},
        PushCase{"later_block_refused", 2500,
                 [](const Message&, int n) {
                     // The first block is accepted and every later one gets NOT_READY, which is
                     // expected to be a bad reply, unlike NOT_READY for a first block (next test).
                     return simple_reply(n == 0 ? ipc_tools::RAW_BLOCK_ACCEPTED : ipc_tools::NOT_READY);
                 },
                 {ConnectionError::bad_reply,
                  "Server accepted first block of read, but then rejected subsequent block for read: 5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// NOT_READY for a first block is not an error: the protocol keeps offering the first block and
// never sends a next one.
TEST(ReadProcessingProtocol, a_server_that_is_never_ready_keeps_the_read_queued) {
    Script script;
    script.push = [](const Message&) { return simple_reply(ipc_tools::NOT_READY); };
    Harness harness(std::move(script));
    harness.queue(1, 2500);

    const ScriptedServer& server = harness.server();
    // Stops after three offers of the first block, enough to show it retries.
    EXPECT_EQ(harness.run([&] { return server.requests(ipc_tools::PASS_FIRST_RAW_BLOCK).size() >= 3; }), ErrorState{});
    EXPECT_EQ(harness.buffer.num_queued_reads(), 1u);
    EXPECT_TRUE(server.requests(ipc_tools::PASS_NEXT_RAW_BLOCK).empty());
}

// Read 1 goes alone while the server holds its answer; reads 2, 3 and 4 are queued meanwhile and
// must leave as {2, 3} in a batch and then {4} as its block.
TEST(ReadProcessingProtocol, reads_queued_while_a_push_is_answered_go_out_together) {
    std::promise<void> more_queued;
    // Shared so the push callable can be copied while every copy waits on the same promise.
    std::shared_future<void> released = more_queued.get_future().share();
    Script script;
    script.push = [released](const Message& request) {
        released.wait();  // the first push is answered once the other reads wait behind it
        return simple_reply(request.get_type() == ipc_tools::PASS_READ_BATCH ? ipc_tools::BATCH_ACCEPTED
                                                                             : ipc_tools::RAW_BLOCK_ACCEPTED);
    };
    Harness harness(std::move(script));
    harness.queue(1, 300);
    const ScriptedServer& server = harness.server();
    bool queued = false;
    EXPECT_EQ(harness.run([&] {
        // `done` is called repeatedly; the flag makes the extra reads be queued once, as soon as
        // the first push has arrived.
        if (!queued && server.requests(ipc_tools::PASS_FIRST_RAW_BLOCK).size() == 1) {
            harness.queue(2, 300);
            harness.queue(3, 300);
            harness.queue(4, 600);  // 1200 samples: over the block of 1000, so it goes next
            queued = true;
            // Releases the held push only after the reads are queued, so they are all waiting when
            // the protocol next picks what to send.
            more_queued.set_value();
        }
        return harness.buffer.num_submitted_reads() == 4;
    }),
              ErrorState{});

    std::vector<std::vector<std::uint32_t>> pushed;
    for (const auto& request : server.requests()) {
        if (request.type == ipc_tools::PASS_FIRST_RAW_BLOCK || request.type == ipc_tools::PASS_READ_BATCH) {
            pushed.push_back(request.read_tags);
        }
    }
    // Pushes of first raw blocks and batches only, each with its tags.
    EXPECT_EQ(pushed, (std::vector<std::vector<std::uint32_t>>{{1}, {2, 3}, {4}}));
    EXPECT_EQ(server.requests(ipc_tools::PASS_READ_BATCH).size(), 1u);
}

// A NONE_PENDING reply carrying a number of 1; the test expects both submitted reads to be
// dropped, with none handed out and no error.
TEST(ReadProcessingProtocol, lost_reads_are_dropped_from_the_submitted_set) {
    Script script;
    script.pulls.push_back(simple_reply(ipc_tools::NONE_PENDING, 1));
    Harness harness(std::move(script));
    std::list<ReadHolder> reads;
    reads.push_back(flat_read(1, 400));
    reads.push_back(flat_read(2, 400));
    ASSERT_EQ(harness.buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);

    // Runs until the buffer reports every read processed.
    EXPECT_EQ(harness.run([&] { return harness.buffer.all_reads_processed(); }), ErrorState{});
    EXPECT_EQ(harness.buffer.num_submitted_reads(), 0u);
    EXPECT_EQ(harness.buffer.num_reads_out(), 0u);
}

// The announcement is expected once per connection, however many idle passes follow it.
TEST(ReadProcessingProtocol, no_more_data_is_sent_once_per_connection) {
    Harness harness{Script{}};
    harness.protocol.set_no_more_data();
    const ScriptedServer& server = harness.server();
    // Let several idle passes go by after the announcement.
    std::optional<std::chrono::steady_clock::time_point> sent;
    // Records when the first NO_MORE_DATA arrives and stops the run 150 ms later, so repeats would
    // have time to show.
    auto enough = [&] {
        if (!sent && !server.requests(ipc_tools::NO_MORE_DATA).empty()) {
            sent = std::chrono::steady_clock::now();
        }
        return sent && std::chrono::steady_clock::now() - *sent > 150ms;
    };
    EXPECT_EQ(harness.run(enough), ErrorState{});
    EXPECT_EQ(server.requests(ipc_tools::NO_MORE_DATA).size(), 1u);

    // A new connection is told again.
    Harness reconnected{Script{}};
    reconnected.protocol.set_no_more_data();
    reconnected.protocol.set_connection_id("client-8");
    EXPECT_EQ(reconnected.run([&] { return reconnected.server().requests(ipc_tools::NO_MORE_DATA).size() == 1; }),
              ErrorState{});
    EXPECT_EQ(reconnected.server().requests(ipc_tools::NO_MORE_DATA).front().connection_id, "client-8");
}

// A heartbeat echo is not a valid reply to a pull; the read stays submitted.
TEST(ReadProcessingProtocol, other_replies_to_a_pull_end_the_traffic) {
    Harness harness(one_pull(simple_reply(ipc_tools::HEARTBEAT_ECHO)));
    harness.queue(1, 500);
    EXPECT_EQ(harness.run(), (ErrorState{ConnectionError::invalid_response,
                                         "Failed to pull from server, invalid reply: HEARTBEAT_ECHO"}));
    EXPECT_EQ(harness.buffer.num_submitted_reads(), 1u);
}

// A push that is not answered in time ends the traffic as timed out, and the read goes back to the
// queue.
TEST(ReadProcessingProtocol, a_silent_server_ends_the_traffic_with_a_timeout) {
    Script script;
    script.push = [](const Message&) {
        std::this_thread::sleep_for(3s);  // longer than the broker's four polls of 500 ms
        return simple_reply(ipc_tools::BATCH_ACCEPTED);
    };
    Harness harness(std::move(script));
    harness.queue(1, 500);
    EXPECT_EQ(harness.run().error, ConnectionError::timed_out);
    EXPECT_EQ(harness.buffer.num_queued_reads(), 1u);
}

// The first block announces a million blocks, but only 2000 next blocks are scripted; a stop after
// 50 must end the fetching before they are all requested.
TEST(ReadProcessingProtocol, a_stop_ends_the_fetching_of_a_read_with_endless_blocks) {
    CalledBlock endless;
    endless.num_blocks = 1000000;
    endless.sequence_length = 1000000;
    // Each next block adds one base, so the read never completes within the script.
    Script script = one_pull(readferry_test::first_called_block(endless));
    CalledBlock next;
    next.sequence = "A";
    next.qstring = "+";
    for (int i = 0; i < 2000; ++i) {
        script.next_blocks.push_back(readferry_test::next_called_block(next));
    }
    Harness harness(std::move(script));
    harness.queue(1, 500);

    const ScriptedServer& server = harness.server();
    EXPECT_EQ(harness.run([&] { return server.requests(ipc_tools::GET_NEXT_CALLED_BLOCK).size() >= 50; }),
              ErrorState{});
    // Fewer than 2000 requests show the loop checks the stop between blocks.
    EXPECT_LT(server.requests(ipc_tools::GET_NEXT_CALLED_BLOCK).size(), 2000u);
    EXPECT_EQ(harness.buffer.num_submitted_reads(), 1u) << "the read stays in flight";
    EXPECT_EQ(harness.buffer.num_reads_out(), 0u);
}

// Well-formed replies with hostile content: values at the ends of their ranges, sizes that
// disagree with the bytes, huge texts. Each is either refused with its error state or taken
// as it stands; either way no allocation grows with a stated size, and what was taken
// renders into SAM records or is refused there with a runtime_error.
namespace {

// Largest single allocation allowed while a hostile reply is decoded: 64 MiB.
constexpr std::size_t ALLOCATION_BOUND = 64u << 20;
// 8 MiB of text, taken as a strand id below while staying under the allocation bound.
const std::string HUGE_TEXT(8u << 20, 's');

// Whether SAM and BED lines are expected from the taken read or a runtime_error instead.
enum class Rendering { lines, refused };

struct HostileCase {
    const char* name;
    std::function<void(CalledBlock&)> spoil;
    std::optional<ErrorState> refused;  // unset: the read is taken
    Rendering rendering = Rendering::lines;
    std::function<void(const ReadHolder&)> check = [](const ReadHolder&) {};
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileCalledRead : public ::testing::TestWithParam<HostileCase> {};

}  // namespace

// Each case is either refused with its exact error state or taken and checked, and in both cases
// no single allocation may reach 64 MiB.
TEST_P(HostileCalledRead, is_refused_or_taken_with_bounded_memory) {
    const HostileCase& c = GetParam();
    CalledBlock block;
    c.spoil(block);
    Harness harness(one_pull(readferry_test::first_called_block(block)));
    harness.queue(1, 1000);

    // Reset after the harness is built, so only allocations made during the run count.
    readferry_test::reset_largest_allocation();
    const ErrorState result = harness.run([&] { return harness.buffer.num_reads_out() > 0; });
    EXPECT_LT(readferry_test::largest_allocation(), ALLOCATION_BOUND);
    // A refused read stays submitted and none is handed out.
    if (c.refused) {
        EXPECT_EQ(result, *c.refused);
        EXPECT_EQ(harness.buffer.num_submitted_reads(), 1u);
        EXPECT_EQ(harness.buffer.num_reads_out(), 0u);
        return;
    }
    EXPECT_EQ(result, ErrorState{});
    const auto reads = harness.reads_out();
    ASSERT_EQ(reads.size(), 1u);
    c.check(reads.front());
    // A read that was taken must still either render into lines or be refused by the alignment
    // helper with a runtime_error.
    if (c.rendering == Rendering::lines) {
        EXPECT_FALSE(interfaces::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(reads.front(), 128, true)
                         .empty());
    } else {
        EXPECT_THROW(interfaces::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(reads.front(), 128, true),
                     std::runtime_error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    HostileContent, HostileCalledRead,
    ::testing::Values(
        // A stated move count once sized an allocation of 4 GiB before a move was read.
        HostileCase{"move_count_of_2_to_the_32_minus_1",
                    [](CalledBlock& b) {
                        // Four moves on the wire against a stated count of 2^32 − 1: the read
                        // keeps the four.
                        b.moves = std::vector<std::uint8_t>{1, 0, 1, 1};
                        b.num_moves = 4294967295u;
                    },
                    std::nullopt, Rendering::lines,
                    [](const ReadHolder& read) {
                        EXPECT_EQ(read.datasets.at(ReadHolder::dataset::movement).count(), 4u);
                    }},
        HostileCase{"sequence_length_of_2_to_the_32_minus_1_without_modified_bases",
                    [](CalledBlock& b) { b.sequence_length = 4294967295u; }, std::nullopt, Rendering::lines,
                    [](const ReadHolder& read) {
                        // The stated length is kept as metadata while the sequence stays the four
                        // bases sent.
                        EXPECT_EQ(text_of(read, ReadHolder::dataset::sequence), "ACGT");
                        EXPECT_EQ(value_of<std::uint64_t>(read, "sequence_length"), 4294967295u);
                    }},
        HostileCase{"sequence_length_of_2_to_the_32_minus_1_with_modified_bases",
                    [](CalledBlock& b) {
                        // With modified bases the stated length sizes the expected table:
                        // 4294967295 × 2 channels = 8589934590, computed without wrapping, so 8
                        // values are refused.
                        b.sequence_length = 4294967295u;
                        b.base_mod_alphabet = "C m";
                        b.base_mod_probs = std::vector<std::uint8_t>(8, 1);
                    },
                    ErrorState{ConnectionError::invalid_response,
                               "Invalid called read from server, 8 modified base probabilities where 8589934590 were "
                               "expected for read: 1"}},
        HostileCase{"modified_base_alphabet_of_a_million_channels",
                    [](CalledBlock& b) {
                        // "C" followed by a million " m" gives 1,000,001 channels; over 4 bases
                        // that expects 4,000,004 values, refused before any table is built.
                        std::string alphabet = "C";
                        for (int i = 0; i < 1000000; ++i) {
                            alphabet += " m";
                        }
                        b.base_mod_alphabet = alphabet;
                        b.base_mod_probs = std::vector<std::uint8_t>(8, 1);
                    },
                    ErrorState{ConnectionError::invalid_response,
                               "Invalid called read from server, 8 modified base probabilities where 4000004 were "
                               "expected for read: 1"}},
        HostileCase{"alignment_at_the_ends_of_the_integer_range",
                    [](CalledBlock& b) {
                        // Alignment numbers at both ends of the int32 range are taken, and the one
                        // BED line is kept.
                        b.alignments = {CalledAlignment{"chr1", std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max(),
                                                        "read\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t++++", "chr1\t0\t4\tx"}};
                    },
                    std::nullopt, Rendering::lines,
                    [](const ReadHolder& read) {
                        const auto lines =
                            interfaces::ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(read);
                        ASSERT_EQ(lines.size(), 1u);
                        EXPECT_EQ(lines.front().bed_lines, std::vector<std::string>{"chr1\t0\t4\tx"});
                    }},
        HostileCase{"negative_bed_hits",
                    [](CalledBlock& b) {
                        // A negative third field leaves no BED lines, while the SAM record is
                        // still taken.
                        b.alignments = {CalledAlignment{"chr1", 5, -3, "read\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\t++++",
                                                        "chr1\t0\t4\tx"}};
                    },
                    std::nullopt, Rendering::lines,
                    [](const ReadHolder& read) {
                        const auto lines =
                            interfaces::ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(read);
                        ASSERT_EQ(lines.size(), 1u);
                        EXPECT_TRUE(lines.front().bed_lines.empty());
                    }},
        HostileCase{"strand_id_of_8_mib", [](CalledBlock& b) { b.strand_id = HUGE_TEXT; }, std::nullopt,
                    Rendering::lines,
                    [](const ReadHolder& read) {
                        EXPECT_EQ(value_of<std::string>(read, "strand_id").size(), HUGE_TEXT.size());
                    }},
        HostileCase{"qualities_shorter_than_the_sequence", [](CalledBlock& b) { b.qstring = "+"; }, std::nullopt,
                    Rendering::refused}),
    [](const auto& info) { return std::string(info.param.name); });

// Replies of the wrong kind, or of reads that are not (or no longer) in flight: each ends
// the traffic with its error and no read is handed out twice.
TEST(ReadProcessingProtocol, hostile_reply_sequences_end_the_traffic_and_hand_out_no_read_twice) {
    // Two reads are queued so that a pull follows the first return; each case's expected reads_out
    // says how many were handed out before the bad reply.
    CalledBlock one;
    // Same read tag with sub_tag 1: a piece of read 1 that arrives after read 1 has returned must
    // still be refused.
    CalledBlock piece_of_one = one;
    piece_of_one.sub_tag = 1;
    CalledBlock long_read = one;
    // Two blocks, so the protocol asks for a next block and receives the scripted reply.
    long_read.num_blocks = 2;
    struct Case {
        const char* name;
        Script script;
        ErrorState expected;
        std::size_t reads_out;
    };
    const auto pulls = [](std::vector<Message> replies, std::vector<Message> next = {}) {
        Script script;
        script.pulls = std::move(replies);
        script.next_blocks = std::move(next);
        return script;
    };
    const auto two = [](Message a, Message b) {
        std::vector<Message> replies;
        replies.push_back(std::move(a));
        replies.push_back(std::move(b));
        return replies;
    };
    const auto single = [](Message a) {
        std::vector<Message> replies;
        replies.push_back(std::move(a));
        return replies;
    };
    std::vector<Case> cases;
    // The second copy of read 1 is refused as not belonging to this client, since read 1 was
    // already handed out.
    cases.push_back({"a read returned twice",
                     pulls(two(readferry_test::first_called_block(one), readferry_test::first_called_block(one))),
                     {ConnectionError::bad_reply, "Returned read does not belong to this client: 1"},
                     1});
    cases.push_back({"a piece of a read already returned",
                     pulls(two(readferry_test::first_called_block(one), readferry_test::first_called_block(piece_of_one))),
                     {ConnectionError::bad_reply, "Returned read does not belong to this client: 1"},
                     1});
    cases.push_back({"a next block as the reply to a pull", pulls(single(readferry_test::next_called_block(one))),
                     {ConnectionError::invalid_response,
                      "Failed to pull from server, invalid reply: RETURN_NEXT_CALLED_BLOCK"},
                     0});
    cases.push_back({"an acceptance as the reply to a pull", pulls(single(simple_reply(ipc_tools::BATCH_ACCEPTED))),
                     {ConnectionError::invalid_response, "Failed to pull from server, invalid reply: BATCH_ACCEPTED"},
                     0});
    // The next-block request gets a first block instead and is refused; nothing is handed out.
    cases.push_back({"a first block as the reply to a next-block request",
                     pulls(single(readferry_test::first_called_block(long_read)),
                           single(readferry_test::first_called_block(one))),
                     {ConnectionError::invalid_response,
                      "Failed to get next block from server, invalid reply: RETURN_FIRST_CALLED_BLOCK"},
                     0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(std::move(c.script));
        harness.queue(1, 500);  // two reads in flight together, so that a pull follows the first return
        harness.queue(2, 500);
        EXPECT_EQ(harness.run(), c.expected);
        EXPECT_EQ(harness.reads_out().size(), c.reads_out);
        // Whatever was not handed out stays submitted: 2 − reads_out.
        EXPECT_EQ(harness.buffer.num_submitted_reads(), 2u - c.reads_out);
    }
}

// A reply that comes after the client stopped waiting goes to a connection that is gone: after
// registering again the read is sent again and comes back once, with the new reply's content.
TEST(ReadProcessingProtocol, a_reply_after_the_timeout_is_never_taken_for_a_later_one) {
    // The first pull sleeps past the timeout and then answers "TTTT"; after registering again the
    // second pull answers "ACGT", which is the only content expected out.
    CalledBlock late;
    late.sequence = "TTTT";
    const CalledBlock timely;  // ACGT
    // The handler captures these by reference; they are declared before the harness, which is
    // destroyed first, so they outlive every call.
    std::atomic<int> pulls{0};
    Harness harness([&](const Message& request) {
        switch (request.get_type()) {
            case ipc_tools::PASS_READ_BATCH: return simple_reply(ipc_tools::BATCH_ACCEPTED);
            case ipc_tools::PASS_FIRST_RAW_BLOCK: return simple_reply(ipc_tools::RAW_BLOCK_ACCEPTED);
            case ipc_tools::GET_FIRST_CALLED_BLOCK:
                if (pulls++ == 0) {
                    std::this_thread::sleep_for(3s);  // longer than the broker's four polls of 500 ms
                    return readferry_test::first_called_block(late);
                }
                return readferry_test::first_called_block(timely);
            default: return simple_reply(ipc_tools::SUCCESS);
        }
    });
    harness.queue(1, 500);

    // Runs in this thread: the timeout ends the traffic by itself.
    const ErrorState first = harness.run_to_its_end();
    EXPECT_EQ(first.error, ConnectionError::timed_out) << to_string(first);
    ASSERT_EQ(harness.buffer.num_submitted_reads(), 1u);

    // A new connection with a new id; the read is sent again and pulled once more.
    harness.register_again("client-8");
    EXPECT_EQ(harness.run([&] { return harness.buffer.num_reads_out() > 0; }), ErrorState{});
    const auto reads = harness.reads_out();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(text_of(reads.front(), ReadHolder::dataset::sequence), "ACGT");
    // Exactly two pulls: the late reply was never taken as the answer to the second.
    EXPECT_EQ(pulls.load(), 2);
}

// A piece the server split off starts from its read as it was submitted, wherever the read
// stands in the batch: none of the read's own results may stand in for the piece's.
TEST(ReadProcessingProtocol, a_piece_carries_none_of_its_reads_results_whatever_their_order_in_the_batch) {
    // The parent carries barcode, UMI, scaling, duplex, modified-base and alignment results; the
    // piece carries only its own strand and sequence.
    CalledBlock parent;
    parent.barcode_arrangement = "barcode01";
    parent.umi_tag_sequence = "ACGTTT";
    parent.scaling_version = "scaling-9";
    parent.duplex_strand_1 = "strand-a";
    parent.duplex_strand_2 = "strand-b";
    parent.base_mod_alphabet = "C m";
    parent.base_mod_probs = std::vector<std::uint8_t>(8, 1);
    parent.alignments = {CalledAlignment{"chr1", 5, 1, "strand-1\t0\tchr1\t6\t60\t4M\t*\t0\t0\tACGT\t++++",
                                         "chr1\t0\t4\tx"}};
    CalledBlock piece;
    piece.sub_tag = 1;
    piece.strand_id = "piece-1";
    piece.sequence = "TTGG";
    const std::vector<std::string> results_of_the_read{
        "barcode_arrangement", "barcode_kit",     "barcode_front_score", "umi_tag_sequence",
        "scaling_version",     "duplex_strand_1", "duplex_strand_2",     "base_mod_context",
        "alignment_genome",    "alignment_sam_record", "alignment_bed_lines", "alignment_genome_start"};
    // Both orders within the batch must give the same outcome.
    for (const bool read_first : {true, false}) {
        SCOPED_TRACE(read_first ? "the read before its piece" : "the piece before its read");
        const std::vector<CalledBlock> blocks = read_first ? std::vector{parent, piece} : std::vector{piece, parent};
        Harness harness(one_pull(readferry_test::completed_batch(blocks)));
        harness.queue(1, 1000);

        EXPECT_EQ(harness.run([&] { return harness.buffer.num_reads_out() == 2; }), ErrorState{});
        const auto reads = harness.reads_out();
        ASSERT_EQ(reads.size(), 2u);
        const ReadHolder& read = reads.front();
        const ReadHolder& split = reads.back();
        ASSERT_EQ(read.sub_tag, 0u);
        ASSERT_EQ(split.sub_tag, 1u);
        // Each key must be on the read and absent from the piece.
        for (const auto& key : results_of_the_read) {
            EXPECT_TRUE(read.metadata.exists(key)) << key;
            EXPECT_FALSE(split.metadata.exists(key)) << key;
        }
        EXPECT_FALSE(split.datasets.contains(ReadHolder::dataset::align_results));
        EXPECT_FALSE(split.datasets.contains(ReadHolder::dataset::base_mod_probs));
        // The piece starts from the read as it was queued: its read_id and its 1000 samples of raw
        // data.
        EXPECT_EQ(value_of<std::string>(split, "read_id"), "read-1") << "the read's input";
        EXPECT_EQ(value_of<std::string>(split, "strand_id"), "piece-1");
        EXPECT_EQ(text_of(split, ReadHolder::dataset::sequence), "TTGG");
        EXPECT_EQ(split.datasets.at(ReadHolder::dataset::raw_data).count(), 1000u);
    }
}

// A read whose further called blocks could not all be fetched is sent again as it was passed:
// nothing of the unfinished reply (here a duration shorter than the signal) is written into it.
TEST(ReadProcessingProtocol, a_read_whose_further_blocks_time_out_is_sent_again_with_all_its_signal) {
    // A two-block read whose first block states a duration of 400 for 1000 samples; the request
    // for the second block times out.
    CalledBlock first;
    first.num_blocks = 2;
    first.duration = 400;
    first.sequence_length = 8;
    Harness harness([&](const Message& request) {
        switch (request.get_type()) {
            case ipc_tools::PASS_READ_BATCH: return simple_reply(ipc_tools::BATCH_ACCEPTED);
            case ipc_tools::PASS_FIRST_RAW_BLOCK: return simple_reply(ipc_tools::RAW_BLOCK_ACCEPTED);
            case ipc_tools::GET_FIRST_CALLED_BLOCK: return readferry_test::first_called_block(first);
            case ipc_tools::GET_NEXT_CALLED_BLOCK:
                std::this_thread::sleep_for(3s);  // longer than the broker's four polls of 500 ms
                return readferry_test::next_called_block(first);
            default: return simple_reply(ipc_tools::SUCCESS);
        }
    });
    harness.queue(1, 1000);

    // Runs until the timeout ends the traffic by itself.
    const ErrorState result = harness.run_to_its_end();
    ASSERT_EQ(result.error, ConnectionError::timed_out) << to_string(result);
    ASSERT_EQ(harness.buffer.num_submitted_reads(), 1u);

    harness.buffer.set_connection_id("client-8");  // registered again: the read is queued anew
    ASSERT_EQ(harness.buffer.num_queued_reads(), 1u);
    // The message the buffer would send next is expected to carry the read exactly as queued:
    // duration 1000, all 1000 samples and no called data.
    const auto& messages = harness.buffer.next_read_messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto* block = messages.front().get_message_data()->content_as_ReadBlockData();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->duration(), 1000u);
    ASSERT_NE(block->raw_data(), nullptr);
    EXPECT_EQ(block->raw_data()->size(), 1000u);
    EXPECT_EQ(block->called_data(), nullptr);
}

// A stop while the further blocks of a read of a batch are fetched ends the traffic as
// cleanly as it does for a read that came alone (above); the read stays in flight.
TEST(ReadProcessingProtocol, a_stop_while_fetching_further_blocks_of_a_batch_ends_the_traffic_without_an_error) {
    // The same endless read as above, but arriving inside a completed batch; a stop after 20 next
    // blocks must still end the traffic with no error.
    CalledBlock endless;
    endless.num_blocks = 1000000;
    endless.sequence_length = 1000000;
    CalledBlock next;
    next.sequence = "A";
    next.qstring = "+";
    Script script = one_pull(readferry_test::completed_batch({endless}));
    for (int i = 0; i < 2000; ++i) {
        script.next_blocks.push_back(readferry_test::next_called_block(next));
    }
    Harness harness(std::move(script));
    harness.queue(1, 500);

    const ScriptedServer& server = harness.server();
    EXPECT_EQ(harness.run([&] { return server.requests(ipc_tools::GET_NEXT_CALLED_BLOCK).size() >= 20; }),
              ErrorState{});
    EXPECT_EQ(harness.buffer.num_submitted_reads(), 1u);
    EXPECT_EQ(harness.buffer.num_reads_out(), 0u);
}

// Replies whose entries share one table or text: a few hundred kilobytes on the wire that
// would once have made the client build hundreds of megabytes. They are refused before that
// memory is taken; replies of the same shape within their size are taken.
TEST(ReadProcessingProtocol, a_reply_that_would_take_far_more_memory_than_its_size_is_refused) {
    // Total allocation allowed while a reply of this kind is decoded: 32 MiB.
    constexpr std::size_t TOTAL_BOUND = 32u << 20;
    CalledBlock shared_alignments;
    // One alignment with a SAM record of over 4 kB; alignment_references sets how many entries of
    // the reply name it.
    shared_alignments.alignments = {
        CalledAlignment{"chr1", 5, 1, "strand-1\t0\tchr1\t6\t60\t4M\t*\t0\t0\tACGT\t++++\t" + std::string(4096, 'x'),
                        "chr1\t0\t4\tx"}};
    CalledBlock piece;
    piece.strand_id = "piece";
    struct Case {
        const char* name;
        std::function<Message()> reply;
        std::uint64_t samples;
        bool refused;
        // When nonzero, a run_id of this many bytes is put on the queued read before it is sent.
        std::size_t run_id_bytes = 0;  // caller metadata every piece starts from
        // How a refusal begins: the reply's own bound, or (for pieces) the bound on what the
        // pieces of one read may hold.
        const char* refusal = "Reply refused: decoding it would allocate more than the ";
    };
    // Prefix of the refusal for pieces that would be parked while waiting for their read.
    const char* parked_refusal = "Reply refused: the pieces of read 1 waiting for it to return would hold more than the ";
    const std::vector<Case> cases{
        {"20,000 alignments naming one table with a 4 kB SAM record",
         [&] {
             // 20,000 entries × over 4 kB each would build more than 80 MB, so the reply is
             // refused.
             CalledBlock block = shared_alignments;
             block.alignment_references = 20000;
             return readferry_test::first_called_block(block);
         },
         1000, true},
        {"1,000 pieces of a 64,000-sample read naming one called read",
         [&] { return readferry_test::completed_batch_of_pieces(piece, 1000); }, 64000, true, 0, parked_refusal},
        {"3 alignments naming one table", [&] {
             CalledBlock block = shared_alignments;
             block.alignment_references = 3;
             return readferry_test::first_called_block(block);
         },
         1000, false},
        {"3 pieces of a 64,000-sample read naming one called read",
         [&] { return readferry_test::completed_batch_of_pieces(piece, 3); }, 64000, false},
        {"60 pieces of a read with a 1 MB run_id naming one called read",
         [&] { return readferry_test::completed_batch_of_pieces(piece, 60); }, 1000, true, 1u << 20, parked_refusal},
        {"3 pieces of a read with a 1 MB run_id naming one called read",
         [&] { return readferry_test::completed_batch_of_pieces(piece, 3); }, 1000, false, 1u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(one_pull(c.reply()));
        ReadHolder read = flat_read(1, c.samples);
        if (c.run_id_bytes > 0) {
            read.metadata.insert("run_id", std::string(c.run_id_bytes, 'r'));
        }
        ASSERT_EQ(harness.buffer.queue_read(read, 0), BufferQueueReadsResult::success);

        readferry_test::reset_largest_allocation();
        const ErrorState result = harness.run([&] { return harness.buffer.num_reads_out() > 0; });
        // Checks every allocation made during the run, not only the largest one.
        EXPECT_LT(readferry_test::allocated_bytes(), TOTAL_BOUND);
        if (c.refused) {
            EXPECT_EQ(result.error, ConnectionError::invalid_response);
            // rfind with position 0 matches only at the start, so this checks the message begins
            // with the expected refusal.
            EXPECT_EQ(result.message.rfind(c.refusal, 0), 0u) << result.message;
            EXPECT_EQ(harness.buffer.num_submitted_reads(), 1u);
            EXPECT_EQ(harness.buffer.num_reads_out(), 0u);
        } else {
            EXPECT_EQ(result, ErrorState{});
            EXPECT_GT(harness.reads_out().size(), 0u);
        }
    }
}

// A piece of a split read waits for its read, whatever number of replies bring pieces: the
// pieces share the read's signal instead of each holding a copy of it.
TEST(ReadProcessingProtocol, pieces_returned_one_per_reply_share_their_reads_signal) {
    // Three pieces arrive one per reply before their read; all four reads out must hold the same
    // samples at the same address.
    constexpr std::uint64_t SAMPLES = 5000;
    Script script;
    for (std::uint32_t sub_tag = 1; sub_tag <= 3; ++sub_tag) {
        CalledBlock piece;
        piece.sub_tag = sub_tag;
        piece.strand_id = "piece-" + std::to_string(sub_tag);
        script.pulls.push_back(readferry_test::first_called_block(piece));
    }
    script.pulls.push_back(readferry_test::first_called_block(CalledBlock{}));
    Harness harness(std::move(script));
    // A signal that varies, so comparing samples would catch a shifted or truncated copy.
    ReadHolder read = varied_read(1, SAMPLES);
    const std::vector<std::int16_t> signal = samples_of(read);
    ASSERT_EQ(harness.buffer.queue_read(read, 0), BufferQueueReadsResult::success);

    EXPECT_EQ(harness.run([&] { return harness.buffer.num_reads_out() == 4; }), ErrorState{});
    const auto reads = harness.reads_out();
    ASSERT_EQ(reads.size(), 4u);
    // The parent's raw data address; each piece's raw data must point to it rather than to a copy.
    const void* parents_samples = reads.front().datasets.at(ReadHolder::dataset::raw_data).data();
    std::uint64_t sub_tag = 0;
    for (const auto& out : reads) {
        EXPECT_EQ(out.sub_tag, sub_tag++);
        EXPECT_EQ(samples_of(out), signal);
        EXPECT_EQ(out.datasets.at(ReadHolder::dataset::raw_data).data(), parents_samples) << "held once";
    }
}

// A server that returns one piece of a read per reply and never the read itself: what the
// parked pieces hold is bounded by what the caller gave with the read, and the reply beyond
// that bound is refused, as an oversized single reply is.
TEST(ReadProcessingProtocol, pieces_parked_over_many_replies_are_refused_beyond_their_bound) {
    // 400 pieces of read 1 arrive one per reply and read 1 never does; the parked pieces must be
    // refused before the last, within 16 MiB in all.
    constexpr std::uint32_t PIECES = 400;
    constexpr std::size_t TOTAL_BOUND = 16u << 20;
    Script script;
    for (std::uint32_t sub_tag = 1; sub_tag <= PIECES; ++sub_tag) {
        CalledBlock piece;
        piece.sub_tag = sub_tag;
        piece.strand_id = "piece";
        script.pulls.push_back(readferry_test::first_called_block(piece));
    }
    Harness harness(std::move(script));
    harness.queue(1, 64000);

    readferry_test::reset_largest_allocation();
    const ScriptedServer& server = harness.server();
    // Stops once every scripted pull has been asked for, unless the refusal has already ended the
    // traffic.
    const ErrorState result =
        harness.run([&] { return server.requests(ipc_tools::GET_FIRST_CALLED_BLOCK).size() > PIECES; });
    EXPECT_LT(readferry_test::allocated_bytes(), TOTAL_BOUND);
    EXPECT_EQ(result.error, ConnectionError::invalid_response);
    EXPECT_EQ(result.message.rfind("Reply refused: the pieces of read 1 waiting for it to return would hold more than the ",
                                   0),
              0u)
        << result.message;
    EXPECT_LT(server.requests(ipc_tools::GET_FIRST_CALLED_BLOCK).size(), PIECES) << "refused before the last piece";
    EXPECT_EQ(harness.buffer.num_submitted_reads(), 1u);
    EXPECT_EQ(harness.buffer.num_reads_out(), 0u);
    // What remains parked for read 1 may not exceed the allowance computed from the read as
    // submitted.
    EXPECT_LE(harness.buffer.parked_piece_bytes(1), ReadProcessingProtocol::parked_allowance(
                                                        *harness.buffer.get_submitted_read_holder(1)));
}

TEST(ReadProcessingProtocol, a_long_reads_blocks_go_in_order_and_all_again_after_its_first_is_not_taken) {
    // One logged push: its type, block index and samples, compared as a whole.
    struct Block {
        ipc_tools::MessageType type;
        std::uint32_t index;
        std::vector<short> samples;
        bool operator==(const Block&) const = default;
    };
    // Guarded by a mutex because the push callable runs on the server's thread while the test
    // reads the log.
    struct Log {
        std::mutex mutex;
        std::vector<Block> blocks;
    };
    auto log = std::make_shared<Log>();
    Script script;
    // The first push gets NOT_READY and every later one RAW_BLOCK_ACCEPTED, so the first block is
    // offered twice before the rest follow.
    script.push = [log](const Message& request) {
        const auto* block = request.get_message_data()->content_as_ReadBlockData();
        std::lock_guard lock(log->mutex);
        if (block == nullptr || block->raw_data() == nullptr) {
            log->blocks.push_back({request.get_type(), 0, {}});  // no block of a read: a mismatch below
        } else {
            log->blocks.push_back({request.get_type(), block->block_index(),
                                   std::vector<short>(block->raw_data()->begin(), block->raw_data()->end())});
        }
        return simple_reply(log->blocks.size() == 1 ? ipc_tools::NOT_READY : ipc_tools::RAW_BLOCK_ACCEPTED);
    };
    Harness harness(std::move(script));  // blocks of 1000 samples
    // 2500 samples make three blocks: 0–1000, 1000–2000 and 2000–2500.
    ReadHolder read = varied_read(5, 2500);
    ASSERT_EQ(harness.buffer.queue_read(read, 0), BufferQueueReadsResult::success);

    EXPECT_EQ(harness.run([&] { return harness.buffer.num_submitted_reads() == 1; }), ErrorState{});
    const std::vector<short> signal = varied_signal(5, 2500);
    const auto slice = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
        return std::vector<short>(signal.begin() + from, signal.begin() + to);
    };
    // Block 0 twice, then blocks 1 and 2, each with its own slice of the signal.
    const std::vector<Block> expected{{ipc_tools::PASS_FIRST_RAW_BLOCK, 0, slice(0, 1000)},
                                      {ipc_tools::PASS_FIRST_RAW_BLOCK, 0, slice(0, 1000)},
                                      {ipc_tools::PASS_NEXT_RAW_BLOCK, 1, slice(1000, 2000)},
                                      {ipc_tools::PASS_NEXT_RAW_BLOCK, 2, slice(2000, 2500)}};
    {
        std::lock_guard lock(log->mutex);
        EXPECT_TRUE(log->blocks == expected) << log->blocks.size() << " blocks pushed";
    }
    // The read is no longer queued, and the copy in flight still holds all 2500 samples.
    EXPECT_EQ(harness.buffer.num_queued_reads(), 0u);
    const ReadHolder* in_flight = harness.buffer.get_submitted_read_holder(5);
    ASSERT_NE(in_flight, nullptr);
    EXPECT_EQ(samples_of(*in_flight), signal);
}

// A pull's reply is decoded while the push after it waits for its answer.
TEST(ReadProcessingProtocol, replies_decoded_while_the_next_push_waits_return_every_read_once_in_plain_alternation) {
    // Each pull returns a batch of two reads, whose sequences repeat G as many times as the tag,
    // so each read's content shows which reply it came from.
    Script script;
    for (const std::uint32_t tag : {1u, 3u, 5u}) {
        script.pulls.push_back(readferry_test::completed_batch({called(tag), called(tag + 1)}));
    }
    Harness harness(std::move(script));
    std::list<ReadHolder> reads;
    // Six reads of 400 samples make three batches of two, since a third read would raise a batch
    // to 1200 samples, above the block of 1000.
    for (std::uint64_t tag = 1; tag <= 6; ++tag) {
        reads.push_back(flat_read(tag, 400));  // three messages of two reads, queued at once
    }
    ASSERT_EQ(harness.buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);

    EXPECT_EQ(harness.run([&] { return harness.buffer.num_reads_out() == 6; }), ErrorState{});
    std::map<std::uint64_t, std::string> sequences;
    for (const auto& read : harness.reads_out()) {
        // emplace fails for a tag already seen, which would mean a read was handed out twice.
        EXPECT_TRUE(sequences.emplace(read.read_tag, text_of(read, ReadHolder::dataset::sequence)).second)
            << "read " << read.read_tag << " came back twice";
    }
    EXPECT_EQ(sequences, (std::map<std::uint64_t, std::string>{
                             {1, "G"}, {2, "GG"}, {3, "GGG"}, {4, "GGGG"}, {5, "GGGGG"}, {6, "GGGGGG"}}));
    using ipc_tools::GET_FIRST_CALLED_BLOCK;
    using ipc_tools::PASS_READ_BATCH;
    // Pushes and pulls must strictly alternate, one pull after each batch.
    EXPECT_EQ(types_of(harness.server().requests()),
              (std::vector<ipc_tools::MessageType>{PASS_READ_BATCH, GET_FIRST_CALLED_BLOCK, PASS_READ_BATCH,
                                                   GET_FIRST_CALLED_BLOCK, PASS_READ_BATCH, GET_FIRST_CALLED_BLOCK}));
    EXPECT_EQ(pushes(harness.server()),
              (Pushes{{PASS_READ_BATCH, {1, 2}}, {PASS_READ_BATCH, {3, 4}}, {PASS_READ_BATCH, {5, 6}}}));
}

// The bad reply to the first pull is found while the second push waits: that push completes,
// nothing follows it, and every read is still held (requeued on the next connection).
TEST(ReadProcessingProtocol, a_bad_reply_decoded_while_a_push_waits_ends_the_traffic_and_loses_no_read) {
    // The first pull's bad reply is found while the second batch is being pushed; that push
    // completes and no third one follows.
    CalledBlock no_sequence = called(1);
    no_sequence.sequence.reset();
    struct Case {
        const char* name;
        std::function<Message()> reply;
        ErrorState expected;
    };
    const std::vector<Case> cases{
        {"a batch naming a read never sent",
         [] { return readferry_test::completed_batch({called(1), called(99)}); },
         {ConnectionError::invalid_response, "Failed to pull from server, incorrectly formed read batch."}},
        {"a batch with a read missing its sequence",
         [&] { return readferry_test::completed_batch({no_sequence, called(2)}); },
         {ConnectionError::invalid_response, "Failed to pull from server, incorrectly formed read batch."}},
        {"a called block of a read never sent", [] { return readferry_test::first_called_block(called(77)); },
         {ConnectionError::bad_reply, "Returned read does not belong to this client: 77"}},
    };
    // Each case on a fresh harness with six reads: two batches go out, two reads stay queued.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(one_pull(c.reply()));
        std::list<ReadHolder> reads;
        for (std::uint64_t tag = 1; tag <= 6; ++tag) {
            reads.push_back(flat_read(tag, 400));
        }
        ASSERT_EQ(harness.buffer.queue_reads(reads, 0), BufferQueueReadsResult::success);

        EXPECT_EQ(harness.run(), c.expected);
        EXPECT_EQ(types_of(harness.server().requests()),
                  (std::vector<ipc_tools::MessageType>{ipc_tools::PASS_READ_BATCH, ipc_tools::GET_FIRST_CALLED_BLOCK,
                                                       ipc_tools::PASS_READ_BATCH}));
        EXPECT_EQ(harness.buffer.num_reads_out(), 0u);
        // Both batches stay in flight (4 reads) and the third batch stays queued (2 reads).
        EXPECT_EQ(harness.buffer.num_submitted_reads(), 4u);
        EXPECT_EQ(harness.buffer.num_queued_reads(), 2u);
        // A new connection id puts the four in-flight reads back in the queue beside the other
        // two.
        harness.buffer.set_connection_id("client-8");
        EXPECT_EQ(harness.buffer.num_queued_reads(), 6u) << "every read to be sent again";
    }
}

// With a gather wait a lone read waits for others: five reads of 150 samples (750 in all) go as
// one batch, and one read alone goes as its first raw block once the wait ends or at once when the
// wait is zero.
TEST(ReadProcessingProtocol, reads_queued_one_at_a_time_wait_the_gather_wait_for_others_to_travel_with) {
    struct Case {
        const char* name;
        std::chrono::microseconds gather_wait;
        std::uint64_t reads;  // the first queued before the traffic starts, the others while it waits
        Pushes expected;
    };
    // Far longer than queueing a few reads takes, however loaded the machine.
    constexpr std::chrono::microseconds GATHER = 250ms;
    const std::vector<Case> cases{
        {"five queued within the wait go as one batch", GATHER, 5,
         {{ipc_tools::PASS_READ_BATCH, {1, 2, 3, 4, 5}}}},
        {"a lone read goes once the wait is over, as its block", GATHER, 1, {{ipc_tools::PASS_FIRST_RAW_BLOCK, {1}}}},
        {"a lone read without a wait goes as its block", 0ms, 1, {{ipc_tools::PASS_FIRST_RAW_BLOCK, {1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness{Script{}};
        TrafficPacing pacing;
        // Set through TrafficPacing; the other pacing fields keep their defaults.
        pacing.gather_wait = c.gather_wait;
        harness.protocol.set_pacing(pacing);
        harness.queue(1, 150);
        std::uint64_t queued = 1;
        // The harness's bound (20 s) ends the run should a read never go.
        const ErrorState result = harness.run([&] {
            // Queues one more read on each check until the case's count is reached, so the others
            // arrive while the first waits.
            if (queued < c.reads) {
                harness.queue(++queued, 150);
            }
            return harness.buffer.num_submitted_reads() == c.reads;
        });
        EXPECT_EQ(result, ErrorState{});
        EXPECT_EQ(pushes(harness.server()), c.expected);
    }
}

// With a gather wait of an hour, only the announcement of no more data can send the two waiting
// reads: they must go as one batch before NO_MORE_DATA.
TEST(ReadProcessingProtocol, no_more_data_sends_gathering_reads_at_once) {
    Harness harness{Script{}};
    TrafficPacing pacing;
    pacing.gather_wait = std::chrono::hours(1);  // only the announcement can send them within the run's bound
    harness.protocol.set_pacing(pacing);
    harness.queue(1, 150);
    harness.queue(2, 150);
    bool announced = false;
    const ErrorState result = harness.run([&] {
        if (!announced) {
            // Both the buffer and the protocol are told there will be no more data.
            harness.buffer.set_no_more_data();
            harness.protocol.set_no_more_data();
            announced = true;
        }
        return !harness.server().requests(ipc_tools::NO_MORE_DATA).empty();
    });
    EXPECT_EQ(result, ErrorState{});
    std::vector<ipc_tools::MessageType> sent = types_of(harness.server().requests());
    // Pulls are left out because how many happen depends on timing; the pushes and the
    // announcement must come in this order.
    std::erase(sent, ipc_tools::GET_FIRST_CALLED_BLOCK);
    EXPECT_EQ(sent, (std::vector<ipc_tools::MessageType>{ipc_tools::PASS_READ_BATCH, ipc_tools::NO_MORE_DATA}));
    EXPECT_EQ(pushes(harness.server()), (Pushes{{ipc_tools::PASS_READ_BATCH, {1, 2}}}));
}
