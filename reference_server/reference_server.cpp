#include "reference_server/reference_server.h"

#include "common/logger.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/request_broker.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferry_server {

using namespace ipc_tools;

namespace {

// The longest one poll waits, so the serving thread sees m_stop within about this long; serve_once
// shortens it to the next delayed reply's due time.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// Number 0, with the reason carried as the message text.
Message bad_request(const std::string& reason) { return Message(BAD_REQUEST, "", 0, reason); }

// ZeroMQ binds an ipc:// path by removing whatever file is there, a live server's socket
// included. A socket file on which something still accepts connections is refused, and so is
// a path that is no socket at all; a stale socket file (nobody listening) is replaced.
void check_ipc_endpoint(const std::string& endpoint) {
    constexpr std::string_view scheme = "ipc://";
    if (!endpoint.starts_with(scheme)) {
        return;
    }
    const std::string path = endpoint.substr(scheme.size());
    struct stat status {};
    // Abstract names (@...) and the wildcard have no file.
    if (path.empty() || path[0] == '@' || path == "*" || ::lstat(path.c_str(), &status) != 0) {
        return;
    }
    // lstat describes a symlink itself, so a symlink is refused here even when it points at a
    // socket.
    if (!S_ISSOCK(status.st_mode)) {
        throw std::runtime_error(path + " exists and is not a socket; it is left as it is");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so the path must be strictly shorter than the
    // array.
    if (path.size() >= sizeof(address.sun_path)) {
        return;  // ZeroMQ refuses such a path itself
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return;
    }
    // A connect succeeds only when something is listening and accepting on that socket file.
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(probe);
    if (connected == 0) {
        throw std::runtime_error("another server is listening on " + endpoint);
    }
    // ECONNREFUSED marks a stale socket with no listener, and ENOENT a file that vanished after
    // lstat; in both cases binding may replace it. Any other error (a permission failure, say)
    // leaves the question open, so the start is refused.
    if (error != ECONNREFUSED && error != ENOENT) {
        throw std::runtime_error("cannot tell whether another server is listening on " + endpoint + ": " +
                                 std::strerror(error));
    }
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
        {"ferry_dna_hac_5mCG", "ferry_dna_hac@v1.2", false, "ferry_dna_hac@v1.2_5mCG@v1"},
        {"ferry_rna_fast", "ferry_rna_fast@v0.9", false},
    };
}

// m_catalogue and m_device_names read m_options after the move, so m_options must be declared
// before them in the class. The context gets one ZeroMQ I/O thread.
ReferenceServer::ReferenceServer(ServerOptions options)
    : m_options(std::move(options)),
      m_catalogue(m_options.kits, m_options.configs),
      m_context(1),
      m_device_names(m_options.device_names) {
    m_registry.set_versions(m_options.server_version, m_options.aligner_version);
}

// The join is skipped when no serving thread exists, so a server that never started, or was
// already stopped, is torn down without blocking there.
ReferenceServer::~ReferenceServer() { stop(); }

std::string ReferenceServer::start(const std::string& endpoint) {
    // The check must come before bind, because ZeroMQ would unlink a live server's socket file
    // while binding.
    check_ipc_endpoint(endpoint);
    m_socket.emplace(m_context, zmq::socket_type::router);
    // Linger 0 drops unsent replies when the socket closes, so stop never blocks on a peer that
    // has gone away.
    m_socket->set(zmq::sockopt::linger, 0);
    // tcp://[::1]:N: ZeroMQ binds an IPv6 address only with IPv6 enabled.
    if (ipc_tools::is_ipv6_endpoint(endpoint)) {
        m_socket->set(zmq::sockopt::ipv6, 1);
    }
    m_socket->bind(endpoint);
    m_endpoint = m_socket->get(zmq::sockopt::last_endpoint);
    // Reset before the thread starts, so a server started again after stop serves rather than
    // leaving at once.
    m_stop = false;
    // Workers start before the serving thread, so the first reads taken already have workers to
    // call them.
    m_pipeline.start_workers();
    m_thread = std::thread([this] { serve(); });
    return m_endpoint;
}

void ReferenceServer::stop() {
    // The order matters: the serving thread is joined first, so no handler touches the pipeline
    // while its workers stop. The socket is released last because only the serving thread uses it.
    // Delayed replies still pending are dropped, never sent.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_pipeline.stop_workers();
    m_pending.clear();
    m_socket.reset();
}

void ReferenceServer::set_fault(MessageType request, const Fault& fault) { m_faults.set(request, fault); }

void ReferenceServer::clear_faults() { m_faults.clear(); }

void ReferenceServer::set_reply_override(ReplyOverride reply_override) {
    std::lock_guard lock(m_mutex);
    m_reply_override = std::move(reply_override);
}

void ReferenceServer::set_device_names(std::vector<std::string> names) {
    std::lock_guard lock(m_mutex);
    m_device_names = std::move(names);
}

void ReferenceServer::set_statistics(const Statistics& statistics) {
    std::lock_guard lock(m_mutex);
    m_statistics = statistics;
}

void ReferenceServer::set_internal_state_override(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_state_override = std::move(text);
}

void ReferenceServer::set_loading_replies(unsigned count) { m_catalogue.set_loading_replies(count); }

void ReferenceServer::set_index_load_delay(std::chrono::milliseconds delay) { m_catalogue.set_index_load_delay(delay); }

void ReferenceServer::refuse_file(const std::string& file) { m_catalogue.refuse_file(file); }

void ReferenceServer::set_duplicate_config_entries(bool duplicate) {
    m_catalogue.set_duplicate_config_entries(duplicate);
}

void ReferenceServer::set_unparsable_connected_text(bool unparsable) {
    m_registry.set_unparsable_connected_text(unparsable);
}

void ReferenceServer::set_silent_after_connect(bool silent) { m_faults.set_silent_after_connect(silent); }

void ReferenceServer::restart() {
    // Registrations, loaded catalogue entries and the pipeline's clients, reads and statistics go.
    // The socket, the workers, the knobs and the set_statistics base are untouched.
    m_registry.clear();
    m_catalogue.forget_loaded();
    m_pipeline.clear();
    m_faults.unsilence();
}

void ReferenceServer::set_processing_delay(std::chrono::milliseconds delay) { m_pipeline.set_processing_delay(delay); }

void ReferenceServer::set_input_queue_size(std::size_t reads) { m_pipeline.set_input_queue_size(reads); }

void ReferenceServer::set_worker_count(unsigned count) { m_pipeline.set_worker_count(count); }

void ReferenceServer::set_called_block_bases(std::size_t bases) { m_pipeline.set_called_block_bases(bases); }

void ReferenceServer::set_lose_reads(LoseReads mode) { m_pipeline.set_lose_reads(mode); }

void ReferenceServer::set_null_caller(bool enabled) { m_pipeline.set_null_caller(enabled); }

void ReferenceServer::set_duplex_wait(std::chrono::milliseconds wait) { m_pipeline.set_duplex_wait(wait); }

std::vector<Registration> ReferenceServer::registrations() const { return m_registry.registrations(); }

unsigned ReferenceServer::load_requests(const std::string& text) const { return m_catalogue.load_requests(text); }

std::pair<std::string, std::uint32_t> ReferenceServer::last_connect() const { return m_registry.last_connect(); }

ReadCounters ReferenceServer::read_counters() const { return m_pipeline.counters(); }

std::vector<CallRecord> ReferenceServer::call_log() const { return m_pipeline.call_log(); }

void ReferenceServer::serve() {
    // An exception from one exchange is logged and the loop goes on. m_stop is checked once per
    // pass, so stop waits at most about one poll.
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
    // The timeout is the smaller of POLL_INTERVAL and the time to the earliest due reply, floored
    // at zero. For example, a reply due in 5 ms gives a 5 ms poll, and an overdue one gives 0, so
    // poll returns at once.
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
        // A signal interrupted the poll; the serve loop simply polls again.
        if (e.num() == EINTR) {
            return;
        }
        throw;
    }

