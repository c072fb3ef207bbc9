// Reads through the whole engine to the reference server and back: model reads are called
// into the sequences they were made from, through blocks, batches, splits, back-pressure,
// lost reads, restarts and a killed server process.

#include "readferry/client.h"

#include "support/reads.h"
#include "support/server_fixture.h"
#include "signal_model/signal_model.h"
#include "support/read_values.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace readferry;
using interfaces::ReadHolder;
using readferry_test::InProcessServer;
using readferry_test::text_of;
using readferry_test::value_of;
using namespace std::chrono_literals;
using readferry_test::eventually;

namespace {

// Every traffic test uses the accepted "ferry_dna_fast" configuration under the client name
// "traffic-test".
ipc_tools::ConnectionInfo settings() { return readferry_test::client_settings("ferry_dna_fast", "traffic-test"); }

// The defaults are the constructor arguments most tests use; timeout_ms is passed to connect, not
// to the constructor.
struct Limits {
    unsigned long block_size = 256000;
    unsigned long queue = 100;
    unsigned long failures = 10;
    bool moves = true;
    unsigned timeout_ms = 500;
};

// The helper uses EXPECT rather than ASSERT because it returns a value, so a test still gets a
// client after a failed connect. The failure message prints the error state.
std::unique_ptr<Client> connect(const std::string& address, Limits limits = {}) {
    auto client = std::make_unique<Client>(limits.block_size, limits.queue, limits.failures, limits.moves, nullptr);
    client->connect(address, limits.timeout_ms, 10, settings());
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::connected)
        << to_string(client->get_connection_state().get_error_state());
    return client;
}

// Model reads by tag, with the truth they were made from.
class ModelReads {
public:
    // m_reads keeps each model read's truth by tag, because a called read comes back with only its
    // tags. make and join replace any earlier read with the same tag.
    const ferry_model::ModelRead& make(std::uint64_t tag, std::size_t bases) {
        return m_reads[tag] = ferry_model::make_read(ferry_model::random_bases(bases, tag), tag);
    }
    const ferry_model::ModelRead& join(std::uint64_t tag, const std::vector<std::string>& molecules) {
        return m_reads[tag] = ferry_model::make_joined_read(molecules, tag);
    }
    // A fresh ReadHolder is built on each call, so one model read can be passed more than once or
    // copied and altered, as the tiny-read test does.
    ReadHolder holder(std::uint64_t tag) const { return ferry_model::to_read_holder(m_reads.at(tag), tag); }
    // at throws for a tag never made, which fails a test if a read comes back under a foreign tag.
    const ferry_model::ModelRead& at(std::uint64_t tag) const { return m_reads.at(tag); }

private:
    std::map<std::uint64_t, ferry_model::ModelRead> m_reads;
};

// Collects until `count` reads came back or `patience` passed.
std::list<ReadHolder> collect(Client& client, std::size_t count, std::chrono::seconds patience = 30s) {
    std::list<ReadHolder> reads;
    eventually(
        [&] {
            // Every poll passes the same list, so reads gathered by earlier polls count toward
            // count. Whatever arrived is returned even if patience runs out, which is why callers
            // assert the size.
            client.get_completed_reads(reads, interfaces::ReadPriority::medium);
            return reads.size() >= count;
        },
        patience);
    return reads;
}

// A called model read is its truth, with qualities per base and moves that emit each base once.
void expect_called_as_made(const ReadHolder& read, const std::string& truth) {
    EXPECT_EQ(text_of(read), truth) << "read " << read.read_tag << ":" << read.sub_tag;
    EXPECT_EQ(read.datasets.at(ReadHolder::dataset::qstring).get_string().size(), truth.size());
    const auto& moves = read.datasets.at(ReadHolder::dataset::movement);
    // Each step is a sample stride that emits 0 or more bases. For the truth "ACG", the steps
    // {1,0,1,1} emit 3 bases.
    const auto steps = moves.get_vec<std::uint8_t>();
    std::size_t emitted = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        emitted += steps[i];
    }
    EXPECT_EQ(emitted, truth.size());
    EXPECT_EQ(steps[0], 1) << "the first step emits the first base";
    const auto stride = value_of<std::uint64_t>(read, "model_stride");
    // The strides taken must fit within the read's duration. For example, 40 steps of stride 5
    // cover 200 samples, so the duration must be at least 200.
    EXPECT_LE(steps.size() * stride, value_of<std::uint64_t>(read, "duration"));
}

