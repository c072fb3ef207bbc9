#include "tools/ferry_server/reference_server.h"

#include "common/logger.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <stdexcept>

namespace ferry_server {

using namespace ipc_tools;

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

ipc_tools::Message bad_request(const std::string& reason) { return Message(BAD_REQUEST, "", 0, reason); }

zmq::message_t foreign_copy(const Message& reply) {
    Message copy = reply.copy();
    zmq::message_t frame;
    copy.transfer_to_zmq(frame);
    if (frame.size() >= 8) {
        std::memcpy(frame.data<char>() + 4, "0021", 4);
    }
    return frame;
}

// Carries the right file identifier, so it is rejected by verification, not by the
// identifier check.
zmq::message_t garbage_frame() {
    static const char bytes[] = "\xff\xff\xff\x7f" "0022" "not a message";
    return zmq::message_t(bytes, sizeof(bytes) - 1);
}

}  // namespace

std::vector<KitEntry> ServerOptions::default_kits() {
    return {
        {"FRY-BC12", 1, 12, false, true, "barcode%02i"},
        {"FRY-BC96", 1, 96, true, false, "barcode%02i"},
        {"FRY-NB24", 1, 24, false, false, "NB%02i"},
        {"FRY-SINGLE", -1, -1, false, false, "unclassified_single"},
    };
}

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
        try {
            fault.delay = std::chrono::milliseconds(std::stoul(argument));
        } catch (const std::exception&) {
            throw std::invalid_argument("delay needs a number of milliseconds: '" + spec + "'");
        }
    } else if (kind == "reply") {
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
        throw std::invalid_argument("unknown fault kind '" + kind + "' (silent, delay=MS, reply=TYPE, foreign-id, garbage)");
    }
    return {request, fault};
}

ReferenceServer::ReferenceServer(ServerOptions options) : m_options(std::move(options)), m_context(1) {}

ReferenceServer::~ReferenceServer() { stop(); }

std::string ReferenceServer::start(const std::string& endpoint) {
    m_socket.emplace(m_context, zmq::socket_type::router);
    m_socket->set(zmq::sockopt::linger, 0);
    m_socket->bind(endpoint);
    m_endpoint = m_socket->get(zmq::sockopt::last_endpoint);
    m_stop = false;
    m_thread = std::thread([this] { serve(); });
    return m_endpoint;
}

void ReferenceServer::stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_pending.clear();
    m_socket.reset();
}

void ReferenceServer::set_fault(MessageType request, const Fault& fault) {
    std::lock_guard lock(m_mutex);
    m_faults[request] = fault;
}

void ReferenceServer::clear_faults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

void ReferenceServer::set_device_names(std::vector<std::string> names) {
    std::lock_guard lock(m_mutex);
    m_options.device_names = std::move(names);
}

void ReferenceServer::set_statistics(const Statistics& statistics) {
    std::lock_guard lock(m_mutex);
    m_statistics = statistics;
}

void ReferenceServer::set_internal_state_override(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_state_override = std::move(text);
}

std::optional<Fault> ReferenceServer::fault_for(MessageType request) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_faults.find(request); it != m_faults.end()) {
        return it->second;
    }
    if (auto it = m_faults.find(UNSET); it != m_faults.end()) {
        return it->second;
    }
    return std::nullopt;
}

void ReferenceServer::serve() {
    while (!m_stop) {
        try {
            serve_once();
        } catch (const std::exception& e) {
            // Keep serving: one bad exchange must not take the server down.
            ZEL_LOG(error) << "reference server: " << e.what();
        }
    }
}

void ReferenceServer::serve_once() {
    {
        auto timeout = POLL_INTERVAL;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& pending : m_pending) {
            timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::max(pending.due - now, std::chrono::steady_clock::duration::zero())));
        }
        zmq::pollitem_t item{static_cast<void*>(*m_socket), 0, ZMQ_POLLIN, 0};
        try {
            zmq::poll(&item, 1, timeout);
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) {
                return;
            }
            throw;
        }

        // Delayed replies that are due.
        const auto after_poll = std::chrono::steady_clock::now();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->due <= after_poll) {
                send_reply(it->identity, it->body);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }

        if ((item.revents & ZMQ_POLLIN) == 0) {
            return;
        }
        // A REQ peer sends [identity, empty delimiter, body].
        std::vector<zmq::message_t> parts;
        do {
            zmq::message_t part;
            if (!m_socket->recv(part, zmq::recv_flags::dontwait)) {
                break;
            }
            parts.push_back(std::move(part));
        } while (m_socket->get(zmq::sockopt::rcvmore));
        if (parts.size() != 3) {
            return;
        }
        ++m_requests_received;
        std::string identity = parts[0].to_string();
        Message reply;
        MessageType request_type = UNSET;
        try {
            Message request(std::move(parts[2]));
            request_type = request.get_type();
            reply = request_type == INVALID_PROTOCOL
                        ? bad_request("Protocol mismatch: this server speaks protocol " + current_version_as_string() +
                                      " (file identifier 0022)")
                        : handle_request(request);
        } catch (const std::exception& e) {
            reply = bad_request(std::string("Unreadable request: ") + e.what());
        }
        ZEL_LOG(verbose) << "request " << message_type_as_string(request_type) << " -> "
                         << message_type_as_string(reply.get_type());
        answer(std::move(identity), request_type, std::move(reply));
    }
}

