// ferry-soak: model reads through the client facade against the ferry-server program while
// the server misbehaves, accounting for every read. Phases, one server process each:
//   kill       the server is killed (SIGKILL) and restarted at random moments;
//   stall      the server is stopped (SIGSTOP) for longer than the client waits for a reply,
//              then continued (SIGCONT);
//   not-ready  the server holds three reads waiting and calls one at a time, 2 ms each, so
//              pushes are answered NOT_READY again and again;
//   lost       the server drops the reads pending at one pull and says so (NONE_PENDING 1):
//              those reads are dropped by the client as documented, and must number exactly
//              what the server says it dropped.
// The phases after the first use read tags beyond 32 bits. Every read passed must come back once: called with the bases it was made from, or
// uncalled after the resubmission limit. Prints one line per phase and a last line with the
// totals and the peak resident memory; exits 1 on a lost, duplicated, stranded or wrongly
// called read, or when the peak resident memory grew by more than the bound after the
// first reads.
//
//   ferry-soak --server PATH [--reads N] [--kills K] [--side-reads M] [--stalls K]
//              [--seconds S] [--memory-growth-mib M] [--seed S] [--phases kill,stall,...]

#include "apps/readferry.h"
#include "tools/command_line.h"
#include "signal_model/signal_model.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    std::string server;
    std::uint64_t reads = 100000;
    int kills = 20;
    std::uint64_t side_reads = 0;  // 0: a tenth of --reads, at least 1,000
    int stalls = 3;
    long seconds = 1800;
    double memory_growth_mib = 64;
    std::uint64_t seed = 17;
    std::vector<std::string> phases = {"kill", "stall", "not-ready", "lost"};
};

// How long the client waits for one poll of a reply; a silent server is given up on after
// four polls, so a stall of STALL is well past the client's patience.
constexpr unsigned QUERY_TIMEOUT_MS = 500;
constexpr auto STALL = 3500ms;
constexpr unsigned long FINISH_TIMEOUT_S = 300;

double resident_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stod(line.substr(std::string(field).size())) / 1024.0;
        }
    }
    return 0;
}
double peak_rss_mib() { return resident_mib("VmHWM:"); }

