/*
 * Serves a basecall-server protocol on one ZeroMQ ROUTER endpoint from a background thread that
 * start() launches and stop() joins. Each serve_once round polls, flushes delayed replies that are
 * due, reads one three-part request and passes the decoded Message to handle_request.
 * handle_request answers heartbeats, statistics, kit, config and index listings, loads, connects,
 * disconnects and the internal-state query. answer() then applies any Fault set for that request
 * type before sending or queueing the reply. Loaded items, registrations, counters and setter
 * values are guarded by m_mutex. The socket and pending queue are used by the serving thread
 * without it, and by start() and stop() only while that thread is not running.
 */
#include "tools/ferry_server/reference_server.h"

#include "common/logger.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ferry_server {

using namespace ipc_tools;

namespace {

// This is the longest single poll wait. serve_once shortens it when a delayed reply falls due
// sooner.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

ipc_tools::Message bad_request(const std::string& reason) { return Message(BAD_REQUEST, "", 0, reason); }

// Copies the reply into a frame and overwrites bytes 4 to 7, where a FlatBuffers buffer holds its
// file identifier, with "0021". Frames shorter than 8 bytes are sent unchanged.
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
    // The size leaves out the array's terminating null byte.
    return zmq::message_t(bytes, sizeof(bytes) - 1);
}

// A SAM header for a FASTA file: @HD and one @SQ line per sequence; no value when the file
// cannot be read or holds no sequence.
std::optional<std::string> sam_header_from_fasta(const std::string& path) {
    // A header is produced only when every '>' line has a name and no sequence text comes before
    // the first one.
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::uint64_t>> sequences;
    std::string line;
    while (std::getline(in, line)) {
        // Carriage returns left by CRLF files are removed before the line is examined.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (line.front() == '>') {
            std::istringstream words(line.substr(1));
            std::string name;
            words >> name;
            if (name.empty()) {
                return std::nullopt;
            }
            sequences.emplace_back(name, 0);
        } else if (sequences.empty()) {
            return std::nullopt;  // sequence text before the first name: not FASTA
        } else {
            // Whitespace inside sequence lines is not counted toward LN.
            for (const char c : line) {
                if (!std::isspace(static_cast<unsigned char>(c))) {
                    ++sequences.back().second;
                }
            }
        }
    }
    if (sequences.empty()) {
        return std::nullopt;
    }
    // The @HD line comes first, then one @SQ line per record in file order.
    std::string header = "@HD\tVN:1.6\tSO:unknown\n";
    for (const auto& [name, length] : sequences) {
        header += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
    }
    return header;
}

// BED needs three leading columns per data line: a name and two numbers.
bool is_bed_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        // Header and comment lines do not count as data, so a file holding only them is rejected.
        if (line.empty() || line.front() == '#' || line.starts_with("track") || line.starts_with("browser")) {
            continue;
        }
        std::istringstream columns(line);
        std::string chrom, start, end;
        // Each data line needs at least three whitespace-separated columns. Extra columns are
        // ignored.
        if (!(columns >> chrom >> start >> end)) {
            return false;
        }
        const auto numeric = [](const std::string& text) {
            return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        };
        // Start and end must be unsigned digit strings, so a sign or a decimal point rejects the
        // file.
        if (!numeric(start) || !numeric(end)) {
            return false;
        }
        any = true;
    }
    return any;
}

// Aligner options the reference server understands: "-k N", "-w N", "-m N", "-r N",
// "-N N", "-x PRESET" and the switch "--secondary=yes|no".
std::optional<std::string> check_aligner_options(const std::string& options) {
    std::istringstream words(options);
    std::string word;
    while (words >> word) {
        if (word == "--secondary=yes" || word == "--secondary=no") {
            continue;
        }
        if (word == "-k" || word == "-w" || word == "-m" || word == "-r" || word == "-N") {
            std::string value;
            // Numeric options need a digit-only next word, so "-w 10" passes and "-w 1.5" fails.
            if (!(words >> value) || value.find_first_not_of("0123456789") != std::string::npos) {
                return "option " + word + " needs a number";
            }
            continue;
        }
        if (word == "-x") {
            std::string preset;
            if (!(words >> preset) || (preset != "map-ont" && preset != "splice" && preset != "lr:hq")) {
                return "option -x needs one of map-ont, splice, lr:hq";
            }
            continue;
        }
        // The first word matching no known option ends the check.
        return "unknown aligner option '" + word + "'";
    }
    return std::nullopt;
}

