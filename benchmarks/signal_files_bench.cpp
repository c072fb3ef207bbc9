// How fast signal comes out of each format, and whether reading limits ferry-basecall: the same
// model reads in every format the library writes, each read two ways, in rounds that take the
// formats in turn (so that other load on the machine falls on all of them alike):
//   reading alone   the files found and read through the library's interface, one after the
//                   other on one thread, as ferry-basecall's reading thread does;
//   ferry-basecall  the tool itself against a server that answers every read at once
//                   (ferry-server --null-caller), timed from start to exit.
// Figures are millions of samples per second of wall time, and per second of processor time
// (of the reading thread; of all the tool's threads): on a machine that other work keeps busy
// the wall-time figures follow the share of the processors a program gets, the others do not.
//
//   signal_files_bench [--reads N] [--lengths MIN:MAX] [--rounds N] [--folder DIR]
//                      [--reading-only] [LABEL=FILE_OR_FOLDER...]
//
// The files are made by ferry-simulate (model reads as uncompressed BLOW5) and written out in
// each other format through the library, in a folder removed at the end unless --folder names
// one. LABEL=FILE_OR_FOLDER adds a row of files of any format the library reads.

#include "signal_files/signal_files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Row {
    Row(std::string label_, std::vector<fs::path> inputs_) : label(std::move(label_)), inputs(std::move(inputs_)) {}
    std::string label;
    std::vector<fs::path> inputs;
    std::uint64_t samples = 0;
    std::uintmax_t bytes = 0;
    // Msamples per second of wall time and of processor time, per round.
    std::vector<double> reading, reading_cpu;
    std::vector<double> tool, tool_cpu;
};

// The formats the library writes, from the uncompressed BLOW5 that ferry-simulate makes.
// Real files of any format join as rows named on the command line (LABEL=FOLDER).
struct Written {
    const char* label;
    const char* folder;
    ferry_files::SignalFormat format;
    bool compress;
};
const Written WRITTEN[] = {
    {"BLOW5, uncompressed", "blow5_plain", ferry_files::SignalFormat::blow5, false},
    {"BLOW5, zlib records and stream-vbyte signal", "blow5_packed", ferry_files::SignalFormat::blow5, true},
    {"FAST5 (multi-read), VBZ signal", "fast5_vbz", ferry_files::SignalFormat::fast5, true},
    {"FAST5 (multi-read), plain signal", "fast5_plain", ferry_files::SignalFormat::fast5, false},
    {"POD5, VBZ signal", "pod5_vbz", ferry_files::SignalFormat::pod5, true},
    {"POD5, plain signal", "pod5_plain", ferry_files::SignalFormat::pod5, false},
};

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "signal_files_bench: " << what << '\n';
    std::exit(1);
}

