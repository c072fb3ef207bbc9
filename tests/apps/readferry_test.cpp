/*
 * Exercises the Readferry client against an in-process server through its connection states, the
 * result each connect failure turns into, the checking and forwarding of parameters, read checking
 * and stamping, and its queue and pacing limits. Helpers build reads that pass checking and record
 * the wire traffic through a reply override that counts requests and supplies no reply of its own.
 * Other helpers drive a connected client to measure its queue depth, its block count per read and
 * its pull rate. Most tests construct a client, apply settings, connect, pass reads, then collect
 * completed reads or finish or disconnect. Namespace-scope counters and flags are shared with the
 * callbacks the client runs.
 */
#include "apps/readferry.h"

#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/throw_text.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using apps::ConnectionStatus;
using apps::PassReadResult;
using apps::Read;
using apps::Readferry;
using apps::Result;
using keel::data_wrappers::v2::Metadata;
using readferry_test::eventually;
using readferry_test::InProcessServer;
using readferry_test::reply_with;
using namespace std::chrono_literals;

namespace {

// A read the client accepts: `samples` samples and the five required metadata keys.
Read valid_read(unsigned long tag, std::size_t samples = 500) {
    Read read;
    read.set_read_tag(tag);
    // Only the sample count matters: tests compare raw data sizes to tell whether a refused read
    // came back intact, and reads under 100 samples return unsent.
    read.set_raw_data(std::vector<std::int16_t>(samples, 7));
    auto& m = read.get_metadata();
    // The id follows the tag, so tag 5 gives "read-5", which is what a returned read is expected
    // to carry as its strand_id.
    m.insert("read_id", "read-" + std::to_string(tag));
    m.insert("daq_offset", 1.f);
    m.insert("daq_scaling", 0.5f);
    m.insert("sampling_rate", 5000.f);
    // start_time goes in as a 64-bit value; removing it is the usual way tests make a read fail
    // checking.
    m.insert("start_time", std::uint64_t{100});
    return read;
}

// Keeps the order of the input, so tests can check that a refused vector of reads was left whole
// and in its original sequence.
std::vector<unsigned long> tags_of(const std::vector<Read>& reads) {
    std::vector<unsigned long> tags;
    for (const auto& read : reads) {
        tags.push_back(read.get_read_tag());
    }
    return tags;
}

// Runs `fill` on a fresh Metadata so each set_params call can be written inline as a lambda; every
// call starts empty.
Metadata params(std::function<void(Metadata&)> fill) {
    Metadata m;
    fill(m);
    return m;
}

// The client's traffic as a server sees it: the requests of each type, the reads of each batch
// and the blocks each read announces. Installed on a server before its client connects; what
// it records is shared with the server's thread, which may still be in a call when the log goes.
class WireLog {
public:
    // The lambda captures the shared_ptr by value, so the server thread's copy keeps the records
    // alive even after this WireLog is destroyed.
    explicit WireLog(InProcessServer& server) {
        server->set_reply_override([seen = m_seen](const ipc_tools::Message& request) -> std::optional<ipc_tools::Message> {
            std::lock_guard lock(seen->mutex);
            // Every request is counted by type under the lock, since the server thread writes
            // while the test thread reads.
            ++seen->requests[request.get_type()];
            if (request.get_type() == ipc_tools::PASS_READ_BATCH) {
                const auto* batch = request.get_message_data()->content_as_ReadBatchData();
                // A batch with no content or no block list is still recorded, as 0, so each
                // PASS_READ_BATCH adds exactly one entry.
                seen->batch_sizes.push_back(batch == nullptr || batch->blocks() == nullptr ? 0 : batch->blocks()->size());
            } else if (request.get_type() == ipc_tools::PASS_FIRST_RAW_BLOCK) {
                const auto* block = request.get_message_data()->content_as_ReadBlockData();
                // The number of blocks the client announces for a read; queue_and_blocks reads the
                // first entry, which belongs to its 300,000-sample read.
                seen->blocks_per_read.push_back(block == nullptr ? 0 : block->num_blocks());
            }
            // No replacement reply: the log only observes and leaves the answer to the server.
            return std::nullopt;
        });
    }
    // A type never seen reads as 0 rather than creating a map entry.
    std::size_t requests(ipc_tools::MessageType type) const {
        std::lock_guard lock(m_seen->mutex);
        const auto found = m_seen->requests.find(type);
        return found == m_seen->requests.end() ? 0 : found->second;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the server thread
    // keeps appending.
    std::vector<std::size_t> batch_sizes() const {
        std::lock_guard lock(m_seen->mutex);
        return m_seen->batch_sizes;
    }
    std::vector<std::uint32_t> blocks_per_read() const {
        std::lock_guard lock(m_seen->mutex);
        return m_seen->blocks_per_read;
    }

private:
    // The state shared between the server's reply override and the accessors; the mutex guards all
    // three records.
    struct Seen {
        std::mutex mutex;
        std::map<ipc_tools::MessageType, std::size_t> requests;
        std::vector<std::size_t> batch_sizes;
        std::vector<std::uint32_t> blocks_per_read;
    };
    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
};

// What a client's settings make of its traffic against a server that answers every read
// NOT_READY: the blocks a read of 300,000 samples is announced in (a read of the wire block
// size or less goes whole), and how many reads the client holds, that one included, before it
// refuses the next (its input queue; nothing leaves it).
struct QueueAndBlocks {
    std::uint32_t blocks = 0;
    std::size_t reads_held = 0;
};

// Expects a connected client; it passes one big read and then fills the queue, so the server's
// input queue stays at zero afterwards.
QueueAndBlocks queue_and_blocks(Readferry& client, InProcessServer& server, const WireLog& log) {
    // With no room on the server nothing drains from the client, so the refusals below measure the
    // client's own queue alone.
    server->set_input_queue_size(0);
    QueueAndBlocks seen;
    Read big = valid_read(1, 300000);
    EXPECT_EQ(client.pass_read(big, 0), PassReadResult::success);
    // The big read counts toward the held reads, so a queue of 20 ends with reads_held at 20.
    seen.reads_held = 1;
    EXPECT_TRUE(eventually([&] { return !log.blocks_per_read().empty(); })) << "the client offers the read";
    const auto blocks = log.blocks_per_read();
    // With the default 256,000-sample block, 300,000 samples need two blocks; with a limit of 2^29
    // one block suffices.
    seen.blocks = blocks.empty() ? 0 : blocks.front();
    // Tags 2 to 199 are tried, far beyond any queue size used here; the loop stops at the first
    // refusal without counting it.
    for (unsigned long tag = 2; tag < 200; ++tag) {
        Read read = valid_read(tag);
        if (client.pass_read(read, 0) != PassReadResult::success) {
            break;
        }
        ++seen.reads_held;
    }
    // Confirms that the server took no reads, so the count above is not inflated by reads that
    // already left.
    EXPECT_EQ(server->reads_received(), 0u);
    return seen;
}

// What a client's pacing makes of two reads passed at once to a server that holds every read
// 600 ms: whether they were still held back 300 ms later, the sizes of the batches they went
// in, and the pulls the client made in the next 400 ms while both were being held.
struct PacingSeen {
    bool held_back = false;
    std::vector<std::size_t> batch_sizes;
    std::size_t pulls = 0;
};

// Expects a freshly connected client; the server's processing delay stays at 600 ms afterwards.
PacingSeen pacing_seen(Readferry& client, InProcessServer& server, const WireLog& log) {
    server->set_processing_delay(600ms);
    PacingSeen seen;
    for (unsigned long tag : {1ul, 2ul}) {
        Read read = valid_read(tag);
        EXPECT_EQ(client.pass_read(read, 0), PassReadResult::success);
    }
    // Half of the server's hold: if the server has not yet received either read, the client is
    // still gathering them.
    std::this_thread::sleep_for(300ms);
    seen.held_back = server->reads_received() == 0;
    // Both reads must reach the server before pulls are counted, so the window below falls while
    // the server still holds them.
    EXPECT_TRUE(eventually([&] { return server->reads_received() == 2; }));
    const std::size_t pulls_before = log.requests(ipc_tools::GET_FIRST_CALLED_BLOCK);
    std::this_thread::sleep_for(400ms);
    // 400 ms lies inside the 600 ms hold, so every GET_FIRST_CALLED_BLOCK counted here is a pull
    // made while both reads are out.
    seen.pulls = log.requests(ipc_tools::GET_FIRST_CALLED_BLOCK) - pulls_before;
    // Taken after the window; it covers every batch sent since the log was installed.
    seen.batch_sizes = log.batch_sizes();
    return seen;
}

// Records what a state change handler hears, for checking after the notifier thread has
// delivered it.
struct Transitions {
    using Entry = std::tuple<ConnectionStatus, ConnectionStatus, std::string>;

