/*
 * Tests a request broker that turns user-written addresses into ZeroMQ endpoints, checks them
 * before connecting, pings the server while preparing, and sends requests with a timeout. Most
 * tests run against an in-process server whose faults are set per request type: silence, delay,
 * garbage, a foreign identifier or a canned reply. Each test then checks the exception type and
 * the exact text the broker throws. A broker must be prepared before it sends, and it recovers
 * from a timeout by being prepared again. A zmq_strerror interposer lets one test check that a
 * failed poll keeps its error number even when the error lookup changes errno.
 */
#include "ipc_tools/request_broker.h"

#include "support/contract_helpers.h"
#include "support/server_fixture.h"
#include "support/throw_text.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

using namespace ipc_tools;
using ferry_server::Fault;
using readferry_test::InProcessServer;
using readferry_test::reply_with;
using readferry_test::expect_throw_text;
using namespace std::chrono_literals;
using readferry_test::eventually;

namespace {

// A short timeout is what a test wants to exercise, but on a loaded machine the very first
// exchange (which also sets up the connection) may take longer; retry the preparation.
void prepare_short(RequestBroker& broker, const std::string& address, unsigned timeout_ms) {
    // Up to ten attempts are made. Only TimeoutError is retried; any other exception passes
    // straight out, and the tenth timeout is rethrown so the test fails with the real error.
    for (int attempt = 1;; ++attempt) {
        try {
            broker.prepare_connection(address, timeout_ms);
            return;
        } catch (const TimeoutError&) {
            if (attempt == 10) {
                throw;
            }
        }
    }
}


// While set, looking up an error text leaves errno changed, as any call on an error path
// (a trace or log write) may.
std::atomic<bool> g_clobber_errno{false};

}  // namespace

// The broker names a poll failure through zmq_strerror between the failure and the throw;
// this definition takes precedence over the library's and forwards to it.
extern "C" const char* zmq_strerror(int errnum) {
    using Lookup = const char* (*)(int);
    // Resolved once, on the first call. RTLD_NEXT skips this definition and finds the next
    // zmq_strerror in lookup order, which is the library's.
    static const Lookup real = [] {
        void* symbol = dlsym(RTLD_NEXT, "zmq_strerror");
        Lookup lookup = nullptr;
        // memcpy turns the object pointer from dlsym into a function pointer without casting
        // between the two kinds of pointer.
        std::memcpy(&lookup, &symbol, sizeof lookup);
        return lookup;
    }();
    const char* text = real(errnum);
    // errno is changed only after the real lookup, so the returned text is still the library's.
    // EHOSTUNREACH differs from ETERM, the error the poll test expects to see thrown.
    if (g_clobber_errno.load()) {
        errno = EHOSTUNREACH;
    }
    return text;
}

TEST(RequestBroker, address_rules) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"5555", "tcp://localhost:5555"},
        {"server.lab:5555", "tcp://server.lab:5555"},
        {"127.0.0.1:6000", "tcp://127.0.0.1:6000"},
        {"ipc:///tmp/basecall.sock", "ipc:///tmp/basecall.sock"},
        {"inproc://caller", "inproc://caller"},
        // What a server prints is taken as it is (a second prefix could never connect).
        {"tcp://host:1", "tcp://host:1"},
        {"tcp://[::1]:5555", "tcp://[::1]:5555"},
        {"[::1]:5555", "tcp://[::1]:5555"},
    };
    for (const auto& [address, endpoint] : cases) {
        // The input address is streamed into the failure message so that a mismatch names its
        // case.
        EXPECT_EQ(RequestBroker::generate_server_address(address), endpoint) << address;
    }
}

