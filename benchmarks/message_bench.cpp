// What a wire message costs: building a read block of N samples (the builder's buffer is
// handed to ZeroMQ without a copy) and receiving it (verification, plus the aligned copy
// when a frame's bytes are not 16-byte aligned).

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/ipc_tools.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

ipc_tools::Message build_block(const std::vector<std::int16_t>& samples) {
    flatbuffers::FlatBufferBuilder builder(samples.size() * sizeof(std::int16_t) + 512);
    const auto block = skiff_ipc::CreateReadBlockDataDirect(builder, skiff_ipc::ReadBlockType::PASS_FIRST_RAW_BLOCK, 1, 0,
                                                            1, static_cast<std::uint32_t>(samples.size()), 0.f, 1.f,
                                                            "read-id", &samples);
    const skiff_ipc::ProtocolVersion version(22, 0, 0);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, builder.CreateString("conn"),
                                                skiff_ipc::Content::ReadBlockData, block.Union()),
                   "0022");
    return ipc_tools::Message(builder);
}

void BM_build_read_block(benchmark::State& state) {
    const std::vector<std::int16_t> samples(static_cast<std::size_t>(state.range(0)), 7);
    for (auto _ : state) {
        auto message = build_block(samples);
        zmq::message_t frame;
        message.transfer_to_zmq(frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_build_read_block)->Arg(4000)->Arg(256000);

// The read buffer's path: a block of a read holder, built into a builder sized for it.
void BM_append_read_block(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    interfaces::ReadHolder read;
    read.datasets[interfaces::ReadHolder::dataset::raw_data].own(std::vector<short>(samples, 7),
                                                                 keel::data_wrappers::v2::DataSetType::Int16);
    read.metadata.insert("duration", std::uint64_t{samples});
    read.metadata.insert("daq_offset", 1.f);
    read.metadata.insert("daq_scaling", 1.f);
    read.metadata.insert("read_id", std::string("read-id"));
    read.metadata.insert("strand_id", std::string("strand-id"));
    read.metadata.insert("sampling_rate", 5000.f);
    for (auto _ : state) {
        flatbuffers::FlatBufferBuilder builder((samples + 118) * 2);
        const auto block = ipc_tools::append_read_block_data(builder, read, samples, 0, 1, 0);
        const skiff_ipc::ProtocolVersion version(22, 0, 0);
        builder.Finish(skiff_ipc::CreateMessageData(builder, &version, builder.CreateString("conn"),
                                                    skiff_ipc::Content::ReadBlockData, block.Union()),
                       "0022");
        ipc_tools::Message message(builder);
        benchmark::DoNotOptimize(message.size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_append_read_block)->Arg(4000)->Arg(256000);

void receive(benchmark::State& state, bool aligned) {
    const std::vector<std::int16_t> samples(static_cast<std::size_t>(state.range(0)), 7);
    auto message = build_block(samples);
    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    std::vector<unsigned char> storage(frame.size() + 32);
    auto* base = storage.data() + (16 - reinterpret_cast<std::uintptr_t>(storage.data()) % 16) % 16;
    auto* bytes = aligned ? base : base + 1;
    std::memcpy(bytes, frame.data(), frame.size());
    for (auto _ : state) {
        zmq::message_t view(bytes, frame.size(), [](void*, void*) {}, nullptr);
        ipc_tools::Message received(std::move(view));
        benchmark::DoNotOptimize(received.get_message_data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_receive_aligned(benchmark::State& state) { receive(state, true); }
void BM_receive_unaligned(benchmark::State& state) { receive(state, false); }
BENCHMARK(BM_receive_aligned)->Arg(4000)->Arg(256000);
BENCHMARK(BM_receive_unaligned)->Arg(4000)->Arg(256000);

}  // namespace