    // The handler captures this, so the Transitions must outlive the client that may still call
    // it.
    Readferry::StateChangeHandler handler() {
        return [this](ConnectionStatus from, ConnectionStatus to, std::string text) {
            // The notifier thread appends while the test thread waits, hence the lock.
            std::lock_guard lock(mutex);
            entries.emplace_back(from, to, std::move(text));
        };
    }
    // Waits (up to 30 s: the notifier thread may be slow on a loaded machine) until `count`
    // transitions have arrived, then returns them all.
    std::vector<Entry> wait_for(std::size_t count) {
        // The outcome of the wait is ignored: whatever arrived is returned, so a shortfall shows
        // in the comparison that follows.
        readferry_test::eventually(
            [&] {
                std::lock_guard lock(mutex);
                return entries.size() >= count;
            },
            30s);
        std::lock_guard lock(mutex);
        return entries;
    }

    std::mutex mutex;
    std::vector<Entry> entries;
};

// Namespace-scope so that plain functions without captures can reach them; they are never reset,
// so each is expected to be used by one test only.
std::atomic<int> g_first_callback{0};
std::atomic<int> g_second_callback{0};
void first_callback() { ++g_first_callback; }
void second_callback() { ++g_second_callback; }

// A worker start that takes a while: the new engine reads disconnected meanwhile.
std::atomic<bool> g_slow_start_entered{false};
// The flag is set before the sleep, so a test that sees it knows connect is inside this callback
// for about 300 ms.
void slow_start() {
    g_slow_start_entered = true;
    std::this_thread::sleep_for(300ms);
}

// Makes PASS requests of reads wait this long for their answer, so that what was queued
// stays queued meanwhile.
void hold_read_pushes(InProcessServer& server, std::chrono::milliseconds delay) {
    // Only the delay is set, so the pushes still get their usual answers, late.
    ferry_server::Fault slow;
    slow.delay = delay;
    // Both the single-read path and the batch path are delayed, whichever the client uses for a
    // push.
    server->set_fault(ipc_tools::PASS_FIRST_RAW_BLOCK, slow);
    server->set_fault(ipc_tools::PASS_READ_BATCH, slow);
}

}  // namespace

TEST(Readferry, before_the_first_connect_there_is_nothing_to_act_on) {
    // Nothing listens at this address and connect is never called, so every call below meets a
    // client that never started.
    Readferry client("ipc:///nowhere", "ferry_dna_fast", "", false);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.get_error_message(), "");
    EXPECT_EQ(client.finish(0), Result::no_connection);
    EXPECT_EQ(client.disconnect(), Result::no_connection);
    // Expected to do nothing here; the set_priority at the end shows no client was created by it.
    client.no_more_data();
    EXPECT_EQ(client.num_completed_reads(), 0u);
    EXPECT_EQ(client.num_buffered_samples(), 0u);

    Metadata config;
    EXPECT_EQ(client.get_basecalling_config(config), Result::no_connection);
    // A refused call leaves the output Metadata as it was, here empty.
    EXPECT_TRUE(config.empty());
    std::string header = "untouched";
    EXPECT_EQ(client.get_alignment_sam_header(header), Result::no_connection);
    EXPECT_EQ(header, "untouched");
    apps::ConnectedServerInfo info;
    EXPECT_EQ(client.get_connected_server_info(info), Result::no_connection);

    Read read = valid_read(1);
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::not_accepting_reads);
    EXPECT_EQ(read.get_raw_data().size(), 500u) << "the caller keeps a refused read";
    std::vector<Read> reads;
    reads.push_back(valid_read(2));
    reads.push_back(valid_read(3));
    // A refused batch leaves the vector as it was, tags 2 and 3 in order.
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::not_accepting_reads);
    EXPECT_EQ(tags_of(reads), (std::vector<unsigned long>{2, 3}));

    std::vector<std::vector<Read>> out(1);
    // Nothing completed, so the single empty group passed in is neither added to nor removed.
    client.get_completed_reads(out);
    EXPECT_EQ(out.size(), 1u);
    // Settings may still change: no_more_data above did not create a client.
    EXPECT_EQ(client.set_priority(Read::LOW_PRIORITY), Result::success);
}

