#pragma once
// Clients registered with CONNECT, and the CONNECT and DISCONNECT exchanges.

#include "ipc_tools/ipc_tools.h"
#include "reference_server/catalogue.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferry_server {

// One client registered with CONNECT.
struct Registration {
    std::string client_uid;
    std::string client_name;
    std::string config_name;
    std::string connection_string;
    std::uint32_t priority;
    std::uint32_t timeout_interval;
};

// Locked: CONNECT and DISCONNECT come from the serving thread, queries from test threads.
class Registry {
public:
    // The CONNECT reply, and the new registration when it is CONNECTED. Refuses a
    // configuration, index or bed file that the catalogue has not loaded, unknown kits and
    // aligner options the aligner does not accept.
    std::pair<ipc_tools::Message, std::optional<Registration>> connect(const ipc_tools::Message& request,
                                                                       const Catalogue& catalogue);
    // Forgets the client; false when it was not registered.
    bool disconnect(const std::string& client_uid);
    bool is_registered(const std::string& client_uid) const;
    // Forgets every client (a restarted server).
    void clear();

    std::vector<Registration> registrations() const;
    // The text of the last CONNECT request and its number field.
    std::pair<std::string, std::uint32_t> last_connect() const;
    // CONNECTED carries a text that is not a key=value list.
    void set_unparsable_connected_text(bool unparsable);

    void set_versions(std::string server_version, std::string aligner_version);

private:
    mutable std::mutex m_mutex;
    std::vector<Registration> m_registrations;
    // Never reset, so that a client of a restarted server never gets an id used before.
    std::uint64_t m_next_client = 1;
    std::pair<std::string, std::uint32_t> m_last_connect;
    bool m_unparsable_connected = false;
    std::string m_server_version;
    std::string m_aligner_version;
};

}  // namespace ferry_server
