/*
 * Turns command-line fault specs into a request type and a Fault, builds the deliberately broken
 * reply frames, and keeps the faults in force. FaultTable guards its map and both silence flags
 * with one mutex, so test threads can change faults while the serving thread reads them. lookup
 * prefers a fault set for the exact request type over the UNSET catch-all. allow_reply is asked
 * once per outgoing reply; when silent-after-connect is on, it latches the silenced state at the
 * first CONNECTED, and that state holds until unsilence.
 */
#include "reference_server/faults.h"

#include <cstring>
#include <stdexcept>

namespace ferry_server {

using namespace ipc_tools;

// Splits at the first colon and then at the first '=' of the remainder. For example,
// "any:delay=200" gives request name "any", kind "delay" and argument "200". A spec with no '='
// leaves the argument empty.
std::pair<MessageType, Fault> parse_fault(const std::string& spec) {
    const auto colon = spec.find(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("fault '" + spec + "' is not REQUEST:KIND[=ARG]");
    }
    const std::string request_name = spec.substr(0, colon);
    std::string kind = spec.substr(colon + 1);
    std::string argument;
    if (const auto equals = kind.find('='); equals != std::string::npos) {
        argument = kind.substr(equals + 1);
        kind.resize(equals);
    }
    MessageType request = UNSET;
    // A name that parses to UNSET is refused, so only the word "any" can select every request.
    if (request_name != "any") {
        const auto parsed = message_type_from_string(request_name);
        if (!parsed || *parsed == UNSET) {
            throw std::invalid_argument("unknown request type '" + request_name + "'");
        }
        request = *parsed;
    }
    Fault fault;
    if (kind == "silent") {
        fault.silent = true;
    } else if (kind == "delay") {
        // std::stoul throws on an empty or non-numeric argument; either exception is rethrown as
        // invalid_argument quoting the whole spec.
        try {
            fault.delay = std::chrono::milliseconds(std::stoul(argument));
        } catch (const std::exception&) {
            throw std::invalid_argument("delay needs a number of milliseconds: '" + spec + "'");
        }
    } else if (kind == "reply") {
        // An empty or unknown argument yields nullopt and is refused. Only simple replies or
        // simple requests are accepted as substitutes.
        const auto reply = message_type_from_string(argument);
        if (!reply || !(is_simple_reply(*reply) || is_simple_request(*reply))) {
            throw std::invalid_argument("reply needs a simple message type: '" + spec + "'");
        }
        fault.reply_type = *reply;
    } else if (kind == "foreign-id") {
        fault.foreign_identifier = true;
    } else if (kind == "garbage") {
        fault.garbage = true;
    } else {
        throw std::invalid_argument("unknown fault kind '" + kind +
                                    "' (silent, delay=MS, reply=TYPE, foreign-id, garbage)");
    }
    return {request, fault};
}

// Serialises a copy, so the caller's reply is left as it was. Only the four bytes at offset 4 are
// overwritten; a frame shorter than 8 bytes goes out unchanged.
zmq::message_t foreign_copy(const Message& reply) {
    Message copy = reply.copy();
    zmq::message_t frame;
    copy.transfer_to_zmq(frame);
    if (frame.size() >= 8) {
        std::memcpy(frame.data<char>() + 4, "0021", 4);
    }
    return frame;
}

zmq::message_t garbage_frame() {
    // The size leaves out the NUL that the string literal adds at its end.
    static const char bytes[] = "\xff\xff\xff\x7f" "0022" "not a message";
    return zmq::message_t(bytes, sizeof(bytes) - 1);
}

void FaultTable::set(MessageType request, const Fault& fault) {
    std::lock_guard lock(m_mutex);
    m_faults[request] = fault;
}

void FaultTable::clear() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

// A fault for the exact type wins; failing that, the UNSET entry applies to every request.
std::optional<Fault> FaultTable::lookup(MessageType request) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_faults.find(request); it != m_faults.end()) {
        return it->second;
    }
    if (auto it = m_faults.find(UNSET); it != m_faults.end()) {
        return it->second;
    }
    return std::nullopt;
}

void FaultTable::set_silent_after_connect(bool silent) {
    std::lock_guard lock(m_mutex);
    m_silent_after_connect = silent;
}

// Once silenced, every reply is refused until unsilence. The CONNECTED reply that causes the
// silence still goes out itself.
bool FaultTable::allow_reply(MessageType request, MessageType reply) {
    std::lock_guard lock(m_mutex);
    if (m_silenced) {
        return false;
    }
    if (request == CONNECT && reply == CONNECTED && m_silent_after_connect) {
        m_silenced = true;
    }
    return true;
}

void FaultTable::unsilence() {
    std::lock_guard lock(m_mutex);
    m_silenced = false;
}

}  // namespace ferry_server
