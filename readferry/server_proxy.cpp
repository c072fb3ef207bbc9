/*
 * Runs one-off queries against a server. Each public function makes a local broker for a single
 * request/reply exchange at the given address and timeout, checks the reply's message type and
 * turns the FlatBuffers content into plain structs or text. A wrong reply type, or a config reply
 * without its kit list, goes through invalid_reply, which traces the text under the query's name
 * and throws ipc_tools::InvalidResponse. Transport failures inside the exchange propagate as the
 * broker's own exceptions. No state is kept between calls.
 */
#include "readferry/server_proxy.h"

#include "common/trace.h"
#include "ipc_tools/request_broker.h"

namespace readferry::server_proxy {

namespace {

using TraceHelper = common::diagnostics::tracing::TraceDomainHelper<Trace>;

// Never returns. The message is the fixed prefix followed by the reply type's name, written to the
// trace record `trace_name` before the throw.
[[noreturn]] void invalid_reply(const char* what, const char* trace_name, const std::string& reply_name) {
    const std::string text = std::string(what) + reply_name;
    TraceHelper::write_trace(trace_name, text);
    throw ipc_tools::InvalidResponse(text);
}

// The request is taken by value because the broker's send_request takes a non-const reference. The
// broker is local, so no connection is shared between queries.
ipc_tools::Message exchange(const std::string& address, unsigned timeout, ipc_tools::Message request) {
    ipc_tools::RequestBroker broker;
    broker.prepare_connection(address, timeout);
    ipc_tools::Message reply;
    broker.send_request(request, reply);
    return reply;
}

// An absent FlatBuffers string becomes an empty string, so kit names and name patterns are never
// null.
std::string to_string(const flatbuffers::String* text) { return text != nullptr ? text->str() : std::string(); }

}  // namespace

BarcodeKit create_barcode_kit(const skiff_ipc::BarcodeKitDefinition& definition) {
    BarcodeKit kit;
    kit.kit_name = to_string(definition.kit_name());
    kit.first_index = definition.first_index();
    kit.last_index = definition.last_index();
    kit.is_both_ends = definition.is_both_ends();
    kit.has_barcode_12a = definition.has_barcode_12a();
    kit.name_pattern = to_string(definition.name_pattern());
    return kit;
}

std::vector<BarcodeKit> extract_barcoding_arrangements(ipc_tools::Message& message) {
    // content_as_ConfigData gives null when the message content is of another union type, which
    // the check below turns into an InvalidResponse.
    const auto* config = message.get_message_data()->content_as_ConfigData();
    // A reply without its kit list is not an answer to the request.
    if (config == nullptr || config->barcode_kits() == nullptr) {
        invalid_reply("Could not retrieve barcode kits from server, reply carries no kit list: ", "get_barcode_kits",
                      ipc_tools::message_type_as_string(message.get_type()));
    }
    // Kits keep the order in which the reply lists them.
    std::vector<BarcodeKit> kits;
    kits.reserve(config->barcode_kits()->size());
    for (const auto* definition : *config->barcode_kits()) {
        kits.push_back(create_barcode_kit(*definition));
    }
    return kits;
}

// Copies the four read counters, then one input/output pair per client in reply order. A reply
// without a client list gives an empty client_statistics.
ServerStats get_stats_from_message(const skiff_ipc::ServerStats& stats) {
    ServerStats result;
    result.lifetime_reads_in = stats.lifetime_reads_in();
    result.lifetime_reads_out = stats.lifetime_reads_out();
    result.period_reads_in = stats.period_reads_in();
    result.period_reads_out = stats.period_reads_out();
    if (const auto* clients = stats.client_statistics()) {
        result.client_statistics.reserve(clients->size());
        for (const auto* client : *clients) {
            result.client_statistics.push_back({client->input_read_count(), client->output_read_count()});
        }
    }
    return result;
}

std::vector<BarcodeKit> get_barcode_kits(std::string address, unsigned timeout) {
    // The trace object lives until the function returns, so it spans the exchange and any throw.
    auto trace = TraceHelper::create_trace("get_barcode_kits");
    auto reply = exchange(address, timeout, ipc_tools::Message(ipc_tools::GET_BARCODE_KITS, "", 0, ""));
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        invalid_reply("Could not retrieve barcode kits from server, invalid reply: ", "get_barcode_kits",
                      ipc_tools::message_type_as_string(reply.get_type()));
    }
    return extract_barcoding_arrangements(reply);
}

ServerStats get_server_statistics(std::string address, unsigned timeout) {
    auto trace = TraceHelper::create_trace("get_server_statistics");
    // The type check comes before any content is read, so a reply of another type never reaches
    // get_stats_from_message.
    auto reply = exchange(address, timeout, ipc_tools::Message(ipc_tools::GET_STATISTICS, "", 0, ""));
    if (reply.get_type() != ipc_tools::RETURN_STATISTICS) {
        invalid_reply("Could not retrieve statistics from server, invalid reply: ", "get_server_statistics",
                      ipc_tools::message_type_as_string(reply.get_type()));
    }
    // The verified message guarantees the content table of a RETURN_STATISTICS reply.
    return get_stats_from_message(*reply.get_message_data()->content_as_ServerStats());
}

std::string get_server_internal_state(std::string address, unsigned timeout) {
    auto trace = TraceHelper::create_trace("get_server_internal_state");
    auto reply = exchange(address, timeout, ipc_tools::create_query_request(ipc_tools::QueryCode::server_internal_state));
    if (reply.get_type() != ipc_tools::RESPONSE) {
        invalid_reply("Could not retrieve state from server, invalid reply: ", "get_server_internal_state",
                      ipc_tools::message_type_as_string(reply.get_type()));
    }
    // The server's internal state comes back as the reply's text, unparsed.
    return reply.get_text();
}

}  // namespace readferry::server_proxy