TEST(Readferry, settings_are_refused_while_connected_and_stay_as_they_were) {
    InProcessServer server;
    // The recorders outlive the client, whose last notifications arrive as it goes.
    Transitions first;
    Transitions second;
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    // client_name "first" is what the server must later see, after a refused attempt to change it
    // to "second".
    ASSERT_EQ(client.set_params(params([](Metadata& m) { m.insert("client_name", std::string("first")); })),
              Result::success);
    ASSERT_EQ(client.set_priority(Read::HIGH_PRIORITY), Result::success);
    ASSERT_EQ(client.set_callback_function(first_callback), Result::success);
    ASSERT_EQ(client.set_state_change_handler(first.handler()), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    EXPECT_EQ(client.get_error_message(), "") << "no error while connected";

    // Each settings call below is expected to be refused while connected and to leave the earlier
    // value in place.
    EXPECT_EQ(client.set_params(params([](Metadata& m) { m.insert("client_name", std::string("second")); })),
              Result::already_connected);
    EXPECT_EQ(client.set_priority(Read::LOW_PRIORITY), Result::already_connected);
    EXPECT_EQ(client.set_callback_function(second_callback), Result::already_connected);
    EXPECT_EQ(client.set_state_change_handler(second.handler()), Result::already_connected);
    EXPECT_EQ(client.connect(), Result::already_connected);

    ASSERT_EQ(client.disconnect(), Result::success);
    // Seven transitions: six from disconnected up to connected and one back to disconnected, as
    // the transition test lists them.
    const std::size_t heard_first_time = first.wait_for(7).size();
    // Reconnecting after disconnect reuses every setting made before the first connect.
    ASSERT_EQ(client.connect(), Result::success);
    const auto registration = server->registrations().back();
    EXPECT_EQ(registration.client_name, "first");
    // HIGH_PRIORITY is expected as 2 on the wire; LOW_PRIORITY goes as 0.
    EXPECT_EQ(registration.priority, 2u) << "HIGH_PRIORITY travels as 2";
    // The callback runs once per connect, so two connects make 2; the refused second_callback
    // never runs.
    EXPECT_EQ(g_first_callback.load(), 2);
    EXPECT_EQ(g_second_callback.load(), 0);
    // The second connect is expected to notify the same first handler with six more transitions.
    EXPECT_GT(first.wait_for(heard_first_time + 6).size(), heard_first_time);
    // wait_for(0) returns at once; the refused handler is expected to have heard nothing.
    EXPECT_TRUE(second.wait_for(0).empty());
}

TEST(Readferry, a_connect_under_way_keeps_a_second_connect_and_the_settings_out) {
    InProcessServer server;
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    ASSERT_EQ(client.set_callback_function(slow_start), Result::success);
    // Runs connect on another thread so this thread can act while the connect is stuck in
    // slow_start.
    auto first = std::async(std::launch::async, [&] { return client.connect(); });
    // Spins until the callback has begun, so every call below falls inside the 300 ms sleep.
    while (!g_slow_start_entered.load()) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client.connect(), Result::already_connected);
    EXPECT_EQ(client.set_params(params([](Metadata& m) { m.insert("client_name", std::string("late")); })),
              Result::already_connected);
    EXPECT_EQ(client.set_priority(Read::LOW_PRIORITY), Result::already_connected);
    // A read passed meanwhile waits for the connection; it is not left behind to be taken.
    Read read = valid_read(1);
    // Accepted mid-connect: the read waits for the connection rather than being refused.
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::success);
    std::vector<Read> taken;
    // take_unfinished_reads is refused during a connect and hands back nothing.
    EXPECT_EQ(client.take_unfinished_reads(taken), Result::already_connected);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(first.get(), Result::success);
    EXPECT_EQ(server->registrations().size(), 1u);
    // The registration carries an empty client_name, showing the refused "late" name never reached
    // the server.
    EXPECT_EQ(server->registrations()[0].client_name, "");
    EXPECT_EQ(client.get_status(), ConnectionStatus::connected);
    // finish with 60 waits for the read passed mid-connect, which must then appear among the
    // completed reads.
    EXPECT_EQ(client.finish(60), Result::success);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(tags_of(completed.front()), std::vector<unsigned long>{1});
}

TEST(Readferry, from_the_error_state_connect_fails_until_disconnect) {
    InProcessServer server;
    // No configuration by this name exists on the server, so loading it fails.
    Readferry client(server.address(), "no_such_config", "", false);
    ASSERT_EQ(client.connect(), Result::basecall_config_unavailable);
    EXPECT_EQ(client.get_status(), ConnectionStatus::error);
    // rfind with position 0 is a prefix check: the message begins with the result name in brackets
    // and a space.
    EXPECT_EQ(client.get_error_message().rfind("[basecall_config_unavailable] ", 0), 0u) << client.get_error_message();
    const unsigned loads = server->load_requests("no_such_config");

    // From the error state connect fails at once; the load count below shows no new request
    // reached the server.
    EXPECT_EQ(client.connect(), Result::failed);
    EXPECT_EQ(server->load_requests("no_such_config"), loads) << "no new attempt from the error state";
    // Settings stay refused in the error state, with the same result as while connected.
    EXPECT_EQ(client.set_params(Metadata()), Result::already_connected);
    EXPECT_EQ(client.finish(0), Result::failed);
    Read read = valid_read(1);
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::not_accepting_reads);

    // Disconnect is the way out of the error state: the status returns to disconnected and the
    // error text is cleared.
    EXPECT_EQ(client.disconnect(), Result::success);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.get_error_message(), "");
    // A second disconnect finds nothing to end.
    EXPECT_EQ(client.disconnect(), Result::no_connection);
    EXPECT_EQ(client.set_params(Metadata()), Result::success);
}