void ReferenceServer::answer(std::string identity, MessageType request_type, Message reply) {
    const auto fault = fault_for(request_type);
    zmq::message_t body;
    if (!fault) {
        reply.transfer_to_zmq(body);
        send_reply(identity, body);
        return;
    }
    if (fault->silent) {
        return;
    }
    if (fault->reply_type) {
        reply = Message(*fault->reply_type, "", 0, "");
    }
    if (fault->garbage) {
        body = garbage_frame();
    } else if (fault->foreign_identifier) {
        body = foreign_copy(reply);
    } else {
        reply.transfer_to_zmq(body);
    }
    if (fault->delay.count() > 0) {
        m_pending.push_back({std::chrono::steady_clock::now() + fault->delay, std::move(identity), std::move(body)});
        return;
    }
    send_reply(identity, body);
}

void ReferenceServer::send_reply(const std::string& identity, zmq::message_t& body) {
    try {
        m_socket->send(zmq::buffer(identity), zmq::send_flags::sndmore);
        m_socket->send(zmq::message_t(), zmq::send_flags::sndmore);
        m_socket->send(body, zmq::send_flags::none);
    } catch (const zmq::error_t& e) {
        // The peer may be gone (a client that gave up and closed its socket).
        ZEL_LOG(verbose) << "reply not sent: " << e.what();
    }
}

Message ReferenceServer::handle(zmq::message_t& frame) {
    Message request(std::move(frame));
    return handle_request(request);
}

Message ReferenceServer::handle_request(const Message& request) {
    switch (request.get_type()) {
        case HEARTBEAT_PING:
            return Message(HEARTBEAT_ECHO, "", 0, "");
        case GET_STATISTICS:
            return statistics_reply();
        case GET_BARCODE_KITS:
            return kits_reply();
        case QUERY: {
            const auto number = request.get_number();
            if (number != static_cast<std::uint32_t>(QueryCode::server_internal_state)) {
                return bad_request("Unsupported query code: " + std::to_string(number));
            }
            return Message(RESPONSE, "", 0, internal_state_json());
        }
        default:
            return bad_request("Unhandled request type: " + message_type_as_string(request.get_type()));
    }
}

Message ReferenceServer::statistics_reply() const {
    Statistics statistics;
    {
        std::lock_guard lock(m_mutex);
        statistics = m_statistics;
    }
    flatbuffers::FlatBufferBuilder builder(256);
    std::vector<flatbuffers::Offset<skiff_ipc::ClientStatsData>> clients;
    for (const auto& [in, out] : statistics.clients) {
        clients.push_back(skiff_ipc::CreateClientStatsData(builder, in, out));
    }
    const auto stats = skiff_ipc::CreateServerStats(builder, statistics.lifetime_reads_in, statistics.lifetime_reads_out,
                                                    statistics.period_reads_in, statistics.period_reads_out,
                                                    builder.CreateVector(clients));
    const skiff_ipc::ProtocolVersion version(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, 0, skiff_ipc::Content::ServerStats, stats.Union()),
                   "0022");
    return Message(builder);
}

Message ReferenceServer::kits_reply() const {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<skiff_ipc::BarcodeKitDefinition>> kits;
    for (const auto& kit : m_options.kits) {
        kits.push_back(skiff_ipc::CreateBarcodeKitDefinitionDirect(builder, kit.name.c_str(), kit.is_both_ends,
                                                                  kit.has_barcode_12a, kit.first_index, kit.last_index,
                                                                  kit.name_pattern.c_str()));
    }
    const auto config = skiff_ipc::CreateConfigData(builder, 0, 0, 0, builder.CreateVector(kits));
    const skiff_ipc::ProtocolVersion version(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, 0, skiff_ipc::Content::ConfigData, config.Union()),
                   "0022");
    return Message(builder);
}

std::string ReferenceServer::internal_state_json() const {
    std::vector<std::string> devices;
    {
        std::lock_guard lock(m_mutex);
        if (m_state_override) {
            return *m_state_override;
        }
        devices = m_options.device_names;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("ServerInformation");
    writer.StartObject();
    writer.Key("Server version");
    writer.String(m_options.server_version.c_str());
    writer.Key("Protocol version");
    writer.String(current_version_as_string().c_str());
    writer.Key("CUDA Devices");
    writer.StartObject();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        writer.Key(("cuda:" + std::to_string(i)).c_str());
        writer.StartObject();
        writer.Key("name");
        writer.String(devices[i].c_str());
        writer.EndObject();
    }
    writer.EndObject();
    writer.EndObject();
    writer.Key("Clients");
    writer.StartArray();
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace ferry_server