// Splits on commas and spaces and drops empty items: "A, B,,C" gives A, B and C, and an empty
// string gives no items.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : text) {
        if (c == ',' || c == ' ') {
            if (!item.empty()) {
                items.push_back(item);
            }
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) {
        items.push_back(item);
    }
    return items;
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

std::vector<ConfigEntry> ServerOptions::default_configs() {
    return {
        {"ferry_dna_fast", "ferry_dna_fast@v1.2", false},
        {"ferry_dna_hac", "ferry_dna_hac@v1.2", false},
        {"ferry_dna_duplex", "ferry_dna_duplex@v1.0", true},
        {"ferry_rna_fast", "ferry_rna_fast@v0.9", false},
    };
}

// Example: "any:delay=250" maps the name "any" to UNSET, which fault_for uses as the fallback for
// every request type, and sets a 250 ms delay.
std::pair<MessageType, Fault> parse_fault(const std::string& spec) {
    const auto colon = spec.find(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("fault '" + spec + "' is not REQUEST:KIND[=ARG]");
    }
    const std::string request_name = spec.substr(0, colon);
    std::string kind = spec.substr(colon + 1);
    std::string argument;
    // Only the first '=' separates kind from argument, so the argument may itself contain '='.
    if (const auto equals = kind.find('='); equals != std::string::npos) {
        argument = kind.substr(equals + 1);
        kind.resize(equals);
    }
    MessageType request = UNSET;
    if (request_name != "any") {
        const auto parsed = message_type_from_string(request_name);
        // A name that parses to UNSET is refused, leaving "any" as the only way to reach the
        // fallback entry.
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
            // stoul throws on an empty or non-numeric argument, which is reported as
            // invalid_argument. It also reads a leading number and ignores the rest, so "250ms"
            // gives 250.
            fault.delay = std::chrono::milliseconds(std::stoul(argument));
        } catch (const std::exception&) {
            throw std::invalid_argument("delay needs a number of milliseconds: '" + spec + "'");
        }
    } else if (kind == "reply") {
        const auto reply = message_type_from_string(argument);
        // answer() replaces the reply with a bare Message of this type, so only simple reply or
        // request types are accepted.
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

// Binds first, so a bad endpoint throws before any thread exists. last_endpoint gives the address
// actually bound, such as the port chosen for a wildcard.
std::string ReferenceServer::start(const std::string& endpoint) {
    m_socket.emplace(m_context, zmq::socket_type::router);
    // Linger 0 drops unsent replies when the socket closes, so stop() does not wait on peers that
    // have gone.
    m_socket->set(zmq::sockopt::linger, 0);
    m_socket->bind(endpoint);
    m_endpoint = m_socket->get(zmq::sockopt::last_endpoint);
    m_stop = false;
    m_thread = std::thread([this] { serve(); });
    return m_endpoint;
}

// Sets the flag, then waits for the serving thread to see it, about one poll interval at most.
// Only after the join are the pending queue and socket cleared, since that thread uses them
// without the mutex. A second call finds nothing to join.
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

void ReferenceServer::set_loading_replies(unsigned count) {
    std::lock_guard lock(m_mutex);
    m_loading_replies = count;
}

void ReferenceServer::refuse_file(const std::string& file) {
    std::lock_guard lock(m_mutex);
    m_refused_files.push_back(file);
}

void ReferenceServer::set_duplicate_config_entries(bool duplicate) {
    std::lock_guard lock(m_mutex);
    m_duplicate_configs = duplicate;
}

void ReferenceServer::set_unparsable_connected_text(bool unparsable) {
    std::lock_guard lock(m_mutex);
    m_unparsable_connected = unparsable;
}

void ReferenceServer::set_silent_after_connect(bool silent) {
    std::lock_guard lock(m_mutex);
    m_silent_after_connect = silent;
}

// Drops registrations, loaded items, loading counters and silence. Faults, refused files, request
// counts and the other settings stay.
void ReferenceServer::restart() {
    std::lock_guard lock(m_mutex);
    m_registrations.clear();
    m_loaded_configs.clear();
    m_loaded_indices.clear();
    m_loaded_beds.clear();
    m_loading_seen.clear();
    m_silenced = false;
}

std::vector<Registration> ReferenceServer::registrations() const {
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

unsigned ReferenceServer::load_requests(const std::string& text) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_load_requests.find(text);
    return it == m_load_requests.end() ? 0 : it->second;
}

std::pair<std::string, std::uint32_t> ReferenceServer::last_connect() const {
    std::lock_guard lock(m_mutex);
    return m_last_connect;
}

// An entry for the exact request type wins over the "any" entry stored under UNSET.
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

// An exception from one round is logged and serving goes on. m_stop is only checked between
// rounds.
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
        // Example: with one reply due in 5 ms, poll waits at most 5 ms. An overdue reply gives 0,
        // so poll returns at once.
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
            // A signal interrupting poll just ends this round, and serve() then rechecks m_stop.
            if (e.num() == EINTR) {
                return;
            }
            throw;
        }

        // Delayed replies that are due.
        const auto after_poll = std::chrono::steady_clock::now();
        // Due replies go out whether or not a request arrived during the poll.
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
        // The parts of one message are read without waiting, and rcvmore tells whether another
        // part follows.
        do {
            zmq::message_t part;
            if (!m_socket->recv(part, zmq::recv_flags::dontwait)) {
                break;
            }
            parts.push_back(std::move(part));
        } while (m_socket->get(zmq::sockopt::rcvmore));
        // ROUTER prepends the sender's identity, so a REQ request arrives as three parts. Any
        // other shape is dropped without a reply or a count.
        if (parts.size() != 3) {
            return;
        }
        ++m_requests_received;
        std::string identity = parts[0].to_string();
        Message reply;
        MessageType request_type = UNSET;
        try {
            // A decoding error or an exception from a handler becomes a BAD_REQUEST reply carrying
            // the error text.
            Message request(std::move(parts[2]));
            request_type = request.get_type();
            // A peer on another protocol version gets a reply naming this server's version instead
            // of being handled.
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
    {
        std::lock_guard lock(m_mutex);
        if (m_silenced) {
            return;
        }
        // The CONNECTED reply that sets the silence is still sent below. Every later reply is
        // dropped until restart().
        if (request_type == CONNECT && reply.get_type() == CONNECTED && m_silent_after_connect) {
            m_silenced = true;
        }
    }
    // Looked up after the lock above is released, because fault_for locks m_mutex itself.
    const auto fault = fault_for(request_type);
    zmq::message_t body;
    if (!fault) {
        reply.transfer_to_zmq(body);
        send_reply(identity, body);
        return;
    }
    // Precedence: silent drops the reply. Otherwise reply_type replaces its content, garbage wins
    // over foreign_identifier, and a delay applies to whichever body was built.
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
        // serve_once sends queued replies once due, and stop() discards any still queued.
        m_pending.push_back({std::chrono::steady_clock::now() + fault->delay, std::move(identity), std::move(body)});
        return;
    }
    send_reply(identity, body);
}

