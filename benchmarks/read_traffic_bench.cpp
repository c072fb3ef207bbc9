// How fast reads travel through the engine, measured against the wire itself. Run by hand:
//
//   build/werror/benchmarks/read_traffic_bench [--samples-mib N] [--seconds S]
//
// It starts the reference server as a child process with the null caller (which answers at
// once with a tiny result, so only the transport and the client are measured) and prints:
//   (a) bulk throughput (P1): samples per second through a plain ZeroMQ REQ/REP loop sending
//       the very frames the engine sends (one batch push, one pull) in the cheapest way (the
//       prebuilt frame is shared with ZeroMQ, never copied), through the engine, and their
//       ratio;
//   (a') copies (P3): the CPU time of this process (every thread: caller, worker, ZeroMQ)
//       per sample of (a)'s engine run, against one memcpy of the same bytes;
//   (b) latency (P2): 2,000-sample reads offered at 7,500 reads/s, one pass_read each; reads
//       per second and the 50th/99th percentile of the time from pass_read to collection;
//       then the same against a second server that holds every read 20 ms;
//   (c) memory (P4): peak resident memory of this process while 1 GiB of signal flows, as a
//       multiple of the signal the queues allow in flight;
//   (d) fan-out (P5): samples per second through the exported client group
//       (apps::ReadferryGroup) with one client, two clients of one server, and one client of
//       each of two servers, and the gain of two over one.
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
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
                                     double& cpu_ns_per_sample) {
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
};

template <typename Make, typename Pace, typename Collected>
Flow run_flow(readferry::Client& client, std::uint64_t count, std::uint64_t per_call, Make make, Pace pace,
              Collected on_collected) {
    Flow flow;
    const auto start = Clock::now();
    std::atomic<bool> producing{true};
    std::thread producer([&] {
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
        producing = false;
    });
    std::list<ReadHolder> done;
    while (flow.collected < count && !flow.refused) {
        client.get_completed_reads(done, interfaces::ReadPriority::medium);
        if (done.empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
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

std::unique_ptr<readferry::Client> connect_client(const std::string& address, std::uint64_t queue_batches) {
    auto client = std::make_unique<readferry::Client>(BLOCK_SIZE, queue_batches, 10, false, nullptr);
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
};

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
    const Flow flow = run_flow(
        *client, count, BLOCK_SIZE / BULK_READ_SAMPLES, [&](std::uint64_t tag) { return std::move(made[tag - 1]); },
        [](std::uint64_t) {}, [](const ReadHolder&, Clock::time_point) {});
    const double cpu = cpu_seconds() - cpu_start;
    client->finish_by(10);
    if (flow.collected != count) {
        std::fprintf(stderr, "engine: %llu of %llu reads came back\n", static_cast<unsigned long long>(flow.collected),
                     static_cast<unsigned long long>(count));
    }
    const double samples = static_cast<double>(flow.collected * BULK_READ_SAMPLES);
    return {samples / flow.seconds, cpu * 1e9 / samples};
}

struct Latency {
    std::uint64_t offered = 0;
    std::uint64_t accepted = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

Latency latency(const std::string& address, double seconds, const char* label) {
    constexpr std::uint64_t SAMPLES = 2000;
    constexpr double RATE = 7500.0;
    auto client = connect_client(address, 1000);
    const auto signal = test_signal(SAMPLES);
    const std::uint64_t count = static_cast<std::uint64_t>(RATE * seconds);
    std::vector<Clock::time_point> passed(count + 1);
    std::vector<double> latencies;
    latencies.reserve(count);
    const auto start = Clock::now();
    const Flow flow = run_flow(
        *client, count, 1,
        [&](std::uint64_t tag) {
            ReadHolder read = make_read(tag, signal);
            passed[tag] = Clock::now();
            return read;
        },
        [&](std::uint64_t tag) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(tag) / RATE));
        },
        [&](const ReadHolder& read, Clock::time_point now) {
            latencies.push_back(std::chrono::duration<double, std::milli>(now - passed[read.read_tag]).count());
        });
    client->finish_by(10);
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    std::printf("(b) latency%s, %llu reads of %llu samples offered at %.0f reads/s\n", label,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(SAMPLES), RATE);
    std::printf("    accepted %llu, collected %llu, %.0f reads/s; p50 %.2f ms, p99 %.2f ms\n",
                static_cast<unsigned long long>(flow.passed), static_cast<unsigned long long>(flow.collected),
                static_cast<double>(flow.collected) / flow.seconds, percentile(0.50), percentile(0.99));
    return {count, flow.collected, percentile(0.50), percentile(0.99)};
}

