#include "apps/readferry.h"
#include "support/server_fixture.h"
#include "tools/ferry_server/reference_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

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

    const int status = process.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status)) << "a clean stop on SIGTERM";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(apps::server_query::get_server_internal_state(state, endpoint, 50), Result::timed_out);

    ServerProcess restarted(endpoint);
    ASSERT_EQ(restarted.start(), endpoint);
    EXPECT_EQ(apps::server_query::get_server_internal_state(state, endpoint, 1000), Result::success);
    EXPECT_EQ(restarted.stop(SIGKILL) & 0x7f, SIGKILL);
}

TEST(FerryServerProcess, binds_loopback_tcp_by_port_and_takes_faults_and_devices_from_the_command_line) {
    const int port = readferry_test::free_tcp_port();
    TempDir dir;
    ServerProcess process("tcp://127.0.0.1:" + std::to_string(port),
                          {"--device", "Board X", "--device", "Board Y", "--fault", "GET_STATISTICS:reply=NOT_READY"});
    const std::string bound = process.start();
    EXPECT_EQ(bound, "tcp://127.0.0.1:" + std::to_string(port));

    std::string info;
    ASSERT_EQ(apps::server_query::get_server_information(info, "127.0.0.1:" + std::to_string(port), 1000),
              Result::success);
    EXPECT_NE(info.find("\"Board Y\""), std::string::npos) << info;
    apps::server_query::ServerStatistics stats;
    EXPECT_EQ(apps::server_query::get_server_statistics(stats, std::to_string(port), 1000), Result::invalid_response)
        << "a bare port means the local server";
    EXPECT_EQ(process.stop(SIGINT) >> 8, 0);
}

TEST(FerryServerProcess, refuses_bad_command_lines) {
    TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--fault", "GET_STATISTICS:explode"}, std::vector<std::string>{"--fault", "NOPE:silent"},
          std::vector<std::string>{"--bogus"}}) {
        ServerProcess process("ipc://" + dir.file("never.sock"), args);
        EXPECT_THROW(process.start(), std::runtime_error);
    }
}

TEST(FaultSpec, parses_the_command_line_form) {
    using ipc_tools::MessageType;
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
    for (const std::string bad : {"QUERY", "QUERY:", "QUERY:delay=x", "QUERY:reply=RETURN_CONFIGS", "UNSET:silent",
                                  "QUERY:reply=NOPE"}) {
        EXPECT_THROW(ferry_server::parse_fault(bad), std::invalid_argument) << bad;
    }
}