// Counts the requests of each type the server sees, answering them as usual. The counts
// are shared with the server's override, so a request the server is still handling when the
// test ends never writes into a counter that is gone.
class RequestCounter {
public:
    explicit RequestCounter(ferry_server::ReferenceServer& server) {
        // The lambda holds its own copy of the shared pointer, so Counts outlives this object for
        // as long as the server keeps the override. m_counts is set by its member initializer
        // before this body runs.
        server.set_reply_override(
            [counts = m_counts](const ipc_tools::Message& request) -> std::optional<ipc_tools::Message> {
                std::lock_guard lock(counts->mutex);
                ++counts->by_type[request.get_type()];
                // Returning no message leaves the answer to the server.
                return std::nullopt;
            });
    }

    int operator[](ipc_tools::MessageType type) const {
        std::lock_guard lock(m_counts->mutex);
        const auto it = m_counts->by_type.find(type);
        // A type never seen counts as 0 without inserting into the map from a const method.
        return it == m_counts->by_type.end() ? 0 : it->second;
    }

private:
    struct Counts {
        std::mutex mutex;
        std::map<ipc_tools::MessageType, int> by_type;
    };
    std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
};

}  // namespace

TEST(ClientTraffic, model_reads_come_back_as_the_sequences_they_were_made_from) {
    InProcessServer server;
    auto client = connect(server.address());
    ModelReads model;
    std::list<ReadHolder> reads;
    for (std::uint64_t tag = 1; tag <= 20; ++tag) {
        // The twenty reads run from 160 to 350 bases, so each has a different length.
        model.make(tag, 150 + 10 * tag);
        reads.push_back(model.holder(tag));
    }
    ASSERT_EQ(client->pass_reads(reads, 1000), ClientQueueReadsResult::success);

    const auto called = collect(*client, 20);
    ASSERT_EQ(called.size(), 20u);
    for (const auto& read : called) {
        expect_called_as_made(read, model.at(read.read_tag).molecules.at(0));
        // A read that is not split comes back with sub_tag 0 only.
        EXPECT_EQ(read.sub_tag, 0u);
    }
    EXPECT_TRUE(client->finish_by(10));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
}

TEST(ClientTraffic, a_long_read_goes_in_blocks_and_comes_back_in_several_called_blocks) {
    InProcessServer server;
    // The server returns called bases in blocks of 100, so a 450-base read needs several called
    // blocks.
    server->set_called_block_bases(100);
    RequestCounter requests(server.server());
    ModelReads model;
    const auto& made = model.make(1, 450);  // about 9,000 samples
    Limits limits;
    // Rounding up keeps the count at three. 9,000 samples gives blocks of 3000, and 9,001 gives
    // 3001, 3001 and 2999.
    limits.block_size = (made.signal.size() + 2) / 3;  // exactly three blocks
    auto client = connect(server.address(), limits);
    ReadHolder read = model.holder(1);
    ASSERT_EQ(client->pass_read(read, 1000), ClientQueueReadsResult::success);

    const auto called = collect(*client, 1);
    ASSERT_EQ(called.size(), 1u);
    expect_called_as_made(called.front(), made.molecules[0]);
    EXPECT_EQ(requests[ipc_tools::PASS_FIRST_RAW_BLOCK], 1);
    EXPECT_EQ(requests[ipc_tools::PASS_NEXT_RAW_BLOCK], 2);
    EXPECT_EQ(requests[ipc_tools::GET_NEXT_CALLED_BLOCK], 4) << "450 bases in blocks of 100";
}

