/*
 * Runs the ferry-report program on a summary file, writing report.html in the summary's folder. It
 * prefers the program found next to the running executable (through /proc/self/exe) and otherwise
 * searches the PATH. It waits for the child and turns a spawn failure, a wait failure, a nonzero
 * exit or a signal into an error message.
 */
#include "tools/ferry-basecall/report.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace ferry_basecall {

bool write_report(const std::filesystem::path& summary, std::string& error) {
    constexpr const char* PROGRAM = "ferry-report";
    std::error_code ec;
    // When the link cannot be read, `ec` is set and the PATH search is used, whatever path this
    // produced.
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / PROGRAM;
    const bool found_beside = !ec && ::access(beside.c_str(), X_OK) == 0;
    const std::string program = found_beside ? beside.string() : std::string(PROGRAM);
    const std::string report = (summary.parent_path() / "report.html").string();
    // `argv` points into these strings, which must outlive the spawn.
    std::vector<std::string> args = {program, summary.string(), "--output", report};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Its standard output goes to standard error: ours may carry the calls.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptor 1 becomes a copy of our descriptor 2.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = found_beside ? ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                                     : ::posix_spawnp(&pid, PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = std::string(PROGRAM) + " not found beside this program or on the PATH (" + std::strerror(spawned) + ")";
        return false;
    }
    int status = 0;
    // A wait interrupted by a signal is retried; any other failure gives up.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::string("waiting for ") + PROGRAM + ": " + std::strerror(errno);
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    error = program + (WIFEXITED(status) ? " exited with " + std::to_string(WEXITSTATUS(status))
                                         : " ended by signal " + std::to_string(WTERMSIG(status)));
    return false;
}

}  // namespace ferry_basecall
