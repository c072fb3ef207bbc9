// How fast reads travel through the engine, measured against the wire itself. Run by hand:
//
//   build/werror/benchmarks/read_traffic_bench [--samples-mib N] [--seconds S]
//
// It starts the reference server as a child process with the null caller (which answers at
// once with a tiny result, so only the transport and the client are measured) and prints:
//   (a) bulk throughput: samples per second through a plain ZeroMQ REQ/REP loop sending the
//       very frames the engine sends (one batch push, one pull), through the engine, and
//       their ratio;
//   (b) latency: 2,000-sample reads offered at 7,500 reads/s; reads per second and the
//       50th/99th percentile of the time from pass_read to collection;
//   (c) memory: peak resident memory of this process while 1 GiB of signal flows, as a
//       multiple of the signal the queues allow in flight.

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/request_broker.h"
#include "readferry/client.h"
#include "readferry/connection_protocol.h"
#include "support/reads.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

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

// (a), the reference: one REQ socket pushing prebuilt batch frames (each sent as a fresh
// copy, as the engine sends a copy of its queued frame) and pulling the results back.
double plain_loop_samples_per_second(const std::string& address, std::uint64_t total_samples) {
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
    const ipc_tools::Message frame = batch_frame(reads, id);
    const std::uint64_t samples_per_frame = reads.size() * BULK_READ_SAMPLES;
    ipc_tools::Message pull_request(ipc_tools::GET_FIRST_CALLED_BLOCK, id, 0, "");
    zmq::message_t pull_bytes;
    pull_request.transfer_to_zmq(pull_bytes);

    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(ipc_tools::RequestBroker::generate_server_address(address));
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    while (sent < total_samples) {
        ipc_tools::Message push = frame.copy();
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

double engine_samples_per_second(const std::string& address, std::uint64_t total_samples) {
    auto client = connect_client(address, 16);
    const auto signal = test_signal(BULK_READ_SAMPLES);
    const std::uint64_t count = total_samples / BULK_READ_SAMPLES;
    // Reads are made before the clock starts: the caller's own arrays are not the engine's cost.
    std::vector<ReadHolder> made;
    made.reserve(count);
    for (std::uint64_t tag = 1; tag <= count; ++tag) {
        made.push_back(make_read(tag, signal));
    }
    const Flow flow = run_flow(
        *client, count, BLOCK_SIZE / BULK_READ_SAMPLES, [&](std::uint64_t tag) { return std::move(made[tag - 1]); },
        [](std::uint64_t) {}, [](const ReadHolder&, Clock::time_point) {});
    client->finish_by(10);
    if (flow.collected != count) {
        std::fprintf(stderr, "engine: %llu of %llu reads came back\n", static_cast<unsigned long long>(flow.collected),
                     static_cast<unsigned long long>(count));
    }
    return static_cast<double>(flow.collected * BULK_READ_SAMPLES) / flow.seconds;
}

void latency(const std::string& address, double seconds) {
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
    std::printf("(b) latency, %llu reads of %llu samples offered at %.0f reads/s\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(SAMPLES), RATE);
    std::printf("    accepted %llu, collected %llu, %.0f reads/s; p50 %.2f ms, p99 %.2f ms\n",
                static_cast<unsigned long long>(flow.passed), static_cast<unsigned long long>(flow.collected),
                static_cast<double>(flow.collected) / flow.seconds, percentile(0.50), percentile(0.99));
}

void memory(const std::string& address, std::uint64_t mib) {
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
}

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

    const std::uint64_t total = options.bulk_mib * 1024 * 1024 / 2;
    const double plain = plain_loop_samples_per_second(address, total);
    const double engine = engine_samples_per_second(address, total);
    std::printf("(a) bulk, %llu MiB of signal in batches of %llu samples\n",
                static_cast<unsigned long long>(options.bulk_mib), static_cast<unsigned long long>(BLOCK_SIZE));
    std::printf("    plain REQ/REP loop %.1f Msamples/s, engine %.1f Msamples/s, ratio %.2f\n", plain / 1e6,
                engine / 1e6, plain > 0 ? engine / plain : 0.0);
    latency(address, options.latency_seconds);
    memory(address, options.memory_mib);
    return 0;
}