TEST(ClientTraffic, short_reads_travel_in_batches_and_tiny_ones_are_not_sent) {
    InProcessServer server;
    RequestCounter requests(server.server());
    auto client = connect(server.address());
    ModelReads model;
    std::list<ReadHolder> reads;
    for (std::uint64_t tag = 1; tag <= 10; ++tag) {
        model.make(tag, 40);
        reads.push_back(model.holder(tag));
    }
    // The tiny read copies read 1 and changes only its tag, raw samples and duration. It is 99
    // samples long and is never sent.
    ReadHolder tiny = model.holder(1);
    tiny.read_tag = 99;
    tiny.datasets[ReadHolder::dataset::raw_data].own(std::vector<std::int16_t>(99, 500),
                                                     keel::data_wrappers::v2::DataSetType::Int16);
    tiny.metadata.insert("duration", std::uint64_t{99});
    reads.push_back(std::move(tiny));
    ASSERT_EQ(client->pass_reads(reads, 1000), ClientQueueReadsResult::success);

    const auto called = collect(*client, 11);
    ASSERT_EQ(called.size(), 11u);
    for (const auto& read : called) {
        // Tag 99 has no model read, so this branch keeps it away from model.at.
        if (read.read_tag == 99) {
            // Returned unsent, as a read called into no bases.
            EXPECT_EQ(text_of(read), "");
            EXPECT_EQ(read.datasets.at(ReadHolder::dataset::qstring).get_string(), "");
        } else {
            expect_called_as_made(read, model.at(read.read_tag).molecules[0]);
        }
    }
    EXPECT_EQ(requests[ipc_tools::PASS_READ_BATCH], 1);
    EXPECT_EQ(requests[ipc_tools::PASS_FIRST_RAW_BLOCK], 0);
    // The server sees only the ten 40-base reads, all in a single batch.
    EXPECT_EQ(server->reads_received(), 10u);
}

// The client's pacing reaches its traffic: with a gather wait longer than the test, reads
// passed one at a time wait for one another until the client is told no more will come.
TEST(ClientTraffic, the_pacing_given_to_the_client_gathers_reads_passed_one_at_a_time) {
    InProcessServer server;
    RequestCounter requests(server.server());
    auto client = std::make_unique<Client>(256000, 100, 10, true, nullptr);
    TrafficPacing pacing;
    // An hour outlasts the test, so the reads can only leave together once no more data is
    // announced.
    pacing.gather_wait = std::chrono::hours(1);
    client->set_traffic_pacing(pacing);
    client->connect(server.address(), 500, 10, settings());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    ModelReads model;
    for (std::uint64_t tag = 1; tag <= 5; ++tag) {
        model.make(tag, 40);
        ReadHolder read = model.holder(tag);
        ASSERT_EQ(client->pass_read(read, 1000), ClientQueueReadsResult::success);
        std::this_thread::sleep_for(20ms);  // far past the default gather wait
    }
    // Without this call, the five reads would wait out the hour-long gather and collect would give
    // up after 30 s.
    client->set_no_more_data();
    const auto called = collect(*client, 5);
    ASSERT_EQ(called.size(), 5u);
    for (const auto& read : called) {
        expect_called_as_made(read, model.at(read.read_tag).molecules[0]);
    }
    EXPECT_EQ(requests[ipc_tools::PASS_READ_BATCH], 1);
    EXPECT_EQ(requests[ipc_tools::PASS_FIRST_RAW_BLOCK], 0);
}

// Only 32 bits of a tag travel: reads in flight together whose tags share them each come back
// once, with their own results and their own tags, whether they were queued together or one
// by one.
TEST(ClientTraffic, reads_whose_tags_share_their_low_32_bits_each_come_back_with_their_own_results) {
    // The first three tags share the low 32 bits 7 (7, 2^32+7 and 5·2^32+7), while 8 differs.
    // Their lengths of 100, 130, 160 and 190 bases tell the results apart.
    const std::vector<std::uint64_t> tags{7, (std::uint64_t{1} << 32) + 7, (std::uint64_t{5} << 32) + 7, 8};
    // The same scenario runs twice, each time with a fresh server and client.
    for (const bool one_by_one : {false, true}) {
        SCOPED_TRACE(one_by_one ? "passed one by one" : "passed together");
        InProcessServer server;
        auto client = connect(server.address());
        ModelReads model;
        std::list<ReadHolder> reads;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            model.make(tags[i], 100 + 30 * i);
            reads.push_back(model.holder(tags[i]));
        }
        if (one_by_one) {
            for (auto& read : reads) {
                ASSERT_EQ(client->pass_read(read, 1000), ClientQueueReadsResult::success);
            }
        } else {
            ASSERT_EQ(client->pass_reads(reads, 1000), ClientQueueReadsResult::success);
        }

        const auto called = collect(*client, tags.size(), 10s);
        EXPECT_TRUE(client->finish_by(10));
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected)
            << to_string(client->get_connection_state().get_error_state());
        std::multiset<std::uint64_t> returned;
        for (const auto& read : called) {
            returned.insert(read.read_tag);
            // The read id ties each result to the read it was made from, not just to a tag.
            EXPECT_EQ(value_of<std::string>(read, "read_id"), model.at(read.read_tag).read_id);
            expect_called_as_made(read, model.at(read.read_tag).molecules.at(0));
        }
        // A multiset catches a tag that came back twice as well as one that is missing.
        EXPECT_EQ(returned, std::multiset<std::uint64_t>(tags.begin(), tags.end()));
    }
}

