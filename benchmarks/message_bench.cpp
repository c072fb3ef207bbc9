// What a wire message costs: building a read block of N samples (the builder's buffer is
// handed to ZeroMQ without a copy) and receiving it (verification, plus the aligned copy
// when a frame's bytes are not 16-byte aligned).

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/ipc_tools.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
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

interfaces::ReadHolder holder(std::size_t samples, bool full_metadata) {
    interfaces::ReadHolder read;
    read.datasets[interfaces::ReadHolder::dataset::raw_data].own(std::vector<short>(samples, 7),
                                                                 keel::data_wrappers::v2::DataSetType::Int16);
    read.metadata.insert("duration", std::uint64_t{samples});
    read.metadata.insert("daq_offset", 1.f);
    read.metadata.insert("daq_scaling", 1.f);
    read.metadata.insert("sampling_rate", 5000.f);
    if (!full_metadata) {
        read.metadata.insert("read_id", std::string("read-id"));
        read.metadata.insert("strand_id", std::string("strand-id"));
        return read;
    }
    // What a sequencer's read carries: a UUID read id, and run id, kit, flow cell and end reason.
    read.metadata.insert("read_id", std::string("0a1b2c3d-4e5f-6789-abcd-ef0123456789"));
    read.metadata.insert("strand_id", std::string("0a1b2c3d-4e5f-6789-abcd-ef0123456789"));
    read.metadata.insert("run_id", std::string("f3c6b6e0a1d24c8e9b7a5d4c3b2a1f0e9d8c7b6a"));
    read.metadata.insert("channel", std::int32_t{1});
    read.metadata.insert("mux", std::int32_t{1});
    read.metadata.insert("sequencing_kit", std::string("sqk-lsk114"));
    read.metadata.insert("flow_cell_product_code", std::string("flo-pro114m"));
    read.metadata.insert("end_reason", std::string("signal_positive"));
    return read;
}

// The read buffer's path: a block of a read holder, built into a builder of `capacity`.
template <typename Capacity>
void append_read_block(benchmark::State& state, bool full_metadata, Capacity capacity) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const interfaces::ReadHolder read = holder(samples, full_metadata);
    std::size_t frame_bytes = 0;
    for (auto _ : state) {
        flatbuffers::FlatBufferBuilder builder(capacity(read, samples));
        const auto block = ipc_tools::append_read_block_data(builder, read, samples, 0, 1, 0);
        const skiff_ipc::ProtocolVersion version(22, 0, 0);
        builder.Finish(skiff_ipc::CreateMessageData(builder, &version, builder.CreateString("conn"),
                                                    skiff_ipc::Content::ReadBlockData, block.Union()),
                       "0022");
        ipc_tools::Message message(builder);
        frame_bytes = message.size();
        benchmark::DoNotOptimize(message.size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
    // A frame larger than the capacity asked for means the builder grew (and copied).
    state.counters["frame_over_capacity"] =
        static_cast<double>(frame_bytes) - static_cast<double>(capacity(read, samples));
}

// The capacity the block had before: the samples plus 236 bytes, too little for a real
// read's texts.
std::size_t fixed_slack(const interfaces::ReadHolder&, std::size_t samples) { return (samples + 118) * 2; }
// The capacity the read buffer asks for now: sized from the read's texts.
std::size_t from_texts(const interfaces::ReadHolder& read, std::size_t samples) {
    return ipc_tools::read_block_capacity(read, samples) + 128 + 4;
}

void BM_append_read_block(benchmark::State& state) { append_read_block(state, false, fixed_slack); }
void BM_append_full_read_block_fixed_slack(benchmark::State& state) { append_read_block(state, true, fixed_slack); }
void BM_append_full_read_block_sized(benchmark::State& state) { append_read_block(state, true, from_texts); }
BENCHMARK(BM_append_read_block)->Arg(4000)->Arg(256000);
BENCHMARK(BM_append_full_read_block_fixed_slack)->Arg(4000)->Arg(256000);
BENCHMARK(BM_append_full_read_block_sized)->Arg(4000)->Arg(256000);

// The peer of every build: one copy of the same bytes into a buffer of the same size.
void BM_memcpy(benchmark::State& state) {
    const std::vector<std::int16_t> samples(static_cast<std::size_t>(state.range(0)), 7);
    for (auto _ : state) {
        std::unique_ptr<std::int16_t[]> copy(new std::int16_t[samples.size()]);
        std::memcpy(copy.get(), samples.data(), samples.size() * sizeof(std::int16_t));
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_memcpy)->Arg(4000)->Arg(256000);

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
