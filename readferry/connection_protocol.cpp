/*
 * Registers a client with a server through a RequestBrokerAdapter, one step after another. It
 * first prepares the connection. It then loads the configuration, the alignment index and the bed
 * file, polling each until the server answers SUCCESS or the load timeout passes, and fetches the
 * configuration details and the index's header. Last it sends CONNECT and reads the server's
 * internal state to get device names. Each step records m_error_state and returns false on
 * failure, and the && chain in establish_server_connection stops at the first false. Results that
 * other threads read are written under m_results_mutex, and free helpers map reply types to error
 * states and read the server's JSON state with a depth cap.
 */
#include "readferry/connection_protocol.h"

#include "common/logger.h"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <set>
#include <thread>

namespace readferry {

using namespace ipc_tools;

namespace {

// Pause between two load requests while the server keeps answering LOADING.
constexpr auto LOAD_POLL_INTERVAL = std::chrono::milliseconds(500);

// Closes the parenthesis opened by the "Could not register on server (" prefix: value abc gives
// "abc"). with the quotes included.
std::string quoted_end(const std::string& value) {
    std::string text = "\"";
    text += value;
    text += "\").";
    return text;
}

// The reply's text, or no value when the reply carries no text at all.
std::optional<std::string> reply_text(const Message& reply) {
    // A reply whose union holds another type, or whose text is absent, gives no value; a present
    // but empty text still gives an empty string.
    const auto* data = reply.get_message_data()->content_as_SimpleReplyData();
    if (data == nullptr || data->text() == nullptr) {
        return std::nullopt;
    }
    return data->text()->str();
}

// Hands SAX events on to a document, refusing arrays and objects nested deeper than the
// limit: a hostile depth must end in a parse error, not in recursion over its DOM.
class DepthLimitedHandler {
public:
    // Keeps a reference only: the document must outlive the handler.
    explicit DepthLimitedHandler(rapidjson::Document& document) : m_document(document) {}

    bool Null() { return m_document.Null(); }
    bool Bool(bool value) { return m_document.Bool(value); }
    bool Int(int value) { return m_document.Int(value); }
    bool Uint(unsigned value) { return m_document.Uint(value); }
    bool Int64(std::int64_t value) { return m_document.Int64(value); }
    bool Uint64(std::uint64_t value) { return m_document.Uint64(value); }
    bool Double(double value) { return m_document.Double(value); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return m_document.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) { return m_document.String(text, length, copy); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return m_document.Key(text, length, copy); }
    // The depth is checked before the document sees the container, so a refused level never
    // reaches the DOM; returning false makes the Reader stop with an error.
    bool StartObject() { return enter() && m_document.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        // m_depth counts the containers open right now, so a closing bracket gives back its level.
        --m_depth;
        return m_document.EndObject(members);
    }
    bool StartArray() { return enter() && m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --m_depth;
        return m_document.EndArray(elements);
    }

    // Tells a depth refusal apart from any other parse error once Parse has failed.
    bool too_deep() const { return m_too_deep; }

private:
    bool enter() {
        // With a limit of 512, the 512th nested opening bracket is accepted and the 513th raises
        // m_depth to 513 and is refused.
        if (++m_depth > MAX_SERVER_STATE_DEPTH) {
            m_too_deep = true;
            return false;
        }
        return true;
    }

