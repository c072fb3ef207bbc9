#pragma once
// Several clients behind one front. Reads spread over the clients: several clients of one
// server keep more reads travelling at once, clients of several servers share the work
// between them. A server that goes away for longer than the reconnect timeout leaves its
// unfinished reads to the others, so a read is never lost with it.

#include "apps/read.h"
#include "apps/readferry.h"
#include "data_wrappers/metadata.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace apps {

class ReadferryGroupImpl;

class READFERRY_API ReadferryGroup {
public:
    // (client index, previous status, new status, "[error name] message").
    using StateChangeHandler = std::function<void(std::size_t, ConnectionStatus, ConnectionStatus, std::string)>;

    // `clients_per_address` clients for each address, all with the same configuration;
    // client i talks to addresses[i / clients_per_address]. Throws std::invalid_argument
    // without an address or with no client per address.
    ReadferryGroup(std::vector<std::string> addresses, std::size_t clients_per_address, std::string config,
                   std::string trace_folder, bool log_rejected_reads);
    ~ReadferryGroup();
    ReadferryGroup(const ReadferryGroup&) = delete;
    ReadferryGroup& operator=(const ReadferryGroup&) = delete;

    std::size_t size() const;
    const std::string& address(std::size_t client) const;
    // One client, for what the group does not forward (its own status, server information).
    Readferry& client(std::size_t index);

    // Given to every client; the first result that is not success.
    Result set_params(const keel::data_wrappers::v2::Metadata& params);
    Result set_priority(Read::Priority priority);
    Result set_state_change_handler(StateChangeHandler handler);

    // Connects every client at once and waits for all of them. success when at least one
    // connected (the others stay in error; get_error_message says why), otherwise the first
    // client's result.
    Result connect();
    // connected while any client is; otherwise a setting-up status of a client, then error,
    // then disconnected.
    ConnectionStatus get_status() const;
    std::size_t num_connected() const;
    // One line per client in error: "ADDRESS (client I): [error name] message".
    std::string get_error_message() const;

    // To the next connected client in turn; one whose queue is full is passed over for the
    // next. When none takes the read at once, waits up to `wait_ms` on the next in turn.
    PassReadResult pass_read(Read& read, unsigned int wait_ms);
    // As pass_read, for the reads together (a call's reads travel with one client).
    PassReadResult pass_reads(std::vector<Read>& reads, unsigned int wait_ms);
    // Completed reads of every client, one group per read. Reads of a client that ended in
    // error are passed on to the others here and in the pass operations.
    void get_completed_reads(std::vector<std::vector<Read>>& out);
    void no_more_data();
    // Finishes every client at once. Reads left by a client that ended in error (or ran out
    // of time) are handed to a client that finished well, connected again for them, while
    // time is left. success when every read came back; not_ready when some are left (see
    // take_unfinished_reads); failed when every client ended in error.
    Result finish(unsigned long timeout_s);
    // Ends every connection at once; no_connection when none was up.
    Result disconnect();
    // Once no client is connected: every read still held, uncalled (already_connected
    // while a client is up).
    Result take_unfinished_reads(std::vector<Read>& out);
    std::size_t num_completed_reads() const;

    // Those of the first client that has them.
    Result get_basecalling_config(keel::data_wrappers::v2::Metadata& config) const;
    Result get_alignment_sam_header(std::string& header) const;

private:
    std::unique_ptr<ReadferryGroupImpl> m_impl;
};

}  // namespace apps
