// How fast reads travel through the engine, measured against the wire itself, and what it
// holds and spends doing so. Run by hand after a build/werror build:
//
//   build/werror/benchmarks/read_traffic_bench [--samples-mib N] [--seconds S] [--memory-mib N]
//       [--scale-gib N] [--pacing GATHER_US,PULL_US,LONGEST_US] [--only plain|engine|latency|following|memory|ping]
//
// It starts reference servers as child processes with the null caller (which answers at once
// with a tiny result, so only the transport and the client are measured) and prints:
//   (a) bulk throughput and CPU: seven rounds, each a plain ZeroMQ REQ/REP loop sending the
//       very frames the engine sends (one batch push, one pull) in the cheapest way (the
//       prebuilt frame shared with ZeroMQ, never copied), then the engine; samples per second
//       and CPU time of this process (every thread) per sample of each, and their ratios;
//   (b) latency: 2,000-sample reads offered at 7,500 reads/s, one pass_read each; the 50th
//       and 99th percentile of the time from pass_read to collection, against the null caller
//       and against a server holding every read 20 ms, with the CPU the client's own threads
//       (its worker and ZeroMQ's) used meanwhile; the same at two other pacings of the
//       traffic; the same against a server whose time per read goes from 20 ms to 2 ms to
//       50 ms mid-run, before and after each change's first second; and the CPU of an idle
//       connected client;
//   (c) memory: peak resident memory growth while 1 GiB of signal flows, as a multiple of the
//       signal the input queue allows in flight (in a process of its own);
//   (d) CPU-bound fan-out through apps::ReadferryGroup against null-caller servers (measured,
//       not a goal: on two cores there is no core left for a second client);
//   (e) fan-out where the servers are the limit: each calls at most 4 reads at a time and
//       holds every read 20 ms (queueing at most 48); one client of each of one, two and
//       four such servers;
//   (f) scale: 16 GiB of signal through one client; throughput of the first and last GiB and
//       peak resident memory after the first GiB and at the end.
// The last lines compare each figure with its goal.

#include "apps/readferry_group.h"
#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/request_broker.h"
#include "readferry/client.h"
#include "readferry/connection_protocol.h"
#include "support/reads.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

#include <sys/resource.h>
#include <zmq.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using interfaces::ReadHolder;
using keel::data_wrappers::v2::DataSetType;

constexpr std::uint64_t BLOCK_SIZE = 256000;
constexpr std::uint64_t BULK_READ_SAMPLES = 20000;  // 12 reads per batch of one block

struct Options {
    std::uint64_t bulk_mib = 512;   // signal sent in (a), per contender
    double latency_seconds = 4.0;   // length of (b)
    std::uint64_t memory_mib = 1024;  // signal sent in (c)
    std::uint64_t scale_gib = 16;     // signal sent in (f)
    std::string only;                 // one part alone (for a profiler): plain, engine
};

ReadHolder make_read(std::uint64_t tag, const std::vector<std::int16_t>& signal) {
    ReadHolder read;
    read.read_tag = tag;
    read.datasets[ReadHolder::dataset::raw_data].own(std::vector<std::int16_t>(signal), DataSetType::Int16);
    read.metadata.insert("duration", static_cast<std::uint64_t>(signal.size()));
    read.metadata.insert("daq_offset", 10.f);
    read.metadata.insert("daq_scaling", 0.175f);
    read.metadata.insert("sampling_rate", 5000.f);
    read.metadata.insert("start_time", std::uint64_t{0});
    read.metadata.insert("read_id", "bench-" + std::to_string(tag));
    read.metadata.insert("strand_id", "bench-" + std::to_string(tag));
    return read;
}

std::vector<std::int16_t> test_signal(std::uint64_t samples) {
    std::vector<std::int16_t> signal(samples);
    for (std::uint64_t i = 0; i < samples; ++i) {
        signal[i] = static_cast<std::int16_t>(400 + (i * 7919) % 300);
    }
    return signal;
}

ipc_tools::ConnectionInfo settings() { return readferry_test::client_settings("ferry_dna_fast", "read-traffic-bench"); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint64_t status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stoull(line.substr(std::strlen(key)));
        }
    }
    return 0;
}

// The frame of one batch exactly as the read buffer builds it.
ipc_tools::Message batch_frame(const std::vector<ReadHolder>& reads, const std::string& connection_id) {
    std::uint64_t samples = 0;
    for (const auto& read : reads) {
        samples += read.datasets.at(ReadHolder::dataset::raw_data).count();
    }
    flatbuffers::FlatBufferBuilder builder((samples + 100 * reads.size() + 20) * 2);
    std::vector<flatbuffers::Offset<skiff_ipc::ReadBlockData>> blocks;
    for (const auto& read : reads) {
        const auto count = read.datasets.at(ReadHolder::dataset::raw_data).count();
        blocks.push_back(ipc_tools::append_read_block_data(builder, read, count, 0, 1, 0));
    }
    const auto batch =
        skiff_ipc::CreateReadBatchData(builder, skiff_ipc::ReadBatchType::PASS_READ_BATCH, builder.CreateVector(blocks));
    const skiff_ipc::ProtocolVersion version(ipc_tools::PROTOCOL_VERSION_MAJOR, ipc_tools::PROTOCOL_VERSION_MINOR,
                                             ipc_tools::PROTOCOL_VERSION_PATCH);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, builder.CreateString(connection_id),
                                                skiff_ipc::Content::ReadBatchData, batch.Union()),
                   "0022");
    return ipc_tools::Message(builder);
}

// CPU seconds so far of this process's threads, by name (/proc/self/task/*/comm): the
// client's worker ("client_worker"), ZeroMQ's threads ("ZMQbg/..."), and the caller's.
struct ThreadCpu {
    double worker = 0;
    double zmq = 0;
    double caller = 0;
    double producer = 0;  // the part of `caller` spent passing reads
    double client() const { return worker + zmq; }
    double total() const { return worker + zmq + caller; }
    ThreadCpu operator-(const ThreadCpu& o) const {
        return {worker - o.worker, zmq - o.zmq, caller - o.caller, producer - o.producer};
    }
};