// Every form a user may write, against live servers on a loopback TCP port (IPv4 and IPv6)
// and an ipc:// endpoint: the usable ones are answered, the others say at once, naming the
// endpoint, why they can never connect.
TEST(RequestBroker, every_address_form_connects_or_names_the_endpoint_and_the_reason) {
    InProcessServer ipc_server;
    ferry_server::ReferenceServer tcp_server;
    // Binding to port * lets the server pick a free port. The port is the text after the last
    // colon of the returned endpoint, which also works for the bracketed IPv6 form because the
    // port follows the closing bracket.
    const std::string tcp_endpoint = tcp_server.start("tcp://127.0.0.1:*");
    const std::string port = tcp_endpoint.substr(tcp_endpoint.rfind(':') + 1);
    ferry_server::ReferenceServer ipv6_server;
    const std::string ipv6_endpoint = ipv6_server.start("tcp://[::1]:*");
    const std::string ipv6_port = ipv6_endpoint.substr(ipv6_endpoint.rfind(':') + 1);
    const std::string long_path = "ipc:///tmp/" + std::string(120, 'p');

    const std::vector<std::pair<std::string, std::string>> answered{
        {"port alone", port},
        {"host:port", "127.0.0.1:" + port},
        {"host name:port", "localhost:" + port},
        {"tcp:// as the server printed it", tcp_endpoint},
        {"IPv6 in brackets", "[::1]:" + ipv6_port},
        {"tcp:// IPv6 as the server printed it", ipv6_endpoint},
        {"ipc://", ipc_server.address()},
    };
    for (const auto& [what, address] : answered) {
        // A fresh broker for each case, so no connection from one address carries over to the
        // next.
        RequestBroker broker;
        EXPECT_NO_THROW(broker.prepare_connection(address, 5000)) << what << ": " << address;
    }

    const std::vector<std::pair<std::string, std::string>> refused{
        {"no such address", "cannot connect to tcp://localhost:no such address: invalid endpoint (port 'no such address' is "
                    "not a number from 1 to 65535)"},
        {"tcp://127.0.0.1", "cannot connect to tcp://127.0.0.1: invalid endpoint (no port)"},
        {"tcp://", "cannot connect to tcp://: invalid endpoint (no host and port)"},
        {":5555", "cannot connect to tcp://:5555: invalid endpoint (no host)"},
        {"127.0.0.1:0", "cannot connect to tcp://127.0.0.1:0: invalid endpoint (port '0' is not a number from 1 to "
                        "65535)"},
        {"127.0.0.1:65536", "cannot connect to tcp://127.0.0.1:65536: invalid endpoint (port '65536' is not a number "
                            "from 1 to 65535)"},
        {"tcp://::1:5555", "cannot connect to tcp://::1:5555: invalid endpoint (an IPv6 address goes in brackets, as "
                           "in tcp://[::1]:5555)"},
        {"[::1:5555", "cannot connect to tcp://[::1:5555: invalid endpoint ('[' without ']')"},
        {"[::1]", "cannot connect to tcp://[::1]: invalid endpoint (no port after the address in brackets)"},
        {"[server]:5555", "cannot connect to tcp://[server]:5555: invalid endpoint ('server' in brackets is not an "
                          "IPv6 address)"},
        {"http://server:80", "cannot connect to tcp://http://server:80: invalid endpoint (unknown transport http://; "
                             "an address is a port, host:port, tcp://HOST:PORT, ipc://PATH or inproc://NAME)"},
        {"ipc://", "cannot connect to ipc://: invalid endpoint (no path)"},
        {long_path, "cannot connect to " + long_path + ": invalid endpoint (socket path longer than 107 bytes)"},
        {"inproc://", "cannot connect to inproc://: invalid endpoint (no name)"},
    };
    for (const auto& [address, text] : refused) {
        RequestBroker broker;
        const auto start = std::chrono::steady_clock::now();
        expect_throw_text<EndpointError>([&] { broker.prepare_connection(address, 5000); }, text);
        // Bad forms must fail before any ping wait. Two seconds is well under the 5000 ms timeout
        // passed in.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << address << ": said at once, not after the ping";
    }
}

