#include "support/server_fixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace readferry_test {

InProcessServer::InProcessServer(ferry_server::ServerOptions options)
    : m_server(std::make_unique<ferry_server::ReferenceServer>(std::move(options))) {
    // m_dir is declared before m_server, so the server is destroyed before the folder holding its
    // socket is removed.
    m_address = m_server->start("ipc://" + m_dir.file("server.sock"));
}

ServerProcess::ServerProcess(std::string endpoint, std::vector<std::string> extra_args)
    : m_endpoint(std::move(endpoint)), m_extra_args(std::move(extra_args)) {}

ServerProcess::~ServerProcess() {
    if (running()) {
        stop(SIGKILL);
    }
}

std::string ServerProcess::start() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args{FERRY_SERVER_PATH, "--address", m_endpoint};
    args.insert(args.end(), m_extra_args.begin(), m_extra_args.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child, stdout goes into the pipe, and exit status 127 marks a failed exec.
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Closing the write end here lets read() return 0 once the child exits, which ends the wait at
    // once instead of after 60 s.
    close(pipe_fds[1]);
    m_pid = pid;
    m_stdout = pipe_fds[0];

    std::string output;
    // A sanitizer build on a loaded machine may take a while to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd item{m_stdout, POLLIN, 0};
        if (poll(&item, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = read(m_stdout, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
        const auto marker = output.find("listening on ");
        const auto end = output.find('\n', marker);
        if (marker != std::string::npos && end != std::string::npos) {
            return output.substr(marker + 13, end - marker - 13);
        }
    }
    stop(SIGKILL);
    throw std::runtime_error("ferry-server did not start; it printed: " + output);
}

int ServerProcess::stop(int signal) {
    if (!running()) {
        // Returns -1 when never started or already stopped.
        return -1;
    }
    kill(m_pid, signal);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    close(m_stdout);
    m_stdout = -1;
    return status;
}

int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, read back with getsockname; closing releases it, so
    // another process may take it before the test binds it.
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace readferry_test