namespace {

std::atomic<bool> g_start_callback_entered{false};

// The flag is set before the sleep, so a read passed after seeing it arrives while connect is
// still inside this callback.
void slow_start() {
    g_start_callback_entered = true;
    std::this_thread::sleep_for(1s);
}

}  // namespace

// A read passed while connect() is still running (here a start callback that takes a second)
// waits for the connection that connect() brings up: it is never dropped with the engine's
// first, unused buffer.
TEST(ClientTraffic, a_read_passed_while_connect_runs_is_called) {
    InProcessServer server;
    ModelReads model;
    model.make(1, 300);
    Client client(256000, 100, 10, true, slow_start);
    // -1 matches no result, so a passer that never ran cannot pass as success.
    std::atomic<int> passed{-1};
    std::thread passer([&] {
        // The passer waits for the callback so that pass_read overlaps connect.
        while (!g_start_callback_entered) {
            std::this_thread::sleep_for(1ms);
        }
        ReadHolder read = model.holder(1);
        passed = static_cast<int>(client.pass_read(read, 0));
    });
    client.connect(server.address(), 500, 10, settings());
    passer.join();
    ASSERT_EQ(passed.load(), static_cast<int>(ClientQueueReadsResult::success));

    const auto called = collect(client, 1, 10s);
    EXPECT_TRUE(client.finish_by(10));
    ASSERT_EQ(called.size(), 1u);
    expect_called_as_made(called.front(), model.at(1).molecules.at(0));
}

TEST(ClientTraffic, a_split_read_comes_back_as_its_pieces_after_the_parent) {
    InProcessServer server;
    auto client = connect(server.address());
    ModelReads model;
    const std::vector<std::string> molecules{ferry_model::random_bases(120, 1), ferry_model::random_bases(90, 2),
                                             ferry_model::random_bases(150, 3)};
    // The joined read carries the three molecules, with the model's split points between them.
    model.join(7, molecules);
    ReadHolder read = model.holder(7);
    ASSERT_EQ(client->pass_read(read, 1000), ClientQueueReadsResult::success);

    const auto called = collect(*client, 3);
    ASSERT_EQ(called.size(), 3u);
    std::size_t piece = 0;
    std::set<std::string> strand_ids;
    for (const auto& part : called) {
        EXPECT_EQ(part.read_tag, 7u);
        // The returned order is checked: the piece with sub_tag k must be called as molecule k.
        EXPECT_EQ(part.sub_tag, piece) << "the parent first, then its pieces in order";
        expect_called_as_made(part, molecules[piece]);
        strand_ids.insert(value_of<std::string>(part, "strand_id"));
        if (piece > 0) {
            // Each piece after the first carries the model's split point before it, sent as int32
            // and widened here for the comparison.
            EXPECT_EQ(static_cast<std::uint64_t>(value_of<std::int32_t>(part, "split_point")),
                      model.at(7).split_points[piece - 1]);
        }
        ++piece;
    }
    EXPECT_EQ(strand_ids.size(), 3u) << "each piece has a strand id of its own";
}

TEST(ClientTraffic, back_pressure_keeps_reads_queued_and_loses_none) {
    InProcessServer server;
    // A two-slot input queue, one worker and 5 ms per read make the server turn reads away while
    // the client keeps passing them.
    server->set_input_queue_size(2);
    server->set_worker_count(1);
    server->set_processing_delay(5ms);
    auto client = connect(server.address());
    ModelReads model;
    for (std::uint64_t tag = 1; tag <= 30; ++tag) {
        model.make(tag, 60);
        ReadHolder read = model.holder(tag);
        // The 5000 passed with each read lets it wait through the back-pressure instead of being
        // refused.
        ASSERT_EQ(client->pass_read(read, 5000), ClientQueueReadsResult::success);
    }
    const auto called = collect(*client, 30);
    ASSERT_EQ(called.size(), 30u);
    std::set<std::uint64_t> tags;
    for (const auto& read : called) {
        tags.insert(read.read_tag);
        expect_called_as_made(read, model.at(read.read_tag).molecules[0]);
    }
    EXPECT_EQ(tags.size(), 30u);
    // The server must have answered not-ready at least once, so the back-pressure really took
    // place.
    EXPECT_GT(server->not_ready_answers(), 0u);
}