double memory(const std::string& address, std::uint64_t mib) {
    constexpr std::uint64_t QUEUE_BATCHES = 16;
    // Forget the peak of the earlier measurements (which made their reads up front).
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t baseline_kib = status_kib("VmRSS:");
    auto client = connect_client(address, QUEUE_BATCHES);
    const auto signal = test_signal(BULK_READ_SAMPLES);
    const std::uint64_t count = mib * 1024 * 1024 / 2 / BULK_READ_SAMPLES;
    const Flow flow = run_flow(
        *client, count, BLOCK_SIZE / BULK_READ_SAMPLES, [&](std::uint64_t tag) { return make_read(tag, signal); },
        [](std::uint64_t) {}, [](const ReadHolder&, Clock::time_point) {});
    client->finish_by(10);
    const std::uint64_t peak_kib = status_kib("VmHWM:");
    // What the queues allow in flight: the input queue's batches, each once as reads and
    // once as prepared frames.
    const double in_flight_bytes = static_cast<double>(QUEUE_BATCHES * BLOCK_SIZE * 2);
    const double growth = static_cast<double>(peak_kib - baseline_kib) * 1024.0;
    std::printf("(c) memory, %llu MiB of signal in %llu reads, input queue of %llu batches (%.1f MiB of signal)\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(flow.collected),
                static_cast<unsigned long long>(QUEUE_BATCHES), in_flight_bytes / 1048576.0);
    std::printf("    resident at start %.1f MiB, peak %.1f MiB; growth %.1f MiB = %.2f x the signal in flight\n",
                static_cast<double>(baseline_kib) / 1024.0, static_cast<double>(peak_kib) / 1024.0,
                growth / 1048576.0, growth / in_flight_bytes);
    return growth / in_flight_bytes;
}

// Busy and total CPU ticks of the whole machine so far (/proc/stat).
std::pair<double, double> machine_cpu_ticks() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    double total = 0;
    double idle = 0;
    for (int field = 0; field < 8; ++field) {
        double ticks = 0;
        stat >> ticks;
        total += ticks;
        if (field == 3 || field == 4) {  // idle, iowait
            idle += ticks;
        }
    }
    return {total - idle, total};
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
        }
    }
    readferry_test::TempDir dir;
    readferry_test::ServerProcess server("ipc://" + dir.file("bench.sock"), {"--null-caller"});
    const std::string address = server.start();

    // The same reference server, holding every read 20 ms; enough callers that 7,500 reads a
    // second never wait for one, and room for them all in its queue.
    readferry_test::ServerProcess slow_server(
        "ipc://" + dir.file("slow.sock"), {"--null-caller", "--delay-ms", "20", "--workers", "256", "--queue-size", "5000"});
    const std::string slow_address = slow_server.start();

    const std::uint64_t total = options.bulk_mib * 1024 * 1024 / 2;
    double plain_cpu_ns = 0;
    const double plain = plain_loop_samples_per_second(address, total, plain_cpu_ns);
    const Bulk engine = engine_samples_per_second(address, total);
    const double copy_ns = memcpy_seconds(total) * 1e9 / static_cast<double>(total);
    const double ratio = plain > 0 ? engine.samples_per_second / plain : 0.0;
    std::printf("(a) bulk, %llu MiB of signal in batches of %llu samples\n",
                static_cast<unsigned long long>(options.bulk_mib), static_cast<unsigned long long>(BLOCK_SIZE));
    std::printf("    plain REQ/REP loop %.1f Msamples/s, engine %.1f Msamples/s, ratio %.2f\n", plain / 1e6,
                engine.samples_per_second / 1e6, ratio);
    std::printf("(a') client CPU time %.3f ns per sample (all threads), memcpy of the same bytes %.3f ns per sample, "
                "ratio %.2f\n",
                engine.cpu_ns_per_sample, copy_ns, engine.cpu_ns_per_sample / copy_ns);
    std::printf("     (the plain loop's own CPU time, no copy at all: %.3f ns per sample, %.2f x memcpy)\n", plain_cpu_ns,
                plain_cpu_ns / copy_ns);
    const Latency fast = latency(address, options.latency_seconds, "");
    const Latency slow = latency(slow_address, options.latency_seconds, " (server holds each read 20 ms)");
    const double growth = memory(address, options.memory_mib);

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
    std::printf("(d) fan-out, %llu MiB through the client group, best of three rounds\n", static_cast<unsigned long long>(fan_total * 2 / 1024 / 1024));
    std::printf("    one client %.1f Msamples/s, two clients of one server %.1f (%.2f x), one client of each of two "
                "servers %.1f (%.2f x)\n",
                one / 1e6, two_clients / 1e6, two_clients / one, two_servers / 1e6, two_servers / one);
    std::printf("    the machine's cores were %.0f%% busy meanwhile (clients, servers and anything else running)\n",
                machine_busy * 100);

    std::printf("goals:\n");
    std::printf("  P1 engine / plain loop %.2f (>= 0.9): %s\n", ratio, verdict(ratio >= 0.9));
    std::printf("  P2 all accepted %s, p50 %.2f ms (<= 1), p99 %.2f ms (<= 5): %s\n",
                fast.accepted == fast.offered ? "yes" : "no", fast.p50_ms, fast.p99_ms,
                verdict(fast.accepted == fast.offered && fast.p50_ms <= 1.0 && fast.p99_ms <= 5.0));
    std::printf("  P2 with 20 ms server delay: p50 %.2f ms, %.2f ms beyond the 20 (<= 1): %s\n", slow.p50_ms,
                slow.p50_ms - 20.0, verdict(slow.accepted == slow.offered && slow.p50_ms - 20.0 <= 1.0));
    std::printf("  P3 CPU per sample / memcpy %.2f (<= 2): %s\n", engine.cpu_ns_per_sample / copy_ns,
                verdict(engine.cpu_ns_per_sample / copy_ns <= 2.0));
    std::printf("  P4 peak growth / signal in flight %.2f (<= 1.5): %s\n", growth, verdict(growth <= 1.5));
    const double best_two = std::max(two_clients, two_servers);
    std::printf("  P5 two clients / one %.2f (>= 1.8 until the server is the limit): %s\n", best_two / one,
                verdict(best_two / one >= 1.8));
    return 0;
}