TEST(Readferry, every_connect_failure_becomes_its_result) {
    readferry_test::TempDir dir;
    const std::string index = dir.file("ref.fasta");
    const std::string bed = dir.file("targets.bed");
    // A small reference and a BED file that exist, so any refusal of them must come from the
    // server faults set below.
    std::ofstream(index) << ">chr1\nACGTACGTACGT\n";
    std::ofstream(bed) << "chr1\t1\t5\tt1\n";

    enum class Where { server, nobody, bad_address };
    struct Case {
        const char* what;
        Result expected;
        std::string config;
        std::function<void(InProcessServer&)> server_setup;
        std::function<void(Metadata&)> fill;
        Where where;
    };
    const auto as_is = [](InProcessServer&) {};
    const auto no_params = [](Metadata&) {};
    // Each case names the expected result, the configuration, a server fault, the parameters and
    // where the client connects.
    const Case cases[] = {
        {"configuration unknown", Result::basecall_config_unavailable, "no_such_config", as_is, no_params,
         Where::server},
        {"index refused", Result::align_index_unavailable, "ferry_dna_fast",
         [&](InProcessServer& s) { s->refuse_file(index); }, [&](Metadata& m) { m.insert("align_ref", index); },
         Where::server},
        {"aligner options refused", Result::invalid_aligner_options, "ferry_dna_fast",
         [](InProcessServer& s) { s->set_fault(ipc_tools::LOAD_INDEX, reply_with(ipc_tools::INVALID_ALIGNER_OPTIONS)); },
         [&](Metadata& m) {
             // An aligner option string; the refusal itself is forced by the fault on LOAD_INDEX.
             m.insert("align_ref", index);
             m.insert("minimap_opt_string", std::string("-k 99"));
         },
         Where::server},
        {"bed file refused", Result::bed_file_unavailable, "ferry_dna_fast",
         [&](InProcessServer& s) { s->refuse_file(bed); }, [&](Metadata& m) { m.insert("bed_file", bed); },
         Where::server},
        {"barcode kit refused", Result::barcode_kit_unavailable, "ferry_dna_fast",
         [](InProcessServer& s) { s->set_fault(ipc_tools::CONNECT, reply_with(ipc_tools::INVALID_BARCODE_KIT)); },
         no_params, Where::server},
        {"CONNECT answered with the wrong type", Result::invalid_response, "ferry_dna_fast",
         [](InProcessServer& s) { s->set_fault(ipc_tools::CONNECT, reply_with(ipc_tools::NOT_READY)); }, no_params,
         Where::server},
        {"request refused as bad", Result::bad_request, "ferry_dna_fast",
         [](InProcessServer& s) { s->set_fault(ipc_tools::LOAD_CONFIG, reply_with(ipc_tools::BAD_REQUEST)); },
         no_params, Where::server},
        {"CONNECTED text unreadable", Result::bad_reply, "ferry_dna_fast",
         [](InProcessServer& s) { s->set_unparsable_connected_text(true); }, no_params, Where::server},
        {"file still loading after the load timeout", Result::file_load_timeout, "ferry_dna_fast",
         [](InProcessServer& s) { s->set_loading_replies(1000); },
         [](Metadata& m) { m.insert("server_file_load_timeout", 1u); }, Where::server},
        {"nobody listening", Result::timed_out, "ferry_dna_fast", as_is,
         [](Metadata& m) {
             // Short timeouts so that connecting to an address nobody listens on ends quickly in
             // timed_out.
             m.insert("reconnect_timeout", 1u);
             m.insert("query_timeout", 50u);
         },
         Where::nobody},
        {"address the transport refuses", Result::failed, "ferry_dna_fast", as_is, no_params, Where::bad_address},
    };
    // A fresh server per case, so faults and registrations from one case cannot reach the next.
    for (const auto& c : cases) {
        InProcessServer server;
        c.server_setup(server);
        const std::string address = c.where == Where::server   ? server.address()
                                    : c.where == Where::nobody ? server.unused_address()
                                                               : "localhost:not-a-port";
        Readferry client(address, c.config, "", false);
        ASSERT_EQ(client.set_params(params(c.fill)), Result::success);
        EXPECT_EQ(client.connect(), c.expected) << c.what << ": " << client.get_error_message();
        // Each of these failures is expected to leave the client in the error state, not merely
        // disconnected.
        EXPECT_EQ(client.get_status(), ConnectionStatus::error) << c.what;
        // The message prefix is built from to_string of the expected result, so the text and the
        // result code must agree.
        EXPECT_EQ(client.get_error_message().rfind("[" + apps::to_string(c.expected) + "] ", 0), 0u)
            << c.what << ": " << client.get_error_message();
    }
}

// As a host program meets it: the endpoint a server prints connects, and an address that can
// never connect fails at once (not after the connection timeout), naming it and why; the
// one-shot ping says the same.
TEST(Readferry, the_endpoint_a_server_prints_connects_and_an_unusable_address_says_why) {
    ferry_server::ReferenceServer server;
    // Started on a wildcard port; start returns the endpoint with the port actually bound.
    const std::string printed = server.start("tcp://127.0.0.1:*");
    {
        Readferry client(printed, "ferry_dna_fast", "", false);
        EXPECT_EQ(client.connect(), Result::success) << client.get_error_message();
        EXPECT_EQ(client.disconnect(), Result::success);
        std::string error = "left from before";
        // On success ping_server is expected to clear the error text it was given.
        EXPECT_EQ(apps::server_query::ping_server(printed, 5000, error), Result::success);
        EXPECT_EQ(error, "");
    }
    // Each address is paired with the exact text expected from ping_server; connect prefixes it
    // with "[failed] ".
    const std::vector<std::pair<std::string, std::string>> refused{
        {"tcp://127.0.0.1", "cannot connect to tcp://127.0.0.1: invalid endpoint (no port)"},
        {"localhost:not-a-port", "cannot connect to tcp://localhost:not-a-port: invalid endpoint (port 'not-a-port' "
                                 "is not a number from 1 to 65535)"},
        {"tcp://[::1:" + printed.substr(printed.rfind(':') + 1),
         "cannot connect to tcp://[::1:" + printed.substr(printed.rfind(':') + 1) +
             ": invalid endpoint ('[' without ']')"},
    };
    for (const auto& [address, text] : refused) {
        Readferry client(address, "ferry_dna_fast", "", false);
        // A 30 s connection timeout, so a prompt failure shows the address was judged unusable
        // without waiting on the network.
        ASSERT_EQ(client.set_params(params([](Metadata& m) { m.insert("connection_timeout", 30000u); })),
                  Result::success);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.connect(), Result::failed) << address;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << address << ": not the 30 s connection timeout";
        EXPECT_EQ(client.get_error_message(), "[failed] " + text);
        std::string error;
        EXPECT_EQ(apps::server_query::ping_server(address, 5000, error), Result::failed) << address;
        EXPECT_EQ(error, text);
    }
}

TEST(Readferry, nobody_answering_ends_the_connect_after_the_connection_timeout_not_the_reconnect_window) {
    InProcessServer server;
    // No server listens at this address, so only the timeouts decide when connect gives up.
    Readferry client(server.unused_address(), "ferry_dna_fast", "", false);
    // The request timeout keeps its default (2 s, four polls of it per ping).
    ASSERT_EQ(client.set_params(params([](Metadata& m) {
                  m.insert("connection_timeout", 500u);
                  m.insert("reconnect_timeout", 60u);
              })),
              Result::success);
    const auto start = std::chrono::steady_clock::now();
    // The 500 ms connection timeout is expected to end the attempt well before the 60 s reconnect
    // window.
    EXPECT_EQ(client.connect(), Result::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s) << "not the 60 s reconnect window";
    // The message must name the address and the connection timeout in milliseconds.
    EXPECT_EQ(client.get_error_message().rfind("[timed_out] No server answered at " + server.unused_address() +
                                                   " within 500 ms (the connection timeout). ",
                                               0),
              0u)
        << client.get_error_message();
}

TEST(Readferry, a_server_that_comes_up_within_the_connection_timeout_is_connected) {
    readferry_test::TempDir dir;
    // A socket path in a temporary directory that nothing listens on until the server below
    // starts.
    const std::string address = "ipc://" + dir.file("late.sock");
    Readferry client(address, "ferry_dna_fast", "", false);
    ASSERT_EQ(client.set_params(params([](Metadata& m) {
                  m.insert("connection_timeout", 30000u);
                  m.insert("query_timeout", 1000u);
              })),
              Result::success);
    ferry_server::ReferenceServer late;
    // The server comes up about 1.5 s into the connect, inside the 30 s connection timeout, so
    // connect must keep trying until then.
    auto starting = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(1500ms);
        late.start(address);
    });
    EXPECT_EQ(client.connect(), Result::success) << client.get_error_message();
    // Waits for the start to finish so the server is up before disconnect and before the objects
    // go.
    starting.get();
    EXPECT_EQ(client.disconnect(), Result::success);
}