TEST(ClientTraffic, reads_lost_on_the_server_are_dropped) {
    InProcessServer server;
    server->set_processing_delay(200ms);
    // The server discards one set of the three in-flight reads.
    server->set_lose_reads(ferry_server::LoseReads::once);
    auto client = connect(server.address());
    ModelReads model;
    std::list<ReadHolder> reads;
    for (std::uint64_t tag = 1; tag <= 3; ++tag) {
        model.make(tag, 40);
        reads.push_back(model.holder(tag));
    }
    ASSERT_EQ(client->pass_reads(reads, 1000), ClientQueueReadsResult::success);
    EXPECT_TRUE(client->finish_by(10)) << "nothing is left waiting once the server said the reads are lost";
    EXPECT_EQ(client->num_completed_reads(), 0u);
    // Lost reads are neither returned nor left counted as submitted.
    EXPECT_EQ(client->get_read_buffer()->num_submitted_reads(), 0u);
}

TEST(ClientTraffic, no_more_data_is_told_once_and_finish_waits_for_every_read) {
    InProcessServer server;
    server->set_processing_delay(20ms);
    RequestCounter requests(server.server());
    auto client = connect(server.address());
    ModelReads model;
    for (std::uint64_t tag = 1; tag <= 5; ++tag) {
        model.make(tag, 50);
        ReadHolder read = model.holder(tag);
        ASSERT_EQ(client->pass_read(read, 1000), ClientQueueReadsResult::success);
    }
    // Even with 0, finish_by is expected to return only once all five delayed reads are back.
    EXPECT_TRUE(client->finish_by(0));
    EXPECT_EQ(client->num_completed_reads(), 5u);
    // Both the no-more-data notice and the disconnect reach the server exactly once.
    EXPECT_EQ(requests[ipc_tools::NO_MORE_DATA], 1);
    EXPECT_EQ(requests[ipc_tools::DISCONNECT], 1);
}

