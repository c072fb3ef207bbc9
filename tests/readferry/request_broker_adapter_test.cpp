/*
 * Checks that RequestBrokerAdapter reports each kind of transport failure through error_state()
 * and that its reply size limit keeps oversized replies out. The first test drives one adapter
 * against an in-process server whose per-request faults (garbage, silence, a wrong reply type) are
 * switched on and off between sends. Step order matters there: a timed-out request leaves the
 * socket stuck until prepare_connection is called again. The second test uses a scripted server
 * that always answers with a 2 MiB text and tries three limits against it.
 */
#include "readferry/request_broker_adapter.h"

#include "support/scripted_server.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace readferry;
using ferry_server::Fault;
using readferry_test::InProcessServer;
using namespace std::chrono_literals;

TEST(RequestBrokerAdapter, turns_every_transport_failure_into_an_error_state) {
    InProcessServer server;
    RequestBrokerAdapter adapter;
    ASSERT_TRUE(adapter.prepare_connection(server.address(), 1000));
    // A fresh connection starts with an empty ErrorState, so each later comparison shows only what
    // the latest send set.
    EXPECT_EQ(adapter.error_state(), ErrorState{});

    const auto send = [&adapter](ipc_tools::MessageType type) {
        ipc_tools::Message request(type, "", 0, "");
        ipc_tools::Message reply;
        return adapter.send_request(request, reply);
    };

    EXPECT_FALSE(send(ipc_tools::TERMINATE));
    EXPECT_EQ(adapter.error_state(), (ErrorState{ConnectionError::bad_request,
                                                 "Bad request message: TERMINATE. Unhandled request type: TERMINATE"}));

    Fault garbage;
    garbage.garbage = true;
    server->set_fault(ipc_tools::GET_STATISTICS, garbage);
    EXPECT_FALSE(send(ipc_tools::GET_STATISTICS));
    EXPECT_EQ(adapter.error_state().error, ConnectionError::bad_reply);

    // A good request right after failed ones shows that success alone resets error_state, with no
    // new prepare_connection needed.
    EXPECT_TRUE(send(ipc_tools::GET_BARCODE_KITS));
    EXPECT_EQ(adapter.error_state(), ErrorState{}) << "success clears the error";

    Fault silent;
    silent.silent = true;
    server->set_fault(ipc_tools::GET_STATISTICS, silent);
    // The short timeout is for the silent request; the first ping, which also makes the
    // connection, may outlast it on a loaded machine: prepare again then.
    bool prepared = false;
    // Up to ten tries, each building a fresh connection with the 150 ms timeout.
    for (int attempt = 0; attempt < 10 && !prepared; ++attempt) {
        prepared = adapter.prepare_connection(server.address(), 150);
    }
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(send(ipc_tools::GET_STATISTICS));
    EXPECT_EQ(adapter.error_state(),
              (ErrorState{ConnectionError::timed_out, "Timeout waiting for reply to request: GET_STATISTICS"}));

    // The REQ socket still waits for that reply: the next send is refused by ZeroMQ itself.
    EXPECT_FALSE(send(ipc_tools::GET_BARCODE_KITS));
    EXPECT_EQ(adapter.error_state().error, ConnectionError::failed);
    // rfind at position 0 tests only that the message starts with this prefix, leaving ZeroMQ's
    // own wording unchecked.
    EXPECT_EQ(adapter.error_state().message.rfind("zmq::error_t : ", 0), 0u) << adapter.error_state().message;

    server->clear_faults();
    ASSERT_TRUE(adapter.prepare_connection(server.address(), 1000)) << "preparing again repairs the socket";
    Fault wrong_echo;
    wrong_echo.reply_type = ipc_tools::NOT_READY;
    server->set_fault(ipc_tools::HEARTBEAT_PING, wrong_echo);
    // Right after preparing, the call returns true without sending; the 1050 ms sleep lets the
    // quiet interval pass, so the next call pings and meets the NOT_READY fault.
    EXPECT_TRUE(adapter.ping_server_if_quiet("id")) << "not quiet yet: nothing sent";
    std::this_thread::sleep_for(1050ms);
    EXPECT_FALSE(adapter.ping_server_if_quiet("id"));
    EXPECT_EQ(adapter.error_state(),
              (ErrorState{ConnectionError::invalid_response,
                          "invalid response from server, expected: HEARTBEAT_ECHO, received: NOT_READY"}));

    RequestBrokerAdapter unreachable;
    // unused_address has no listener, so the 20 ms connecting ping times out rather than failing
    // at once.
    EXPECT_FALSE(unreachable.prepare_connection(server.unused_address(), 20));
    EXPECT_EQ(unreachable.error_state().error, ConnectionError::timed_out);
}

// A reply frame larger than the limit never reaches the client (ZeroMQ drops it), so that a
// server cannot make the client take in a frame of any size; the request times out.
TEST(RequestBrokerAdapter, a_reply_larger_than_the_limit_is_not_taken_in) {
    // 2u << 20 is 2,097,152 bytes, between the 1 MiB and 4 MiB limits below.
    const std::string big(2u << 20, 'b');
    readferry_test::ScriptedServer server(
        [&](const ipc_tools::Message&) { return ipc_tools::Message(ipc_tools::SUCCESS, "", 0, big); });
    struct Case {
        std::uint64_t limit;
        bool taken;
    };
    // 1 MiB is below the reply, so it is dropped; 4 MiB is above it; 0 takes the reply in too, so
    // zero does not mean a zero-byte limit.
    for (const Case c : {Case{1u << 20, false}, Case{4u << 20, true}, Case{0, true}}) {
        SCOPED_TRACE(c.limit);
        // A new adapter per case keeps sockets and error states from one case out of the next.
        RequestBrokerAdapter adapter;
        adapter.set_max_reply_size(c.limit);
        ASSERT_TRUE(adapter.prepare_connection(server.address(), 1000)) << to_string(adapter.error_state());
        ipc_tools::Message request(ipc_tools::GET_STATISTICS, "", 0, "");
        ipc_tools::Message reply;
        EXPECT_EQ(adapter.send_request(request, reply), c.taken) << to_string(adapter.error_state());
        if (c.taken) {
            EXPECT_EQ(reply.get_text().size(), big.size());
        } else {
            EXPECT_EQ(adapter.error_state(),
                      (ErrorState{ConnectionError::timed_out, "Timeout waiting for reply to request: GET_STATISTICS"}));
        }
    }
}