// A name that does not exist is said as such, at once (ZeroMQ alone would try for ever).
// The .invalid domain never resolves.
TEST(RequestBroker, a_host_name_that_does_not_resolve_is_named) {
    RequestBroker broker;
    // Either exception is accepted; any other exception type escapes and fails the test.
    try {
        broker.prepare_connection("no-such-host.invalid:5555", 5000);
        ADD_FAILURE() << "connected to a host that does not exist";
    } catch (const EndpointError& e) {
        // An rfind at position 0 that returns 0 means the text starts with this prefix. What
        // follows the open parenthesis is the resolver's own reason, which varies between systems.
        EXPECT_EQ(std::string(e.what()).rfind("cannot connect to tcp://no-such-host.invalid:5555: host name "
                                              "'no-such-host.invalid' cannot be resolved (",
                                              0),
                  0u)
            << e.what();
    } catch (const TimeoutError& e) {
        // A resolver that does not answer at all is worth another try: the same words, as a timeout.
        EXPECT_NE(std::string(e.what()).find("host name 'no-such-host.invalid' cannot be resolved"), std::string::npos)
            << e.what();
    }
}

// What ZeroMQ itself refuses, after the broker's own checks, is said in words too.
TEST(RequestBroker, a_refusal_by_the_transport_is_said_in_words) {
    RequestBroker broker;
    // The semicolon form reaches ZeroMQ's connect and is refused there, and that refusal still
    // arrives as an EndpointError naming the endpoint.
    expect_throw_text<EndpointError>([&] { broker.prepare_connection("tcp://no source here;127.0.0.1:5555", 5000); },
                                     "cannot connect to tcp://no source here;127.0.0.1:5555: invalid endpoint");
}

TEST(RequestBroker, exchanges_with_a_live_server_and_consumes_the_request) {
    InProcessServer server;
    RequestBroker broker;
    broker.prepare_connection(server.address(), 1000);
    EXPECT_EQ(broker.server_address(), server.address());
    // Preparation itself sends one request, so the count is already 1 before any send_request.
    EXPECT_EQ(server->requests_received(), 1u) << "the reachability ping";

    // Three rounds show that the same broker stays usable across repeated exchanges.
    for (int i = 0; i < 3; ++i) {
        Message request(GET_STATISTICS, "", 0, "");
        Message reply;
        broker.send_request(request, reply);
        // send_request leaves the request empty, so each round builds a new Message.
        EXPECT_TRUE(request.empty());
        EXPECT_EQ(reply.get_type(), RETURN_STATISTICS);
    }
}

TEST(RequestBroker, unreachable_server_fails_preparation_with_the_endpoint_in_the_text) {
    InProcessServer server;
    RequestBroker broker;
    // Nothing listens on this endpoint, so the preparation ping gets no reply within 50 ms.
    const std::string nobody = server.unused_address();
    expect_throw_text<TimeoutError>([&] { broker.prepare_connection(nobody, 50); },
                                    "Failed to establish connection with address: " + nobody);

    const int port = readferry_test::free_tcp_port();
    expect_throw_text<TimeoutError>([&] { broker.prepare_connection(std::to_string(port), 20); },
                                    "Failed to establish connection with address: tcp://localhost:" +
                                        std::to_string(port));
}

TEST(RequestBroker, silent_server_times_out_after_four_polls) {
    InProcessServer server;
    RequestBroker broker;
    // The 100 ms given here is then the per-poll timeout that send_request uses.
    prepare_short(broker, server.address(), 100);
    Fault silent;
    silent.silent = true;
    server->set_fault(GET_STATISTICS, silent);

    Message request(GET_STATISTICS, "", 0, "");
    Message reply;
    const auto start = std::chrono::steady_clock::now();
    expect_throw_text<TimeoutError>([&] { broker.send_request(request, reply); },
                                    "Timeout waiting for reply to request: GET_STATISTICS");
    // Four polls of 100 ms take at least about 400 ms; checking for 350 ms leaves room for timer
    // slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms) << "four polls of 100 ms";

    // The owner recovers by preparing the connection again, which replaces the socket.
    server->clear_faults();
    prepare_short(broker, server.address(), 100);
    Message again(GET_STATISTICS, "", 0, "");
    broker.send_request(again, reply);
    EXPECT_EQ(reply.get_type(), RETURN_STATISTICS);
}