ThreadCpu per_sample_ns(const ThreadCpu& cpu, double samples);

// Threads that ended keep counting in the process's total: what they used goes to `caller`.
double cpu_seconds();
ThreadCpu thread_cpu_seconds() {
    ThreadCpu cpu;
    double named = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm_file(task.path() / "comm");
        std::ifstream schedstat(task.path() / "schedstat");
        std::string comm;
        std::getline(comm_file, comm);
        double ns = 0;
        if (!(schedstat >> ns)) {
            continue;
        }
        const double seconds = ns / 1e9;
        if (comm.rfind("client_worker", 0) == 0) {
            cpu.worker += seconds;
            named += seconds;
        } else if (comm.rfind("producer", 0) == 0) {
            cpu.producer += seconds;
        } else if (comm.rfind("ZMQbg", 0) == 0) {
            cpu.zmq += seconds;
            named += seconds;
        }
    }
    cpu.caller = cpu_seconds() - named;
    return cpu;
}

// CPU seconds of this process so far, all threads, user and system.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds one memcpy of `samples` samples takes, block by block into a buffer of one block
// that stays warm: the cheapest copy of the bytes there is.
double memcpy_seconds(std::uint64_t samples) {
    const auto source = test_signal(BLOCK_SIZE);
    std::vector<std::int16_t> target(BLOCK_SIZE);
    std::memcpy(target.data(), source.data(), BLOCK_SIZE * sizeof(std::int16_t));
    const auto start = Clock::now();
    for (std::uint64_t done = 0; done < samples; done += BLOCK_SIZE) {
        std::memcpy(target.data(), source.data(), BLOCK_SIZE * sizeof(std::int16_t));
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    return seconds_since(start);
}

// (a), the reference: one REQ socket pushing a prebuilt batch frame and pulling the results
// back. Each push shares the frame's bytes with ZeroMQ (no copy), the cheapest way to send
// the identical frames.
double plain_loop_samples_per_second(const std::string& address, std::uint64_t total_samples,
                                     double& cpu_ns_per_sample, ThreadCpu* threads = nullptr) {
    readferry::ClientConnectionState state;
    readferry::ConnectionProtocol protocol(state);
    protocol.set_connection_params(address, 2000);
    if (protocol.establish_server_connection(settings(), 10) == nullptr) {
        std::fprintf(stderr, "plain loop: registration failed: %s\n", to_string(protocol.error_state()).c_str());
        return 0;
    }
    const std::string id = protocol.get_connected_info().connection_id;
    const auto signal = test_signal(BULK_READ_SAMPLES);
    std::vector<ReadHolder> reads;
    for (std::uint64_t tag = 1; tag <= BLOCK_SIZE / BULK_READ_SAMPLES; ++tag) {
        reads.push_back(make_read(tag, signal));
    }
    ipc_tools::Message frame = batch_frame(reads, id);
    const std::uint64_t samples_per_frame = reads.size() * BULK_READ_SAMPLES;
    ipc_tools::Message pull_request(ipc_tools::GET_FIRST_CALLED_BLOCK, id, 0, "");
    zmq::message_t pull_bytes;
    pull_request.transfer_to_zmq(pull_bytes);

    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(ipc_tools::RequestBroker::generate_server_address(address));
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    const ThreadCpu threads_start = thread_cpu_seconds();
    std::uint64_t sent = 0;
    while (sent < total_samples) {
        ipc_tools::Message push = frame.share();
        zmq::message_t out;
        push.transfer_to_zmq(out);
        socket.send(out, zmq::send_flags::none);
        zmq::message_t reply;
        (void)socket.recv(reply);
        zmq::message_t pull(pull_bytes.data(), pull_bytes.size());
        socket.send(pull, zmq::send_flags::none);
        (void)socket.recv(reply);
        sent += samples_per_frame;
    }
    const double rate = static_cast<double>(sent) / seconds_since(start);
    cpu_ns_per_sample = (cpu_seconds() - cpu_start) * 1e9 / static_cast<double>(sent);
    if (threads != nullptr) {
        *threads = per_sample_ns(thread_cpu_seconds() - threads_start, static_cast<double>(sent));
    }
    protocol.disconnect_from_server();
    return rate;
}

// Passes `count` reads made by `make` (paced by `pace` when given) and collects them all;
// `on_collected` sees each read with the time it was collected.
struct Flow {
    std::uint64_t passed = 0;
    std::uint64_t collected = 0;
    double seconds = 0;
    bool refused = false;
    double producer_cpu_seconds = 0;  // the thread that passed the reads
};

double thread_cpu_now() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// `poll`: how long the collecting thread sleeps when it found nothing.
template <typename Make, typename Pace, typename Collected>
Flow run_flow(readferry::Client& client, std::uint64_t count, std::uint64_t per_call, Make make, Pace pace,
              Collected on_collected, std::chrono::microseconds poll = std::chrono::microseconds(100)) {
    Flow flow;
    const auto start = Clock::now();
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        pthread_setname_np(pthread_self(), "producer");
        std::uint64_t tag = 1;
        while (tag <= count) {
            std::list<ReadHolder> reads;
            for (std::uint64_t i = 0; i < per_call && tag <= count; ++i, ++tag) {
                pace(tag);
                reads.push_back(make(tag));
            }
            const std::uint64_t n = reads.size();
            if (client.pass_reads(reads, 60000) != readferry::ClientQueueReadsResult::success) {
                flow.refused = true;
                break;
            }
            flow.passed += n;
        }
        flow.producer_cpu_seconds = thread_cpu_now();
        producing = false;
    });
    std::list<ReadHolder> done;
    while (flow.collected < count && !flow.refused) {
        client.get_completed_reads(done, interfaces::ReadPriority::medium);
        if (done.empty()) {
            std::this_thread::sleep_for(poll);
            if (!client.connection_status_is_active()) {
                break;
            }
            continue;
        }
        const auto now = Clock::now();
        for (auto& read : done) {
            on_collected(read, now);
        }
        flow.collected += done.size();
        done.clear();
    }
    producer.join();
    flow.seconds = seconds_since(start);
    return flow;
}