    // Delayed replies that are due.
    const auto after_poll = std::chrono::steady_clock::now();
    // Due replies go out whether or not a request arrived, and after the poll, so one that fell
    // due during the wait is sent now.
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
    // All frames of one multipart message are drained without blocking, so a short message cannot
    // stall the loop.
    do {
        zmq::message_t part;
        if (!m_socket->recv(part, zmq::recv_flags::dontwait)) {
            break;
        }
        parts.push_back(std::move(part));
    } while (m_socket->get(zmq::sockopt::rcvmore));
    // A request with any other frame count is dropped unanswered and not counted, since there is
    // no REQ envelope to reply through.
    if (parts.size() != 3) {
        return;
    }
    ++m_requests_received;
    std::string identity = parts[0].to_string();
    Message reply;
    MessageType request_type = UNSET;
    // An unreadable body becomes BAD_REQUEST with request_type still UNSET, so answer looks faults
    // up under UNSET.
    try {
        Message request(std::move(parts[2]));
        request_type = request.get_type();
        reply = reply_to(request);
    } catch (const std::exception& e) {
        reply = bad_request(std::string("Unreadable request: ") + e.what());
    }
    ZEL_LOG(verbose) << "request " << message_type_as_string(request_type) << " -> "
                     << message_type_as_string(reply.get_type());
    answer(std::move(identity), request_type, std::move(reply));
}

