// Clients side by side: reads spread over them, a server gone for good leaves its reads to
// the others, and a client that ended hands back what it still held.

#include "apps/readferry.h"
#include "apps/readferry_group.h"

#include "support/reads.h"
#include "support/server_fixture.h"
#include "signal_model/signal_model.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

using apps::ConnectionStatus;
using apps::PassReadResult;
using apps::Read;
using apps::Readferry;
using apps::ReadferryGroup;
using apps::Result;
using keel::data_wrappers::v2::Metadata;
using readferry_test::InProcessServer;
using namespace std::chrono_literals;
using readferry_test::eventually;

namespace {

// Tags run 1..count. Each read has 60 + tag % 50 bases (tag 7 gives 67), drawn and modelled with
// the tag as seed, so every run sees the same reads.
std::map<unsigned long, ferry_model::ModelRead> model_reads(unsigned long count) {
    std::map<unsigned long, ferry_model::ModelRead> models;
    for (unsigned long tag = 1; tag <= count; ++tag) {
        models[tag] = ferry_model::make_read(ferry_model::random_bases(60 + tag % 50, tag), tag);
    }
    return models;
}

// A server that stops answering is given up a second after its client noticed (a request
// unanswered for three seconds, a first connection not made in ten: long enough for a live
// server under a sanitizer on a loaded machine).
Metadata quick_give_up() {
    // Each value is 32-bit unsigned, the only type apply_parameters takes for these keys.
    Metadata params;
    params.insert("reconnect_timeout", std::uint32_t{1});
    params.insert("query_timeout", std::uint32_t{3000});
    params.insert("connection_timeout", std::uint32_t{10000});
    return params;
}

// Counts of each tag among the groups, and how many came back with their model's bases.
struct Tally {
    std::map<unsigned long, int> times_seen;
    std::size_t called_right = 0;
};

// A tag counted twice means a read came back twice. models.at throws for a tag outside the model
// set, which fails the test. Only molecule 0 is compared because each model read holds one
// molecule.
Tally tally(const std::vector<std::vector<Read>>& groups, const std::map<unsigned long, ferry_model::ModelRead>& models) {
    Tally result;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            ++result.times_seen[read.get_read_tag()];
            if (read.get_sequence() == models.at(read.get_read_tag()).molecules[0]) {
                ++result.called_right;
            }
        }
    }
    return result;
}

}  // namespace

TEST(ReadferryGroup, reads_spread_over_two_servers_and_each_comes_back_once_called) {
    InProcessServer first;
    InProcessServer second;
    // Two addresses with two clients each make four clients, ordered address by address, so client
    // 3 belongs to the second server.
    ReadferryGroup group({first.address(), second.address()}, 2, "ferry_dna_fast", "", true);
    ASSERT_EQ(group.size(), 4u);
    EXPECT_EQ(group.address(3), second.address());
    ASSERT_EQ(group.connect(), Result::success) << group.get_error_message();
    EXPECT_EQ(group.num_connected(), 4u);
    EXPECT_EQ(group.get_status(), ConnectionStatus::connected);

    const auto models = model_reads(120);
    for (const auto& [tag, model] : models) {
        Read read = readferry_test::host_read(model, tag);
        // Every third read goes through the batch call, so both pass_read and pass_reads are
        // covered.
        if (tag % 3 == 0) {
            std::vector<Read> reads;
            reads.push_back(std::move(read));
            ASSERT_EQ(group.pass_reads(reads, 5000), PassReadResult::success);
        } else {
            ASSERT_EQ(group.pass_read(read, 5000), PassReadResult::success);
        }
    }
    ASSERT_EQ(group.finish(60), Result::success) << group.get_error_message();
    std::vector<std::vector<Read>> groups;
    group.get_completed_reads(groups);
    const Tally seen = tally(groups, models);
    EXPECT_EQ(seen.times_seen.size(), models.size());
    for (const auto& [tag, times] : seen.times_seen) {
        EXPECT_EQ(times, 1) << "read " << tag;
    }
    EXPECT_EQ(seen.called_right, models.size());
    EXPECT_GT(first->reads_received(), 0u) << "every server takes a share";
    EXPECT_GT(second->reads_received(), 0u) << "every server takes a share";
    // A finished group has closed every client, so it reports disconnected.
    EXPECT_EQ(group.get_status(), ConnectionStatus::disconnected);
}

