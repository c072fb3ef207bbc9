#pragma once
// The exported interface of the readferry library: result vocabulary, version tags,
// one-shot server queries and the client, Readferry.
//
//   apps::Readferry client("ipc:///tmp/ferry.sock", "ferry_dna_fast", "", true);
//   client.connect();                                  // apps::Result::success
//   client.pass_read(read, 100);                       // apps::Read with raw signal and metadata
//   client.get_completed_reads(groups);                // one group per read tag
//   client.finish(0);

#include "apps/read.h"
#include "common/export.h"
#include "data_wrappers/metadata.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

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

// One-shot queries against any server address (a port, "host:port", "tcp://host:port",
// "ipc://..." or "inproc://..."); `timeout` is the reply timeout in milliseconds per poll. Failures are
// result codes; the output is left as it was unless stated otherwise.

// The "ServerInformation" member of the server's internal state, as compact JSON.
READFERRY_API Result get_server_information(std::string& info, std::string address, unsigned timeout);
// Overwrites the four counters and appends the per-client entries.
READFERRY_API Result get_server_statistics(ServerStatistics& stats, std::string address, unsigned timeout);
// Appends the server's kits in the server's order.
READFERRY_API Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits, std::string address, unsigned timeout);
// The server's internal state (JSON text).
READFERRY_API Result get_server_internal_state(std::string& state, std::string address, unsigned timeout);
// Whether a server answers at `address` (one ping). Otherwise `error` says why, naming the
// endpoint ("cannot connect to tcp://host:1: invalid endpoint (...)", "Failed to establish
// connection with address: ..."); on success it is cleared.
READFERRY_API Result ping_server(std::string address, unsigned timeout, std::string& error);

}  // namespace server_query

// What the server told a connected client about itself.
struct READFERRY_API ConnectedServerInfo {
    std::string connection_id;
    std::string server_version;
    std::string minimap_version;
    std::string devices;  // the server's device names joined by "|"
};

class ReadferryImpl;

// The client of one basecall server. Set it up while disconnected, connect, pass reads from
// any number of threads, collect completed reads, then finish or disconnect. Every connect
// starts afresh with the settings of that moment. Expected failures are result codes;
// exceptions are the out-of-range and runtime errors named below.
class READFERRY_API Readferry {
public:
    using StateChangeHandler = std::function<void(ConnectionStatus, ConnectionStatus, std::string)>;

    // `address`: a port, "host:port", "tcp://host:port" (as a server prints it), "ipc://..."
    // or "inproc://..."; `config`: the
    // basecalling configuration the server is to load; `trace_folder`: where trace files go
    // (empty: the default); `log_rejected_reads`: log why a read was refused as bad_read.
    Readferry(std::string address, std::string config, std::string trace_folder, bool log_rejected_reads);
    // Stops the connection's worker; reads not collected are dropped.
    ~Readferry();
    Readferry(const Readferry&) = delete;
    Readferry& operator=(const Readferry&) = delete;

    // Settings; only while disconnected, otherwise already_connected and nothing changes.
    // Parameters are kept across calls and all of them are forwarded at connect (the server
    // picks its options from them). The client itself reads, when the value has exactly
    // this type: "client_name", "barcode_kits", "align_ref", "bed_file",
    // "minimap_opt_string" (text); "query_timeout" (ms, default 2000),
    // "server_file_load_timeout" (s, 180), "pass_read_timeout" (ms, 0), "connection_timeout"
    // (ms, 15000: how long a connection may take to get a first answer from the server; 0:
    // the reconnect timeout alone), "reconnect_timeout" (s, 300) (unsigned 32-bit); "max_message_size"
    // (samples per block, 256000; 1 to 2^29), "max_reply_size" (bytes one reply frame may
    // take, 268435456 = 256 MiB; 0: no limit, otherwise at least 1048576), "max_reads_queued"
    // (20), "max_server_read_failures" (10) (unsigned 64-bit); "move_enabled",
    // "pair_by_channel" (bool). A value the client cannot work with is refused: failed, no
    // setting changes, and get_error_message() says why.
    Result set_params(const keel::data_wrappers::v2::Metadata& params);
    // The priority of the connection and of every read passed through it.
    Result set_priority(Read::Priority priority);
    // Called once at the start of each connection's worker thread.
    Result set_callback_function(void (*callback)());
    // Hears (previous status, new status, "[error name] message") of every status change of
    // the next connections, in order, on a thread of the library's.
    Result set_state_change_handler(StateChangeHandler handler);