TEST(ClientTraffic, finish_gives_up_on_reads_that_do_not_come_back) {
    InProcessServer server;
    server->set_processing_delay(60s);
    auto client = connect(server.address());
    ModelReads model;
    model.make(1, 50);
    ReadHolder read = model.holder(1);
    ASSERT_EQ(client->pass_read(read, 1000), ClientQueueReadsResult::success);
    const auto start = std::chrono::steady_clock::now();
    // finish_by(1) gives up on the held read and reports false, while still disconnecting.
    EXPECT_FALSE(client->finish_by(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "not the 60 s the server holds the read";
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
}

TEST(ClientTraffic, a_read_in_flight_at_too_many_reconnections_comes_back_uncalled) {
    InProcessServer server;
    server->set_processing_delay(60s);  // never finishes
    Limits limits;
    // With one failure allowed, the first resend after a restart is allowed and the second is not.
    limits.failures = 1;
    auto client = connect(server.address(), limits);
    ModelReads model;
    model.make(1, 50);
    ReadHolder read = model.holder(1);
    ASSERT_EQ(client->pass_read(read, 1000), ClientQueueReadsResult::success);

    // Each restart makes the server forget the client, which registers again and resends
    // what was in flight: once within the limit, the second time no more.
    for (std::uint64_t sent = 1; sent <= 2; ++sent) {
        eventually([&] { return server->reads_received() >= sent; });
        // The exact count shows each restart brought one resend, with no read lost and none extra.
        ASSERT_EQ(server->reads_received(), sent);
        server->restart();
    }
    const auto back = collect(*client, 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.front().read_tag, 1u);
    // The read that gave up comes back without a sequence, while the client stays connected.
    EXPECT_FALSE(back.front().datasets.contains(ReadHolder::dataset::sequence));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
}

TEST(ClientTraffic, a_killed_server_restarted_in_the_window_loses_and_repeats_no_read) {
    readferry_test::TempDir dir;
    // A real server process on a socket in a temporary directory lets the test kill it with
    // SIGKILL and start another at the same endpoint.
    const std::string endpoint = "ipc://" + dir.file("server.sock");
    auto server = std::make_unique<readferry_test::ServerProcess>(
        endpoint, std::vector<std::string>{"--delay-ms", "2", "--workers", "1", "--quiet"});
    server->start();
    auto client = connect(endpoint);
    // A 60 s window is long enough to cover the kill and the start of the new process.
    client->set_reconnect_timeout(60s);

    ModelReads model;
    constexpr std::uint64_t COUNT = 120;
    for (std::uint64_t tag = 1; tag <= COUNT; ++tag) {
        model.make(tag, 40);
    }
    std::thread producer([&] {
        for (std::uint64_t tag = 1; tag <= COUNT; ++tag) {
            ReadHolder read = model.holder(tag);
            // Each pass may wait up to 20000 for room, and the result is not checked. Lost or
            // repeated reads show up in the tag counts below.
            client->pass_read(read, 20000);
        }
    });
    // The server is killed once a third of the reads, 40 of 120, have come back, so others are
    // still in flight.
    std::list<ReadHolder> called = collect(*client, COUNT / 3);
    server->stop(SIGKILL);
    server = std::make_unique<readferry_test::ServerProcess>(
        endpoint, std::vector<std::string>{"--delay-ms", "2", "--workers", "1", "--quiet"});
    server->start();
    producer.join();
    // Only the reads still missing are awaited, with patience for the reconnect.
    called.splice(called.end(), collect(*client, COUNT - called.size(), 60s));

    std::map<std::uint64_t, int> seen;
    for (const auto& read : called) {
        ++seen[read.read_tag];
        expect_called_as_made(read, model.at(read.read_tag).molecules[0]);
    }
    // All 120 tags must be present, and the loop below requires each to appear exactly once.
    EXPECT_EQ(seen.size(), COUNT) << "no read lost";
    for (const auto& [tag, times] : seen) {
        EXPECT_EQ(times, 1) << "read " << tag << " came back " << times << " times";
    }
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
}

TEST(ClientTraffic, a_server_gone_for_longer_than_the_window_ends_in_timed_out) {
    auto server = std::make_unique<InProcessServer>();
    auto client = connect(server->address());
    // A 1 s window makes the stopped server's loss end in an error quickly.
    client->set_reconnect_timeout(1s);
    server->server().stop();
    EXPECT_TRUE(eventually([&] { return client->get_connection_state().get_status() == ClientStatus::error; }, 30s));
    EXPECT_EQ(client->get_connection_state().get_error_state().error, ConnectionError::timed_out);
    ReadHolder read;
    // Once in error, the client refuses even an empty ReadHolder.
    EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
}

// Only the low 32 bits of a tag travel to the server; a read whose tag has higher bits set
// comes back under its own tag like any other, whether it went in a batch or in blocks.
TEST(ClientTraffic, reads_with_tags_beyond_32_bits_come_back_under_their_own_tags) {
    InProcessServer server;
    Limits limits;
    // Blocks of 2000 samples fit the batched read (about 1,200 samples) whole and split the other
    // into about three blocks.
    limits.block_size = 2000;
    auto client = connect(server.address(), limits);
    ModelReads model;
    // The two tags carry the low 32 bits 5 and 6, with higher bits set above them.
    const std::uint64_t batched = (1ULL << 32) + 5;
    const std::uint64_t in_blocks = (7ULL << 40) + 6;
    model.make(batched, 60);     // about 1,200 samples: one batch
    model.make(in_blocks, 300);  // about 6,000 samples: several raw blocks
    std::list<ReadHolder> reads;
    reads.push_back(model.holder(batched));
    reads.push_back(model.holder(in_blocks));
    ASSERT_EQ(client->pass_reads(reads, 1000), ClientQueueReadsResult::success);

    const auto called = collect(*client, 2);
    ASSERT_EQ(called.size(), 2u) << to_string(client->get_connection_state().get_error_state());
    std::set<std::uint64_t> tags;
    for (const auto& read : called) {
        tags.insert(read.read_tag);
        expect_called_as_made(read, model.at(read.read_tag).molecules.at(0));
    }
    // Both reads must come back under their full 64-bit tags, not only their low 32 bits.
    EXPECT_EQ(tags, (std::set<std::uint64_t>{batched, in_blocks}));
    EXPECT_TRUE(client->finish_by(10));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
}