// The exported interface answers with result codes only: what goes wrong before the engine
// runs is failed, with its text.
TEST(Readferry, connect_fails_when_a_relative_path_names_no_file_and_stays_disconnected) {
    InProcessServer server;
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    // A relative path with no file behind it; converting it fails before any request is made.
    ASSERT_EQ(client.set_params(params([](Metadata& m) { m.insert("align_ref", std::string("no/such/ref.fasta")); })),
              Result::success);
    EXPECT_EQ(client.connect(), Result::failed);
    EXPECT_EQ(client.get_error_message(),
              "[failed] Error while converting relative path no/such/ref.fasta to file: No such file or directory");
    // A failure before the engine runs leaves the client disconnected, not in the error state, and
    // registers nothing.
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_TRUE(server->registrations().empty());

    // An empty align_ref replaces the bad one, after which connect succeeds and the error text is
    // cleared.
    ASSERT_EQ(client.set_params(params([](Metadata& m) { m.insert("align_ref", std::string()); })), Result::success);
    EXPECT_EQ(client.connect(), Result::success);
    EXPECT_EQ(client.get_error_message(), "");
}

// Values the engine cannot work with are refused when they are set, not thrown at connect;
// the settings stay as they were.
TEST(Readferry, set_params_refuses_values_the_engine_cannot_take) {
    struct Case {
        const char* key;
        std::uint64_t value;
        std::string message;
    };
    // Each range end plus or minus one: 2^29 is 536870912 samples, and 2^63 is one past the
    // largest signed 64-bit value.
    const std::vector<Case> cases{
        {"max_message_size", 0, "[failed] max_message_size must be from 1 to 536870912 samples, not 0"},
        {"max_message_size", (std::uint64_t{1} << 29) + 1,
         "[failed] max_message_size must be from 1 to 536870912 samples, not 536870913"},
        {"max_reply_size", 1048575,
         "[failed] max_reply_size must be 0 (no limit) or from 1048576 to 9223372036854775807 bytes, not 1048575"},
        {"max_reply_size", std::uint64_t{1} << 63,
         "[failed] max_reply_size must be 0 (no limit) or from 1048576 to 9223372036854775807 bytes, not "
         "9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        InProcessServer case_server;
        const WireLog log(case_server);
        Readferry client(case_server.address(), "ferry_dna_fast", "", false);
        EXPECT_EQ(client.set_params(params([&](Metadata& m) {
                      m.insert(c.key, c.value);
                      // A valid queue size in the same call; it must be discarded with the rest,
                      // leaving the default of 20.
                      m.insert("max_reads_queued", std::uint64_t{5});
                  })),
                  Result::failed);
        EXPECT_EQ(client.get_error_message(), c.message);
        // A refused set_params does not block connecting; the client runs with its earlier
        // settings.
        ASSERT_EQ(client.connect(), Result::success) << client.get_error_message();
        EXPECT_EQ(client.get_error_message(), "");
        // Nothing of the call applied: the default queue of 20 reads and blocks of 256,000 samples.
        const QueueAndBlocks seen = queue_and_blocks(client, case_server, log);
        EXPECT_EQ(seen.reads_held, 20u) << "nothing of the call applied";
        EXPECT_EQ(seen.blocks, 2u);
    }
    // The ends of the ranges are taken, and reach the engine: a read of 300,000 samples goes
    // in one block.
    InProcessServer wide_server;
    const WireLog log(wide_server);
    Readferry client(wide_server.address(), "ferry_dna_fast", "", false);
    ASSERT_EQ(client.set_params(params([](Metadata& m) {
                  // The top of the message range and the bottom of the reply range, 2^20 = 1048576
                  // bytes, are both accepted.
                  m.insert("max_message_size", std::uint64_t{1} << 29);
                  m.insert("max_reply_size", std::uint64_t{1} << 20);
              })),
              Result::success);
    ASSERT_EQ(client.connect(), Result::success) << client.get_error_message();
    EXPECT_EQ(queue_and_blocks(client, wide_server, log).blocks, 1u);
    const std::string state = client.get_internal_state();
    // The internal state dump is expected to show the reply size that reached the engine.
    EXPECT_NE(state.find("\"m_max_reply_size\": 1048576,"), std::string::npos) << state;
}

// The traffic's pacing: refused beyond a second or with pulls spaced wider than their
// back-off allows; taken values pace the traffic, refused ones leave the default.
TEST(Readferry, set_params_takes_the_pacing_within_its_limits) {
    struct Case {
        std::uint32_t gather;
        std::uint32_t pull;
        std::uint32_t longest;
        std::string message;  // empty: taken
    };
    // Gather wait, pull interval and longest pull interval in microseconds, with the message
    // expected on refusal.
    const std::vector<Case> cases{
        {1000001, 500, 2000, "[failed] gather_wait_us must be at most 1000000 microseconds, not 1000001"},
        {250, 500, 1000001, "[failed] longest_pull_interval_us must be at most 1000000 microseconds, not 1000001"},
        {250, 3000, 2000, "[failed] pull_interval_us (3000) must not exceed longest_pull_interval_us (2000)"},
        {0, 0, 0, ""},
        {1000000, 1000000, 1000000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.gather) + "/" + std::to_string(c.pull) + "/" + std::to_string(c.longest));
        InProcessServer server;
        const WireLog log(server);
        Readferry client(server.address(), "ferry_dna_fast", "", false);
        const Result result = client.set_params(params([&](Metadata& m) {
            m.insert("gather_wait_us", c.gather);
            m.insert("pull_interval_us", c.pull);
            m.insert("longest_pull_interval_us", c.longest);
        }));
        EXPECT_EQ(result, c.message.empty() ? Result::success : Result::failed);
        EXPECT_EQ(client.get_error_message(), c.message);
        ASSERT_EQ(client.connect(), Result::success) << client.get_error_message();
        const PacingSeen seen = pacing_seen(client, server, log);
        // Only the one-second gather is expected to delay the reads; zero intervals fall to the
        // frequent-pull branch.
        if (c.message.empty() && c.gather == 1000000) {
            // A second of gathering holds both reads back and sends them together; pulls a
            // second apart leave at most the one that follows the push in the window.
            EXPECT_TRUE(seen.held_back);
            EXPECT_EQ(seen.batch_sizes, std::vector<std::size_t>{2});
            // At 1 s pulls, the 400 ms window can hold at most two of them.
            EXPECT_LE(seen.pulls, 2u);
        } else {
            // The default pacing (refused values leave it) and zero intervals pull at least
            // every millisecond while reads are out.
            EXPECT_GE(seen.pulls, 20u);
        }
    }
}