    // Registers on the server and has it load what the settings name; blocks until the
    // connection is up or the attempt has ended: timed_out when no server answered within
    // "connection_timeout" (or the reconnect timeout, when that is shorter), or when a server
    // that answered went silent for longer than the reconnect timeout. Never throws: anything
    // that goes wrong before the engine runs (such as a relative alignment or bed file path
    // that does not resolve to a file) is failed, with the status left disconnected and the
    // text in get_error_message().
    Result connect();
    ConnectionStatus get_status() const;
    // "[error name] message" while the status is error; otherwise why the last set_params
    // or connect failed before the engine ran ("[failed] ..."), or empty.
    std::string get_error_message() const;

    // Queue reads, waiting up to `wait_ms` milliseconds while the queue is full (0: the
    // "pass_read_timeout" parameter, itself 0 by default: do not wait). A read needs its raw
    // signal and "read_id", "daq_offset", "daq_scaling", "sampling_rate" and "start_time"
    // (and "channel", "mux", "run_id" for a duplex configuration), or it is a bad_read.
    // An accepted read is taken out of its Read. Throws std::out_of_range when "read_id"
    // is not text.
    PassReadResult pass_read(Read& read, unsigned int wait_ms);
    // As pass_read for all of them. Reads that are not taken stay in the vector; a bad_read
    // takes none.
    PassReadResult pass_reads(std::vector<Read>& reads, unsigned int wait_ms);
    // Appends one group per read tag: the read, followed by the pieces the server split off.
    // A read under 100 samples comes back unsent, with an empty sequence and quality string.
    void get_completed_reads(std::vector<std::vector<Read>>& out);
    // No more reads will come; later ones are refused with not_accepting_reads.
    void no_more_data();
    // Waits for every read to come back (at most about `timeout_s` seconds; 0: no limit),
    // then ends the connection. success, not_ready (reads were left), failed (error) or
    // no_connection.
    Result finish(unsigned long timeout_s);
    // Ends the connection at once and clears an error; no_connection when disconnected.
    Result disconnect();
    // Once the connection has ended (disconnected, or error: a server gone for longer than
    // the reconnect timeout, a finish that ran out of time, a disconnect with reads in
    // flight), appends every read it still held, queued or sent, uncalled, as the caller
    // passed it, so that none is lost: pass them again, here after a new connect or through
    // another client. success (possibly none), no_connection before the first connect,
    // already_connected while the connection is up (its reads are still travelling).
    Result take_unfinished_reads(std::vector<Read>& out);
    // Completed reads waiting to be collected; samples of reads not sent yet (0 before the
    // first connect).
    std::size_t num_completed_reads() const;
    std::size_t num_buffered_samples() const;

    // Since the last connect: "config_name", "model_version_id" (text) and "duplex" (bool).
    Result get_basecalling_config(keel::data_wrappers::v2::Metadata& config) const;
    // The SAM header of the alignment index the server loaded (empty without one).
    Result get_alignment_sam_header(std::string& header) const;
    Result get_connected_server_info(ConnectedServerInfo& info) const;
    // A JSON report of the process's clients, for diagnostics.
    std::string get_internal_state() const;
    // Whether pass_read would accept the read; if not, `message` says what is missing.
    bool validate_read(const Read& read, std::string& message) const;

    static VersionTag get_api_version();
    static VersionTag get_protocol_version();
    static VersionTag get_software_version();
    static VersionTag get_data_wrappers_version();

private:
    std::unique_ptr<ReadferryImpl> m_impl;
};

}  // namespace apps
