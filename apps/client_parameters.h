#pragma once
// The parameters a client takes before it connects: their keys, value types, defaults and
// units. set_params reads them from a typed map; every key is also kept and forwarded.

#include "data_wrappers/metadata.h"

#include <cstdint>
#include <string>

namespace apps {

// Largest reply frame a client takes by default: a called read of several megabases in one
// block, with its qualities, moves, modified-base probabilities and SAM records, fits.
constexpr std::uint64_t DEFAULT_MAX_REPLY_SIZE = std::uint64_t{256} << 20;
// Limits of the engine: a block's samples must fit one frame (2 bytes each, FlatBuffers
// frames stay under 2 GiB); a reply limit below a megabyte would refuse ordinary replies
// such as a large alignment header.
constexpr std::uint64_t MAX_BLOCK_SAMPLES = std::uint64_t{1} << 29;
constexpr std::uint64_t MIN_MAX_REPLY_SIZE = std::uint64_t{1} << 20;

struct ClientParameters {
    std::string client_name;                   // "client_name"; shown in the server's log
    std::uint32_t query_timeout_ms = 2000;     // "query_timeout"; request timeout, ms per poll
    std::uint32_t server_file_load_timeout_s = 180;  // "server_file_load_timeout"; seconds of LOADING allowed
    std::uint32_t pass_read_timeout_ms = 0;    // "pass_read_timeout"; 0: pass_read does not wait
    std::uint32_t connection_timeout_ms = 15000;  // "connection_timeout"; sent as timeout_interval
    std::uint32_t reconnect_timeout_s = 300;   // "reconnect_timeout"; the reconnect window
    std::uint64_t max_message_size = 256000;   // "max_message_size"; block size in samples
    std::uint64_t max_reply_size = DEFAULT_MAX_REPLY_SIZE;  // "max_reply_size"; bytes per reply frame, 0: no limit
    std::uint64_t max_reads_queued = 20;       // "max_reads_queued"; input queue size in reads
    std::uint64_t max_server_read_failures = 10;  // "max_server_read_failures"; resubmissions per read
    std::string barcode_kits;                  // "barcode_kits"
    std::string align_ref;                     // "align_ref"; alignment index the server loads
    std::string bed_file;                      // "bed_file"
    std::string minimap_opt_string;            // "minimap_opt_string"; aligner options
    bool pair_by_channel = false;              // "pair_by_channel"
    bool move_enabled = false;                 // "move_enabled"; return move tables
    // The pacing of the traffic while reads trickle in: the trade between the latency the
    // client adds and the CPU it spends (see readferry::TrafficPacing).
    std::uint32_t gather_wait_us = 0;          // "gather_wait_us"; a lone read waits for others, µs
    std::uint32_t pull_interval_us = 50;       // "pull_interval_us"; between pulls that bring reads, µs
    std::uint32_t longest_pull_interval_us = 1000;  // "longest_pull_interval_us"; back-off limit, µs
};

// Stores every key of the table whose value has exactly the listed type; keys that are
// absent or hold another type leave the current value unchanged.
void apply_parameters(const keel::data_wrappers::v2::Metadata& params, ClientParameters& parameters);

// Why the engine cannot work with these values, or empty when it can: "max_message_size"
// from 1 to MAX_BLOCK_SAMPLES, "max_reply_size" 0 or from MIN_MAX_REPLY_SIZE to 2^63 - 1,
// the pacing's waits at most a second each, "pull_interval_us" not above
// "longest_pull_interval_us".
constexpr std::uint32_t MAX_PACING_US = 1000000;
std::string check_parameters(const ClientParameters& parameters);

}  // namespace apps
