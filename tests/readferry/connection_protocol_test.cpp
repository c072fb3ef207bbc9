/*
 * Tests ConnectionProtocol against an in-process reference server: the walk through connection
 * statuses, how each refusal or timeout becomes an ErrorState, and the free helpers that read
 * server state. Each fixture test builds the protocol on a ClientConnectionState whose change
 * handler records every status it reports, so a test can compare the whole sequence after flushing
 * notifications. The server is arranged first, with device names, loading replies or a fault on
 * one message type, and then establish_server_connection runs. Results are read back from
 * error_state, the protocol's getters and the server's count of load requests and registrations.
 */
#include "readferry/connection_protocol.h"

#include "support/server_fixture.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

using namespace readferry;
using ferry_server::Fault;
using readferry_test::InProcessServer;
using readferry_test::reply_with;
using S = ClientStatus;
using namespace std::chrono_literals;
using readferry_test::eventually;

namespace {

// Members are built in declaration order, so m_state exists before m_protocol takes a reference to
// it. They are destroyed in reverse, so the protocol goes before the state it refers to.
class ConnectionProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reference has chr1 split over two sequence lines, 10 + 3 = 13 bases, and chr2 with 4
        // bases. These lengths reappear as LN:13 and LN:4 in the alignment header. The BED file
        // starts with a track line, followed by one chr1 interval.
        std::ofstream(m_files.file("ref.fasta")) << ">chr1 first\nACGTACGTAC\nACG\n>chr2\nTTTT\n";
        std::ofstream(m_files.file("targets.bed")) << "track name=t\nchr1\t2\t8\tamplicon\n";
        // Notifications are delivered later, and seen() flushes them first. The handler therefore
        // appends under m_mutex, keeping only the status of each snapshot in the order reported.
        m_state.register_change_handler([this](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(snapshot->get_status());
        });
        // The second argument is the per-poll reply timeout in milliseconds; other tests raise it
        // to 3000 or lower it to 50.
        m_protocol.set_connection_params(m_server.address(), 1000);
    }

    // Every test registers with timeout_interval 15000 and client name protocol-test. Both appear,
    // in that order, at the start of the CONNECT text checked below.
    ipc_tools::ConnectionInfo settings(const std::string& config = "ferry_dna_fast") const {
        ipc_tools::ConnectionInfo info;
        info.config_name = config;
        info.client_name = "protocol-test";
        info.timeout_interval = 15000;
        return info;
    }

    // Flushing before copying makes every status change already made visible, so comparisons do
    // not depend on notification timing.
    std::vector<S> seen() {
        m_state.flush_notifications();
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    readferry_test::TempDir m_files;
    InProcessServer m_server;
    // The handler writes these until the state object is gone, so they must outlive it.
    std::mutex m_mutex;
    std::vector<S> m_seen;
    ClientConnectionState m_state;
    ConnectionProtocol m_protocol{m_state};
};


}  // namespace