void ReferenceServer::send_reply(const std::string& identity, zmq::message_t& body) {
    try {
        // Identity, empty delimiter and body rebuild the framing a REQ peer expects. The ROUTER
        // routes on the first part.
        m_socket->send(zmq::buffer(identity), zmq::send_flags::sndmore);
        m_socket->send(zmq::message_t(), zmq::send_flags::sndmore);
        m_socket->send(body, zmq::send_flags::none);
    } catch (const zmq::error_t& e) {
        // The peer may be gone (a client that gave up and closed its socket).
        ZEL_LOG(verbose) << "reply not sent: " << e.what();
    }
}

// Decodes and dispatches one frame with no socket, request count, protocol check or Fault
// handling.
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
        case LOAD_CONFIG:
        case LOAD_INDEX:
        case LOAD_BED:
            return load(request.get_type(), request.get_text());
        case GET_CONFIGS:
            return configs_reply(request.get_text());
        case GET_INDICES:
            return indices_reply();
        case CONNECT:
            return connect(request);
        case DISCONNECT: {
            // Only a registered connection id may disconnect, and any other id gets
            // CLIENT_NOT_RECOGNISED.
            if (auto refusal = check_registered(request)) {
                return std::move(*refusal);
            }
            std::lock_guard lock(m_mutex);
            const auto id = request.get_connection_id();
            // Removes every registration carrying that id.
            std::erase_if(m_registrations, [&id](const Registration& r) { return r.client_uid == id; });
            return Message(DISCONNECTED, "", 0, "");
        }
        case QUERY: {
            const auto number = request.get_number();
            // Only the internal-state query is answered, and its text is the JSON from
            // internal_state_json.
            if (number != static_cast<std::uint32_t>(QueryCode::server_internal_state)) {
                return bad_request("Unsupported query code: " + std::to_string(number));
            }
            return Message(RESPONSE, "", 0, internal_state_json());
        }
        default:
            return bad_request("Unhandled request type: " + message_type_as_string(request.get_type()));
    }
}