TEST(RequestBroker, a_failed_poll_throws_the_error_it_failed_with) {
    InProcessServer server;
    // The test owns this context and shares it with the broker, so another thread can shut it
    // down. The arguments are one I/O thread and at most 1023 sockets.
    auto context = std::make_shared<zmq::context_t>(1, 1023);
    RequestBroker broker(context);
    broker.prepare_connection(server.address(), 10000);
    Fault silent;
    silent.silent = true;
    server->set_fault(GET_STATISTICS, silent);

    // Once the server has the request, the broker is polling for a reply that never comes;
    // shutting the context down makes that poll fail with ETERM.
    const auto before = server->requests_received();
    std::thread terminator([&] {
        // Waits up to 10 s, checking every 1 ms, until the server has counted the new request. The
        // shutdown then lands while the broker is polling, not before it sends.
        eventually([&] { return server->requests_received() != before; }, 10s, 1ms);
        context->shutdown();
    });
    Message request(GET_STATISTICS, "", 0, "");
    Message reply;
    int thrown = 0;
    // Turned on only around send_request, so the broker's error lookup between the failure and the
    // throw changes errno exactly when it matters.
    g_clobber_errno = true;
    try {
        broker.send_request(request, reply);
    } catch (const zmq::error_t& e) {
        thrown = e.num();
    }
    g_clobber_errno = false;
    // Joined before the check so the thread never outlives the locals it captures by reference.
    terminator.join();
    // Printing strerror of the thrown number makes a wrong error readable in the failure output.
    EXPECT_EQ(thrown, ETERM) << "thrown: " << thrown << " (" << std::strerror(thrown) << ")";
}

TEST(RequestBroker, zero_timeout_fails_unless_the_reply_is_already_there) {
    InProcessServer server;
    Fault late;
    late.delay = 300ms;
    server->set_fault(UNSET, late);
    RequestBroker broker;
    // With a 0 ms timeout the poll cannot wait for the reply, which the server delays by 300 ms,
    // so preparation times out.
    expect_throw_text<TimeoutError>([&] { broker.prepare_connection(server.address(), 0); },
                                    "Failed to establish connection with address: " + server.address());

    // With a usable timeout the same delayed server is reached.
    RequestBroker patient;
    patient.prepare_connection(server.address(), 500);
    // timeout_ms reports the timeout given to the last preparation.
    EXPECT_EQ(patient.timeout_ms(), 500u);
}

// The four types are BadReply, BadRequest, TimeoutError and InvalidResponse, each with its own
// text.
TEST(RequestBroker, bad_replies_become_the_four_exception_types) {
    InProcessServer server;
    RequestBroker broker;
    broker.prepare_connection(server.address(), 1000);

    struct Case {
        const char* name;
        MessageType request;
        Fault fault;
        std::function<void(RequestBroker&)> exchange;
    };
    // Builds a callable that sends one empty request of the given type and drops the reply; each
    // check compares only what it throws.
    const auto send = [](MessageType type) {
        return [type](RequestBroker& b) {
            Message request(type, "", 0, "");
            Message reply;
            b.send_request(request, reply);
        };
    };
    Fault foreign;
    foreign.foreign_identifier = true;
    Fault garbage;
    garbage.garbage = true;

    server->set_fault(HEARTBEAT_PING, foreign);
    // A reply with a foreign protocol identifier surfaces as BadReply that names INVALID_PROTOCOL.
    expect_throw_text<BadReply>([&] { broker.do_ping_server("0"); },
                                "Could not interpret message from server for request: HEARTBEAT_PING. Reply: "
                                "INVALID_PROTOCOL");
    server->clear_faults();
    // Prepared again after the failed ping so the next exchange starts on a replaced socket.
    broker.prepare_connection(server.address(), 1000);

    server->set_fault(GET_STATISTICS, garbage);
    expect_throw_text<BadReply>([&] { send(GET_STATISTICS)(broker); },
                                "Error parsing reply from server for request: GET_STATISTICS. Invalid MessageData "
                                "in Message.");

    // The reference server never obeys TERMINATE from a client.
    expect_throw_text<BadRequest>([&] { send(TERMINATE)(broker); },
                                  "Bad request message: TERMINATE. Unhandled request type: TERMINATE");

    server->set_fault(GET_CONFIGS, reply_with(CLIENT_NOT_RECOGNISED));
    // CLIENT_NOT_RECOGNISED is turned into a TimeoutError, so callers handle it the way they
    // handle a lost server.
    expect_throw_text<TimeoutError>([&] { send(GET_CONFIGS)(broker); },
                                    "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.");

    server->set_fault(HEARTBEAT_PING, reply_with(NOT_READY));
    // Any reply type to a ping other than HEARTBEAT_ECHO gives InvalidResponse naming the expected
    // and received types.
    expect_throw_text<InvalidResponse>([&] { broker.do_ping_server("client"); },
                                       "invalid response from server, expected: HEARTBEAT_ECHO, received: NOT_READY");
}