// A read too short to call comes back unsent as a read called into no bases: an empty
// sequence and quality string, rendered as one unmapped record.
TEST(Readferry, a_read_too_short_to_call_renders_as_one_unmapped_record) {
    InProcessServer server;
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    ASSERT_EQ(client.connect(), Result::success);
    // 99 samples is under the 100-sample threshold, so the read comes back without being sent.
    Read read = valid_read(4, 99);
    ASSERT_EQ(client.pass_read(read, 0), PassReadResult::success);
    std::vector<std::vector<Read>> out;
    client.get_completed_reads(out);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 1u);
    const Read& returned = out[0][0];
    EXPECT_EQ(returned.get_sequence(), "");
    EXPECT_EQ(returned.get_qstring(), "");
    const auto lines = returned.extract_sam_and_bed_lines(5.0f);
    ASSERT_EQ(lines.size(), 1u);
    // The record starts with the read id, flag 4 (unmapped in SAM), no reference, zero position
    // and mapping quality, and no sequence.
    EXPECT_EQ(lines[0].sam_line.rfind("read-4\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", 0), 0u) << lines[0].sam_line;
    // An unmapped read produces no BED lines.
    EXPECT_TRUE(lines[0].bed_lines.empty());
}

TEST(Readferry, parameters_reach_the_connection_string_and_the_engine) {
    readferry_test::TempDir dir;
    const std::string index = dir.file("ref.fasta");
    const std::string bed = dir.file("targets.bed");
    std::ofstream(index) << ">chr1\nACGTACGTACGT\n";
    std::ofstream(bed) << "chr1\t1\t5\tt1\n";
    // The index is named relative to the current directory; the server gets its canonical path.
    const std::string relative_index =
        boost::filesystem::relative(index, boost::filesystem::current_path()).string();
    const std::string canonical_index = boost::filesystem::canonical(index).string();

    InProcessServer server;
    const WireLog log(server);
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    ASSERT_EQ(client.set_params(params([&](Metadata& m) {
                  m.insert("align_ref", relative_index);
                  m.insert("trim_adapters", true);
                  m.insert("max_reads_queued", std::uint64_t{5});
                  // The server is expected to register this value as its timeout_interval.
                  m.insert("connection_timeout", 43210u);  // odd, to be told apart; long, for a loaded machine
                  m.insert("client_name", std::string("runner"));
                  // An unknown key is accepted by set_params but must not reach the connection
                  // string.
                  m.insert("not_a_server_option", 3);
              })),
              Result::success);
    // A later call keeps what it does not mention.
    ASSERT_EQ(client.set_params(params([&](Metadata& m) { m.insert("bed_file", bed); })), Result::success);
    ASSERT_EQ(client.set_priority(Read::LOW_PRIORITY), Result::success);
    ASSERT_EQ(client.connect(), Result::success) << client.get_error_message();

    const std::string connection = server->last_connect().first;
    // The connection string carries each server option as ">key=value"; a boolean true travels as
    // 1.
    EXPECT_NE(connection.find(">align_ref=" + canonical_index), std::string::npos) << connection;
    EXPECT_NE(connection.find(">bed_file=" + bed), std::string::npos) << connection;
    EXPECT_NE(connection.find(">trim_adapters=1"), std::string::npos) << connection;
    EXPECT_EQ(connection.find("not_a_server_option"), std::string::npos) << connection;
    // The index is loaded once, under its canonical path.
    EXPECT_EQ(server->load_requests(canonical_index), 1u);
    const auto registration = server->registrations().back();
    EXPECT_EQ(registration.client_name, "runner");
    EXPECT_EQ(registration.timeout_interval, 43210u);
    EXPECT_EQ(registration.priority, 0u) << "LOW_PRIORITY travels as 0";
    std::string header;
    // The SAM header comes from the loaded index, so it names the chr1 sequence written above.
    EXPECT_EQ(client.get_alignment_sam_header(header), Result::success);
    EXPECT_NE(header.find("SN:chr1"), std::string::npos) << header;

    // max_reads_queued bounds the reads the client holds; a 32-bit value for this 64-bit
    // parameter is not applied.
    EXPECT_EQ(queue_and_blocks(client, server, log).reads_held, 5u);
    InProcessServer second_server;
    const WireLog second_log(second_server);
    Readferry second(second_server.address(), "ferry_dna_fast", "", false);
    // 5u is a 32-bit unsigned value, which is not applied, so the default queue of 20 remains.
    ASSERT_EQ(second.set_params(params([](Metadata& m) { m.insert("max_reads_queued", 5u); })), Result::success);
    ASSERT_EQ(second.connect(), Result::success);
    EXPECT_EQ(queue_and_blocks(second, second_server, second_log).reads_held, 20u);
}

TEST(Readferry, reports_the_connection_it_made) {
    InProcessServer server;
    // The device names are expected back in the server info joined by "|".
    server->set_device_names({"Board A", "Board B"});
    Readferry client(server.address(), "ferry_dna_duplex", "", false);
    ASSERT_EQ(client.connect(), Result::success);

    Metadata config;
    // get_basecalling_config adds to the Metadata given, so this existing key must survive.
    config.insert("kept", 1);
    ASSERT_EQ(client.get_basecalling_config(config), Result::success);
    EXPECT_EQ(config.get_as_string("config_name"), "ferry_dna_duplex");
    EXPECT_EQ(config.get_as_string("model_version_id"), "ferry_dna_duplex@v1.0");
    // duplex is stored as a bool and rendered as "1".
    EXPECT_EQ(config.check_type("duplex"), typeid(bool));
    EXPECT_EQ(config.get_as_string("duplex"), "1");
    EXPECT_TRUE(config.exists("kept"));

    apps::ConnectedServerInfo info;
    ASSERT_EQ(client.get_connected_server_info(info), Result::success);
    EXPECT_EQ(info.connection_id, server->registrations().at(0).client_uid);
    EXPECT_EQ(info.server_version, "7.9.8");
    EXPECT_EQ(info.minimap_version, "ferry-aligner 1.0");
    EXPECT_EQ(info.devices, "Board A|Board B");

    const std::string state = client.get_internal_state();
    // A JSON dump that opens with the default priority of 1 and the default connection timeout of
    // 15000 ms, followed by the address.
    EXPECT_EQ(state.rfind("\n{\n    \"Readferry\": {\n        \"priority\": 1,\n        \"m_connection_timeout_ms\": 15000,\n"
                          "        \"m_address\": \"" + server.address() + "\"",
                          0),
              0u)
        << state;
    EXPECT_NE(state.find("\"status\": \"connected\""), std::string::npos) << state;
}

