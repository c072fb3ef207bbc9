/*
 * Runs a REP socket on a background thread that answers each request with what a test's handler
 * returns, and records a summary of every request except heartbeat pings. serve() polls, records
 * under the mutex, calls the handler outside the lock and always sends a reply, since a REP socket
 * must answer before it can receive again. requests() hands out copies taken under the same mutex,
 * so tests can read them while the thread runs.
 */
#include "support/scripted_server.h"

namespace readferry_test {

namespace {

ScriptedRequest describe(const ipc_tools::Message& request) {
    ScriptedRequest described;
    described.type = request.get_type();
    // Messages without readable data keep only their type; the other fields are read only from a
    // parsed message.
    if (request.empty() || described.type == ipc_tools::UNSET || described.type == ipc_tools::INVALID_PROTOCOL) {
        return described;
    }
    const auto* root = request.get_message_data();
    described.number = request.get_number();
    described.text = request.get_text();
    described.connection_id = request.get_connection_id();
    if (const auto* block = root->content_as_ReadBlockData()) {
        described.read_tags.push_back(block->read_tag());
    } else if (const auto* batch = root->content_as_ReadBatchData(); batch != nullptr && batch->blocks() != nullptr) {
        for (const auto* read : *batch->blocks()) {
            described.read_tags.push_back(read->read_tag());
        }
    }
    return described;
}

}  // namespace

ipc_tools::Message simple_reply(ipc_tools::MessageType type, std::uint32_t number) {
    return ipc_tools::Message(type, "", number, "");
}

ScriptedServer::ScriptedServer(Handler handler)
    : m_address("ipc://" + m_dir.file("scripted.sock")),
      m_handler(std::move(handler)),
      m_context(1),
      m_socket(m_context, zmq::socket_type::rep) {
    // With linger 0, closing the socket drops an unsent reply instead of waiting for a peer that
    // may be gone.
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.bind(m_address);
    m_thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    // serve() checks the flag between polls of at most 20 ms, so the join returns once the current
    // poll or handler call ends.
    m_stop = true;
    m_thread.join();
}

std::vector<ScriptedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<ScriptedRequest> ScriptedServer::requests(ipc_tools::MessageType type) const {
    std::vector<ScriptedRequest> selected;
    for (auto& request : requests()) {
        if (request.type == type) {
            selected.push_back(std::move(request));
        }
    }
    return selected;
}

void ScriptedServer::serve() {
    while (!m_stop) {
        zmq::pollitem_t item{static_cast<void*>(m_socket), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) == 0) {
            continue;
        }
        zmq::message_t frame;
        if (!m_socket.recv(frame, zmq::recv_flags::none)) {
            continue;
        }
        ipc_tools::Message request(std::move(frame));
        ipc_tools::Message reply;
        if (request.get_type() == ipc_tools::HEARTBEAT_PING) {
            reply = simple_reply(ipc_tools::HEARTBEAT_ECHO);
        } else {
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(describe(request));
            }
            reply = m_handler(request);
        }
        zmq::message_t out;
        reply.transfer_to_zmq(out);
        m_socket.send(out, zmq::send_flags::none);
    }
}

}  // namespace readferry_test