// The ferry-server program as a child process.
class ServerProcess {
public:
    ServerProcess(std::string program, std::string endpoint, std::vector<std::string> args)
        : m_program(std::move(program)), m_endpoint(std::move(endpoint)), m_args(std::move(args)) {}
    ~ServerProcess() {
        if (m_pid > 0) {
            stop(SIGKILL);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void start() {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> words = {m_program, "--address", m_endpoint};
        words.insert(words.end(), m_args.begin(), m_args.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_pid = pid;
        m_stdout = fds[0];
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            if (read_output(100) && m_output.find("listening on ") != std::string::npos) {
                return;
            }
        }
        stop(SIGKILL);
        throw std::runtime_error("ferry-server did not start; it printed: " + m_output);
    }

    void signal(int number) const { kill(m_pid, number); }

    // Sends the signal, waits for the process to end and returns what it printed.
    std::string stop(int number) {
        kill(m_pid, number);
        while (read_output(100)) {
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        close(m_stdout);
        m_pid = -1;
        m_stdout = -1;
        return std::exchange(m_output, std::string());
    }

private:
    // False at the end of the output.
    bool read_output(int wait_ms) {
        pollfd item{m_stdout, POLLIN, 0};
        if (poll(&item, 1, wait_ms) <= 0) {
            return true;
        }
        char buffer[512];
        const ssize_t n = read(m_stdout, buffer, sizeof(buffer));
        if (n <= 0) {
            return false;
        }
        m_output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string m_program;
    std::string m_endpoint;
    std::vector<std::string> m_args;
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_output;
};

// The number after `key` in the server's closing line ("... lost 12, ..."), 0 when absent.
std::uint64_t counter_of(const std::string& output, const std::string& key) {
    const auto at = output.rfind(key + " ");
    return at == std::string::npos ? 0 : std::stoull(output.substr(at + key.size() + 1));
}

// Reads are made from their tag alone, so that the truth of a returned read can be made
// again instead of kept: 100 to 299 random bases.
std::string truth_of(std::uint64_t tag, std::uint64_t seed) {
    const std::uint64_t mixed = seed * 1000003ULL + tag;
    return ferry_model::random_bases(100 + (mixed * 2654435761ULL >> 7) % 200, mixed);
}

apps::Read model_read(std::uint64_t tag, std::uint64_t seed) {
    const ferry_model::ModelRead model = ferry_model::make_read(truth_of(tag, seed), seed ^ (tag << 20));
    apps::Read read;
    read.set_read_tag(tag);
    read.set_raw_data(model.signal);
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", "soak-" + std::to_string(tag));
    metadata.insert("daq_offset", model.daq_offset);
    metadata.insert("daq_scaling", model.daq_scaling);
    metadata.insert("sampling_rate", model.sampling_rate);
    metadata.insert("start_time", model.start_time);
    return read;
}

struct Phase {
    std::string name;
    std::uint64_t reads = 0;
    std::vector<std::string> server_args;
    enum class Disturbance { none, kill, stall } disturbance = Disturbance::none;
    int events = 0;
    // Added to every tag of the phase: the later phases use tags beyond 32 bits, of which
    // only the low 32 travel to the server.
    std::uint64_t tag_base = 0;
};

struct Tally {
    std::uint64_t passed = 0;
    std::uint64_t called = 0;
    std::uint64_t uncalled = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t wrong = 0;         // called, but not into the bases the read was made from
    std::uint64_t strangers = 0;     // tags never passed
    std::uint64_t server_lost = 0;   // dropped by the server, which said so
    std::uint64_t stranded = 0;      // held by an engine that ended in error
    std::uint64_t lost = 0;          // none of the above: gone without a word
    std::uint64_t reconnections = 0;
    std::uint64_t not_ready = 0;     // NOT_READY answers the server gave
    int events = 0;

    void add(const Tally& other) {
        passed += other.passed, called += other.called, uncalled += other.uncalled;
        duplicated += other.duplicated, wrong += other.wrong, strangers += other.strangers;
        server_lost += other.server_lost, stranded += other.stranded, lost += other.lost;
        reconnections += other.reconnections, not_ready += other.not_ready, events += other.events;
    }
    bool clean() const { return duplicated == 0 && wrong == 0 && strangers == 0 && stranded == 0 && lost == 0; }
};

std::string describe(const std::string& name, const Tally& t) {
    std::ostringstream out;
    out << name << ": reads passed " << t.passed << ", returned called " << t.called << ", returned uncalled "
        << t.uncalled << ", lost " << t.lost << ", duplicated " << t.duplicated << ", stranded " << t.stranded
        << ", dropped as the server reported " << t.server_lost << ", wrong sequences " << t.wrong
        << ", unknown tags " << t.strangers << "; server events " << t.events << ", reconnections "
        << t.reconnections << ", NOT_READY answers " << t.not_ready;
    return out.str();
}

class PhaseRun {
public:
    PhaseRun(const Options& options, Phase phase, Clock::time_point deadline)
        : m_options(options), m_phase(std::move(phase)), m_deadline(deadline), m_state(m_phase.reads + 1, 0) {}

    Tally run(const std::function<void()>& after_warm_up) {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("ferry-soak-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        const std::string endpoint = "ipc://" + (folder / (m_phase.name + ".sock")).string();
        ServerProcess server(m_options.server, endpoint, m_phase.server_args);
        server.start();

        apps::Readferry client(endpoint, "ferry_dna_fast", "", false);
        keel::data_wrappers::v2::Metadata params;
        params.insert("query_timeout", QUERY_TIMEOUT_MS);
        params.insert("max_reads_queued", std::uint64_t{50});
        client.set_params(params);
        std::atomic<std::uint64_t> connections{0};
        client.set_state_change_handler([&](apps::ConnectionStatus, apps::ConnectionStatus now, const std::string&) {
            if (now == apps::ConnectionStatus::connected) {
                ++connections;
            }
        });
        if (client.connect() != apps::Result::success) {
            throw std::runtime_error(m_phase.name + ": connect failed: " + client.get_error_message());
        }

        std::atomic<std::uint64_t> passed{0};
        std::atomic<bool> passing{true};
        std::thread disturber([&] { disturb(server, passed, passing); });

        bool engine_ended = false;
        std::uint64_t tag = 1;
        std::optional<apps::Read> next;
        while (tag <= m_phase.reads && Clock::now() < m_deadline) {
            if (!next) {
                next = model_read(m_phase.tag_base + tag, m_options.seed);
            }
            const apps::PassReadResult result = client.pass_read(*next, 50);
            if (result == apps::PassReadResult::success) {
                m_state[tag] = PASSED;
                passed = tag;
                next.reset();
                if (tag == 1000) {
                    after_warm_up();
                }
                ++tag;
                if (tag % 64 == 0) {
                    collect(client);
                }
            } else if (result == apps::PassReadResult::queue_full) {
                collect(client);
            } else if (result == apps::PassReadResult::not_accepting_reads) {
                engine_ended = true;  // the engine gave up (reconnect window exceeded)
                break;
            } else {
                throw std::runtime_error(m_phase.name + ": a model read was refused as bad");
            }
        }
        passing = false;
        disturber.join();
        m_tally.passed = tag - 1;

        const apps::Result finished = client.finish(FINISH_TIMEOUT_S);
        collect(client);
        engine_ended = engine_ended || finished == apps::Result::failed;
        m_tally.reconnections = connections > 0 ? connections - 1 : 0;
        const std::string closing = server.stop(SIGTERM);
        m_tally.not_ready = counter_of(closing, "NOT_READY answers");
        // Only a server told to lose reads drops them on purpose; the client has finished and
        // disconnected, so nothing else can be among them.
        if (m_phase.name == "lost") {
            m_tally.server_lost = counter_of(closing, "lost");
        }
        const std::uint64_t returned = m_tally.called + m_tally.uncalled;
        const std::uint64_t missing = m_tally.passed - std::min(m_tally.passed, returned + m_tally.server_lost);
        if (engine_ended) {
            m_tally.stranded = missing;
            std::cerr << m_phase.name << ": the engine ended in error: " << client.get_error_message() << '\n';
        } else {
            m_tally.lost = missing;
        }
        if (returned + m_tally.server_lost > m_tally.passed) {
            // More came back or were reported dropped than were passed: the server's count
            // and the returns disagree.
            m_tally.lost += returned + m_tally.server_lost - m_tally.passed;
        }
        std::filesystem::remove_all(folder);
        return m_tally;
    }

private:
    static constexpr std::uint8_t PASSED = 1;
    static constexpr std::uint8_t RETURNED = 2;

    void collect(apps::Readferry& client) {
        std::vector<std::vector<apps::Read>> groups;
        client.get_completed_reads(groups);
        for (const auto& group : groups) {
            for (const auto& read : group) {
                const std::uint64_t tag = read.get_read_tag() - m_phase.tag_base;
                if (read.get_sub_tag() != 0) {
                    continue;  // model reads of one molecule are never split; pieces would be counted wrong
                }
                if (tag == 0 || tag >= m_state.size() || m_state[tag] == 0) {
                    ++m_tally.strangers;
                    continue;
                }
                if (m_state[tag] == RETURNED) {
                    ++m_tally.duplicated;
                    continue;
                }
                m_state[tag] = RETURNED;
                const std::string sequence = read.get_sequence();
                if (sequence.empty()) {
                    ++m_tally.uncalled;
                } else {
                    ++m_tally.called;
                    if (sequence != truth_of(m_phase.tag_base + tag, m_options.seed)) {
                        ++m_tally.wrong;
                    }
                }
            }
        }
    }

    // Kills or stalls the server when the reads passed reach random points of the phase.
    void disturb(ServerProcess& server, const std::atomic<std::uint64_t>& passed, const std::atomic<bool>& passing) {
        if (m_phase.disturbance == Phase::Disturbance::none || m_phase.events == 0) {
            return;
        }
        std::mt19937_64 random(m_options.seed * 7919 + m_phase.reads);
        std::uniform_int_distribution<std::uint64_t> at(m_phase.reads / 50, m_phase.reads - m_phase.reads / 20);
        std::vector<std::uint64_t> points;
        for (int i = 0; i < m_phase.events; ++i) {
            points.push_back(at(random));
        }
        std::sort(points.begin(), points.end());
        std::uniform_int_distribution<int> pause_ms(0, 300);
        for (const std::uint64_t point : points) {
            while (passing && passed < point) {
                std::this_thread::sleep_for(1ms);
            }
            if (!passing) {
                return;
            }
            if (m_phase.disturbance == Phase::Disturbance::kill) {
                server.stop(SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
                server.start();
            } else {
                server.signal(SIGSTOP);
                std::this_thread::sleep_for(STALL);
                server.signal(SIGCONT);
            }
            ++m_tally.events;
        }
    }

    const Options& m_options;
    Phase m_phase;
    Clock::time_point m_deadline;
    std::vector<std::uint8_t> m_state;  // by tag: 0 not passed, PASSED, RETURNED
    Tally m_tally;
};

Options parse(int argc, char** argv) {
    Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw std::invalid_argument(args[i] + " needs a value");
            }
            return args[++i];
        };
        if (args[i] == "--server") {
            options.server = value();
        } else if (args[i] == "--reads") {
            options.reads = ferry_tools::whole_number(value(), args[i]);
        } else if (args[i] == "--kills") {
            options.kills = static_cast<int>(ferry_tools::whole_number(value(), args[i], 1000000));
        } else if (args[i] == "--side-reads") {
            options.side_reads = ferry_tools::whole_number(value(), args[i]);
        } else if (args[i] == "--stalls") {
            options.stalls = static_cast<int>(ferry_tools::whole_number(value(), args[i], 1000000));
        } else if (args[i] == "--seconds") {
            options.seconds = static_cast<long>(ferry_tools::whole_number(value(), args[i], 10000000));
        } else if (args[i] == "--memory-growth-mib") {
            options.memory_growth_mib = ferry_tools::real_number(value(), args[i]);
        } else if (args[i] == "--seed") {
            options.seed = ferry_tools::whole_number(value(), args[i]);
        } else if (args[i] == "--phases") {
            options.phases = ferry_tools::split(value(), ',');
        } else {
            throw std::invalid_argument("unknown argument " + args[i]);
        }
    }
    if (options.server.empty()) {
        throw std::invalid_argument("--server PATH is required");
    }
    if (options.side_reads == 0) {
        options.side_reads = std::max<std::uint64_t>(options.reads / 10, 1000);
    }
    return options;
}

Phase make_phase(const std::string& name, const Options& options) {
    using D = Phase::Disturbance;
    if (name == "kill") return {name, options.reads, {}, D::kill, options.kills, 0};
    if (name == "stall") return {name, options.side_reads, {}, D::stall, options.stalls, 1ULL << 32};
    if (name == "not-ready") {
        return {name, options.side_reads, {"--queue-size", "3", "--workers", "1", "--delay-ms", "2"}, D::none, 0, 2ULL << 32};
    }
    if (name == "lost") return {name, options.side_reads, {"--lose-reads", "once"}, D::none, 0, 3ULL << 32};
    throw std::invalid_argument("unknown phase " + name);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        const auto started = Clock::now();
        const auto deadline = started + std::chrono::seconds(options.seconds);
        const double rss_start = peak_rss_mib();
        double rss_warm = 0;
        Tally total;
        for (const auto& name : options.phases) {
            if (Clock::now() >= deadline) {
                std::cout << name << ": skipped, the time limit has passed" << std::endl;
                continue;
            }
            const auto phase_start = Clock::now();
            PhaseRun run(options, make_phase(name, options), deadline);
            const Tally tally = run.run([&] {
                if (rss_warm == 0) {
                    rss_warm = peak_rss_mib();
                }
            });
            total.add(tally);
            std::cout << describe(name, tally) << " (" << std::fixed << std::setprecision(0)
                      << std::chrono::duration<double>(Clock::now() - phase_start).count() << " s)" << std::endl;
        }
        const double rss_end = peak_rss_mib();
        if (rss_warm == 0) {
            rss_warm = rss_end;
        }
        const bool memory_ok = rss_end - rss_warm <= options.memory_growth_mib;
        const bool ok = total.clean() && memory_ok && total.passed > 0;
        std::cout << std::fixed << std::setprecision(1) << describe("soak", total) << "; peak RSS at start "
                  << rss_start << " MiB, after 1,000 reads " << rss_warm << " MiB, at end " << rss_end
                  << " MiB (growth bound " << options.memory_growth_mib << " MiB); "
                  << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() << " s: "
                  << (ok ? "PASS" : "FAIL") << std::endl;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "ferry-soak: " << e.what() << '\n';
        return 2;
    }
}