TEST(ReadferryGroup, a_server_gone_for_good_leaves_its_reads_to_the_other_and_none_is_lost) {
    // Its reads move on while reads are still passed, or only when the group finishes.
    for (const bool given_up_mid_run : {true, false}) {
        SCOPED_TRACE(given_up_mid_run ? "given up mid-run" : "given up at finish");
        InProcessServer lasting;
        InProcessServer dying;
        // Reads linger on the dying server, so it has some in flight when it goes.
        dying->set_processing_delay(200ms);
        ReadferryGroup group({lasting.address(), dying.address()}, 1, "ferry_dna_fast", "", true);
        // Both must be up before reads are passed (the dying one must take a share): the first
        // connection may take a while on a loaded machine; the lost server is still given up
        // after the short reconnect window.
        Metadata params = quick_give_up();
        params.insert("connection_timeout", std::uint32_t{20000});
        ASSERT_EQ(group.set_params(params), Result::success);
        ASSERT_EQ(group.connect(), Result::success) << group.get_error_message();
        ASSERT_EQ(group.num_connected(), 2u) << group.get_error_message();

        const auto models = model_reads(80);
        std::vector<std::vector<Read>> groups;
        for (const auto& [tag, model] : models) {
            Read read = readferry_test::host_read(model, tag);
            ASSERT_EQ(group.pass_read(read, 5000), PassReadResult::success) << tag;
            // Tag 40 is halfway through the 80 reads, so each server has work before and the
            // lasting one after.
            if (tag == 40) {
                // Its client pushes on its own thread: on a loaded machine it may not have sent
                // any read yet, and a read never sent strands nothing.
                eventually([&] { return dying->reads_received() > 0; });
                dying->stop();
                if (given_up_mid_run) {
                    // Client 1 is the dying server's only client. It turns to error once the
                    // one-second reconnect window of quick_give_up runs out.
                    eventually([&] { return group.client(1).get_status() == ConnectionStatus::error; });
                }
            }
            // Collecting inside the loop shows reads can be taken while others are still
            // travelling, and the groups keep growing across calls.
            group.get_completed_reads(groups);
        }
        // Without reads received but never returned, the dying server strands nothing, and the
        // test would show no reassignment.
        EXPECT_GT(dying->reads_received(), dying->reads_returned()) << "the test needs reads stranded on the dying server";
        if (given_up_mid_run) {
            // Collecting alone brings every read back: the stranded ones went to the other client.
            eventually([&] {
                group.get_completed_reads(groups);
                return tally(groups, models).times_seen.size() >= models.size();
            });
            EXPECT_EQ(tally(groups, models).times_seen.size(), models.size()) << "before finish";
        }
        ASSERT_EQ(group.finish(60), Result::success) << group.get_error_message();
        group.get_completed_reads(groups);

        const Tally seen = tally(groups, models);
        EXPECT_EQ(seen.times_seen.size(), models.size());
        for (const auto& [tag, times] : seen.times_seen) {
            EXPECT_EQ(times, 1) << "read " << tag;
        }
        EXPECT_EQ(seen.called_right, models.size()) << "every read is called, by the lasting server";
        std::vector<Read> left;
        // After a successful finish every read has been returned, so nothing is left to hand back.
        EXPECT_EQ(group.take_unfinished_reads(left), Result::success);
        EXPECT_TRUE(left.empty());
    }
}