// Covers the full path: config, alignment index and BED file are all loaded, and each produces its
// own status before connecting.
TEST_F(ConnectionProtocolTest, registers_with_index_and_bed_file_and_walks_every_status) {
    ferry_server::ServerOptions options;
    // The names are deliberately unsorted and include a duplicate. The connected info is expected
    // to hold them sorted, deduplicated and joined with '|'.
    m_server->set_device_names({"Device B", "Device A", "Device B"});
    auto info = settings("ferry_dna_duplex");
    info.alignment_reference = m_files.file("ref.fasta");
    info.bed_file = m_files.file("targets.bed");
    info.aligner_options = "-k 15 -w 10";
    info.barcode_kits = "FRY-BC12";
    // The kit list also goes in as a parameter, next to the barcode_kits field.
    info.parameters.insert("barcode_kits", std::string("FRY-BC12 FRY-NB24"));
    info.priority = 0;
    info.parameters.insert("trim_adapters", true);

    // The second argument is the file load timeout in seconds; the timeout test shows it in its
    // message as "0s".
    RequestBrokerAdapter* adapter = m_protocol.establish_server_connection(info, 10);
    ASSERT_NE(adapter, nullptr) << to_string(m_protocol.error_state());
    EXPECT_EQ(m_protocol.error_state(), ErrorState{});
    EXPECT_EQ(m_state.get_status(), S::connected);
    // Six statuses in order, one per loading stage, even though each stage waits on its own server
    // request.
    EXPECT_EQ(seen(), (std::vector<S>{S::preparing_connection, S::loading_config, S::loading_alignment_index,
                                      S::loading_bed_file, S::connecting, S::connected}));

    const auto& connected = m_protocol.get_connected_info();
    EXPECT_EQ(connected.server_version, "7.9.8");
    EXPECT_EQ(connected.server_minimap_version, "ferry-aligner 1.0");
    EXPECT_EQ(connected.device_names, "Device A|Device B");
    ASSERT_EQ(m_server->registrations().size(), 1u);
    EXPECT_EQ(connected.connection_id, m_server->registrations()[0].client_uid);

    EXPECT_EQ(m_protocol.get_config_details().config_name, "ferry_dna_duplex");
    EXPECT_EQ(m_protocol.get_config_details().model_version_id, "ferry_dna_duplex@v1.0");
    EXPECT_TRUE(m_protocol.get_config_details().duplex);
    // The header has one @SQ line per reference sequence, with lengths counted across wrapped
    // lines (chr1: 10 + 3 = 13).
    EXPECT_EQ(m_protocol.get_alignment_file_header(),
              "@HD\tVN:1.6\tSO:unknown\n@SQ\tSN:chr1\tLN:13\n@SQ\tSN:chr2\tLN:4\n");

    // An index load is keyed by the reference path, then ":>minimap_opt_string=", then the aligner
    // options. Exactly one such request was made.
    EXPECT_EQ(m_server->load_requests(info.alignment_reference + ":>minimap_opt_string=-k 15 -w 10"), 1u);
    const auto [text, number] = m_server->last_connect();
    EXPECT_EQ(number, 2u) << "priority 0 (high) travels as 2";
    EXPECT_NE(text.find(">trim_adapters=1"), std::string::npos) << text;
    // rfind with start 0 checks a prefix: the CONNECT text opens with the config name, then the
    // timeout and client name.
    EXPECT_EQ(text.rfind("ferry_dna_duplex:>timeout_interval=15000>client_name=protocol-test", 0), 0u) << text;

    // The adapter is ready for read traffic.
    ipc_tools::Message ping(ipc_tools::HEARTBEAT_PING, connected.connection_id, 0, "");
    ipc_tools::Message reply;
    EXPECT_TRUE(adapter->send_request(ping, reply));
    EXPECT_EQ(reply.get_type(), ipc_tools::HEARTBEAT_ECHO);

    // Disconnecting removes the server's only registration.
    m_protocol.disconnect_from_server();
    EXPECT_TRUE(m_server->registrations().empty());
    m_protocol.disconnect_from_server();  // the server no longer knows us: logged, nothing else
    EXPECT_EQ(m_protocol.error_state(), ErrorState{});
    // Neither disconnect changes the status or the error state.
    EXPECT_EQ(m_state.get_status(), S::connected);
}

// Without a reference or BED file, their statuses are still reported (six in all), yet only the
// config load reaches the server.
TEST_F(ConnectionProtocolTest, no_index_and_no_bed_pass_their_statuses_without_requests) {
    ASSERT_NE(m_protocol.establish_server_connection(settings(), 10), nullptr);
    EXPECT_EQ(seen().size(), 6u);
    EXPECT_EQ(m_server->load_requests("ferry_dna_fast"), 1u);
    EXPECT_EQ(m_protocol.get_alignment_file_header(), "");
    // With no device names set, the protocol reports the fixture server's own device name.
    EXPECT_EQ(m_protocol.get_connected_info().device_names, "Ferry Simulated Device");
}

