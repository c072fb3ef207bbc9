#pragma once
// A server whose every answer a test writes: a REP socket on an ipc:// endpoint served on a
// thread of its own, for exchanges the reference server would never produce. Pings are
// answered by the server itself so that a handler only deals with what the test is about.

#include "ipc_tools/ipc_tools.h"
#include "support/temp_dir.h"

#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace readferry_test {

// What one request asked for.
struct ScriptedRequest {
    ipc_tools::MessageType type = ipc_tools::UNSET;
    std::uint32_t number = 0;
    std::string text;
    std::string connection_id;
    // Read tags of a pushed block or batch, in order.
    std::vector<std::uint32_t> read_tags;
};

class ScriptedServer {
public:
    // Called on the server's thread for every request but HEARTBEAT_PING.
    using Handler = std::function<ipc_tools::Message(const ipc_tools::Message& request)>;

    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    const std::string& address() const { return m_address; }
    // Every request received so far but pings, in order.
    std::vector<ScriptedRequest> requests() const;
    // The requests of one type.
    std::vector<ScriptedRequest> requests(ipc_tools::MessageType type) const;

private:
    void serve();

    TempDir m_dir;
    std::string m_address;
    Handler m_handler;
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<ScriptedRequest> m_requests;
    std::thread m_thread;
};

// A simple reply of that type for any connection.
ipc_tools::Message simple_reply(ipc_tools::MessageType type, std::uint32_t number = 0);

}  // namespace readferry_test