TEST(ReadferryGroup, reads_no_client_could_finish_are_handed_back_not_dropped) {
    InProcessServer only;
    // A 60-second delay keeps every read on the server for the whole test, so none is ever called.
    only->set_processing_delay(60'000ms);
    ReadferryGroup group({only.address()}, 1, "ferry_dna_fast", "", true);
    ASSERT_EQ(group.set_params(quick_give_up()), Result::success);
    ASSERT_EQ(group.connect(), Result::success) << group.get_error_message();
    const auto models = model_reads(6);
    for (const auto& [tag, model] : models) {
        Read read = readferry_test::host_read(model, tag);
        ASSERT_EQ(group.pass_read(read, 5000), PassReadResult::success);
    }
    std::vector<Read> left;
    // While the client is still connected, take_unfinished_reads refuses with already_connected
    // and hands nothing back.
    EXPECT_EQ(group.take_unfinished_reads(left), Result::already_connected) << "reads still travel";
    only->stop();
    // The stopped server is given up after a second, and finish reports failure because reads are
    // still unfinished.
    EXPECT_EQ(group.finish(30), Result::failed);
    ASSERT_EQ(group.take_unfinished_reads(left), Result::success);
    std::map<unsigned long, int> times_seen;
    for (const auto& read : left) {
        ++times_seen[read.get_read_tag()];
        // Handed-back reads keep their full raw signal and carry no sequence, so they can be
        // passed again elsewhere.
        EXPECT_EQ(read.get_raw_data().size(), models.at(read.get_read_tag()).signal.size()) << "signal kept";
        EXPECT_TRUE(read.get_sequence().empty()) << "uncalled";
    }
    EXPECT_EQ(times_seen.size(), models.size());
    EXPECT_EQ(left.size(), models.size());
}

TEST(ReadferryGroup, connect_fails_with_the_servers_answer_when_no_client_connects) {
    InProcessServer server;
    // Both clients go to one server, which rejects the unknown config. The error message names
    // each client by address and index, and a group in error refuses reads.
    ReadferryGroup group({server.address(), server.address()}, 1, "no_such_config", "", true);
    EXPECT_EQ(group.connect(), Result::basecall_config_unavailable);
    EXPECT_EQ(group.get_status(), ConnectionStatus::error);
    const std::string message = group.get_error_message();
    EXPECT_NE(message.find(server.address() + " (client 0): [basecall_config_unavailable]"), std::string::npos) << message;
    EXPECT_NE(message.find("(client 1)"), std::string::npos) << message;
    Read read;
    EXPECT_EQ(group.pass_read(read, 0), PassReadResult::not_accepting_reads);

    // An empty address list or zero clients per address is rejected when the group is built.
    EXPECT_THROW(ReadferryGroup({}, 1, "ferry_dna_fast", "", true), std::invalid_argument);
    EXPECT_THROW(ReadferryGroup({server.address()}, 0, "ferry_dna_fast", "", true), std::invalid_argument);
}

TEST(ReadferryGroup, one_server_up_is_enough_to_connect_and_the_other_is_reported) {
    InProcessServer server;
    // Client 0 points at an address with no server and fails with timed_out after the connection
    // timeout. Connect still succeeds with client 1 alone.
    ReadferryGroup group({server.unused_address(), server.address()}, 1, "ferry_dna_fast", "", true);
    ASSERT_EQ(group.set_params(quick_give_up()), Result::success);
    ASSERT_EQ(group.connect(), Result::success);
    EXPECT_EQ(group.num_connected(), 1u);
    EXPECT_NE(group.get_error_message().find(server.unused_address() + " (client 0): [timed_out]"), std::string::npos)
        << group.get_error_message();
    const auto models = model_reads(10);
    for (const auto& [tag, model] : models) {
        Read read = readferry_test::host_read(model, tag);
        ASSERT_EQ(group.pass_read(read, 5000), PassReadResult::success);
    }
    EXPECT_EQ(group.finish(30), Result::success);
    std::vector<std::vector<Read>> groups;
    group.get_completed_reads(groups);
    EXPECT_EQ(tally(groups, models).called_right, models.size());
}

TEST(ReadferryTakeUnfinished, a_disconnect_with_reads_in_flight_hands_them_back_and_a_new_connection_calls_them) {
    InProcessServer server;
    Readferry client(server.address(), "ferry_dna_fast", "", true);
    std::vector<Read> left;
    // Before any connection there is nothing to hand back, so the call answers no_connection.
    EXPECT_EQ(client.take_unfinished_reads(left), Result::no_connection);
    ASSERT_EQ(client.connect(), Result::success);
    // With no workers the server holds every read it receives, uncalled.
    server->set_worker_count(0);  // reads wait on the server, uncalled
    const auto models = model_reads(12);
    for (const auto& [tag, model] : models) {
        Read read = readferry_test::host_read(model, tag);
        ASSERT_EQ(client.pass_read(read, 5000), PassReadResult::success);
    }
    EXPECT_EQ(client.take_unfinished_reads(left), Result::already_connected);
    EXPECT_TRUE(left.empty());
    // Waits until all twelve reads have reached the server, so all are in flight when the client
    // disconnects.
    while (server->reads_received() < models.size()) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(client.disconnect(), Result::success);
    // After the disconnect, every in-flight read is handed back, and a second call finds the list
    // already emptied.
    ASSERT_EQ(client.take_unfinished_reads(left), Result::success);
    ASSERT_EQ(left.size(), models.size());
    std::vector<Read> again;
    EXPECT_EQ(client.take_unfinished_reads(again), Result::success);
    EXPECT_TRUE(again.empty()) << "handed back once";

    // The same client reconnects to the restarted server, passes the handed-back reads again and
    // gets every one called.
    server->restart();
    server->set_worker_count(2);
    ASSERT_EQ(client.connect(), Result::success);
    ASSERT_EQ(client.pass_reads(left, 5000), PassReadResult::success);
    ASSERT_EQ(client.finish(30), Result::success);
    std::vector<std::vector<Read>> groups;
    client.get_completed_reads(groups);
    const Tally seen = tally(groups, models);
    EXPECT_EQ(seen.times_seen.size(), models.size());
    EXPECT_EQ(seen.called_right, models.size());
}
