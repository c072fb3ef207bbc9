#pragma once
// How the reference server misbehaves on purpose, so that every failure path of a client can
// be exercised against a real peer: per-request faults, and going silent after a CONNECT.

#include "ipc_tools/ipc_tools.h"

#include <zmq.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ferry_server {

// How the server misbehaves when answering one kind of request (or every request).
struct Fault {
    bool silent = false;                               // never reply
    std::chrono::milliseconds delay{0};                // reply this much later
    std::optional<ipc_tools::MessageType> reply_type;  // reply with this (simple) type instead
    bool foreign_identifier = false;                   // reply with file identifier "0021"
    bool garbage = false;                              // reply with bytes that are not a message
};

// Parses "REQUEST:KIND[=ARG]" as given on the command line, for example
// "GET_STATISTICS:silent", "any:delay=200", "HEARTBEAT_PING:foreign-id",
// "GET_STATISTICS:reply=NOT_READY", "QUERY:garbage". Returns the request type (UNSET for
// "any") and the fault; throws std::invalid_argument with a readable text otherwise.
std::pair<ipc_tools::MessageType, Fault> parse_fault(const std::string& spec);

// A copy of the reply's frame carrying another protocol's file identifier.
zmq::message_t foreign_copy(const ipc_tools::Message& reply);
// Bytes with the right file identifier that fail verification (not the identifier check).
zmq::message_t garbage_frame();

// The faults in force. Locked: set from test threads, read by the serving thread.
class FaultTable {
public:
    // UNSET as the request type means every request; a fault for the exact type wins.
    void set(ipc_tools::MessageType request, const Fault& fault);
    void clear();
    std::optional<Fault> lookup(ipc_tools::MessageType request) const;

    // Once a CONNECT has been answered CONNECTED, answer nothing at all.
    void set_silent_after_connect(bool silent);
    // Whether this reply may go out; notes a CONNECTED that silences the server.
    bool allow_reply(ipc_tools::MessageType request, ipc_tools::MessageType reply);
    // Speaks again (a restarted server).
    void unsilence();

private:
    mutable std::mutex m_mutex;
    std::map<ipc_tools::MessageType, Fault> m_faults;
    bool m_silent_after_connect = false;
    bool m_silenced = false;
};

}  // namespace ferry_server