TEST(Readferry, state_change_handler_hears_every_transition_in_order_with_the_error_text) {
    using S = ConnectionStatus;
    InProcessServer server;
    {
        Transitions heard;
        Readferry client(server.address(), "ferry_dna_fast", "", false);
        ASSERT_EQ(client.set_state_change_handler(heard.handler()), Result::success);
        ASSERT_EQ(client.connect(), Result::success);
        // finish with 0 is expected to end the connection with connected to disconnected as the
        // last transition.
        ASSERT_EQ(client.finish(0), Result::success);
        const std::vector<Transitions::Entry> expected{
            {S::disconnected, S::preparing_connection, "[no_error] "},
            {S::preparing_connection, S::loading_config, "[no_error] "},
            {S::loading_config, S::loading_alignment_index, "[no_error] "},
            {S::loading_alignment_index, S::loading_bed_file, "[no_error] "},
            {S::loading_bed_file, S::connecting, "[no_error] "},
            {S::connecting, S::connected, "[no_error] "},
            {S::connected, S::disconnected, "[no_error] "},
        };
        // Successful transitions carry the text "[no_error] ".
        EXPECT_EQ(heard.wait_for(expected.size()), expected);
    }
    {
        Transitions heard;
        Readferry client(server.address(), "no_such_config", "", false);
        ASSERT_EQ(client.set_state_change_handler(heard.handler()), Result::success);
        ASSERT_EQ(client.connect(), Result::basecall_config_unavailable);
        const std::string error_text = client.get_error_message();
        ASSERT_EQ(client.disconnect(), Result::success);
        // The failing transition carries the same text get_error_message reports; leaving the
        // error state goes back to "[no_error] ".
        const std::vector<Transitions::Entry> expected{
            {S::disconnected, S::preparing_connection, "[no_error] "},
            {S::preparing_connection, S::loading_config, "[no_error] "},
            {S::loading_config, S::error, error_text},
            {S::error, S::disconnected, "[no_error] "},
        };
        EXPECT_EQ(heard.wait_for(expected.size()), expected);
    }
}

TEST(Readferry, validation_lists_what_is_missing_and_leaves_the_message_of_a_valid_read) {
    struct Case {
        const char* what;
        std::function<void(Read&)> spoil;
        std::string message;
    };
    const std::string prefix = "Missing data in ReadHolder object:";
    // "untouched" marks a read expected to pass, whose message must be left as it was.
    const Case cases[] = {
        {"complete", [](Read&) {}, "untouched"},
        {"no sampling rate or start time",
         [](Read& r) {
             r.get_metadata().remove("sampling_rate");
             r.get_metadata().remove("start_time");
         },
         prefix + " sampling_rate metadata field not found. start_time metadata field not found."},
        {"no raw signal", [](Read& r) { r.get_datasets().clear(); }, prefix + " raw_data dataset not found."},
        {"nothing at all", [](Read& r) { r.clear(); },
         prefix + " raw_data dataset not found. read_id metadata field not found. daq_offset field not found. "
                  "daq_scaling metadata field not found. sampling_rate metadata field not found. start_time "
                  "metadata field not found."},
        {"values of other types still count as present",
         [](Read& r) {
             // Checking looks only for presence, so values of the wrong type still count.
             r.get_metadata().insert("daq_offset", std::string("one"));
             r.get_metadata().insert("start_time", 3);
         },
         "untouched"},
    };
    // Never connected: checking works without a connection.
    Readferry client("ipc:///nowhere", "ferry_dna_fast", "", false);
    for (const auto& c : cases) {
        Read read = valid_read(1);
        c.spoil(read);
        std::string message = "untouched";
        // The result is expected to be true exactly when the message stays untouched.
        EXPECT_EQ(client.validate_read(read, message), c.message == "untouched") << c.what;
        EXPECT_EQ(message, c.message) << c.what;
    }
}

TEST(Readferry, a_rejected_read_is_logged_only_when_asked) {
    InProcessServer server;
    for (const bool log_rejected : {true, false}) {
        // The fourth constructor argument turns on logging of rejected reads to stderr.
        Readferry client(server.address(), "ferry_dna_fast", "", log_rejected);
        ASSERT_EQ(client.connect(), Result::success);
        Read read = valid_read(1);
        read.get_metadata().remove("start_time");
        // Captures stderr around the refused pass so the log text can be searched.
        testing::internal::CaptureStderr();
        EXPECT_EQ(client.pass_read(read, 0), PassReadResult::bad_read);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged.find("Missing data in ReadHolder object: start_time metadata field not found.") !=
                      std::string::npos,
                  log_rejected)
            << logged;
    }
}

TEST(Readferry, a_bad_read_is_refused_and_stays_with_the_caller) {
    InProcessServer server;
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    ASSERT_EQ(client.connect(), Result::success);
    Read read = valid_read(1);
    read.get_metadata().remove("start_time");
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::bad_read);
    EXPECT_EQ(read.get_raw_data().size(), 500u);
    // A refused read gets no strand_id, which accepted reads are given.
    EXPECT_FALSE(read.get_metadata().exists("strand_id")) << "a refused read is not stamped";

    // One bad read among several: none is passed, all stay in order.
    std::vector<Read> reads;
    // 50-sample reads: had any been accepted they would have come straight back, which the
    // completed count below rules out.
    reads.push_back(valid_read(10, 50));
    reads.push_back(valid_read(11, 50));
    reads.back().get_metadata().remove("daq_scaling");
    reads.push_back(valid_read(12, 50));
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::bad_read);
    // One bad read refuses the whole batch, leaving all three reads with the caller in order.
    EXPECT_EQ(tags_of(reads), (std::vector<unsigned long>{10, 11, 12}));
    EXPECT_EQ(reads[0].get_raw_data().size(), 50u);
    EXPECT_EQ(client.num_completed_reads(), 0u) << "short reads would have come straight back";

    // A read id that is not text cannot become a strand id; the reads are still the caller's.
    reads[1].get_metadata().insert("daq_scaling", 0.5f);
    // An integer read_id passes the presence check but cannot become a strand id, so pass_reads
    // throws.
    reads[2].get_metadata().insert("read_id", 12);
    EXPECT_THROW_TEXT(client.pass_reads(reads, 0), std::out_of_range, "Key 'read_id' not found.");
    EXPECT_EQ(tags_of(reads), (std::vector<unsigned long>{10, 11, 12}));
    EXPECT_EQ(reads[2].get_raw_data().size(), 50u);
}