// The pacing every client of this program gets (the engine's default unless --pacing).
readferry::TrafficPacing g_pacing;

std::unique_ptr<readferry::Client> connect_client(const std::string& address, std::uint64_t queue_batches) {
    auto client = std::make_unique<readferry::Client>(BLOCK_SIZE, queue_batches, 10, false, nullptr);
    client->set_traffic_pacing(g_pacing);
    client->connect(address, 2000, 10, settings());
    if (client->get_connection_state().get_status() != readferry::ClientStatus::connected) {
        std::fprintf(stderr, "engine: connection failed: %s\n",
                     to_string(client->get_connection_state().get_error_state()).c_str());
        std::exit(1);
    }
    return client;
}

struct Bulk {
    double samples_per_second = 0;
    double cpu_ns_per_sample = 0;
    ThreadCpu threads;  // ns per sample
};

ThreadCpu per_sample_ns(const ThreadCpu& cpu, double samples) {
    return {cpu.worker * 1e9 / samples, cpu.zmq * 1e9 / samples, cpu.caller * 1e9 / samples,
            cpu.producer * 1e9 / samples};
}

Bulk engine_samples_per_second(const std::string& address, std::uint64_t total_samples) {
    auto client = connect_client(address, 16);
    const auto signal = test_signal(BULK_READ_SAMPLES);
    const std::uint64_t count = total_samples / BULK_READ_SAMPLES;
    // Reads are made before the clock starts: the caller's own arrays are not the engine's cost.
    std::vector<ReadHolder> made;
    made.reserve(count);
    for (std::uint64_t tag = 1; tag <= count; ++tag) {
        made.push_back(make_read(tag, signal));
    }
    const double cpu_start = cpu_seconds();
    const ThreadCpu threads_start = thread_cpu_seconds();
    const Flow flow = run_flow(
        *client, count, BLOCK_SIZE / BULK_READ_SAMPLES, [&](std::uint64_t tag) { return std::move(made[tag - 1]); },
        [](std::uint64_t) {}, [](const ReadHolder&, Clock::time_point) {});
    const double cpu = cpu_seconds() - cpu_start;
    ThreadCpu threads = thread_cpu_seconds() - threads_start;
    threads.producer = flow.producer_cpu_seconds;
    client->finish_by(10);
    if (flow.collected != count) {
        std::fprintf(stderr, "engine: %llu of %llu reads came back\n", static_cast<unsigned long long>(flow.collected),
                     static_cast<unsigned long long>(count));
    }
    const double samples = static_cast<double>(flow.collected * BULK_READ_SAMPLES);
    return {samples / flow.seconds, cpu * 1e9 / samples, per_sample_ns(threads, samples)};
}

// 2,000-sample reads offered at 7,500 reads/s, one pass_read each. `on_due(tag)` runs as each
// read falls due, before it is made; `on_back(tag, ms)` gets each read collected with the time
// from its pass_read to its collection.
constexpr std::uint64_t OFFERED_SAMPLES = 2000;
constexpr double OFFERED_RATE = 7500.0;

template <typename Due, typename Back>
Flow offer_reads(readferry::Client& client, std::uint64_t count, Due on_due, Back on_back) {
    const auto signal = test_signal(OFFERED_SAMPLES);
    std::vector<Clock::time_point> passed(count + 1);
    const auto start = Clock::now();
    return run_flow(
        client, count, 1,
        [&](std::uint64_t tag) {
            ReadHolder read = make_read(tag, signal);
            passed[tag] = Clock::now();
            return read;
        },
        [&](std::uint64_t tag) {
            std::this_thread::sleep_until(start +
                                          std::chrono::duration<double>(static_cast<double>(tag) / OFFERED_RATE));
            on_due(tag);
        },
        [&](const ReadHolder& read, Clock::time_point now) {
            on_back(read.read_tag, std::chrono::duration<double, std::milli>(now - passed[read.read_tag]).count());
        },
        std::chrono::microseconds(100));
}

struct Latency {
    std::uint64_t offered = 0;
    std::uint64_t accepted = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double client_core_share = 0;  // CPU of the worker and ZeroMQ's threads per second of the run
};

Latency latency(const std::string& address, double seconds, const char* label) {
    auto client = connect_client(address, 1000);
    const std::uint64_t count = static_cast<std::uint64_t>(OFFERED_RATE * seconds);
    std::vector<double> latencies;
    latencies.reserve(count);
    const ThreadCpu cpu_start = thread_cpu_seconds();
    const Flow flow = offer_reads(
        *client, count, [](std::uint64_t) {}, [&](std::uint64_t, double ms) { latencies.push_back(ms); });
    const ThreadCpu used = thread_cpu_seconds() - cpu_start;
    const double share = used.client() / flow.seconds;
    client->finish_by(10);
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    std::printf("(b) latency%s, %llu reads of %llu samples offered at %.0f reads/s\n", label,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(OFFERED_SAMPLES), OFFERED_RATE);
    std::printf("    accepted %llu, collected %llu, %.0f reads/s; p50 %.2f ms, p99 %.2f ms; the client's threads "
                "(worker, ZeroMQ) used %.1f%% of a core (worker %.1f%%, ZeroMQ %.1f%%)\n",
                static_cast<unsigned long long>(flow.passed), static_cast<unsigned long long>(flow.collected),
                static_cast<double>(flow.collected) / flow.seconds, percentile(0.50), percentile(0.99), share * 100,
                used.worker / flow.seconds * 100, used.zmq / flow.seconds * 100);
    return {count, std::min(flow.passed, flow.collected), percentile(0.50), percentile(0.99), share};
}

// How the pulls follow a server whose time per read changes mid-run: 20 ms, then 2 ms, then
// 50 ms, `phase_seconds` each (an in-process server, so that its time can change), reads
// offered as in latency(). For each phase, the 50th and 99th percentile beyond the server's
// time of the reads passed in the phase's first second and of those passed after it.
struct Phase {
    std::chrono::milliseconds delay;
    double p50_first = 0, p99_first = 0, p50_after = 0, p99_after = 0;
};