// The server answers "loading" three times before success. The client sleeps 500 ms after each
// such reply and asks again, so each file takes four requests.
TEST_F(ConnectionProtocolTest, keeps_polling_while_the_server_is_loading) {
    m_server->set_loading_replies(3);
    auto info = settings();
    info.alignment_reference = m_files.file("ref.fasta");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(m_protocol.establish_server_connection(info, 10), nullptr) << to_string(m_protocol.error_state());
    // 3 replies × 500 ms × 2 files = 3000 ms; the bound is 2900 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms) << "3 x 500 ms for each of the two files";
    EXPECT_EQ(m_server->load_requests("ferry_dna_fast"), 4u);
    EXPECT_EQ(m_server->load_requests(info.alignment_reference), 4u) << "no options: the path alone";

    // A second registration finds the files loaded and is answered SUCCESS at once.
    ASSERT_NE(m_protocol.establish_server_connection(info, 10), nullptr);
    // One more config request on a second registration, not four more.
    EXPECT_EQ(m_server->load_requests("ferry_dna_fast"), 5u);
}

// With 1000 loading replies the load never finishes, and a file load timeout of 0 s makes the
// client give up on its first check.
TEST_F(ConnectionProtocolTest, gives_up_when_loading_outlasts_the_file_load_timeout) {
    m_server->set_loading_replies(1000);
    EXPECT_EQ(m_protocol.establish_server_connection(settings(), 0), nullptr);
    EXPECT_EQ(m_protocol.error_state(),
              (ErrorState{ConnectionError::file_load_timeout,
                          "Server did not process load request 'LOAD_CONFIG' for file ferry_dna_fast within the 0s "
                          "timeout. Try increasing server_file_load_timeout"}));
    // The first check sees whole milliseconds: a request slower than 1 ms (a loaded machine)
    // already exceeds a timeout of 0, otherwise one 500 ms sleep leads to a second request.
    EXPECT_GE(m_server->load_requests("ferry_dna_fast"), 1u);
    EXPECT_LE(m_server->load_requests("ferry_dna_fast"), 2u);
    // The protocol does not move the status to an error value; it stays at the stage that failed.
    EXPECT_EQ(m_state.get_status(), S::loading_config) << "the caller records the error";
}

