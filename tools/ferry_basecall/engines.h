#pragma once
// The clients ferry-basecall reads through: one apps::Readferry per address and client, with
// the operations of a single client. Reads go round-robin; a client whose queue is full is
// passed over for the next one.

#include "apps/readferry.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ferry_basecall {

class Engines {
public:
    // `clients_per_address` clients (at least one) for each address.
    Engines(std::vector<std::string> addresses, std::size_t clients_per_address, std::string config,
            std::string trace_folder, bool log_rejected_reads);

    // Applied to every client; the first result that is not success.
    apps::Result set_params(const keel::data_wrappers::v2::Metadata& params);
    // Connects every client in turn; stops at the first that fails (get_error_message says why).
    apps::Result connect();
    // The next client in turn takes the read; when its queue is full each other client is
    // tried once before waiting up to `wait_ms` on the last one.
    apps::PassReadResult pass_read(apps::Read& read, unsigned int wait_ms);
    apps::PassReadResult pass_reads(std::vector<apps::Read>& reads, unsigned int wait_ms);
    void get_completed_reads(std::vector<std::vector<apps::Read>>& out);
    void no_more_data();
    // Finishes every client; success only when every one succeeded, otherwise the first other
    // result.
    apps::Result finish(unsigned long timeout_s);
    apps::Result disconnect();
    // The message of the first client in error; empty when none is.
    std::string get_error_message() const;
    // Of the first client: every client loads the same index and configuration.
    apps::Result get_alignment_sam_header(std::string& header) const;
    apps::Result get_basecalling_config(keel::data_wrappers::v2::Metadata& config) const;

    std::size_t size() const { return m_clients.size(); }

private:
    template <typename Pass>
    apps::PassReadResult pass_round_robin(unsigned int wait_ms, Pass pass);

    std::vector<std::unique_ptr<apps::Readferry>> m_clients;
    std::size_t m_next = 0;
    std::string m_connect_error;
};

}  // namespace ferry_basecall