std::vector<Phase> following(double phase_seconds) {
    std::vector<Phase> phases{{std::chrono::milliseconds(20)}, {std::chrono::milliseconds(2)}, {std::chrono::milliseconds(50)}};
    readferry_test::InProcessServer server;
    server->set_null_caller(true);
    server->set_worker_count(512);  // 7,500 reads a second held 50 ms never wait for a worker
    server->set_input_queue_size(5000);
    server->set_processing_delay(phases.front().delay);
    auto client = connect_client(server.address(), 1000);
    const auto per_phase = static_cast<std::uint64_t>(OFFERED_RATE * phase_seconds);
    const auto first_second = static_cast<std::uint64_t>(OFFERED_RATE);
    const std::uint64_t count = per_phase * phases.size();
    std::vector<std::vector<double>> first(phases.size()), after(phases.size());
    const Flow flow = offer_reads(
        *client, count,
        [&](std::uint64_t tag) {
            const std::uint64_t index = tag - 1;
            if (index > 0 && index % per_phase == 0) {
                server->set_processing_delay(phases[index / per_phase].delay);
            }
        },
        [&](std::uint64_t tag, double ms) {
            const std::uint64_t index = tag - 1;
            const std::size_t phase = std::min<std::size_t>(index / per_phase, phases.size() - 1);
            const double beyond = ms - static_cast<double>(phases[phase].delay.count());
            (index % per_phase < first_second ? first : after)[phase].push_back(beyond);
        });
    client->finish_by(10);
    const auto percentile = [](std::vector<double>& values, double p) {
        if (values.empty()) {
            return 0.0;
        }
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
    };
    std::printf("(b'') a server whose time per read changes every %.0f s, 7,500 reads/s offered: collected %llu of %llu\n",
                phase_seconds, static_cast<unsigned long long>(flow.collected), static_cast<unsigned long long>(count));
    for (std::size_t i = 0; i < phases.size(); ++i) {
        Phase& phase = phases[i];
        phase.p50_first = percentile(first[i], 0.5);
        phase.p99_first = percentile(first[i], 0.99);
        phase.p50_after = percentile(after[i], 0.5);
        phase.p99_after = percentile(after[i], 0.99);
        std::printf("    %lld ms: beyond it, p50 %.2f ms, p99 %.2f ms in the first second; p50 %.2f ms, p99 %.2f ms after\n",
                    static_cast<long long>(phase.delay.count()), phase.p50_first, phase.p99_first, phase.p50_after,
                    phase.p99_after);
    }
    if (flow.collected != count) {
        phases.clear();  // a read lost is a failure whatever the times
    }
    return phases;
}

double memory(const std::string& address, std::uint64_t mib) {
    constexpr std::uint64_t QUEUE_BATCHES = 16;
    // Run in a process of its own (see main): nothing freed earlier lies in the heap to be
    // reused unseen. Growth is counted from a connected client.
    auto client = connect_client(address, QUEUE_BATCHES);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t baseline_kib = status_kib("VmRSS:");
    const auto signal = test_signal(BULK_READ_SAMPLES);
    const std::uint64_t count = mib * 1024 * 1024 / 2 / BULK_READ_SAMPLES;
    // Where the frames are when most are in use: sampled every 200 us.
    struct Snapshot {
        std::size_t lent = 0;
        std::uint64_t queued = 0;
        std::uint64_t in_flight = 0;
        std::uint64_t out = 0;
    };
    Snapshot busiest;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        const auto buffer = client->get_read_buffer();
        while (sampling) {
            const Snapshot now{ipc_tools::FramePool::instance().lent_bytes(), buffer->num_queued_reads(),
                               buffer->num_submitted_reads(), buffer->num_reads_out()};
            if (now.lent > busiest.lent) {
                busiest = now;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Collected as soon as they are back: reads a caller leaves uncollected are its own.
    const Flow flow = run_flow(
        *client, count, BLOCK_SIZE / BULK_READ_SAMPLES, [&](std::uint64_t tag) { return make_read(tag, signal); },
        [](std::uint64_t) {}, [](const ReadHolder&, Clock::time_point) {}, std::chrono::microseconds(20));
    sampling = false;
    sampler.join();
    client->finish_by(10);
    const std::uint64_t peak_kib = status_kib("VmHWM:");
    // What the queues allow in flight: the input queue's batches of reads.
    const double in_flight_bytes = static_cast<double>(QUEUE_BATCHES * BLOCK_SIZE * 2);
    const double growth = static_cast<double>(peak_kib - baseline_kib) * 1024.0;
    std::printf("(c) memory, %llu MiB of signal in %llu reads, input queue of %llu batches (%.1f MiB of signal)\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(flow.collected),
                static_cast<unsigned long long>(QUEUE_BATCHES), in_flight_bytes / 1048576.0);
    std::printf("    resident at start %.1f MiB, peak %.1f MiB; growth %.1f MiB = %.2f x the signal in flight\n",
                static_cast<double>(baseline_kib) / 1024.0, static_cast<double>(peak_kib) / 1024.0,
                growth / 1048576.0, growth / in_flight_bytes);
    std::printf("    most frame memory in use seen: %.1f MiB, with %llu reads queued, %llu at the server, %llu "
                "waiting to be collected\n",
                static_cast<double>(busiest.lent) / 1048576.0, static_cast<unsigned long long>(busiest.queued),
                static_cast<unsigned long long>(busiest.in_flight), static_cast<unsigned long long>(busiest.out));
    return growth / in_flight_bytes;
}

// Runs this program again with `arguments` and returns the number it prints after
// "result=" (its other lines are passed on); -1 when it failed.
double run_part_alone(const std::string& arguments) {
    // This program's own path (in the shell popen starts, /proc/self is the shell).
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "'" + program + "' " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    double result = -1;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        if (std::strncmp(line, "result=", 7) == 0) {
            result = std::strtod(line + 7, nullptr);
        } else {
            std::fputs(line, stdout);
        }
    }
    return pclose(pipe) == 0 ? result : -1;
}

// The machine's processor time so far (/proc/stat), in ticks: the first eight fields (user,
// nice, system, idle, iowait, irq, softirq, steal).
std::array<double, 8> machine_ticks() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    std::array<double, 8> ticks{};
    for (auto& field : ticks) {
        stat >> field;
    }
    return ticks;
}

