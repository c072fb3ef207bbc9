// Fuzz target for everything the client reads from a server: wire frames (verification,
// classification, the readers of replies) and the texts carried inside them (key=value
// lists, connection strings, the server's JSON state).
//
// Built as a libFuzzer target with clang (-DREADFERRY_FUZZ=ON), and always as part of
// wire_fuzz_smoke, a deterministic mutation run that the test suite executes.

#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/ipc_tools.h"
#include "readferry/connection_protocol.h"
#include "readferry/server_proxy.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Reads every field a client may read of a called block, so the sanitizers see any read
// outside the verified buffer.
std::size_t touch_called(const skiff_ipc::CalledBlockData* called) {
    if (called == nullptr) {
        return 0;
    }
    std::size_t n = called->num_moves() + called->sequence_length();
    if (called->sequence()) n += called->sequence()->size();
    if (called->qstring()) n += called->qstring()->size();
    if (called->moves()) n += called->moves()->size();
    if (const auto* mods = called->base_mod_data()) {
        n += mods->base_mod_probs()->size();  // present whenever the table is (verified)
    }
    if (const auto* barcoding = called->barcoding()) {
        n += static_cast<std::size_t>(barcoding->front()->index() + barcoding->rear()->index());
    }
    if (const auto* alignments = called->alignments()) {
        for (const auto* alignment : *alignments) {
            if (alignment->genome()) n += alignment->genome()->size();
            if (alignment->sam_record()) n += alignment->sam_record()->size();
        }
    }
    return n;
}

void fuzz_frame(const std::uint8_t* data, std::size_t size) {
    zmq::message_t frame(data, size);
    try {
        ipc_tools::Message message(std::move(frame));
        if (message.empty()) {
            return;
        }
        (void)message.get_protocol_version();
        (void)message.get_text();
        (void)message.get_number();
        (void)message.get_connection_id();
        const auto* root = message.get_message_data();
        switch (message.get_type()) {
            case ipc_tools::RETURN_CONFIGS:
                try {
                    (void)readferry::server_proxy::extract_barcoding_arrangements(message);
                } catch (const ipc_tools::InvalidResponse&) {
                }
                break;
            case ipc_tools::RETURN_STATISTICS:
                (void)readferry::server_proxy::get_stats_from_message(*root->content_as_ServerStats());
                break;
            default:
                break;
        }
        if (const auto* block = root->content_as_ReadBlockData()) {
            (void)touch_called(block->called_data());
        }
        if (const auto* batch = root->content_as_ReadBatchData(); batch != nullptr && batch->blocks() != nullptr) {
            for (const auto* block : *batch->blocks()) {
                (void)touch_called(block->called_data());
            }
        }
    } catch (const std::runtime_error&) {
        // An unreadable frame is reported, never read.
    }
}

void fuzz_text(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)ipc_tools::connection_string::get_kvps(text);
    (void)ipc_tools::ConnectedInfo::parse(text);
    std::string error;
    (void)ipc_tools::ConnectionInfo::parse(text, error);
    ipc_tools::ConnectedInfo info;
    readferry::add_server_state_data(info, text);
    std::string server_information;
    (void)readferry::parse_info_from_full_server_state(text, server_information);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_frame(data, size);
    fuzz_text(data, size);
    return 0;
}