// Starts a program with its standard output in `out`; the process id, or -1.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// Runs a program to its end; its exit status, or -1, and the processor seconds it used.
int run(const std::vector<std::string>& args, const fs::path& out, double* cpu_seconds = nullptr) {
    const pid_t pid = spawn(args, out);
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        return -1;
    }
    if (cpu_seconds != nullptr) {
        *cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> files_of(const std::vector<fs::path>& inputs) {
    auto found = ferry_files::find_signal_files(inputs);
    for (const auto* list : {&found.problems, &found.skipped_folders, &found.skipped_files}) {
        if (!list->empty()) {
            fail(list->front());
        }
    }
    return std::move(found.files);
}

// Every read of every file through the library; the samples read, and the seconds taken.
std::uint64_t read_all(const std::vector<fs::path>& files, double& seconds, double& cpu_seconds) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    std::uint64_t samples = 0;
    for (const auto& file : files) {
        std::string error;
        auto reader = ferry_files::open_signal_file(file, error);
        ferry_files::SignalRead read;
        while (reader && reader->next(read, error)) {
            samples += read.signal.size();
        }
        if (!error.empty()) {
            fail(error);
        }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds = thread_cpu_seconds() - cpu_start;
    return samples;
}

// The model reads of `base` written again in `format`, 1000 reads a file.
void write_as(const fs::path& base, const fs::path& folder, ferry_files::SignalFormat format, bool compress) {
    fs::create_directories(folder);
    std::unique_ptr<ferry_files::SignalFileWriter> writer;
    std::size_t in_file = 0;
    std::size_t files = 0;
    std::string error;
    for (const auto& file : files_of({base})) {
        auto reader = ferry_files::open_signal_file(file, error);
        ferry_files::SignalRead read;
        while (reader && reader->next(read, error)) {
            if (!writer || in_file == 1000) {
                if (writer && !writer->close(error)) {
                    fail(error);
                }
                const auto path = folder / ("reads_" + std::to_string(files++) + ferry_files::extension_of(format));
                writer = ferry_files::create_signal_file(path, format, {compress}, error);
                in_file = 0;
                if (!writer) {
                    fail(error);
                }
            }
            if (!writer->write(read, error)) {
                fail(error);
            }
            ++in_file;
        }
        if (!error.empty()) {
            fail(error);
        }
    }
    if (writer && !writer->close(error)) {
        fail(error);
    }
}

std::string figures(const std::vector<double>& values) {
    if (values.empty()) {
        return "-";
    }
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        text << (i ? ", " : "") << values[i];
    }
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string reads = "3000";
    std::string lengths = "500:5000";
    int rounds = 3;
    fs::path folder;
    bool reading_only = false;
    std::vector<Row> rows;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--reads" && has_value) {
            reads = argv[++i];
        } else if (arg == "--lengths" && has_value) {
            lengths = argv[++i];
        } else if (arg == "--rounds" && has_value) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--folder" && has_value) {
            folder = argv[++i];
        } else if (arg == "--reading-only") {
            reading_only = true;
        } else if (const auto equals = arg.find('='); equals != std::string::npos && arg[0] != '-') {
            rows.emplace_back(arg.substr(0, equals), std::vector<fs::path>{arg.substr(equals + 1)});
        } else {
            std::cerr << "usage: signal_files_bench [--reads N] [--lengths MIN:MAX] [--rounds N] [--folder DIR]\n"
                         "                          [--reading-only] [LABEL=FILE_OR_FOLDER...]\n";
            return 2;
        }
    }

    const bool own_folder = folder.empty();
    if (own_folder) {
        std::string pattern = (fs::temp_directory_path() / "signal_files_bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail("cannot create a folder under " + fs::temp_directory_path().string());
        }
        folder = pattern;
    }
    fs::create_directories(folder);

    // The model reads once, then each format from them.
    const fs::path base = folder / "simulated";
    if (!fs::exists(base / "truth.fasta")) {
        std::cerr << "making " << reads << " model reads of " << lengths << " bases in " << folder.string() << '\n';
        if (run({FERRY_SIMULATE_PROGRAM, "--output", base.string(), "--reads", reads, "--lengths", lengths, "--seed",
                 "5", "--reads-per-file", "1000", "--no-compression"},
                folder / "simulate.out") != 0) {
            fail("ferry-simulate failed: " + text_of(folder / "simulate.out"));
        }
    }
    std::vector<Row> written;
    for (const auto& format : WRITTEN) {
        const fs::path files = folder / format.folder;
        if (!fs::exists(files)) {
            write_as(base, files, format.format, format.compress);
        }
        written.emplace_back(format.label, std::vector<fs::path>{files});
    }
    rows.insert(rows.begin(), written.begin(), written.end());
    for (auto& row : rows) {
        row.inputs = files_of(row.inputs);
        for (const auto& file : row.inputs) {
            row.bytes += fs::file_size(file);
        }
    }

    // One null-caller server for every run of the tool.
    pid_t server = -1;
    const std::string address = "ipc://" + (folder / "null.sock").string();
    if (!reading_only) {
        server = spawn({FERRY_SERVER_PROGRAM, "--address", address, "--null-caller", "--quiet"}, folder / "server.out");
        for (int wait = 0; wait < 200 && text_of(folder / "server.out").find("listening on") == std::string::npos; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (server < 0 || text_of(folder / "server.out").find("listening on") == std::string::npos) {
            fail("the null-caller server did not start");
        }
    }

    for (int round = 0; round < rounds; ++round) {
        for (auto& row : rows) {
            double seconds = 0;
            double cpu_seconds = 0;
            row.samples = read_all(row.inputs, seconds, cpu_seconds);
            const double millions = static_cast<double>(row.samples) / 1e6;
            row.reading.push_back(millions / seconds);
            row.reading_cpu.push_back(millions / cpu_seconds);
            if (reading_only) {
                continue;
            }
            const fs::path out = folder / "calls";
            fs::remove_all(out);
            std::vector<std::string> args{FERRY_BASECALL_PROGRAM, "--output", out.string(), "--address", address,
                                          "--quiet", "--no-report"};
            for (const auto& input : row.inputs) {
                args.push_back(input.string());
            }
            const auto start = std::chrono::steady_clock::now();
            const int status = run(args, folder / "basecall.out", &cpu_seconds);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (status != 0) {
                fail(row.label + ": ferry-basecall exited " + std::to_string(status) + ": " +
                     text_of(folder / "basecall.out"));
            }
            row.tool.push_back(millions / seconds);
            row.tool_cpu.push_back(millions / cpu_seconds);
        }
    }
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }

    std::printf("Msamples per second of wall time (per processor second), one figure a round\n\n"
                "| files | Msamples | MB | reading alone | ferry-basecall, null-caller server |\n|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        std::printf("| %s | %.1f | %.0f | %s (%s) | %s (%s) |\n", row.label.c_str(),
                    static_cast<double>(row.samples) / 1e6, static_cast<double>(row.bytes) / 1e6,
                    figures(row.reading).c_str(), figures(row.reading_cpu).c_str(), figures(row.tool).c_str(),
                    figures(row.tool_cpu).c_str());
    }
    if (own_folder) {
        fs::remove_all(folder);
    }
    return 0;
}