// Returns the refusal to send, or no value when the request's connection id matches a
// registration.
std::optional<Message> ReferenceServer::check_registered(const Message& request) const {
    std::lock_guard lock(m_mutex);
    const auto id = request.get_connection_id();
    const bool known = std::any_of(m_registrations.begin(), m_registrations.end(),
                                   [&id](const Registration& r) { return r.client_uid == id; });
    if (known) {
        return std::nullopt;
    }
    return Message(CLIENT_NOT_RECOGNISED, "", 0, "");
}

// Takes the same steps as Catalogue::load, checking configs against m_options: count, refuse,
// report already loaded, check content, spend LOADING replies, then record.
Message ReferenceServer::load(MessageType type, const std::string& text) {
    std::lock_guard lock(m_mutex);
    ++m_load_requests[text];
    if (std::find(m_refused_files.begin(), m_refused_files.end(), text) != m_refused_files.end()) {
        return Message(REQUEST_FAILED, "", 0, "Refused to load " + text);
    }
    const auto already = [&] {
        switch (type) {
            case LOAD_CONFIG: return m_loaded_configs.count(text) > 0;
            // The already-loaded test for indices ignores the aligner options after ":>".
            case LOAD_INDEX: return m_loaded_indices.count(text.substr(0, text.find(":>"))) > 0;
            default: return m_loaded_beds.count(text) > 0;
        }
    }();
    if (already) {
        return Message(SUCCESS, "", 0, "");
    }
    // Validate before pretending to load, so a bad request fails at once.
    std::string index_path;
    std::string header;
    if (type == LOAD_CONFIG) {
        const bool known = std::any_of(m_options.configs.begin(), m_options.configs.end(),
                                       [&text](const ConfigEntry& c) { return c.name == text; });
        if (!known) {
            return Message(REQUEST_FAILED, "", 0, "Unknown basecall configuration: " + text);
        }
    } else if (type == LOAD_INDEX) {
        const auto split = text.find(":>");
        index_path = text.substr(0, split);
        if (split != std::string::npos) {
            // Only minimap_opt_string among the parsed pairs is checked against the accepted
            // aligner options.
            const auto options = ipc_tools::connection_string::get_kvps(text.substr(split + 1));
            if (!options) {
                return Message(INVALID_ALIGNER_OPTIONS, "", 0, "Could not read aligner options: " + text.substr(split + 1));
            }
            if (const auto it = options->find("minimap_opt_string"); it != options->end()) {
                if (const auto problem = check_aligner_options(it->second)) {
                    return Message(INVALID_ALIGNER_OPTIONS, "", 0, "Invalid aligner options: " + *problem);
                }
            }
        }
        const auto fasta = sam_header_from_fasta(index_path);
        if (!fasta) {
            return Message(REQUEST_FAILED, "", 0, "Could not read alignment reference: " + index_path);
        }
        header = *fasta;
    } else if (!is_bed_file(text)) {
        return Message(REQUEST_FAILED, "", 0, "Could not read bed file: " + text);
    }
    // This counter is keyed by the full request text and survives set_loading_replies, but
    // restart() resets it.
    if (m_loading_seen[text]++ < m_loading_replies) {
        return Message(LOADING, "", 0, "");
    }
    switch (type) {
        case LOAD_CONFIG: m_loaded_configs[text] = true; break;
        // Storing the header lets indices_reply describe each loaded reference.
        case LOAD_INDEX: m_loaded_indices[index_path] = header; break;
        default: m_loaded_beds[text] = true; break;
    }
    return Message(SUCCESS, "", 0, "");
}

Message ReferenceServer::configs_reply(const std::string& name) const {
    flatbuffers::FlatBufferBuilder builder(512);
    std::vector<flatbuffers::Offset<skiff_ipc::ConfigEntry>> entries;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& config : m_options.configs) {
            if (config.name == name) {
                // The duplicate setting writes each matching entry twice. An unknown name yields
                // an empty list.
                const int copies = m_duplicate_configs ? 2 : 1;
                for (int i = 0; i < copies; ++i) {
                    entries.push_back(skiff_ipc::CreateConfigEntryDirect(builder, config.name.c_str(),
                                                                         config.model_version_id.c_str(), config.duplex));
                }
            }
        }
    }
    const auto data = skiff_ipc::CreateConfigData(builder, builder.CreateVector(entries));
    const skiff_ipc::ProtocolVersion version(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, 0, skiff_ipc::Content::ConfigData, data.Union()),
                   "0022");
    return Message(builder);
}

