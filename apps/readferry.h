#pragma once
// The exported interface of the readferry library: result vocabulary, version tags and
// one-shot server queries. (The client facade itself is declared further down as it grows.)

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#define READFERRY_API __attribute__((visibility("default")))

namespace readferry {
enum class ClientStatus : std::int32_t;
namespace server_proxy {
struct BarcodeKit;
}
}  // namespace readferry

namespace apps {

enum class Result : std::int32_t {
    success = 0,
    no_connection = 1,
    already_connected = 2,
    not_ready = 3,
    timed_out = 4,
    invalid_response = 5,
    basecall_config_unavailable = 6,
    barcode_kit_unavailable = 7,
    align_index_unavailable = 8,
    bed_file_unavailable = 9,
    file_load_timeout = 10,
    failed = 11,
    bad_request = 12,
    bad_reply = 13,
    invalid_aligner_options = 14,
};

enum class ConnectionStatus : std::int32_t {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

enum class PassReadResult : std::int32_t {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
    bad_read = 3,
};

// Texts of the enumerations; values outside the enumeration throw std::runtime_error.
READFERRY_API std::string to_string(Result result);
READFERRY_API std::string to_string(ConnectionStatus status);
READFERRY_API std::string to_string(PassReadResult result);
READFERRY_API std::ostream& operator<<(std::ostream& os, Result result);
READFERRY_API std::ostream& operator<<(std::ostream& os, ConnectionStatus status);
READFERRY_API std::ostream& operator<<(std::ostream& os, PassReadResult result);

// The engine's status as the exported status (same numbering).
ConnectionStatus to_connection_status(readferry::ClientStatus status);

// Runs `action`; an exception becomes a result code (TimeoutError: timed_out, BadRequest:
// bad_request, BadReply: bad_reply, InvalidResponse: invalid_response, any other
// std::exception: failed) after `on_error` has been given its text. Exceptions not derived
// from std::exception pass through.
READFERRY_API Result get_result(const std::function<Result()>& action, const std::function<void(std::string)>& on_error);

struct READFERRY_API VersionTag {
    VersionTag(int major, int minor, int patch);
    VersionTag(int major, int minor, int patch, std::string display);

    std::int32_t major;
    std::int32_t minor;
    std::int32_t patch;
    // The numbers joined by dots, or the text given to the four-argument constructor.
    std::string display;
};

// "7.9.8+dcae65e9f": the software version and the source revision it was built from.
READFERRY_API std::string application_version_string();

namespace server_query {

class READFERRY_API KitDefinitionImpl {
public:
    KitDefinitionImpl(std::string kit_name, int first_index, int last_index, bool is_both_ends, bool has_barcode_12a,
                      std::string name_pattern);

    // The name of barcode `index` of this kit; std::out_of_range outside the kit's range.
    std::string get_outer_barcode(int index) const;

    const std::string kit_name;
    const std::int32_t first_index;
    const std::int32_t last_index;
    const bool is_both_ends;
    const bool has_barcode_12a;
    const std::string name_pattern;
};

// One barcode kit the server supports. Copies share one immutable definition.
class READFERRY_API BarcodeKitDefinition {
public:
    BarcodeKitDefinition(std::string kit_name, int first_index, int last_index, bool is_both_ends, bool has_barcode_12a,
                         std::string name_pattern);

    const std::string& kit_name() const;
    int first_index() const;
    int last_index() const;
    bool is_both_ends() const;
    bool has_barcode_12a() const;
    const std::string& name_pattern() const;
    // The barcode's name; the pattern itself for a kit without a numbered range.
    // `second_index` does not change the result.
    std::string generate_barcode_name(int index, int second_index) const;

private:
    std::shared_ptr<const KitDefinitionImpl> m_impl;
};

BarcodeKitDefinition create_barcode_kit_definition(const readferry::server_proxy::BarcodeKit& kit);

struct ClientStatistics {
    std::uint32_t input_read_count = 0;
    std::uint32_t output_read_count = 0;
};

struct ServerStatistics {
    std::uint64_t lifetime_reads_in = 0;
    std::uint64_t lifetime_reads_out = 0;
    std::uint64_t period_reads_in = 0;
    std::uint64_t period_reads_out = 0;
    std::vector<ClientStatistics> client_statistics;
};

// One-shot queries against any server address (a port, "host:port", "ipc://..." or
// "inproc://..."); `timeout` is the reply timeout in milliseconds per poll. Failures are
// result codes; the output is left as it was unless stated otherwise.

// The "ServerInformation" member of the server's internal state, as compact JSON.
READFERRY_API Result get_server_information(std::string& info, std::string address, unsigned timeout);
// Overwrites the four counters and appends the per-client entries.
READFERRY_API Result get_server_statistics(ServerStatistics& stats, std::string address, unsigned timeout);
// Appends the server's kits in the server's order.
READFERRY_API Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits, std::string address, unsigned timeout);
// The server's internal state (JSON text).
READFERRY_API Result get_server_internal_state(std::string& state, std::string address, unsigned timeout);

}  // namespace server_query

// The exported client. For now it carries the version queries only.
class READFERRY_API Readferry {
public:
    static VersionTag get_api_version();
    static VersionTag get_protocol_version();
    static VersionTag get_software_version();
    static VersionTag get_data_wrappers_version();
};

}  // namespace apps