// Each case arranges one refusal, then checks the error code, the exact message and the status at
// which registration stopped. The stopping status shows which stage refused.
TEST_F(ConnectionProtocolTest, refusals_map_to_their_codes_and_messages) {
    struct Case {
        const char* name;
        std::function<void(ipc_tools::ConnectionInfo&, ferry_server::ReferenceServer&)> arrange;
        ConnectionError error;
        std::string message;
        S status;
    };
    const std::string fasta = m_files.file("ref.fasta");
    const std::string bed = m_files.file("targets.bed");
    // The first five cases fail while loading; the rest fail at or after CONNECT, where a server
    // reply type is mapped to an error. The last cases cover bad replies to loads, the state query
    // and the index list.
    const std::vector<Case> cases{
        {"unknown configuration", [](auto& info, auto&) { info.config_name = "no_such_config"; },
         ConnectionError::basecall_config_unavailable, "Unknown basecall configuration: no_such_config",
         S::loading_config},
        {"index refused",
         [&](auto& info, auto& server) {
             info.alignment_reference = fasta;
             server.refuse_file(fasta);
         },
         ConnectionError::align_index_unavailable, "Refused to load " + fasta, S::loading_alignment_index},
        {"missing index", [&](auto& info, auto&) { info.alignment_reference = m_files.file("missing.fasta"); },
         ConnectionError::align_index_unavailable, "Could not read alignment reference: " + m_files.file("missing.fasta"),
         S::loading_alignment_index},
        {"bad aligner options",
         [&](auto& info, auto&) {
             info.alignment_reference = fasta;
             info.aligner_options = "-q 3";
         },
         ConnectionError::invalid_aligner_options, "Invalid aligner options: unknown aligner option '-q'",
         S::loading_alignment_index},
        {"not a bed file",
         [&](auto& info, auto&) { info.bed_file = fasta; },
         ConnectionError::bed_file_unavailable, "Could not read bed file: " + fasta, S::loading_bed_file},
        {"unknown barcode kit",
         [](auto& info, auto&) {
             info.barcode_kits = "NOPE";
             info.parameters.insert("barcode_kits", std::string("NOPE"));
         },
         ConnectionError::barcode_kit_unavailable,
         "Could not register on server (connection refused due to unsupported barcoding kit \"NOPE\").",
         S::connecting},
        {"configuration refused at connect",
         [](auto&, auto& server) { server.set_fault(ipc_tools::CONNECT, reply_with(ipc_tools::INVALID_CONFIG)); },
         ConnectionError::basecall_config_unavailable,
         "Could not register on server (connection refused, the requested basecall model set is not currently "
         "loaded \"ferry_dna_fast\").",
         S::connecting},
        {"index refused at connect",
         [&](auto& info, auto& server) {
             info.alignment_reference = fasta;
             info.aligner_options = "-k 14";
             server.set_fault(ipc_tools::CONNECT, reply_with(ipc_tools::INVALID_INDEX));
         },
         ConnectionError::align_index_unavailable,
         "Could not register on server (connection refused due to unsupported alignment index|options combination \"" +
             fasta + "|-k 14\").",
         S::connecting},
        {"bed refused at connect",
         [&](auto& info, auto& server) {
             info.bed_file = bed;
             server.set_fault(ipc_tools::CONNECT, reply_with(ipc_tools::INVALID_BED));
         },
         ConnectionError::bed_file_unavailable,
         "Could not register on server (connection refused, the requested bed file is not currently loaded \"" + bed +
             "\").",
         S::connecting},
        {"unexpected reply to connect",
         [](auto&, auto& server) { server.set_fault(ipc_tools::CONNECT, reply_with(ipc_tools::NOT_READY)); },
         ConnectionError::invalid_response, "Could not register on server (invalid response).", S::connecting},
        {"connected text that does not parse", [](auto&, auto& server) { server.set_unparsable_connected_text(true); },
         ConnectionError::bad_reply, "Could not parse CONNECTED message data", S::connecting},
        {"two configuration entries", [](auto&, auto& server) { server.set_duplicate_config_entries(true); },
         ConnectionError::basecall_config_unavailable,
         "got unexpected number of configs from server for config name: ferry_dna_fast :2", S::loading_config},
        {"wrong reply to a load",
         [](auto&, auto& server) { server.set_fault(ipc_tools::LOAD_CONFIG, reply_with(ipc_tools::DISCONNECTED)); },
         ConnectionError::invalid_response,
         "Error. Load request 'LOAD_CONFIG' received an invalid reply type: DISCONNECTED", S::loading_config},
        {"wrong reply to the state query",
         [](auto&, auto& server) { server.set_fault(ipc_tools::QUERY, reply_with(ipc_tools::SUCCESS)); },
         ConnectionError::invalid_response, "Could not retrieve state from server, invalid reply: SUCCESS",
         S::connecting},
        {"state nested 100,000 levels deep",
         [](auto&, auto& server) {
             // 100,000 brackets far exceed the 512-level limit the message names, so the query
             // fails instead of the state being parsed.
             server.set_internal_state_override("{\"ServerInformation\": " + std::string(100000, '[') +
                                                std::string(100000, ']') + "}");
         },
         ConnectionError::invalid_response, "Could not retrieve state from server, state nested more than 512 levels deep",
         S::connecting},
        {"index missing from the index list",
         [&](auto& info, auto& server) {
             info.alignment_reference = fasta;
             server.set_fault(ipc_tools::GET_INDICES, reply_with(ipc_tools::SUCCESS));
         },
         ConnectionError::invalid_response,
         "Could not get alignment indices from server (invalid reply type). SUCCESS", S::loading_alignment_index},
    };
    // Each case gets its own server, state and protocol, so faults and refused files from one case
    // cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessServer server;
        ClientConnectionState state;
        ConnectionProtocol protocol(state);
        protocol.set_connection_params(server.address(), 1000);
        auto info = settings();
        c.arrange(info, server.server());
        // A 5 s file load timeout, longer than any of these refusals needs.
        EXPECT_EQ(protocol.establish_server_connection(info, 5), nullptr);
        EXPECT_EQ(protocol.error_state(), (ErrorState{c.error, c.message}));
        EXPECT_EQ(state.get_status(), c.status);
    }
}

