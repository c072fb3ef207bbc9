#pragma once
// One-shot requests to a server, each on a broker and ZeroMQ context of its own.

#include "ipc_tools/ipc_tools.h"

#include <cstdint>
#include <string>
#include <vector>

namespace readferry::server_proxy {

// Trace domain of the one-shot requests.
struct Trace {};

struct BarcodeKit {
    std::string kit_name;
    std::int32_t first_index = 0;
    std::int32_t last_index = 0;
    bool is_both_ends = false;
    bool has_barcode_12a = false;
    std::string name_pattern;
};

struct ClientStats {
    std::uint32_t input_read_count = 0;
    std::uint32_t output_read_count = 0;
};

struct ServerStats {
    std::uint64_t lifetime_reads_in = 0;
    std::uint64_t lifetime_reads_out = 0;
    std::uint64_t period_reads_in = 0;
    std::uint64_t period_reads_out = 0;
    std::vector<ClientStats> client_statistics;
};

// Each throws the broker's exceptions; a reply of the wrong type (or one lacking the
// table its readers need) throws ipc_tools::InvalidResponse.
std::vector<BarcodeKit> get_barcode_kits(std::string address, unsigned timeout);
ServerStats get_server_statistics(std::string address, unsigned timeout);
std::string get_server_internal_state(std::string address, unsigned timeout);

BarcodeKit create_barcode_kit(const skiff_ipc::BarcodeKitDefinition& definition);
std::vector<BarcodeKit> extract_barcoding_arrangements(ipc_tools::Message& message);
ServerStats get_stats_from_message(const skiff_ipc::ServerStats& stats);

}  // namespace readferry::server_proxy