double sum(const std::array<double, 8>& ticks) { return std::accumulate(ticks.begin(), ticks.end(), 0.0); }

// Ticks the host kept this virtual machine's processors from running (steal) and all ticks:
// where the host's other work takes the processors, every figure measured meanwhile is slower.
std::pair<double, double> steal_ticks() {
    const auto ticks = machine_ticks();
    return {ticks[7], sum(ticks)};
}

// Prints the share of the machine's time the host took since `since`, and starts again.
void print_steal(std::pair<double, double>& since) {
    const auto now = steal_ticks();
    std::printf("    (the host took %.1f%% of this machine's processor time meanwhile)\n",
                100.0 * (now.first - since.first) / std::max(1.0, now.second - since.second));
    since = now;
}

// Busy and total ticks (idle and iowait are not busy).
std::pair<double, double> machine_cpu_ticks() {
    const auto ticks = machine_ticks();
    return {sum(ticks) - ticks[3] - ticks[4], sum(ticks)};
}

// (d): bulk reads through a client group, as a host passes them (apps::Read, pass_reads of
// a block's worth), collected on the calling thread between passes.
double group_samples_per_second(const std::vector<std::string>& addresses, std::size_t clients_per_address,
                                std::uint64_t total_samples) {
    apps::ReadferryGroup group(addresses, clients_per_address, "ferry_dna_fast", "", false);
    keel::data_wrappers::v2::Metadata params;
    params.insert("client_name", std::string("read-traffic-bench"));
    params.insert("max_reads_queued", std::uint64_t{16});
    group.set_params(params);
    if (group.connect() != apps::Result::success || group.num_connected() != group.size()) {
        std::fprintf(stderr, "group: connection failed: %s\n", group.get_error_message().c_str());
        return 0;
    }
    const auto signal = test_signal(BULK_READ_SAMPLES);
    const std::uint64_t count = total_samples / BULK_READ_SAMPLES;
    const std::uint64_t per_call = BLOCK_SIZE / BULK_READ_SAMPLES;
    std::vector<std::vector<apps::Read>> calls;
    for (std::uint64_t tag = 1; tag <= count;) {
        auto& call = calls.emplace_back();
        for (std::uint64_t i = 0; i < per_call && tag <= count; ++i, ++tag) {
            auto& read = call.emplace_back();
            read.set_read_tag(tag);
            read.set_raw_data(signal);
            auto& m = read.get_metadata();
            m.insert("read_id", "bench-" + std::to_string(tag));
            m.insert("daq_offset", 10.f);
            m.insert("daq_scaling", 0.175f);
            m.insert("sampling_rate", 5000.f);
            m.insert("start_time", std::uint64_t{0});
        }
    }
    std::uint64_t collected = 0;
    std::vector<std::vector<apps::Read>> groups;
    const auto collect = [&] {
        group.get_completed_reads(groups);
        for (const auto& g : groups) {
            collected += g.size();
        }
        groups.clear();
    };
    const auto start = Clock::now();
    for (auto& call : calls) {
        while (group.pass_reads(call, 0) == apps::PassReadResult::queue_full) {
            collect();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        collect();
    }
    while (collected < count && group.get_status() == apps::ConnectionStatus::connected) {
        collect();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const double seconds = seconds_since(start);
    group.finish(10);
    if (collected != count) {
        std::fprintf(stderr, "group: %llu of %llu reads came back\n", static_cast<unsigned long long>(collected),
                     static_cast<unsigned long long>(count));
    }
    return static_cast<double>(collected * BULK_READ_SAMPLES) / seconds;
}

// (e), P5: one client of each of `servers` servers that each call at most `workers` reads
// at a time, hold every read `delay_ms` and queue at most 48 (four batches): the servers,
// not the client, set the pace. (A server that queued every read it is offered would take
// an uneven share up front: the group gives reads to whichever client has room.)
double capped_samples_per_second(readferry_test::TempDir& dir, std::size_t servers, int workers, int delay_ms,
                                 std::uint64_t reads_per_server) {
    std::vector<std::unique_ptr<readferry_test::ServerProcess>> processes;
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < servers; ++i) {
        processes.push_back(std::make_unique<readferry_test::ServerProcess>(
            "ipc://" + dir.file("capped-" + std::to_string(servers) + "-" + std::to_string(i) + ".sock"),
            std::vector<std::string>{"--null-caller", "--delay-ms", std::to_string(delay_ms), "--workers",
                                     std::to_string(workers), "--queue-size", "48"}));
        addresses.push_back(processes.back()->start());
    }
    return group_samples_per_second(addresses, 1, servers * reads_per_server * BULK_READ_SAMPLES);
}

// CPU share of a core this process used over `seconds` with one client connected and idle.
double idle_core_share(const std::string& address, double seconds) {
    auto client = connect_client(address, 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the connection's own work
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double share = (cpu_seconds() - cpu_start) / seconds_since(start);
    client->finish_by(10);
    return share;
}

struct Scale {
    std::vector<double> rates;  // samples per second over each GiB collected
    double first_rate = 0;      // samples per second over the first GiB collected
    double last_rate = 0;       // ... and over the last
    double peak_first_mib = 0;  // peak resident memory once the first GiB was collected
    double peak_end_mib = 0;    // ... and at the end
    std::uint64_t collected = 0;
    std::uint64_t count = 0;
};

// (f), P6: `gib` GiB of signal through one client, reads made as they are passed.
Scale scale(const std::string& address, std::uint64_t gib) {
    constexpr std::uint64_t GIB_SAMPLES = (std::uint64_t{1} << 30) / 2;
    Scale result;
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak of this part alone
    auto client = connect_client(address, 16);
    const auto signal = test_signal(BULK_READ_SAMPLES);
    result.count = gib * GIB_SAMPLES / BULK_READ_SAMPLES;
    const std::uint64_t reads_per_gib = GIB_SAMPLES / BULK_READ_SAMPLES;
    Clock::time_point first_gib_done{};
    Clock::time_point last_gib_start{};
    std::uint64_t collected = 0;
    const auto start = Clock::now();
    Clock::time_point gib_start = start;
    run_flow(
        *client, result.count, BLOCK_SIZE / BULK_READ_SAMPLES, [&](std::uint64_t tag) { return make_read(tag, signal); },
        [](std::uint64_t) {},
        [&](const ReadHolder&, Clock::time_point now) {
            ++collected;
            if (collected % reads_per_gib == 0) {
                result.rates.push_back(static_cast<double>(reads_per_gib * BULK_READ_SAMPLES) /
                                       std::chrono::duration<double>(now - gib_start).count());
                gib_start = now;
            }
            if (collected == reads_per_gib) {
                first_gib_done = now;
                result.peak_first_mib = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
            }
            if (collected == result.count - reads_per_gib) {
                last_gib_start = now;
            }
        });
    const auto end = Clock::now();
    client->finish_by(10);
    result.collected = collected;
    result.peak_end_mib = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
    const double gib_samples = static_cast<double>(reads_per_gib * BULK_READ_SAMPLES);
    result.first_rate = gib_samples / std::chrono::duration<double>(first_gib_done - start).count();
    result.last_rate = gib < 2 ? result.first_rate
                               : gib_samples / std::chrono::duration<double>(end - last_gib_start).count();
    return result;
}

// The middle value (of an odd count).
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string listed(const std::vector<double>& values) {
    std::string text;
    for (const double value : values) {
        char number[32];
        std::snprintf(number, sizeof number, "%s%.2f", text.empty() ? "" : ", ", value);
        text += number;
    }
    return text;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--samples-mib") {
            options.bulk_mib = std::stoull(argv[i + 1]);
        } else if (flag == "--seconds") {
            options.latency_seconds = std::stod(argv[i + 1]);
        } else if (flag == "--memory-mib") {
            options.memory_mib = std::stoull(argv[i + 1]);
        } else if (flag == "--scale-gib") {
            options.scale_gib = std::stoull(argv[i + 1]);
        } else if (flag == "--pacing") {
            // GATHER_US,PULL_US,LONGEST_US
            unsigned long gather = 0, pull = 0, longest = 0;
            if (std::sscanf(argv[i + 1], "%lu,%lu,%lu", &gather, &pull, &longest) != 3) {
                std::fprintf(stderr, "--pacing takes GATHER_US,PULL_US,LONGEST_US\n");
                return 2;
            }
            g_pacing = {std::chrono::microseconds(gather), std::chrono::microseconds(pull),
                        std::chrono::microseconds(longest)};
        } else if (flag == "--only") {
            options.only = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    readferry_test::TempDir dir;
    readferry_test::ServerProcess server("ipc://" + dir.file("bench.sock"), {"--null-caller"});
    const std::string address = server.start();
    const std::uint64_t total = options.bulk_mib * 1024 * 1024 / 2;

    if (options.only == "ping") {
        // What one small request costs the client: HEARTBEAT_PING exchanges back to back.
        zmq::context_t context(1);
        zmq::socket_t socket(context, zmq::socket_type::req);
        socket.connect(ipc_tools::RequestBroker::generate_server_address(address));
        ipc_tools::Message ping(ipc_tools::HEARTBEAT_PING, "", 0, "");
        zmq::message_t bytes;
        ping.transfer_to_zmq(bytes);
        const int count = 20000;
        const double cpu_start = cpu_seconds();
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            zmq::message_t out(bytes.data(), bytes.size());
            socket.send(out, zmq::send_flags::none);
            zmq::message_t reply;
            (void)socket.recv(reply);
        }
        std::printf("ping: %.1f us per exchange, %.1f us of this process's CPU\n", seconds_since(start) * 1e6 / count,
                    (cpu_seconds() - cpu_start) * 1e6 / count);
        return 0;
    }
    if (options.only == "memory") {
        std::printf("result=%f\n", memory(address, options.memory_mib));
        return 0;
    }
    if (options.only == "capped") {
        for (std::size_t servers : {1, 2, 4}) {
            const auto start = Clock::now();
            const double rate = capped_samples_per_second(dir, servers, 4, 20, 600);
            std::printf("capped: %zu servers %.2f Msamples/s (%.1f s)\n", servers, rate / 1e6, seconds_since(start));
        }
        return 0;
    }
    if (options.only == "following") {
        following(options.latency_seconds / 2);
        return 0;
    }
    if (options.only == "latency") {
        readferry_test::ServerProcess slow_server("ipc://" + dir.file("slow.sock"),
                                                  {"--null-caller", "--delay-ms", "20", "--workers", "256",
                                                   "--queue-size", "5000"});
        const std::string slow_address = slow_server.start();
        latency(address, options.latency_seconds, "");
        latency(slow_address, options.latency_seconds, " (server holds each read 20 ms)");
        return 0;
    }
    if (options.only == "plain" || options.only == "engine") {
        double cpu_ns = 0;
        Bulk bulk;
        if (options.only == "plain") {
            bulk.samples_per_second = plain_loop_samples_per_second(address, total, cpu_ns, &bulk.threads);
            bulk.cpu_ns_per_sample = cpu_ns;
        } else {
            bulk = engine_samples_per_second(address, total);
        }
        std::printf("%s %.1f Msamples/s, %.3f ns of CPU per sample (worker %.3f, ZeroMQ %.3f, caller %.3f of "
                    "which passing %.3f)\n",
                    options.only.c_str(), bulk.samples_per_second / 1e6, bulk.cpu_ns_per_sample, bulk.threads.worker,
                    bulk.threads.zmq, bulk.threads.caller, bulk.threads.producer);
        return 0;
    }

    // (a) P1 and P3: seven short rounds, each the plain loop then the engine; the ratios of
    // each round, and their middle value (the machine's speed drifts from one second to the
    // next, far less within a round).
    std::vector<double> throughput_ratios;
    std::vector<double> cpu_ratios;
    auto steal = steal_ticks();
    constexpr int ROUNDS = 7;
    const std::uint64_t round_total = total / 4;
    std::printf("(a) bulk, %d rounds of %llu MiB of signal per run in batches of %llu samples (12 reads of %llu)\n",
                ROUNDS, static_cast<unsigned long long>(options.bulk_mib / 4), static_cast<unsigned long long>(BLOCK_SIZE),
                static_cast<unsigned long long>(BULK_READ_SAMPLES));
    for (int round = 1; round <= ROUNDS; ++round) {
        double plain_cpu_ns = 0;
        ThreadCpu plain_threads;
        const double plain = plain_loop_samples_per_second(address, round_total, plain_cpu_ns, &plain_threads);
        const Bulk engine = engine_samples_per_second(address, round_total);
        throughput_ratios.push_back(plain > 0 ? engine.samples_per_second / plain : 0.0);
        cpu_ratios.push_back(plain_cpu_ns > 0 ? engine.cpu_ns_per_sample / plain_cpu_ns : 0.0);
        std::printf("    round %d: plain REQ/REP loop %.1f Msamples/s, %.3f ns of CPU per sample; engine %.1f "
                    "Msamples/s, %.3f ns (worker %.3f, ZeroMQ %.3f, callers %.3f of which passing reads %.3f); "
                    "ratios %.2f and %.2f\n",
                    round, plain / 1e6, plain_cpu_ns, engine.samples_per_second / 1e6, engine.cpu_ns_per_sample,
                    engine.threads.worker, engine.threads.zmq, engine.threads.caller, engine.threads.producer,
                    throughput_ratios.back(), cpu_ratios.back());
    }
    print_steal(steal);
    const double throughput_ratio = median(throughput_ratios);
    const double cpu_ratio = median(cpu_ratios);
    const double copy_ns = memcpy_seconds(total) * 1e9 / static_cast<double>(total);
    std::printf("    (one memcpy of the same bytes into a warm block buffer: %.3f ns per sample)\n", copy_ns);

    // (b) P2: latency against the null caller and a server holding every read 20 ms (enough
    // callers that 7,500 reads a second never wait for one, and room for them all in its
    // queue), the client's CPU meanwhile, and an idle client's.
    readferry_test::ServerProcess slow_server(
        "ipc://" + dir.file("slow.sock"), {"--null-caller", "--delay-ms", "20", "--workers", "256", "--queue-size", "5000"});
    const std::string slow_address = slow_server.start();
    std::printf("(b) the traffic's pacing: reads queued one at a time wait up to %lld us for others, pulls %lld us "
                "apart while reads come back, backing off to %lld us\n",
                static_cast<long long>(g_pacing.gather_wait.count()), static_cast<long long>(g_pacing.pull_interval.count()),
                static_cast<long long>(g_pacing.longest_pull_interval.count()));
    const Latency fast = latency(address, options.latency_seconds, "");
    const Latency slow = latency(slow_address, options.latency_seconds, " (server holds each read 20 ms)");
    // The trade the pacing makes, at two other points against the 20 ms server.
    const readferry::TrafficPacing chosen = g_pacing;
    for (const auto& [label, pacing] :
         {std::pair<const char*, readferry::TrafficPacing>{" (20 ms server; pacing 250/500/2000 us)",
                                                           {std::chrono::microseconds(250), std::chrono::microseconds(500),
                                                            std::chrono::microseconds(2000)}},
          std::pair<const char*, readferry::TrafficPacing>{" (20 ms server; pacing 1000/2000/4000 us)",
                                                           {std::chrono::microseconds(1000), std::chrono::microseconds(2000),
                                                            std::chrono::microseconds(4000)}}}) {
        g_pacing = pacing;
        latency(slow_address, options.latency_seconds / 2, label);
    }
    g_pacing = chosen;
    const std::vector<Phase> phases = following(options.latency_seconds / 2);
    const double idle = idle_core_share(address, 3.0);
    std::printf("(b') an idle connected client: this process used %.2f%% of a core over 3 s\n", idle * 100);
    print_steal(steal);

    // (c) P4, in a fresh process.
    std::fflush(stdout);
    const double growth = run_part_alone("--only memory --memory-mib " + std::to_string(options.memory_mib));
    print_steal(steal);

    // (d) CPU-bound fan-out: measured, not a goal (see the README).
    readferry_test::ServerProcess second_server("ipc://" + dir.file("second.sock"), {"--null-caller"});
    const std::string second_address = second_server.start();
    const std::uint64_t fan_total = total / 2;
    // Interleaved rounds, best of each: other work on the machine only ever slows a run down.
    double one = 0;
    double two_clients = 0;
    double two_servers = 0;
    const auto [busy_before, total_before] = machine_cpu_ticks();
    for (int round = 0; round < 3; ++round) {
        one = std::max(one, group_samples_per_second({address}, 1, fan_total));
        two_clients = std::max(two_clients, group_samples_per_second({address}, 2, fan_total));
        two_servers = std::max(two_servers, group_samples_per_second({address, second_address}, 1, fan_total));
    }
    const auto [busy_after, total_after] = machine_cpu_ticks();
    const double machine_busy = (busy_after - busy_before) / std::max(1.0, total_after - total_before);
    std::printf("(d) CPU-bound fan-out (null-caller servers), %llu MiB through the client group, best of three "
                "rounds\n",
                static_cast<unsigned long long>(fan_total * 2 / 1024 / 1024));
    std::printf("    one client %.1f Msamples/s, two clients of one server %.1f (%.2f x), one client of each of two "
                "servers %.1f (%.2f x); the machine's cores were %.0f%% busy meanwhile\n",
                one / 1e6, two_clients / 1e6, two_clients / one, two_servers / 1e6, two_servers / one,
                machine_busy * 100);
    print_steal(steal);

    // (e) P5: servers that are the limit: 4 callers each holding a read 20 ms, 200 reads/s
    // (4 Msamples/s) per server at most.
    constexpr int CAPPED_WORKERS = 4;
    constexpr int CAPPED_DELAY_MS = 20;
    constexpr std::uint64_t CAPPED_READS = 600;  // per server: about 3 s
    const double capped_one = capped_samples_per_second(dir, 1, CAPPED_WORKERS, CAPPED_DELAY_MS, CAPPED_READS);
    const double capped_two = capped_samples_per_second(dir, 2, CAPPED_WORKERS, CAPPED_DELAY_MS, CAPPED_READS);
    const double capped_four = capped_samples_per_second(dir, 4, CAPPED_WORKERS, CAPPED_DELAY_MS, CAPPED_READS);
    const double capacity = CAPPED_WORKERS * 1000.0 / CAPPED_DELAY_MS * BULK_READ_SAMPLES;
    std::printf("(e) fan-out where servers are the limit (each: %d callers holding every read %d ms, at most %.1f "
                "Msamples/s), %llu reads per server\n",
                CAPPED_WORKERS, CAPPED_DELAY_MS, capacity / 1e6, static_cast<unsigned long long>(CAPPED_READS));
    std::printf("    one server %.2f Msamples/s, two %.2f (%.2f x), four %.2f (%.2f x)\n", capped_one / 1e6,
                capped_two / 1e6, capped_two / capped_one, capped_four / 1e6, capped_four / capped_one);
    print_steal(steal);

    // (f) P6.
    const Scale big = scale(address, options.scale_gib);
    const double drop = 1.0 - big.last_rate / big.first_rate;
    const double rise_mib = big.peak_end_mib - big.peak_first_mib;
    std::printf("(f) scale, %llu GiB of signal through one client (%llu of %llu reads back)\n",
                static_cast<unsigned long long>(options.scale_gib), static_cast<unsigned long long>(big.collected),
                static_cast<unsigned long long>(big.count));
    std::printf("    first GiB %.1f Msamples/s, last GiB %.1f (%.1f%% lower); peak resident memory after the first "
                "GiB %.1f MiB, at the end %.1f MiB (%+.1f MiB)\n",
                big.first_rate / 1e6, big.last_rate / 1e6, drop * 100, big.peak_first_mib, big.peak_end_mib, rise_mib);
    // The machine's speed moves by tens of percent from one second to the next; a drop the
    // engine caused would show as a trend across every GiB, not in one.
    std::printf("    Msamples/s of each GiB:");
    double sum_x = 0, sum_y = 0, sum_xy = 0, sum_xx = 0;
    for (std::size_t i = 0; i < big.rates.size(); ++i) {
        std::printf(" %.0f", big.rates[i] / 1e6);
        const double x = static_cast<double>(i);
        sum_x += x;
        sum_y += big.rates[i];
        sum_xy += x * big.rates[i];
        sum_xx += x * x;
    }
    const double n = static_cast<double>(big.rates.size());
    const double slope = n > 1 ? (n * sum_xy - sum_x * sum_y) / (n * sum_xx - sum_x * sum_x) : 0.0;
    std::printf("\n    least-squares trend %+.2f%% of the mean per GiB\n", n > 0 ? slope / (sum_y / n) * 100 : 0.0);
    print_steal(steal);

    std::printf("goals:\n");
    std::printf("  P1 engine / plain loop %.2f (middle of %s; >= 0.9): %s\n", throughput_ratio,
                listed(throughput_ratios).c_str(), verdict(throughput_ratio >= 0.9));
    std::printf("  P2 null caller: all accepted %s, p50 %.2f ms (<= 0.5), p99 %.2f ms (<= 2): %s\n",
                fast.accepted == fast.offered ? "yes" : "no", fast.p50_ms, fast.p99_ms,
                verdict(fast.accepted == fast.offered && fast.p50_ms <= 0.5 && fast.p99_ms <= 2.0));
    std::printf("  P2 20 ms server: all accepted %s, p50 %.2f ms beyond the 20 (<= 0.5), p99 %.2f ms beyond (<= 2): "
                "%s\n",
                slow.accepted == slow.offered ? "yes" : "no", slow.p50_ms - 20.0, slow.p99_ms - 20.0,
                verdict(slow.accepted == slow.offered && slow.p50_ms - 20.0 <= 0.5 && slow.p99_ms - 20.0 <= 2.0));
    const bool followed = !phases.empty() && std::all_of(phases.begin(), phases.end(), [](const Phase& phase) {
        return phase.p50_after <= 0.5 && phase.p99_after <= 2.0;
    });
    std::printf("  P2 server time changing 20 / 2 / 50 ms: every read back and, after each change's first second, "
                "p50 beyond it <= 0.5 ms and p99 <= 2 ms: %s\n",
                verdict(followed));
    std::printf("  P2 idle client %.2f%% of a core (<= 1%%), client waiting on the 20 ms server %.1f%% (<= 15%%): %s\n",
                idle * 100, slow.client_core_share * 100, verdict(idle <= 0.01 && slow.client_core_share <= 0.15));
    std::printf("  P3 client CPU per sample / the plain loop's %.2f (middle of %s; <= 1.5): %s\n", cpu_ratio,
                listed(cpu_ratios).c_str(), verdict(cpu_ratio <= 1.5));
    if (growth < 0) {
        std::printf("  P4 the memory measurement failed: NOT met\n");
    } else {
        std::printf("  P4 peak growth / signal in flight %.2f (<= 1.2): %s\n", growth, verdict(growth <= 1.2));
    }
    std::printf("  P5 servers the limit: two / one %.2f (>= 1.8), four / one %.2f (>= 3.4): %s\n",
                capped_two / capped_one, capped_four / capped_one,
                verdict(capped_two / capped_one >= 1.8 && capped_four / capped_one >= 3.4));
    std::printf("  P6 over %llu GiB: peak memory %+.1f MiB after the first GiB (<= 32), throughput %.1f%% lower in the "
                "last GiB (<= 10%%), every read back %s: %s\n",
                static_cast<unsigned long long>(options.scale_gib), rise_mib, drop * 100,
                big.collected == big.count ? "yes" : "no",
                verdict(rise_mib <= 32.0 && drop <= 0.10 && big.collected == big.count));
    return 0;
}