TEST(Readferry, duplex_configurations_need_channel_mux_and_run_id) {
    InProcessServer server;
    const std::string duplex_notes =
        " channel metadata field not found. mux metadata field not found. run_id metadata field not found.";
    // The same read is tried against a plain and a duplex configuration.
    for (const std::string config : {"ferry_dna_fast", "ferry_dna_duplex"}) {
        const bool duplex = config == "ferry_dna_duplex";
        Readferry client(server.address(), config, "", false);
        ASSERT_EQ(client.connect(), Result::success) << config;
        Read read = valid_read(1, 50);
        std::string message;
        EXPECT_EQ(client.validate_read(read, message), !duplex) << config;
        // Only the duplex configuration asks for channel, mux and run_id; the plain one returns an
        // empty message.
        EXPECT_EQ(message, duplex ? "Missing data in ReadHolder object:" + duplex_notes : "") << config;
        EXPECT_EQ(client.pass_read(read, 0), duplex ? PassReadResult::bad_read : PassReadResult::success) << config;

        Read complete = valid_read(2, 50);
        complete.get_metadata().insert("channel", 12);
        complete.get_metadata().insert("mux", 2u);
        complete.get_metadata().insert("run_id", std::string("run"));
        EXPECT_EQ(client.pass_read(complete, 0), PassReadResult::success) << config;
    }
}

TEST(Readferry, a_passed_read_carries_strand_id_duration_and_the_client_priority) {
    InProcessServer server;
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    ASSERT_EQ(client.set_priority(Read::HIGH_PRIORITY), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    // Reads under 100 samples come straight back unsent, stamped as they were passed.
    Read read = valid_read(5, 60);
    // The read's own priority is set low; the returned read is expected to carry the client's high
    // priority instead.
    read.set_priority(Read::LOW_PRIORITY);
    ASSERT_EQ(client.pass_read(read, 0), PassReadResult::success);
    // An accepted read is moved out, leaving its Read with empty metadata.
    EXPECT_TRUE(read.get_metadata().empty()) << "an accepted read is taken out of its Read";

    std::vector<std::vector<Read>> out;
    client.get_completed_reads(out);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 1u);
    const Read& back = out[0][0];
    EXPECT_EQ(back.get_read_tag(), 5u);
    // strand_id is filled from read_id.
    EXPECT_EQ(back.get_by_name("strand_id"), "read-5");
    EXPECT_EQ(back.get_metadata().check_type("duration"), typeid(std::uint64_t));
    // duration is stored as a 64-bit value equal to the sample count, here 60.
    EXPECT_EQ(back.get_by_name("duration"), "60");
    EXPECT_EQ(back.get_priority(), Read::HIGH_PRIORITY);
    EXPECT_EQ(back.get_raw_data().size(), 60u);
}

TEST(Readferry, completed_reads_are_appended_one_group_per_tag) {
    InProcessServer server;
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    ASSERT_EQ(client.connect(), Result::success);
    std::vector<Read> reads;
    // Tags out of order; all 40-sample reads return at once without being sent.
    for (unsigned long tag : {3, 1, 2}) {
        reads.push_back(valid_read(tag, 40));
    }
    ASSERT_EQ(client.pass_reads(reads, 0), PassReadResult::success);
    // pass_reads moves accepted reads out and leaves the vector empty.
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(client.num_completed_reads(), 3u);

    std::vector<std::vector<Read>> out(1);
    // A group already in out, to show get_completed_reads appends rather than replacing.
    out[0].push_back(valid_read(99));
    client.get_completed_reads(out);
    ASSERT_EQ(out.size(), 4u) << "out is appended to, not cleared";
    EXPECT_EQ(out[0][0].get_read_tag(), 99u);
    std::vector<unsigned long> tags;
    for (std::size_t i = 1; i < out.size(); ++i) {
        ASSERT_EQ(out[i].size(), 1u);
        tags.push_back(out[i][0].get_read_tag());
    }
    // Sorted before comparing because the test does not fix the order of the appended groups.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<unsigned long>{1, 2, 3}));
    // Collecting empties the client's store of completed reads.
    EXPECT_EQ(client.num_completed_reads(), 0u);
}

TEST(Readferry, a_read_after_no_more_data_is_refused_and_finish_still_succeeds) {
    InProcessServer server;
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    ASSERT_EQ(client.connect(), Result::success);
    // After no_more_data the client stays connected but refuses new reads.
    client.no_more_data();
    Read read = valid_read(1);
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::not_accepting_reads);
    EXPECT_EQ(read.get_raw_data().size(), 500u);
    std::vector<Read> reads;
    reads.push_back(valid_read(2));
    // A timeout of 100 does not change the refusal.
    EXPECT_EQ(client.pass_reads(reads, 100), PassReadResult::not_accepting_reads);
    EXPECT_EQ(tags_of(reads), (std::vector<unsigned long>{2}));
    EXPECT_EQ(client.get_status(), ConnectionStatus::connected);
    // finish still succeeds and moves the client to disconnected; a further finish finds no
    // connection.
    EXPECT_EQ(client.finish(5), Result::success);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.finish(0), Result::no_connection);
}

TEST(Readferry, pass_reads_into_a_full_queue_leaves_every_read_with_the_caller) {
    InProcessServer server;
    // Delaying both push requests keeps the first read queued for 1.5 s.
    hold_read_pushes(server, 1500ms);
    Readferry client(server.address(), "ferry_dna_fast", "", false);
    ASSERT_EQ(client.set_params(params([](Metadata& m) {
                  // A queue of one read, and a 5 s query timeout longer than the 1.5 s hold.
                  m.insert("max_reads_queued", std::uint64_t{1});
                  m.insert("query_timeout", 5000u);
              })),
              Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    Read first = valid_read(1);
    ASSERT_EQ(client.pass_read(first, 0), PassReadResult::success);
    // 500 samples: the first read alone is buffered.
    EXPECT_EQ(client.num_buffered_samples(), 500u);

    // The first read stays queued until the server answers its push.
    std::vector<Read> reads;
    for (unsigned long tag = 2; tag <= 6; ++tag) {
        // 202 to 206 samples, sizes differing from one read to the next, so each read's data can
        // be matched to its tag afterwards.
        reads.push_back(valid_read(tag, 200 + tag));
    }
    // With the queue full the whole batch is refused; no read is taken in part.
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::queue_full);
    ASSERT_EQ(tags_of(reads), (std::vector<unsigned long>{2, 3, 4, 5, 6}));
    for (const auto& read : reads) {
        EXPECT_EQ(read.get_raw_data().size(), 200 + read.get_read_tag()) << "data intact";
        EXPECT_EQ(read.get_by_name("read_id"), "read-" + std::to_string(read.get_read_tag()));
    }
    Read single = valid_read(7);
    // A single read meets the same full queue and stays with the caller.
    EXPECT_EQ(client.pass_read(single, 0), PassReadResult::queue_full);
    EXPECT_EQ(single.get_raw_data().size(), 500u);
    // Disconnect is expected to succeed while the first push is still held.
    EXPECT_EQ(client.disconnect(), Result::success);
}