Message ReferenceServer::reply_to(const Message& request) {
    ReplyOverride reply_override;
    {
        std::lock_guard lock(m_mutex);
        reply_override = m_reply_override;
    }
    if (reply_override) {
        // An override that returns nothing falls through to the normal handling.
        if (auto reply = reply_override(request)) {
            return std::move(*reply);
        }
    }
    if (request.get_type() == INVALID_PROTOCOL) {
        return bad_request("Protocol mismatch: this server speaks protocol " + current_version_as_string() +
                           " (file identifier 0022)");
    }
    return handle_request(request);
}

void ReferenceServer::answer(std::string identity, MessageType request_type, Message reply) {
    // allow_reply may withhold this reply before any fault lookup, in which case nothing is sent
    // at all.
    if (!m_faults.allow_reply(request_type, reply.get_type())) {
        return;
    }
    const auto fault = m_faults.lookup(request_type);
    zmq::message_t body;
    if (!fault) {
        reply.transfer_to_zmq(body);
        send_reply(identity, body);
        return;
    }
    // A silent fault sends nothing, so the client waits until its own timeout.
    if (fault->silent) {
        return;
    }
    // The reply is replaced by an empty message of the fault's type; garbage then takes precedence
    // over foreign_identifier in shaping the body.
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
    // A delayed body waits in m_pending with its identity, and serve_once sends it once it falls
    // due.
    if (fault->delay.count() > 0) {
        m_pending.push_back({std::chrono::steady_clock::now() + fault->delay, std::move(identity), std::move(body)});
        return;
    }
    send_reply(identity, body);
}

void ReferenceServer::send_reply(const std::string& identity, zmq::message_t& body) {
    try {
        // The frames mirror the REQ envelope: the identity the router routes by, an empty
        // delimiter, then the body.
        m_socket->send(zmq::buffer(identity), zmq::send_flags::sndmore);
        m_socket->send(zmq::message_t(), zmq::send_flags::sndmore);
        m_socket->send(body, zmq::send_flags::none);
    } catch (const zmq::error_t& e) {
        // The peer may be gone (a client that gave up and closed its socket).
        ZEL_LOG(verbose) << "reply not sent: " << e.what();
    }
}

// Skips the reply override, the protocol check and the faults that serve_once applies, and calls
// handle_request directly.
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
            return m_catalogue.kits_reply();
        case LOAD_CONFIG:
        case LOAD_INDEX:
        case LOAD_BED:
            return m_catalogue.load(request.get_type(), request.get_text());
        case GET_CONFIGS:
            return m_catalogue.configs_reply(request.get_text());
        case GET_INDICES:
            return m_catalogue.indices_reply();
        case CONNECT:
            return connect(request);
        case DISCONNECT: {
            // The registry decides first; for an unknown id the pipeline is left alone. Otherwise
            // the client's pipeline reads are dropped along with it.
            const auto id = request.get_connection_id();
            if (!m_registry.disconnect(id)) {
                return Message(CLIENT_NOT_RECOGNISED, "", 0, "");
            }
            m_pipeline.remove_client(id);
            return Message(DISCONNECTED, "", 0, "");
        }
        case QUERY: {
            const auto number = request.get_number();
            // Only the internal-state query is answered; every other code gets BAD_REQUEST.
            if (number != static_cast<std::uint32_t>(QueryCode::server_internal_state)) {
                return bad_request("Unsupported query code: " + std::to_string(number));
            }
            return Message(RESPONSE, "", 0, internal_state_json());
        }
        case PASS_FIRST_RAW_BLOCK:
        case PASS_NEXT_RAW_BLOCK:
        case PASS_READ_BATCH:
        case GET_FIRST_CALLED_BLOCK:
        case GET_NEXT_CALLED_BLOCK:
        case NO_MORE_DATA:
            return read_request(request);
        default:
            return bad_request("Unhandled request type: " + message_type_as_string(request.get_type()));
    }
}

Message ReferenceServer::read_request(const Message& request) {
    const auto id = request.get_connection_id();
    const auto* root = request.get_message_data();
    switch (request.get_type()) {
        case PASS_FIRST_RAW_BLOCK:
        case PASS_NEXT_RAW_BLOCK:
            if (const auto* block = root->content_as_ReadBlockData()) {
                return m_pipeline.pass_block(id, *block);
            }
            return bad_request("Read block without content");
        case PASS_READ_BATCH:
            if (const auto* batch = root->content_as_ReadBatchData()) {
                return m_pipeline.pass_batch(id, *batch);
            }
            return bad_request("Read batch without content");
        case GET_FIRST_CALLED_BLOCK:
            // Number 1 asks for moves; any other number asks for none.
            return m_pipeline.get_first_called_block(id, request.get_number() == 1);
        case GET_NEXT_CALLED_BLOCK:
            // The number is the read tag, and the text is the strand id of the block wanted.
            return m_pipeline.get_next_called_block(id, request.get_number(), request.get_text());
        default:
            // Given handle_request's case list, only NO_MORE_DATA reaches here.
            return m_pipeline.no_more_data(id);
    }
}

