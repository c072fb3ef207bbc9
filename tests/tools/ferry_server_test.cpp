/*
 * Runs the reference server as a separate program through ServerProcess and in this process as
 * ReferenceServer. The tests check how it stops on signals and serves again after a restart, which
 * endpoints it binds or refuses, and how it reads its command line and fault specifications.
 * ServerProcess::start returns the endpoint the program bound, or throws std::runtime_error when
 * the program refuses to start. stop sends the given signal and returns a wait status, which the
 * tests decode with the <sys/wait.h> macros or by shifting.
 */
#include "apps/readferry.h"
#include "support/server_fixture.h"
#include "support/wire_client.h"
#include "reference_server/reference_server.h"
#include "signal_model/signal_model.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

using apps::Result;
using readferry_test::ServerProcess;
using readferry_test::TempDir;

TEST(FerryServerProcess, serves_until_terminated_and_serves_again_after_a_restart) {
    TempDir dir;
    const std::string endpoint = "ipc://" + dir.file("server.sock");
    ServerProcess process(endpoint);
    ASSERT_EQ(process.start(), endpoint);

    std::string state;
    EXPECT_EQ(apps::server_query::get_server_internal_state(state, endpoint, 1000), Result::success);

    // SIGTERM must end the program normally with exit code 0, not by the signal.
    const int status = process.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status)) << "a clean stop on SIGTERM";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // With nobody listening, a short 50 ms query ends in timed_out, not in another error.
    EXPECT_EQ(apps::server_query::get_server_internal_state(state, endpoint, 50), Result::timed_out);

    // Reusing the same ipc path shows that a clean stop leaves nothing that blocks the next
    // server.
    ServerProcess restarted(endpoint);
    ASSERT_EQ(restarted.start(), endpoint);
    EXPECT_EQ(apps::server_query::get_server_internal_state(state, endpoint, 1000), Result::success);
    // SIGKILL cannot be handled, so the low 7 bits of the wait status name it as the terminating
    // signal.
    EXPECT_EQ(restarted.stop(SIGKILL) & 0x7f, SIGKILL);
}

TEST(FerryServerProcess, binds_loopback_tcp_by_port_and_takes_faults_and_devices_from_the_command_line) {
    // The command line builds a tcp endpoint on a port free at this moment, so the bound endpoint
    // can be compared exactly.
    const int port = readferry_test::free_tcp_port();
    TempDir dir;
    ServerProcess process("tcp://127.0.0.1:" + std::to_string(port),
                          {"--device", "Board X", "--device", "Board Y", "--fault", "GET_STATISTICS:reply=NOT_READY"});
    const std::string bound = process.start();
    EXPECT_EQ(bound, "tcp://127.0.0.1:" + std::to_string(port));

    std::string info;
    ASSERT_EQ(apps::server_query::get_server_information(info, "127.0.0.1:" + std::to_string(port), 1000),
              Result::success);
    // Device names given with --device appear in the server information as quoted strings.
    EXPECT_NE(info.find("\"Board Y\""), std::string::npos) << info;
    apps::server_query::ServerStatistics stats;
    // The fault makes GET_STATISTICS answer NOT_READY, so invalid_response shows that the bare
    // port reached this very server.
    EXPECT_EQ(apps::server_query::get_server_statistics(stats, std::to_string(port), 1000), Result::invalid_response)
        << "a bare port means the local server";
    // Shifting right by 8 gives the exit code, so SIGINT must also end the program cleanly.
    EXPECT_EQ(process.stop(SIGINT) >> 8, 0);
}

TEST(FerryServerProcess, refuses_bad_command_lines) {
    TempDir dir;
    // Each list is wrong in one way: an unknown fault action, an unknown message type, an unknown
    // flag, a bad value for --lose-reads, a non-numeric worker count, a negative queue size, a
    // flag without its value, or a port outside 1..65535 given by --port or inside --address.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--fault", "GET_STATISTICS:explode"}, std::vector<std::string>{"--fault", "NOPE:silent"},
          std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--lose-reads", "never"},
          std::vector<std::string>{"--workers", "two"}, std::vector<std::string>{"--queue-size", "-1"},
          std::vector<std::string>{"--delay-ms"},
          // Ports outside 1..65535: ZeroMQ would quietly serve on another port.
          std::vector<std::string>{"--port", "99999"}, std::vector<std::string>{"--port", "65536"},
          std::vector<std::string>{"--port", "0"}, std::vector<std::string>{"--port", "-1"},
          std::vector<std::string>{"--address", "tcp://127.0.0.1:99999"}}) {
        ServerProcess process("ipc://" + dir.file("never.sock"), args);
        // start must throw for every bad list; the program must not start and serve.
        EXPECT_THROW(process.start(), std::runtime_error) << args.front() << ' ' << args.back();
    }
}