    rapidjson::Document& m_document;
    std::size_t m_depth = 0;
    bool m_too_deep = false;
};

enum class StateText { parsed, malformed, too_deep };

// Parses without recursion; on failure the document stays null.
StateText parse_state(const std::string& text, rapidjson::Document& document) {
    // Populate hands the document to the generator, which overwrites this value; the generator's
    // return value decides whether the parsed value is kept.
    StateText result = StateText::malformed;
    auto generate = [&](rapidjson::Document& target) {
        rapidjson::MemoryStream memory(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
        DepthLimitedHandler handler(target);
        rapidjson::Reader reader;
        // The iterative flag makes the Reader use its own stack instead of recursion, so deep
        // input costs no call depth while the handler bounds the size of the DOM.
        const bool parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
        result = parsed ? StateText::parsed : handler.too_deep() ? StateText::too_deep : StateText::malformed;
        return parsed;
    };
    document.Populate(generate);
    return result;
}

}  // namespace

// Worked through: 0 gives 2, 2 gives 0, -1 gives 3, 5 gives 5, and INT32_MIN gives 2147483650,
// which still fits in 32 unsigned bits.
std::uint32_t wire_priority(std::int32_t priority) {
    // In 64 bits: 2 - INT32_MIN does not fit in 32.
    const std::int64_t wide = priority;
    return static_cast<std::uint32_t>(wide < 3 ? 2 - wide : wide);
}

// Turns a reply other than CONNECTED into an error that names what was asked for, e.g. INVALID_BED
// with bed file x.bed gives bed_file_unavailable and a message ending "...not currently loaded
// "x.bed")."; any other reply type gives invalid_response. info is only read.
ErrorState create_connect_error_state(MessageType reply_type, ConnectionInfo& info) {
    const std::string prefix = "Could not register on server (";
    switch (reply_type) {
        case INVALID_CONFIG:
            return {ConnectionError::basecall_config_unavailable,
                    prefix + "connection refused, the requested basecall model set is not currently loaded " +
                        quoted_end(info.config_name)};
        case INVALID_BARCODE_KIT:
            return {ConnectionError::barcode_kit_unavailable,
                    prefix + "connection refused due to unsupported barcoding kit " + quoted_end(info.barcode_kits)};
        case INVALID_INDEX:
            return {ConnectionError::align_index_unavailable,
                    prefix + "connection refused due to unsupported alignment index|options combination " +
                        quoted_end(info.alignment_reference + "|" + info.aligner_options)};
        case INVALID_BED:
            return {ConnectionError::bed_file_unavailable,
                    prefix + "connection refused, the requested bed file is not currently loaded " +
                        quoted_end(info.bed_file)};
        default:
            return {ConnectionError::invalid_response, "Could not register on server (invalid response)."};
    }
}

// The request type picks the error kind, and the server's text becomes the message; only an index
// load tells INVALID_ALIGNER_OPTIONS apart from other refusals.
ErrorState create_load_request_error_state(MessageType request_type, MessageType reply_type, const std::string& text) {
    switch (request_type) {
        case LOAD_INDEX:
            return {reply_type == INVALID_ALIGNER_OPTIONS ? ConnectionError::invalid_aligner_options
                                                          : ConnectionError::align_index_unavailable,
                    text};
        case LOAD_BED:
            return {ConnectionError::bed_file_unavailable, text};
        case LOAD_CONFIG:
            return {ConnectionError::basecall_config_unavailable, text};
        default:
            return {ConnectionError::failed, text};
    }
}

bool add_server_state_data(ConnectedInfo& info, const std::string& state) {
    // Cleared first, so every return below leaves the names empty unless the loop at the end fills
    // them.
    info.device_names.clear();
    rapidjson::Document document;
    const StateText parsed = parse_state(state, document);
    if (parsed == StateText::too_deep) {
        return false;
    }
    if (parsed != StateText::parsed || !document.IsObject()) {
        // A malformed state or a non-object is not an error here: the connection goes on without
        // device names.
        return true;
    }
    const auto server = document.FindMember("ServerInformation");
    if (server == document.MemberEnd() || !server->value.IsObject()) {
        return true;
    }
    const auto devices = server->value.FindMember("CUDA Devices");
    if (devices == server->value.MemberEnd() || !devices->value.IsObject()) {
        return true;
    }
    // The set sorts and drops duplicates, e.g. devices named B, A and A give "A|B".
    std::set<std::string> names;
    for (const auto& device : devices->value.GetObject()) {
        if (!device.value.IsObject()) {
            continue;
        }
        const auto name = device.value.FindMember("name");
        if (name != device.value.MemberEnd() && name->value.IsString()) {
            // Built from pointer and length, so a name with embedded NUL characters is kept whole.
            names.emplace(name->value.GetString(), name->value.GetStringLength());
        }
    }
    for (const auto& name : names) {
        if (!info.device_names.empty()) {
            info.device_names += "|";
        }
        info.device_names += name;
    }
    return true;
}

bool parse_info_from_full_server_state(const std::string& state, std::string& info) {
    rapidjson::Document document;
    // Unlike add_server_state_data, a malformed or too deep state is a failure here.
    if (parse_state(state, document) != StateText::parsed || !document.IsObject()) {
        return false;
    }
    const auto server = document.FindMember("ServerInformation");
    if (server == document.MemberEnd()) {
        return false;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // ServerInformation of any JSON type is written back as compact JSON text.
    server->value.Accept(writer);
    info.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// Only a reference is kept: the state object must outlive the protocol.
ConnectionProtocol::ConnectionProtocol(ClientConnectionState& state) : m_state(state) {}

ConfigDetails ConnectionProtocol::get_config_details() const {
    // Returns a copy under the lock, because a later registration may overwrite the member at any
    // time.
    std::lock_guard lock(m_results_mutex);
    return m_config_details;
}

ConnectedInfo ConnectionProtocol::get_connected_info() const {
    std::lock_guard lock(m_results_mutex);
    return m_connected_info;
}

std::string ConnectionProtocol::get_alignment_file_header() const {
    std::lock_guard lock(m_results_mutex);
    return m_alignment_file_header;
}

void ConnectionProtocol::set_max_reply_size(std::uint64_t bytes) {
    write_trace("set_max_reply_size", std::to_string(bytes));
    m_adapter.set_max_reply_size(bytes);
}

void ConnectionProtocol::set_connection_params(const std::string& address, unsigned int timeout) {
    auto trace = create_trace("set_connection_params");
    m_address = address;
    m_timeout = timeout;
    // The address is traced under the label "port".
    trace.message("port: " + address);
    trace.message("timeout: " + std::to_string(timeout));
}

void ConnectionProtocol::fail(ConnectionError error, std::string message) {
    // Overwrites whatever error was recorded before.
    m_error_state = {error, std::move(message)};
}

bool ConnectionProtocol::send_request(Message& request, Message& reply) {
    if (m_adapter.send_request(request, reply)) {
        return true;
    }
    // Copies the adapter's error, so callers only need to read this object's error_state().
    m_error_state = m_adapter.error_state();
    return false;
}

RequestBrokerAdapter* ConnectionProtocol::establish_server_connection(const ConnectionInfo& info,
                                                                      std::uint32_t file_load_timeout) {
    auto trace = create_trace("establish_server_connection");
    // Stored because each later step reads these values instead of taking parameters.
    m_connection_info = info;
    m_file_load_timeout = file_load_timeout;
    // Must be reset: load_file_on_server treats any error other than no_error as final, so an
    // error left from an earlier attempt would stop polling after the first request.
    m_error_state = ErrorState{};
    ZEL_LOG(info) << "Connecting to server as '" << m_connection_info.client_name << "'";

    // Order matters: configuration details and the index header are fetched after their loads, and
    // CONNECT goes last. m_error_state then holds the reason from the step that failed.
    if (!(prepare_connection() && load_config() && load_alignment_index() && load_bed_file() && connect())) {
        trace.message([this] { return to_string(m_error_state); });
        return nullptr;
    }
    // Set only after every step has succeeded. The pointer returned is to the member adapter, so
    // it stays valid as long as this object.
    m_state.set_status(ClientStatus::connected);
    ZEL_LOG(info) << "Connected to server as '" << m_connection_info.client_name
                  << "'. Connection id: " << get_connected_info().connection_id;
    return &m_adapter;
}

bool ConnectionProtocol::prepare_connection() {
    auto trace = create_trace("prepare_connection");
    // Each step sets its status first, so anyone watching sees which step is running or stopped.
    m_state.set_status(ClientStatus::preparing_connection);
    // The connection timeout bounds the wait for a first answer, as well as the request timeout.
    if (!m_adapter.prepare_connection(m_address, m_timeout, m_connection_info.timeout_interval)) {
        m_error_state = m_adapter.error_state();
        return false;
    }
    return true;
}

bool ConnectionProtocol::load_config() {
    auto trace = create_trace("load_config");
    m_state.set_status(ClientStatus::loading_config);
    // Details are asked for only after the load has succeeded.
    return load_file_on_server(LOAD_CONFIG, m_connection_info.config_name) &&
           retrieve_config_details(m_connection_info.config_name);
}

bool ConnectionProtocol::load_alignment_index() {
    auto trace = create_trace("load_alignment_index");
    m_state.set_status(ClientStatus::loading_alignment_index);
    if (m_connection_info.alignment_reference.empty()) {
        // No reference means no alignment: the step succeeds without sending anything.
        return true;
    }
    std::string index_text = m_connection_info.alignment_reference;
    // For example, reference ref.mmi with options "-k 15" is sent as
    // "ref.mmi:>minimap_opt_string=-k 15".
    if (!m_connection_info.aligner_options.empty()) {
        index_text += ":>minimap_opt_string=";
        index_text += m_connection_info.aligner_options;
    }
    trace.message([this] {
        // Runs on a copy, so whatever build_connection_string does leaves m_connection_info alone,
        // and an exception becomes trace text instead of ending the step.
        ConnectionInfo copy = m_connection_info;
        try {
            return "config string: " + copy.build_connection_string();
        } catch (const std::exception& e) {
            return std::string("config string: ") + e.what();
        }
    });
    return load_file_on_server(LOAD_INDEX, index_text) &&
           retrieve_alignment_file_header(m_connection_info.alignment_reference);
}

bool ConnectionProtocol::load_bed_file() {
    auto trace = create_trace("load_bed_file");
    m_state.set_status(ClientStatus::loading_bed_file);
    if (m_connection_info.bed_file.empty()) {
        return true;
    }
    // Only loaded: nothing is fetched back for a bed file.
    return load_file_on_server(LOAD_BED, m_connection_info.bed_file);
}

bool ConnectionProtocol::load_file_on_server(MessageType type, const std::string& file) {
    auto trace = create_trace("load_file_on_server");
    trace.message(file);
    // A steady clock, so changes to the wall clock neither shorten nor stretch the timeout.
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const bool loaded = try_load_on_server(type, file);
        // LOADING comes back as false with no error recorded, so the loop polls again; a refusal
        // or transport failure sets an error and ends it.
        if (loaded || m_error_state.error != ConnectionError::no_error) {
            return loaded;
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Seconds become milliseconds in 64 bits: a 30 s timeout allows 30000 ms. The check comes
        // after a request, so a timeout of 0 still sends one, and the total can exceed the limit
        // by one poll interval plus one request.
        if (elapsed > static_cast<std::int64_t>(m_file_load_timeout) * 1000) {
            break;
        }
        std::this_thread::sleep_for(LOAD_POLL_INTERVAL);
    }
    trace.message("timeout");
    fail(ConnectionError::file_load_timeout,
         "Server did not process load request '" + message_type_as_string(type) + "' for file " + file +
             " within the " + std::to_string(m_file_load_timeout) +
             "s timeout. Try increasing server_file_load_timeout");
    return false;
}

bool ConnectionProtocol::try_load_on_server(MessageType type, const std::string& file) {
    auto trace = create_trace("try_load_on_server");
    // The file name is the payload; the connection id is empty because there is no connection yet.
    Message request(type, "", 0, file);
    Message reply;
    if (!send_request(request, reply)) {
        trace.message([this] { return to_string(m_error_state); });
        return false;
    }
    const auto reply_type = reply.get_type();
    trace.message(message_type_as_string(reply_type));
    switch (reply_type) {
        case LOADING:
            return false;
        case SUCCESS:
            return true;
        case REQUEST_FAILED:
        case INVALID_ALIGNER_OPTIONS:
            m_error_state = create_load_request_error_state(
                type, reply_type, reply_text(reply).value_or("The server gave no reason for refusing " + file));
            break;
        default:
            // Any other reply type is a protocol error and ends polling.
            fail(ConnectionError::invalid_response, "Error. Load request '" + message_type_as_string(type) +
                                                        "' received an invalid reply type: " +
                                                        message_type_as_string(reply_type));
            break;
    }
    trace.message([this] { return to_string(m_error_state); });
    return false;
}

bool ConnectionProtocol::retrieve_config_details(const std::string& name) {
    auto trace = create_trace("retrieve_config_details");
    trace.message(name);
    Message request(GET_CONFIGS, "", 0, name);
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != RETURN_CONFIGS) {
        fail(ConnectionError::invalid_response,
             "Could not get details from server (invalid reply type). " + message_type_as_string(reply.get_type()));
        return false;
    }
    const auto* configs = reply.get_message_data()->content_as_ConfigData()->configs();
    const std::size_t count = configs != nullptr ? configs->size() : 0;
    // Exactly one configuration must come back for one name; an absent list counts as 0.
    if (count != 1) {
        fail(ConnectionError::basecall_config_unavailable,
             "got unexpected number of configs from server for config name: " + name + " :" + std::to_string(count));
        return false;
    }
    const auto* entry = configs->Get(0);
    ConfigDetails details;
    details.config_name = name;
    // An absent model version id becomes an empty string.
    details.model_version_id = entry->model_version_id() != nullptr ? entry->model_version_id()->str() : "";
    details.duplex = entry->duplex();
    // The lock is held only to store the result, not while the request is in flight.
    std::lock_guard lock(m_results_mutex);
    m_config_details = std::move(details);
    return true;
}

bool ConnectionProtocol::retrieve_alignment_file_header(const std::string& alignment_reference) {
    auto trace = create_trace("retrieve_alignment_file_header");
    // GET_INDICES lists every index, and the reply is checked as RETURN_CONFIGS; the header comes
    // from the first entry whose name equals the reference exactly.
    Message request(GET_INDICES, "", 0, "");
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != RETURN_CONFIGS) {
        fail(ConnectionError::invalid_response, "Could not get alignment indices from server (invalid reply type). " +
                                                    message_type_as_string(reply.get_type()));
        return false;
    }
    if (const auto* indices = reply.get_message_data()->content_as_ConfigData()->indices()) {
        for (const auto* index : *indices) {
            if (index->name() != nullptr && index->name()->str() == alignment_reference) {
                std::string header = index->alignment_header() != nullptr ? index->alignment_header()->str() : "";
                std::lock_guard lock(m_results_mutex);
                m_alignment_file_header = std::move(header);
                return true;
            }
        }
    }
    // Reached when the reply has no index list or no name matches.
    fail(ConnectionError::align_index_unavailable, "Could not retrieve alignment file header for: " + alignment_reference);
    return false;
}

bool ConnectionProtocol::try_get_server_internal_state(std::string& state) {
    auto trace = create_trace("try_get_server_internal_state");
    Message request = create_query_request(QueryCode::server_internal_state);
    Message reply;
    if (!send_request(request, reply)) {
        trace.message([this] { return to_string(m_error_state); });
        return false;
    }
    if (reply.get_type() != RESPONSE) {
        fail(ConnectionError::invalid_response,
             "Could not retrieve state from server, invalid reply: " + message_type_as_string(reply.get_type()));
        trace.message([this] { return to_string(m_error_state); });
        return false;
    }
    const auto text = reply_text(reply);
    // An absent text is a failure, but an empty one passes and later just leaves the device names
    // empty.
    if (!text) {
        fail(ConnectionError::invalid_response, "Could not retrieve state from server, RESPONSE carries no state");
        trace.message([this] { return to_string(m_error_state); });
        return false;
    }
    state = *text;
    trace.message("state received");
    return true;
}

bool ConnectionProtocol::connect() {
    auto trace = create_trace("connect");
    m_state.set_status(ClientStatus::connecting);
    std::string connection_string;
    try {
        // May throw: the step then fails before anything is sent.
        connection_string = m_connection_info.build_connection_string();
    } catch (const std::exception& e) {
        // A relative index or bed path that cannot be resolved: nothing can be sent.
        fail(ConnectionError::failed, e.what());
        return false;
    }
    trace.message("config string: " + connection_string);

    Message request(CONNECT, "", wire_priority(m_connection_info.priority), connection_string);
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != CONNECTED) {
        // The reply type decides the error kind and message.
        m_error_state = create_connect_error_state(reply.get_type(), m_connection_info);
        return false;
    }
    // A missing text is parsed as empty, and ConnectedInfo::parse decides whether that is
    // acceptable.
    const std::string text = reply_text(reply).value_or("");
    trace.message(text);
    auto info = ConnectedInfo::parse(text);
    if (!info) {
        fail(ConnectionError::bad_reply, "Could not parse CONNECTED message data");
        return false;
    }
    std::string state;
    // The state is fetched after CONNECT so the device names are added before the info is
    // published.
    if (!try_get_server_internal_state(state)) {
        return false;
    }
    if (!add_server_state_data(*info, state)) {
        fail(ConnectionError::invalid_response, "Could not retrieve state from server, state nested more than " +
                                                    std::to_string(MAX_SERVER_STATE_DEPTH) + " levels deep");
        trace.message([this] { return to_string(m_error_state); });
        return false;
    }
    trace.message("Connected. id: " + info->connection_id);
    trace.message("server version: " + info->server_version);
    trace.message("server minimap version: " + info->server_minimap_version);
    // Published only after every check, so readers never see half-filled connected info.
    std::lock_guard lock(m_results_mutex);
    m_connected_info = std::move(*info);
    return true;
}

void ConnectionProtocol::disconnect_from_server() const {
    auto trace = create_trace("disconnect_from_server");
    // The id is read through the locked getter because another thread may replace the connected
    // info.
    const std::string connection_id = get_connected_info().connection_id;
    trace.message("sending DISCONNECT with ID: " + connection_id);
    Message request(DISCONNECT, connection_id, 0, "");
    Message reply;
    // Sends through the adapter directly instead of send_request, so m_error_state is left
    // untouched.
    if (!m_adapter.send_request(request, reply)) {
        trace.message([this] { return to_string(m_adapter.error_state()); });
        // A transport failure is logged as a warning and an unexpected reply only as info; the
        // caller gets no result either way.
        ZEL_LOG(warning) << "Error disconnecting from server: " << to_string(m_adapter.error_state());
        return;
    }
    if (reply.get_type() != DISCONNECTED) {
        ZEL_LOG(info) << "Could not disconnect from basecall server, invalid reply: "
                      << message_type_as_string(reply.get_type());
    }
}

}  // namespace readferry