// Nothing listens at the unused address, and 50 ms polls make the failure quick. The status never
// gets past preparing_connection.
TEST_F(ConnectionProtocolTest, unreachable_and_dying_servers_give_timed_out) {
    ClientConnectionState state;
    ConnectionProtocol protocol(state);
    protocol.set_connection_params(m_server.unused_address(), 50);
    EXPECT_EQ(protocol.establish_server_connection(settings(), 5), nullptr);
    EXPECT_EQ(protocol.error_state().error, ConnectionError::timed_out);
    EXPECT_EQ(protocol.error_state().message, "Failed to establish connection with address: " + m_server.unused_address());
    EXPECT_EQ(state.get_status(), S::preparing_connection);

    // A server process that dies while the client waits for its configuration to load.
    readferry_test::TempDir dir;
    const std::string endpoint = "ipc://" + dir.file("dying.sock");
    // The server runs as a separate process so it can be killed with SIGKILL partway through a
    // request.
    readferry_test::ServerProcess process(endpoint, {"--loading", "1000"});
    process.start();
    ClientConnectionState dying_state;
    ConnectionProtocol dying(dying_state);
    // A second a poll lets an instrumented server on a loaded machine answer its first ping;
    // once it is killed, the load request fails after one poll all the same.
    dying.set_connection_params(endpoint, 1000);
    // Killed once the client waits for the load, however slowly the server came up (an
    // instrumented server takes its time).
    std::thread killer([&] {
        // eventually waits for the client to report loading_config. The extra 100 ms lets the load
        // request go out before the kill.
        eventually([&] { return dying_state.get_status() == S::loading_config; });
        std::this_thread::sleep_for(100ms);
        process.stop(SIGKILL);
    });
    // The 60 s file load timeout is far longer than the kill takes. The error that comes back is
    // therefore the reply timeout, not file_load_timeout.
    EXPECT_EQ(dying.establish_server_connection(settings(), 60), nullptr);
    killer.join();
    EXPECT_EQ(dying.error_state(),
              (ErrorState{ConnectionError::timed_out, "Timeout waiting for reply to request: LOAD_CONFIG"}));
    EXPECT_EQ(dying_state.get_status(), S::loading_config);
}

// The getters hand out copies: a reconnection on the worker thread may replace the values
// while another thread still holds what it got.
static_assert(std::is_same_v<decltype(std::declval<const AbstractConnectionProtocol&>().get_config_details()),
                             ConfigDetails>);
// Returning by value, not by reference, means a caller's copy is unaffected when a later
// registration replaces the stored values.
static_assert(std::is_same_v<decltype(std::declval<const AbstractConnectionProtocol&>().get_connected_info()),
                             ipc_tools::ConnectedInfo>);
static_assert(std::is_same_v<decltype(std::declval<const AbstractConnectionProtocol&>().get_alignment_file_header()),
                             std::string>);

