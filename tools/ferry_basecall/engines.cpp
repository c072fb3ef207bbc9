/*
 * Spreads one basecalling job over several apps::Readferry clients, a fixed number per server
 * address, and makes them act as one client. Setup and teardown calls (set_params, connect,
 * no_more_data, finish, disconnect) go to every client in the order they were created. Reads go to
 * a single client chosen in turn by pass_round_robin, which moves its shared cursor m_next past
 * each client it tries. Completed reads are gathered from all clients. Header and configuration
 * queries ask only the first client.
 */
#include "tools/ferry_basecall/engines.h"

#include <algorithm>
#include <stdexcept>

namespace ferry_basecall {

Engines::Engines(std::vector<std::string> addresses, std::size_t clients_per_address, std::string config,
                 std::string trace_folder, bool log_rejected_reads) {
    if (addresses.empty()) {
        throw std::invalid_argument("no server address");
    }
    // A count of zero becomes one, so the list is never empty once addresses is not: for example,
    // two addresses with 3 give six clients, the first address's three first, and front() below
    // always has a client.
    clients_per_address = std::max<std::size_t>(1, clients_per_address);
    for (const auto& address : addresses) {
        for (std::size_t i = 0; i < clients_per_address; ++i) {
            m_clients.push_back(std::make_unique<apps::Readferry>(address, config, trace_folder, log_rejected_reads));
        }
    }
}

apps::Result Engines::set_params(const keel::data_wrappers::v2::Metadata& params) {
    for (auto& client : m_clients) {
        // Stops at the first failing client, so the clients after it keep their earlier
        // parameters.
        if (const auto result = client->set_params(params); result != apps::Result::success) {
            return result;
        }
    }
    return apps::Result::success;
}

apps::Result Engines::connect() {
    // Cleared so an error from an earlier attempt is not reported after a connect that succeeds.
    m_connect_error.clear();
    for (auto& client : m_clients) {
        if (const auto result = client->connect(); result != apps::Result::success) {
            m_connect_error = client->get_error_message();
            return result;
        }
    }
    return apps::Result::success;
}

template <typename Pass>
apps::PassReadResult Engines::pass_round_robin(unsigned int wait_ms, Pass pass) {
    const std::size_t count = m_clients.size();
    for (std::size_t tried = 0; tried < count; ++tried) {
        auto& client = *m_clients[m_next];
        // The cursor moves on whether or not the client takes the read, so with three clients
        // successive reads start at clients 0, 1, 2, 0 and so on.
        m_next = (m_next + 1) % count;
        // Only the last client tried may wait: a full client must not hold up the others.
        const auto result = pass(client, tried + 1 == count ? wait_ms : 0u);
        if (result != apps::PassReadResult::queue_full) {
            return result;
        }
    }
    return apps::PassReadResult::queue_full;
}

apps::PassReadResult Engines::pass_read(apps::Read& read, unsigned int wait_ms) {
    return pass_round_robin(wait_ms, [&read](apps::Readferry& client, unsigned int wait) {
        return client.pass_read(read, wait);
    });
}

apps::PassReadResult Engines::pass_reads(std::vector<apps::Read>& reads, unsigned int wait_ms) {
    return pass_round_robin(wait_ms, [&reads](apps::Readferry& client, unsigned int wait) {
        return client.pass_reads(reads, wait);
    });
}

void Engines::get_completed_reads(std::vector<std::vector<apps::Read>>& out) {
    for (auto& client : m_clients) {
        client->get_completed_reads(out);
    }
}

void Engines::no_more_data() {
    for (auto& client : m_clients) {
        client->no_more_data();
    }
}

apps::Result Engines::finish(unsigned long timeout_s) {
    apps::Result overall = apps::Result::success;
    for (auto& client : m_clients) {
        // Every client is finished even after one fails, and the result is the first one that is
        // not success.
        const auto result = client->finish(timeout_s);
        if (overall == apps::Result::success) {
            overall = result;
        }
    }
    return overall;
}

apps::Result Engines::disconnect() {
    apps::Result overall = apps::Result::success;
    for (auto& client : m_clients) {
        const auto result = client->disconnect();
        // A client reporting no_connection does not spoil the overall result, so clients that
        // never connected leave disconnect successful.
        if (overall == apps::Result::success && result != apps::Result::no_connection) {
            overall = result;
        }
    }
    return overall;
}

std::string Engines::get_error_message() const {
    for (const auto& client : m_clients) {
        if (auto message = client->get_error_message(); !message.empty()) {
            return message;
        }
    }
    // A client that failed to connect may have been reset to disconnected since.
    return m_connect_error;
}

apps::Result Engines::get_alignment_sam_header(std::string& header) const {
    return m_clients.front()->get_alignment_sam_header(header);
}

apps::Result Engines::get_basecalling_config(keel::data_wrappers::v2::Metadata& config) const {
    return m_clients.front()->get_basecalling_config(config);
}

}  // namespace ferry_basecall