namespace {

// A socket file as a server killed outright leaves it: bound, then closed with nobody listening.
void leave_stale_socket(const std::string& path) {
    // Zero-initialising keeps sun_path NUL-filled past the copied path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path; ASSERT here only ends this helper,
    // and the test goes on.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    // Copies size + 1 bytes so the terminating NUL comes along.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // bind creates the socket file on disk; closing without listen leaves a file that no process
    // answers on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    ::close(fd);
}

// Returns the message of the exception that start throws, or an empty string when the server
// started.
std::string start_error(ferry_server::ReferenceServer& server, const std::string& endpoint) {
    try {
        server.start(endpoint);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ReferenceServerEndpoint, refuses_an_ipc_path_a_live_server_answers_on_and_replaces_a_stale_socket) {
    TempDir dir;
    const std::string endpoint = "ipc://" + dir.file("live.sock");
    ferry_server::ReferenceServer first;
    ASSERT_EQ(first.start(endpoint), endpoint);
    ferry_server::ReferenceServer second;
    // A second in-process server on a live endpoint is refused with this exact message, and the
    // first keeps serving.
    EXPECT_EQ(start_error(second, endpoint), "another server is listening on " + endpoint);
    std::string state;
    EXPECT_EQ(apps::server_query::get_server_internal_state(state, endpoint, 1000), Result::success)
        << "the first server still answers";

    const std::string stale = dir.file("stale.sock");
    leave_stale_socket(stale);
    ferry_server::ReferenceServer replacing;
    // A stale socket file, as left by leave_stale_socket, is taken over without an error, and the
    // new server answers on it.
    EXPECT_EQ(start_error(replacing, "ipc://" + stale), "") << "nobody answers on a stale socket file";
    EXPECT_EQ(apps::server_query::get_server_internal_state(state, "ipc://" + stale, 1000), Result::success);

    const std::string plain = dir.file("notes.txt");
    std::ofstream(plain) << "not a socket\n";
    ferry_server::ReferenceServer refused;
    // A regular file at the ipc path is refused, and the next check shows its contents untouched.
    EXPECT_EQ(start_error(refused, "ipc://" + plain), plain + " exists and is not a socket; it is left as it is");
    EXPECT_EQ(readferry_test::read_file(plain), "not a socket\n");
}

TEST(FerryServerProcess, a_second_program_on_a_live_ipc_endpoint_is_refused_and_the_first_goes_on) {
    TempDir dir;
    const std::string endpoint = "ipc://" + dir.file("server.sock");
    ServerProcess first(endpoint);
    ASSERT_EQ(first.start(), endpoint);
    ServerProcess second(endpoint);
    // The same refusal holds across programs: the second program fails to start, and the first
    // still answers and exits with code 0.
    EXPECT_THROW(second.start(), std::runtime_error);
    std::string state;
    EXPECT_EQ(apps::server_query::get_server_internal_state(state, endpoint, 1000), Result::success);
    EXPECT_EQ(first.stop(SIGTERM) >> 8, 0);
}

TEST(FerryServerProcess, basecalls_model_reads_with_the_read_knobs_of_the_command_line) {
    TempDir dir;
    const std::string endpoint = "ipc://" + dir.file("reads.sock");
    // --called-block-bases 40 sets the bases per called block, --lose-reads once drops the pending
    // reads one time, and --workers 1 runs a single worker.
    ServerProcess process(endpoint, {"--called-block-bases", "40", "--lose-reads", "once", "--workers", "1"});
    ASSERT_EQ(process.start(), endpoint);
    readferry_test::WireClient client(endpoint);
    client.register_client();
    // Sends a whole read in blocks of 1000 samples and returns the server's reply to each block.
    const auto send = [&client](const std::string& bases, std::uint64_t tag) {
        const auto read = ferry_model::to_read_holder(ferry_model::make_read(bases, tag), tag);
        return client.push(client.read_blocks(read, 1000));
    };

    // The first read is accepted, then lost, so the pull finds nothing and reports the loss with
    // number 1.
    ASSERT_FALSE(send("ACGTTGCAAC", 1).empty());
    ipc_tools::MessageType type = ipc_tools::UNSET;
    std::uint32_t number = 0;
    EXPECT_TRUE(client.pull(false, &type, &number).empty());
    EXPECT_EQ(type, ipc_tools::NONE_PENDING);
    EXPECT_EQ(number, 1u) << "--lose-reads once";

    const std::string truth = ferry_model::random_bases(100, 2);
    // After the single loss, the next read is accepted and called as usual.
    EXPECT_EQ(send(truth, 2).back(), ipc_tools::RAW_BLOCK_ACCEPTED);
    const auto reads = client.collect(1, true);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].sequence, truth);
    // 100 bases at 40 per called block come back in ceil(100 / 40) = 3 blocks.
    EXPECT_EQ(reads[0].num_blocks, 3u) << "--called-block-bases 40";
    EXPECT_EQ(process.stop(SIGTERM) >> 8, 0);
}

TEST(FaultSpec, parses_the_command_line_form) {
    using ipc_tools::MessageType;
    // parse_fault splits "TYPE:action" into a message type and a fault; "any" gives UNSET, and
    // delay=250 gives a 250 ms delay.
    auto [any, delay] = ferry_server::parse_fault("any:delay=250");
    EXPECT_EQ(any, ipc_tools::UNSET);
    EXPECT_EQ(delay.delay.count(), 250);
    auto [ping, foreign] = ferry_server::parse_fault("HEARTBEAT_PING:foreign-id");
    EXPECT_EQ(ping, ipc_tools::HEARTBEAT_PING);
    EXPECT_TRUE(foreign.foreign_identifier);
    auto [stats, wrong] = ferry_server::parse_fault("GET_STATISTICS:reply=NOT_READY");
    EXPECT_EQ(stats, ipc_tools::GET_STATISTICS);
    EXPECT_EQ(wrong.reply_type, ipc_tools::NOT_READY);
    EXPECT_TRUE(ferry_server::parse_fault("QUERY:silent").second.silent);
    EXPECT_TRUE(ferry_server::parse_fault("QUERY:garbage").second.garbage);
    // Refused forms: no action, an empty action, a non-numeric delay, RETURN_CONFIGS as a reply,
    // UNSET named outright, and an unknown reply type; each throws std::invalid_argument.
    for (const std::string bad : {"QUERY", "QUERY:", "QUERY:delay=x", "QUERY:reply=RETURN_CONFIGS", "UNSET:silent",
                                  "QUERY:reply=NOPE"}) {
        EXPECT_THROW(ferry_server::parse_fault(bad), std::invalid_argument) << bad;
    }
}