TEST(RequestBroker, server_rejecting_a_foreign_protocol_answers_bad_request) {
    InProcessServer server;
    zmq::context_t context;
    // A raw REQ socket that bypasses the broker, so the test can send a frame the broker would
    // never build.
    zmq::socket_t socket(context, zmq::socket_type::req);
    // Linger 0 so closing the socket at the end of the test does not wait on unsent messages.
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(server.address());
    Message ping(HEARTBEAT_PING, "0", 0, "");
    zmq::message_t frame;
    ping.transfer_to_zmq(frame);
    // Overwrites four bytes at offset 4 of the serialised ping. The test relies on those bytes
    // being read as the protocol, so the server should answer BAD_REQUEST with "Protocol
    // mismatch".
    std::memcpy(frame.data<char>() + 4, "0021", 4);
    socket.send(frame, zmq::send_flags::none);
    zmq::message_t answer;
    // ASSERT stops the test here if nothing arrives, so no empty frame is parsed.
    ASSERT_TRUE(socket.recv(answer));
    Message reply(std::move(answer));
    EXPECT_EQ(reply.get_type(), BAD_REQUEST);
    EXPECT_NE(reply.get_text().find("Protocol mismatch"), std::string::npos) << reply.get_text();
}

TEST(RequestBroker, pings_only_after_a_quiet_second) {
    InProcessServer server;
    RequestBroker broker;
    broker.prepare_connection(server.address(), 1000);
    const auto after_prepare = server->requests_received();

    // Preparation has just exchanged a ping, so the line counts as busy and no request goes out.
    broker.ping_server_if_quiet("conn");
    EXPECT_EQ(server->requests_received(), after_prepare) << "the line was busy a moment ago";

    // 1050 ms passes the one-second quiet period with a small margin.
    std::this_thread::sleep_for(1050ms);
    broker.ping_server_if_quiet("conn");
    EXPECT_EQ(server->requests_received(), after_prepare + 1);

    broker.ping_server_if_quiet("conn");
    // The ping just sent counts as traffic, so an immediate second call sends nothing.
    EXPECT_EQ(server->requests_received(), after_prepare + 1) << "a ping restarts the quiet period";
}

TEST(RequestBroker, invalid_use_violates_contracts) {
    // violates_contract reports whether running the callable breaks one of the broker's contract
    // checks.
    const auto violates = readferry_test::violates_contract;
    InProcessServer server;
    RequestBroker unprepared;
    // Sending on a broker that was never prepared is a contract violation.
    EXPECT_TRUE(violates([&] {
        Message request(HEARTBEAT_PING, "", 0, "");
        Message reply;
        unprepared.send_request(request, reply);
    }));
    RequestBroker broker;
    broker.prepare_connection(server.address(), 1000);
    // An empty request breaks the contract even on a prepared broker, which is the state a request
    // is left in after an earlier send.
    EXPECT_TRUE(violates([&] {
        Message empty;
        Message reply;
        broker.send_request(empty, reply);
    }));
}

TEST(RequestBroker, poll_result_text) {
    // A null socket and fd 0, with ZMQ_POLLIN (1) in both events and revents. The expected text
    // prints the count first, then each field in order.
    zmq_pollitem_t item{nullptr, 0, ZMQ_POLLIN, ZMQ_POLLIN};
    EXPECT_EQ(poll_result_as_string(1, item),
              "num events: 1. zmq::pollitem_t: socket[0], fd[0], events[1], revents[1]");
}