// A reader thread copies all three details in a loop while the test thread registers 20 more
// times. Every copy must be a whole value from some registration.
TEST_F(ConnectionProtocolTest, details_can_be_copied_while_the_worker_registers_again) {
    auto info = settings("ferry_dna_duplex");
    info.alignment_reference = m_files.file("ref.fasta");
    ASSERT_NE(m_protocol.establish_server_connection(info, 10), nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> copies{0};
    // Only the reader thread writes bad; it is read after join.
    std::vector<std::string> bad;
    std::thread reader([&] {
        while (!stop.load()) {
            const auto connected = m_protocol.get_connected_info();
            const auto details = m_protocol.get_config_details();
            const auto header = m_protocol.get_alignment_file_header();
            // A torn or half-replaced value shows up as an empty id, a wrong model version or a
            // header that does not start with @HD.
            if (connected.connection_id.empty() || details.model_version_id != "ferry_dna_duplex@v1.0" ||
                header.rfind("@HD\tVN:1.6", 0) != 0) {
                bad.push_back(connected.connection_id + "|" + details.model_version_id + "|" + header);
            }
            copies.fetch_add(1);
        }
    });
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(m_protocol.establish_server_connection(info, 10), nullptr) << to_string(m_protocol.error_state());
        ids.insert(m_protocol.get_connected_info().connection_id);
    }
    // Waits for at least 100 copies so the reader has overlapped the registrations, or at least
    // run after them.
    while (copies.load() < 100) {
        std::this_thread::yield();
    }
    stop = true;
    reader.join();
    EXPECT_TRUE(bad.empty()) << bad.front();
    // 20 distinct ids prove each registration stored a fresh connection id, not a reused one.
    EXPECT_EQ(ids.size(), 20u) << "every registration stores a new connection id";
}

TEST_F(ConnectionProtocolTest, a_silent_server_after_connect_fails_the_state_query) {
    // The server stops answering once CONNECT has been handled, so the state query that follows
    // gets no reply.
    m_server->set_silent_after_connect(true);
    // The first ping is answered: 3 s a poll lets a loaded machine make the connection (the
    // silent query then fails after one poll).
    m_protocol.set_connection_params(m_server.address(), 3000);
    EXPECT_EQ(m_protocol.establish_server_connection(settings(), 5), nullptr);
    EXPECT_EQ(m_protocol.error_state(),
              (ErrorState{ConnectionError::timed_out, "Timeout waiting for reply to request: QUERY"}));
}

// From the table: 0 and 2 trade places, while 1, 3, 7 and INT32_MAX pass unchanged. Both negative
// cases become their magnitude plus 2: -1 gives 3, and INT32_MIN gives 2^31 + 2 = 2147483650.
TEST(ConnectionProtocolHelpers, wire_priorities) {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    const std::vector<std::pair<std::int32_t, std::uint32_t>> cases{
        {0, 2}, {1, 1}, {2, 0}, {3, 3}, {7, 7}, {-1, 3}, {highest, 2147483647u}, {lowest, 2147483650u}};
    for (const auto& [priority, wire] : cases) {
        EXPECT_EQ(wire_priority(priority), wire) << priority;
    }
}

// Device names come from the "name" string of each entry under "CUDA Devices"; other fields such
// as "num devices" play no part. A name that is not a string, or an entry that is not an object,
// is skipped. Missing sections or unparsable text give "", replacing the stale value.
TEST(ConnectionProtocolHelpers, device_names_from_server_state) {
    struct Case {
        std::string state;
        std::string devices;
    };
    const std::vector<Case> cases{
        {R"({"ServerInformation":{"CUDA Devices":{"num devices":3,"device_0":{"ID":0,"name":"B"},"device_1":{"name":"A"},"device_2":{"name":"B"}}}})",
         "A|B"},
        {R"({"ServerInformation":{"CUDA Devices":{"device_0":{"name":7},"device_1":[1]}}})", ""},
        {R"({"ServerInformation":{}})", ""},
        {R"({"Other":{}})", ""},
        {"not json", ""},
        {"[]", ""},
    };
    for (const auto& c : cases) {
        ipc_tools::ConnectedInfo info;
        info.device_names = "stale";
        add_server_state_data(info, c.state);
        EXPECT_EQ(info.device_names, c.devices) << c.state;
    }

    std::string info;
    // The ServerInformation object comes back re-serialised without whitespace; other top-level
    // keys are dropped.
    EXPECT_TRUE(parse_info_from_full_server_state(R"({"ServerInformation": {"a": [1, 2]}, "x": 1})", info));
    EXPECT_EQ(info, R"({"a":[1,2]})");
    EXPECT_FALSE(parse_info_from_full_server_state("{}", info));
    EXPECT_FALSE(parse_info_from_full_server_state("nonsense", info));
}

