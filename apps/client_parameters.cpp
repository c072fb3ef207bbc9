/*
 * Copies the recognised keys of a typed metadata map into a ClientParameters and checks the
 * resulting values against the engine's limits. apply_parameters overwrites only the fields whose
 * key is present with the field's exact type. check_parameters then judges whatever the struct
 * holds, defaults included, and returns the first broken rule as text.
 */
#include "apps/client_parameters.h"

#include <limits>

namespace apps {

namespace {

// T is deduced from the target field, so the key must hold exactly that type. Only an extract that
// succeeds and yields a non-null pointer overwrites the target; otherwise the field keeps its
// default or an earlier value.
template <typename T>
void read(const keel::data_wrappers::v2::Metadata& params, const char* key, T& target) {
    const T* value = nullptr;
    if (params.extract(key, value) && value != nullptr) {
        target = *value;
    }
}

}  // namespace

// Keys are listed without the unit suffixes of the field names, e.g. "query_timeout" fills
// query_timeout_ms. Keys not listed here are ignored by this function.
void apply_parameters(const keel::data_wrappers::v2::Metadata& params, ClientParameters& parameters) {
    read(params, "client_name", parameters.client_name);
    read(params, "query_timeout", parameters.query_timeout_ms);
    read(params, "server_file_load_timeout", parameters.server_file_load_timeout_s);
    read(params, "pass_read_timeout", parameters.pass_read_timeout_ms);
    read(params, "connection_timeout", parameters.connection_timeout_ms);
    read(params, "reconnect_timeout", parameters.reconnect_timeout_s);
    read(params, "max_message_size", parameters.max_message_size);
    read(params, "max_reply_size", parameters.max_reply_size);
    read(params, "max_reads_queued", parameters.max_reads_queued);
    read(params, "max_server_read_failures", parameters.max_server_read_failures);
    read(params, "barcode_kits", parameters.barcode_kits);
    read(params, "align_ref", parameters.align_ref);
    read(params, "bed_file", parameters.bed_file);
    read(params, "minimap_opt_string", parameters.minimap_opt_string);
    read(params, "pair_by_channel", parameters.pair_by_channel);
    read(params, "move_enabled", parameters.move_enabled);
    read(params, "gather_wait_us", parameters.gather_wait_us);
    read(params, "pull_interval_us", parameters.pull_interval_us);
    read(params, "longest_pull_interval_us", parameters.longest_pull_interval_us);
}

std::string check_parameters(const ClientParameters& parameters) {
    // Zero is refused as well as anything above 2^29; the default of 256000 passes.
    if (parameters.max_message_size == 0 || parameters.max_message_size > MAX_BLOCK_SAMPLES) {
        return "max_message_size must be from 1 to " + std::to_string(MAX_BLOCK_SAMPLES) + " samples, not " +
               std::to_string(parameters.max_message_size);
    }
    // Zero means no limit and skips the range test. The upper bound keeps the value within a
    // signed 64-bit integer; for example 524288 is refused and 1048576 is accepted.
    if (parameters.max_reply_size != 0 &&
        (parameters.max_reply_size < MIN_MAX_REPLY_SIZE ||
         parameters.max_reply_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return "max_reply_size must be 0 (no limit) or from " + std::to_string(MIN_MAX_REPLY_SIZE) + " to " +
               std::to_string(std::numeric_limits<std::int64_t>::max()) + " bytes, not " +
               std::to_string(parameters.max_reply_size);
    }
    // The pairs carry each key's name, so the message names the offending key; the first value
    // above a second returns.
    for (const auto& [name, value] : {std::pair<const char*, std::uint32_t>{"gather_wait_us", parameters.gather_wait_us},
                                      {"pull_interval_us", parameters.pull_interval_us},
                                      {"longest_pull_interval_us", parameters.longest_pull_interval_us}}) {
        if (value > MAX_PACING_US) {
            return std::string(name) + " must be at most " + std::to_string(MAX_PACING_US) + " microseconds, not " +
                   std::to_string(value);
        }
    }
    // This ordering test runs only after every pacing value is known to be bounded; the defaults
    // 50 and 1000 pass.
    if (parameters.pull_interval_us > parameters.longest_pull_interval_us) {
        return "pull_interval_us (" + std::to_string(parameters.pull_interval_us) +
               ") must not exceed longest_pull_interval_us (" + std::to_string(parameters.longest_pull_interval_us) + ")";
    }
    // An empty string means every rule held.
    return {};
}

}  // namespace apps