Message ReferenceServer::connect(const Message& request) {
    // The registry validates the request and builds the reply. Only a successful registration is
    // also added to the pipeline, with analyses made for its connection string.
    auto [reply, registration] = m_registry.connect(request, m_catalogue);
    if (registration) {
        std::string error;
        const auto info = ConnectionInfo::parse(registration->connection_string, error);
        try {
            m_pipeline.add_client(registration->client_uid,
                                  std::make_shared<const Analyses>(Analyses::for_client(*info, m_catalogue)),
                                  registration->priority);
        } catch (const std::exception& e) {
            // Registration checked everything this needs; a failure here is the server's own.
            m_registry.disconnect(registration->client_uid);
            return bad_request(std::string("Could not set up the client: ") + e.what());
        }
    }
    return std::move(reply);
}

Message ReferenceServer::statistics_reply() {
    // Live counts are taken per registered client, in registration order. take_statistics also
    // starts a new period, so each GET_STATISTICS resets the period counts.
    std::vector<std::string> uids;
    for (const auto& registration : m_registry.registrations()) {
        uids.push_back(registration.client_uid);
    }
    const Statistics live = m_pipeline.take_statistics(uids);
    Statistics statistics;
    {
        std::lock_guard lock(m_mutex);
        statistics = m_statistics;
    }
    flatbuffers::FlatBufferBuilder builder(256);
    std::vector<flatbuffers::Offset<skiff_ipc::ClientStatsData>> clients;
    // Client entries from the set_statistics base come first, then the live ones are appended, not
    // merged by client.
    for (const auto& [in, out] : statistics.clients) {
        clients.push_back(skiff_ipc::CreateClientStatsData(builder, in, out));
    }
    for (const auto& [in, out] : live.clients) {
        clients.push_back(skiff_ipc::CreateClientStatsData(builder, in, out));
    }
    // Totals are sums of the base and live counts: for example, a base lifetime_reads_in of 10 and
    // 3 live reads report 13.
    const auto stats = skiff_ipc::CreateServerStats(
        builder, statistics.lifetime_reads_in + live.lifetime_reads_in,
        statistics.lifetime_reads_out + live.lifetime_reads_out, statistics.period_reads_in + live.period_reads_in,
        statistics.period_reads_out + live.period_reads_out, builder.CreateVector(clients));
    return finish_reply(builder, skiff_ipc::Content::ServerStats, stats.Union());
}

std::string ReferenceServer::internal_state_json() const {
    std::vector<std::string> devices;
    {
        std::lock_guard lock(m_mutex);
        // The override text is returned verbatim, whether or not it is JSON.
        if (m_state_override) {
            return *m_state_override;
        }
        // Device names are copied under the lock and written out after it is released.
        devices = m_device_names;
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
        // Devices are keyed by their position in the list: cuda:0, cuda:1 and so on.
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
        writer.Key("priority_class");
        // The class is derived from the wire priority, so a priority above 2 is shown as high.
        writer.String(priority_class_name(priority_class(client.priority)));
        writer.Key("timeout_interval");
        writer.Uint(client.timeout_interval);
        writer.EndObject();
    }
    writer.EndArray();
    // Reads waiting for a worker per priority, most urgent first: workers drain them in order.
    writer.Key("Read queues");
    writer.StartArray();
    const auto lengths = m_pipeline.queue_lengths();
    for (std::size_t p = 0; p < lengths.size(); ++p) {
        writer.StartObject();
        writer.Key("priority");
        writer.String(priority_class_name(p));
        writer.Key("queued");
        writer.Uint64(lengths[p].queued);
        writer.Key("arriving");
        writer.Uint64(lengths[p].arriving);
        writer.EndObject();
    }
    writer.EndArray();
    // What a client may ask for: ferry-query --configs lists them, and ferry-basecall
    // --modified-bases picks one by its models.
    writer.Key("Configurations");
    writer.StartArray();
    for (const auto& config : m_options.configs) {
        writer.StartObject();
        writer.Key("name");
        writer.String(config.name.c_str());
        writer.Key("model_version_id");
        writer.String(config.model_version_id.c_str());
        writer.Key("modbase_model_version_id");
        writer.String(config.modbase_model_version_id.c_str());
        writer.Key("duplex");
        writer.Bool(config.duplex);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace ferry_server