Message ReferenceServer::indices_reply() const {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<skiff_ipc::IndexEntry>> entries;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [path, header] : m_loaded_indices) {
            entries.push_back(skiff_ipc::CreateIndexEntryDirect(builder, path.c_str(), header.c_str()));
        }
    }
    // The index list goes in ConfigData's second field, and the first field is left unset.
    const auto data = skiff_ipc::CreateConfigData(builder, 0, builder.CreateVector(entries));
    const skiff_ipc::ProtocolVersion version(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, 0, skiff_ipc::Content::ConfigData, data.Union()),
                   "0022");
    return Message(builder);
}

// Checks run in order and the first failure answers: parse, config loaded, every kit known, index
// loaded if named, BED loaded if named. A passing request is registered and gets a fresh
// connection id.
Message ReferenceServer::connect(const Message& request) {
    std::string error;
    const std::string text = request.get_text();
    const auto info = ipc_tools::ConnectionInfo::parse(text, error);
    std::lock_guard lock(m_mutex);
    // Recorded before any check, so last_connect also shows rejected requests.
    m_last_connect = {text, request.get_number()};
    if (!info) {
        return bad_request(error);
    }
    if (m_loaded_configs.count(info->config_name) == 0) {
        return Message(INVALID_CONFIG, "", 0, "Configuration not loaded: " + info->config_name);
    }
    // An empty kit list checks nothing.
    for (const auto& kit : split_list(info->barcode_kits)) {
        const bool known = std::any_of(m_options.kits.begin(), m_options.kits.end(),
                                       [&kit](const KitEntry& k) { return k.name == kit; });
        if (!known) {
            return Message(INVALID_BARCODE_KIT, "", 0, "Unknown barcode kit: " + kit);
        }
    }
    if (!info->alignment_reference.empty() && m_loaded_indices.count(info->alignment_reference) == 0) {
        return Message(INVALID_INDEX, "", 0, "Alignment index not loaded: " + info->alignment_reference);
    }
    if (!info->bed_file.empty() && m_loaded_beds.count(info->bed_file) == 0) {
        return Message(INVALID_BED, "", 0, "Bed file not loaded: " + info->bed_file);
    }
    // With this setting, a CONNECTED reply goes out but no client is registered.
    if (m_unparsable_connected) {
        return Message(CONNECTED, "", 0, "this is not a key=value list");
    }
    // One generator is seeded once and shared by every call. Only this thread calls connect, and
    // it holds the mutex here.
    static std::mt19937_64 random{std::random_device{}()};
    std::ostringstream uid;
    // Example: counter 0 and random low 24 bits 0xabc123 give "client_0_abc123". The counter only
    // advances for requests that reach this point.
    uid << "client_" << m_next_client++ << "_" << std::hex << (random() & 0xffffffu);
    m_registrations.push_back(
        {uid.str(), info->client_name, info->config_name, text, request.get_number(), info->timeout_interval});
    ipc_tools::ConnectedInfo connected;
    connected.connection_id = uid.str();
    connected.server_version = m_options.server_version;
    connected.server_minimap_version = m_options.aligner_version;
    return Message(CONNECTED, "", 0, connected.create_message_string());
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
    // Adds one zero entry per registered client after the configured entries. registrations()
    // takes the mutex itself, so it is called outside the block above.
    for (std::size_t i = 0; i < registrations().size(); ++i) {
        clients.push_back(skiff_ipc::CreateClientStatsData(builder, 0, 0));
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

// Text set by set_internal_state_override is returned as is. Otherwise the device names are copied
// under the lock and the JSON is built outside it.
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
    // Devices are keyed "cuda:0", "cuda:1" and so on by their position in the list.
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
    // registrations() returns a copy taken under the mutex, so the writer works on a snapshot.
    for (const auto& client : registrations()) {
        writer.StartObject();
        writer.Key("client_uid");
        writer.String(client.client_uid.c_str());
        writer.Key("client_name");
        writer.String(client.client_name.c_str());
        writer.Key("config_name");
        writer.String(client.config_name.c_str());
        writer.Key("priority");
        writer.Uint(client.priority);
        writer.Key("timeout_interval");
        writer.Uint(client.timeout_interval);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace ferry_server
