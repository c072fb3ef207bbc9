#pragma once
// Reference servers for tests: one served in-process on an ipc:// endpoint inside a
// temporary folder, and the ferry-server program run as a child process.

#include "support/temp_dir.h"
#include "reference_server/reference_server.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace readferry_test {

class InProcessServer {
public:
    explicit InProcessServer(ferry_server::ServerOptions options = {});
    ferry_server::ReferenceServer& server() { return *m_server; }
    ferry_server::ReferenceServer* operator->() { return m_server.get(); }
    // The endpoint the client should use.
    const std::string& address() const { return m_address; }
    // An endpoint in the same folder on which nothing listens.
    std::string unused_address() const { return "ipc://" + m_dir.file("nobody-here"); }

private:
    TempDir m_dir;
    std::unique_ptr<ferry_server::ReferenceServer> m_server;
    std::string m_address;
};

// The ferry-server program in a child process. The destructor kills it.
class ServerProcess {
public:
    ServerProcess(std::string endpoint, std::vector<std::string> extra_args = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the program and waits (up to 10 s) for its "listening on" line. Returns the
    // endpoint it printed; throws std::runtime_error when it did not come up.
    std::string start();
    // Sends `signal` and waits for the exit; returns the exit status as waitpid reports it.
    int stop(int signal);
    bool running() const { return m_pid > 0; }

private:
    std::string m_endpoint;
    std::vector<std::string> m_extra_args;
    pid_t m_pid = -1;
    int m_stdout = -1;
};

// A fault that answers with `type` (a simple message) instead of the real reply.
inline ferry_server::Fault reply_with(ipc_tools::MessageType type) {
    ferry_server::Fault fault;
    fault.reply_type = type;
    return fault;
}

// A loopback TCP port that was free a moment ago.
int free_tcp_port();

}  // namespace readferry_test
