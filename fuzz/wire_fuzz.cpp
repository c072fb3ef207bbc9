// Fuzz target for everything the library reads from outside: wire frames from a server
// (verification, classification, the readers of replies), the texts carried inside them
// (key=value lists, connection strings, the server's JSON state), and alignment files (BGZF
// blocks, binary BAM records, whole BAM files and BAI index files).
//
// Built as a libFuzzer target with clang (-DREADFERRY_FUZZ=ON), and always as part of
// wire_fuzz_smoke, a deterministic mutation run that the test suite executes.

#include "bam/bam_file.h"
#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/ipc_tools.h"
#include "readferry/connection_protocol.h"
#include "readferry/server_proxy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

// The same bytes as BGZF blocks, as uncompressed records, as a BAM file and as an index;
// every reader must fail cleanly on them, never read outside them.
void fuzz_alignment_file(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    {
        std::istringstream in(bytes);
        std::vector<std::uint8_t> out;
        while (keel::bgzf::read_BGZF_block(in, out, error)) {
        }
    }
    const keel::bam::RefSeqList references = {{"chr1", 1000}, {"chr2", 500}};
    {
        keel::bam::ByteCursor cursor(std::span<const std::uint8_t>(data, size));
        keel::bam::BamRecord record;
        std::size_t start = 0;
        // A record that was read writes back to exactly the bytes it was read from.
        while (cursor.remaining() > 0 && record.deserialise(cursor, references, error)) {
            std::vector<std::uint8_t> again;
            if (!record.serialise(again, error) ||
                !std::equal(again.begin(), again.end(), data + start, data + cursor.position())) {
                std::cerr << "a decoded record does not write back to its bytes: " << error << '\n';
                std::abort();
            }
            start = cursor.position();
        }
    }
    {
        keel::bam::BamFileReader reader;
        if (reader.open(std::make_unique<std::istringstream>(bytes), error)) {
            keel::bam::BamRecord record;
            while (reader.next(record, error)) {
            }
        }
    }
    {
        std::istringstream in(bytes);
        std::ostringstream out;
        (void)keel::bam::util::print_index(in, "fuzz.bai", out, error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_frame(data, size);
    fuzz_text(data, size);
    fuzz_alignment_file(data, size);
    return 0;
}