// Both parsers are given the same texts around the nesting limit. Each case records whether device
// names were read and whether the info section was found; on refusal the output string is left as
// it was.
TEST(ConnectionProtocolHelpers, state_nested_too_deeply_is_refused_unparsed) {
    const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) {
            text += "{\"a\":";
        }
        return text + "1" + std::string(depth, '}');
    };
    const std::string devices = R"("CUDA Devices":{"device_0":{"name":"A"}})";
    struct Case {
        std::string state;
        bool devices_read;   // add_server_state_data's result
        std::string names;   // device names afterwards
        bool info_found;     // parse_info_from_full_server_state's result
        std::string info;
    };
    // objects(510) sits inside ServerInformation's own object and the outer one: 2 + 510 = 512
    // levels, accepted. objects(511) reaches 513, refused.
    const std::vector<Case> cases{
        // The limit counts the top-level object: 1 + 511 levels is the deepest accepted.
        {R"({"ServerInformation":)" + arrays(511) + "}", true, "", true, arrays(511)},
        {R"({"ServerInformation":)" + arrays(512) + "}", false, "", false, "unchanged"},
        {R"({"ServerInformation":{)" + devices + R"(,"x":)" + objects(510) + "}}", true, "A", true,
         "{" + devices + R"(,"x":)" + objects(510) + "}"},
        {R"({"ServerInformation":{)" + devices + R"(,"x":)" + objects(511) + "}}", false, "", false, "unchanged"},
        // About 200 KB of text nested 100,000 levels deep: refused, not recursed into.
        {arrays(100000), false, "", false, "unchanged"},
        {R"({"ServerInformation":{)" + devices + R"(},"x":)" + arrays(100000) + "}", false, "", false, "unchanged"},
        {R"({"ServerInformation":)" + objects(100000) + "}", false, "", false, "unchanged"},
    };
    // On refusal add_server_state_data still clears the stale device names to "", while
    // parse_info_from_full_server_state leaves its output untouched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.substr(0, 60));
        ipc_tools::ConnectedInfo connected;
        connected.device_names = "stale";
        EXPECT_EQ(add_server_state_data(connected, c.state), c.devices_read);
        EXPECT_EQ(connected.device_names, c.names);
        std::string info = "unchanged";
        EXPECT_EQ(parse_info_from_full_server_state(c.state, info), c.info_found);
        EXPECT_EQ(info, c.info);
    }
}

// The error code depends on both the request and the reply. INVALID_ALIGNER_OPTIONS means
// invalid_aligner_options only for LOAD_INDEX; for LOAD_BED it becomes bed_file_unavailable.
// GET_CONFIGS falls to the generic failed. The message passes through unchanged.
TEST(ConnectionProtocolHelpers, load_request_error_codes) {
    using ipc_tools::MessageType;
    struct Case {
        MessageType request;
        MessageType reply;
        ConnectionError error;
    };
    for (const auto& c : {Case{ipc_tools::LOAD_INDEX, ipc_tools::INVALID_ALIGNER_OPTIONS, ConnectionError::invalid_aligner_options},
                          Case{ipc_tools::LOAD_INDEX, ipc_tools::REQUEST_FAILED, ConnectionError::align_index_unavailable},
                          Case{ipc_tools::LOAD_BED, ipc_tools::INVALID_ALIGNER_OPTIONS, ConnectionError::bed_file_unavailable},
                          Case{ipc_tools::LOAD_CONFIG, ipc_tools::REQUEST_FAILED, ConnectionError::basecall_config_unavailable},
                          Case{ipc_tools::GET_CONFIGS, ipc_tools::REQUEST_FAILED, ConnectionError::failed}}) {
        EXPECT_EQ(create_load_request_error_state(c.request, c.reply, "why"), (ErrorState{c.error, "why"}));
    }
}
