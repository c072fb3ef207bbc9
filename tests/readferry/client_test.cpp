/*
 * Checks the Client's lifecycle against an in-process reference server without having any read
 * called. It covers the text of each queue result and the refusal of reads before connect, after
 * disconnect, after set_no_more_data and after a failed connect. It also covers how connect ends
 * on a refused configuration or an unreachable address, that disconnect cuts short the retries of
 * a lost connection, what a connected client reports, and when the start callback runs. Each test
 * builds its own server and client and reads the outcome from get_connection_state's ClientStatus
 * and ErrorState.
 */
#include "readferry/client.h"

#include "support/reads.h"
#include "support/server_fixture.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace readferry;
using interfaces::ReadHolder;
using readferry_test::InProcessServer;
using readferry_test::reply_with;
using namespace std::chrono_literals;
using readferry_test::eventually;

namespace {

// Reads built here are only ever refused in these tests, so their samples never reach the server.
ReadHolder small_read(std::uint64_t tag) { return readferry_test::flat_read(tag, 500); }

// "ferry_dna_fast" is a configuration the server accepts; the refused-configuration test passes a
// name it lacks instead.
ipc_tools::ConnectionInfo settings(const std::string& config = "ferry_dna_fast") {
    return readferry_test::client_settings(config, "client-test");
}

// The arguments follow the order of the traffic tests' Limits: block size 256000, queue 100, 10
// failures, moves off, and no start callback.
std::unique_ptr<Client> make_client() { return std::make_unique<Client>(256000, 100, 10, false, nullptr); }

}  // namespace

TEST(Client, result_texts) {
    EXPECT_EQ(to_string(ClientQueueReadsResult::success), "success");
    EXPECT_EQ(to_string(ClientQueueReadsResult::not_accepting_reads), "not_accepting_reads");
    EXPECT_EQ(to_string(ClientQueueReadsResult::queue_full), "queue_full");
    // An enum value with no name of its own must throw rather than yield some text.
    EXPECT_THROW(to_string(static_cast<ClientQueueReadsResult>(3)), std::runtime_error);
}

TEST(Client, refuses_reads_before_connect_and_after_the_end) {
    InProcessServer server;
    auto client = make_client();
    ReadHolder read = small_read(1);
    // Before connect, the client refuses reads without needing a server.
    EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);

    client->connect(server.address(), 1000, 10, settings());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    client->disconnect();
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
    std::list<ReadHolder> reads;
    reads.push_back(small_read(2));
    EXPECT_EQ(client->pass_reads(reads, 0), ClientQueueReadsResult::not_accepting_reads);
    // A refused batch stays with the caller: the list still holds its one read.
    EXPECT_EQ(reads.size(), 1u);
    EXPECT_TRUE(server->registrations().empty()) << "disconnect sends DISCONNECT";
}

TEST(Client, a_read_passed_after_no_more_data_is_refused) {
    InProcessServer server;
    auto client = make_client();
    client->connect(server.address(), 1000, 10, settings());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    client->set_no_more_data();
    ReadHolder read = small_read(1);
    EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
    EXPECT_TRUE(read.datasets.contains(ReadHolder::dataset::raw_data)) << "the caller keeps a refused read";
    // With nothing queued, finish_by reports success and leaves the client disconnected.
    EXPECT_TRUE(client->finish_by(5));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
}

TEST(Client, connect_reports_a_refused_configuration_after_one_attempt) {
    InProcessServer server;
    auto client = make_client();
    client->connect(server.address(), 1000, 10, settings("no_such_config"));
    // connect returns as soon as the server refuses the configuration, rather than retrying for
    // the reconnect window.
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::error);
    EXPECT_EQ(client->get_connection_state().get_error_state().error, ConnectionError::basecall_config_unavailable);
    EXPECT_FALSE(client->connection_status_is_active());
    ReadHolder read = small_read(1);
    EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);

    client->disconnect();
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    // Disconnecting also resets the recorded error to a default ErrorState.
    EXPECT_EQ(client->get_connection_state().get_error_state(), ErrorState{});
}

TEST(Client, connect_to_nobody_gives_up_after_the_reconnect_window) {
    InProcessServer server;
    auto client = make_client();
    client->set_reconnect_timeout(1s);
    const auto start = std::chrono::steady_clock::now();
    // With a 1 s window, connect keeps retrying the unreachable address for at least that long
    // before it reports timed_out.
    client->connect(server.unused_address(), 50, 10, settings());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::error);
    EXPECT_EQ(client->get_connection_state().get_error_state().error, ConnectionError::timed_out);
}

TEST(Client, disconnect_stops_the_retries_of_a_lost_connection) {
    InProcessServer server;
    auto client = make_client();
    client->connect(server.address(), 100, 10, settings());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    // The server goes silent: the worker retries for the whole default window of 300 s.
    ferry_server::Fault silent;
    silent.silent = true;
    server->set_fault(ipc_tools::UNSET, silent);
    ASSERT_TRUE(
        eventually([&] { return client->get_connection_state().get_status() != ClientStatus::connected; }, 10s));

    // disconnect runs on another thread so that a call blocked in the retries shows as a timeout
    // rather than a hung test. The wait() makes sure disconnect has finished before the status is
    // read.
    auto stopped = std::async(std::launch::async, [&] { client->disconnect(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    stopped.wait();
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
}

TEST(Client, reports_its_state_and_the_connection_details) {
    InProcessServer server;
    auto client = make_client();
    client->connect(server.address(), 1000, 10, settings("ferry_dna_duplex"));
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    EXPECT_EQ(client->get_connected_info().server_version, "7.9.8");
    // The client's connection id must match the uid of the first registration the server recorded.
    EXPECT_EQ(client->get_connected_info().connection_id, server->registrations().at(0).client_uid);
    EXPECT_EQ(client->get_basecalling_config().config_name, "ferry_dna_duplex");
    EXPECT_TRUE(client->get_basecalling_config().duplex);
    EXPECT_EQ(client->get_alignment_sam_header(), "");
    EXPECT_EQ(client->get_read_buffer()->get_error_state(), ErrorState{});
    EXPECT_EQ(client->num_completed_reads(), 0u);
    EXPECT_EQ(client->num_buffered_samples(), 0u);
}

// A start callback runs on the worker before anything else.
namespace {
// The callback is a plain function, so its call count lives in a global. connect must have run it
// exactly once by the time it returns.
std::atomic<int> g_started{0};
void count_start() { ++g_started; }
}  // namespace

TEST(Client, calls_the_start_callback_on_the_worker) {
    InProcessServer server;
    Client client(256000, 100, 10, false, count_start);
    client.connect(server.address(), 1000, 10, settings());
    EXPECT_EQ(g_started.load(), 1);
}
