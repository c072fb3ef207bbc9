// A deterministic mutation run of the wire fuzz target: valid frames and texts of every
// kind, and alignment files (valid and damaged BGZF blocks, BAM records and files, index
// files), mutated by bit flips, truncation, splicing and byte overwrites. Under the
// sanitizer build it finds reads outside the input; in any build it finds crashes and hangs.
//
//   wire_fuzz_smoke [ITERATIONS]

#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"
#include "ipc_tools/ipc_tools.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(ipc_tools::Message message) {
    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    return Bytes(frame.data<std::uint8_t>(), frame.data<std::uint8_t>() + frame.size());
}

Bytes finish(flatbuffers::FlatBufferBuilder& builder, skiff_ipc::Content type, flatbuffers::Offset<void> content) {
    const skiff_ipc::ProtocolVersion version(22, 0, 0);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, builder.CreateString("client_1"), type, content),
                   "0022");
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

void put_le(Bytes& bytes, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

Bytes bgzf(const Bytes& input) {
    Bytes packed;
    std::string error;
    keel::bgzf::pack_BGZF_blocks(packed, input, error);
    return packed;
}

// Alignment-file inputs: records, blocks and files, valid and with the damage a reader
// must report (truncated blocks, a bad CRC, BSIZE under 25, lengths that run past the data).
std::vector<Bytes> alignment_file_seeds() {
    const keel::bam::RefSeqList references = {{"chr1", 1000}, {"chr2", 500}};
    Bytes records;
    for (const std::string line :
         {"r1\t99\tchr1\t10\t60\t2S3M1I2M\t=\t40\t35\tACGTACGT\t!!!!!!!!\tNM:i:1\tXA:A:q\tXF:f:0.5\tXZ:Z:t\t"
          "XH:H:1F\tXB:B:s,-2,3\tXC:B:f,1.5",
          "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGCG\t+++++\tMM:Z:C+m?,0,0;\tML:B:C,200,10\tMN:i:5\tmv:B:c,5,1,0,0,1"}) {
        keel::bam::BamRecord record;
        Bytes bytes;
        std::string error;
        keel::bam::util::parse_sam_line_to_bam_record(line, record, references, error);
        record.serialise(bytes, error);
        records.insert(records.end(), bytes.begin(), bytes.end());
    }
    Bytes past_the_end = records;
    past_the_end[22] = 0x10;  // l_seq of the first record: far more bases than there are bytes

    Bytes header = {'B', 'A', 'M', 1};
    const std::string text = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";
    put_le(header, text.size(), 4);
    header.insert(header.end(), text.begin(), text.end());
    put_le(header, references.size(), 4);
    for (const auto& reference : references) {
        put_le(header, reference.name.size() + 1, 4);
        header.insert(header.end(), reference.name.begin(), reference.name.end());
        header.push_back(0);
        put_le(header, reference.length, 4);
    }
    const Bytes eof(keel::bgzf::eof_block().begin(), keel::bgzf::eof_block().end());
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const Bytes block = bgzf(records);
    Bytes bad_crc = block;
    bad_crc[bad_crc.size() - 8] ^= 0x40;
    Bytes small_bsize = block;
    small_bsize[16] = 20;
    small_bsize[17] = 0;

    Bytes index = {'B', 'A', 'I', 1};
    put_le(index, 1, 4);                                   // n_ref
    put_le(index, 2, 4);                                   // n_bin
    put_le(index, 4681, 4), put_le(index, 1, 4);           // a bin of one chunk
    put_le(index, 100 << 16, 8), put_le(index, 200 << 16 | 5, 8);
    put_le(index, 37450, 4), put_le(index, 2, 4);          // the pseudo-bin
    put_le(index, 100 << 16, 8), put_le(index, 200 << 16 | 5, 8), put_le(index, 2, 8), put_le(index, 0, 8);
    put_le(index, 1, 4), put_le(index, 100 << 16, 8);      // one linear interval
    put_le(index, 1, 8);                                   // n_no_coor

    return {
        records,
        past_the_end,
        block,
        Bytes(block.begin(), block.end() - 5),
        bad_crc,
        small_bsize,
        join({bgzf(header), bgzf(records), eof}),
        join({bgzf(header), bgzf(past_the_end), eof}),
        join({bgzf(join({header, records})), eof}),
        index,
        Bytes(index.begin(), index.end() - 12),
    };
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> result;
    for (int type = 0; type < ipc_tools::NUM_MESSAGE_TYPES; ++type) {
        const auto t = static_cast<ipc_tools::MessageType>(type);
        if (ipc_tools::is_simple_request(t) || ipc_tools::is_simple_reply(t)) {
            result.push_back(frame_of(ipc_tools::Message(t, "id", 3, ">client_uid=a>server_version=b>minimap_version=c")));
        }
    }
    {
        flatbuffers::FlatBufferBuilder b;
        std::vector<flatbuffers::Offset<skiff_ipc::BarcodeKitDefinition>> kits{
            skiff_ipc::CreateBarcodeKitDefinitionDirect(b, "K", true, true, 1, 12, "barcode%02i")};
        std::vector<flatbuffers::Offset<skiff_ipc::ConfigEntry>> configs{skiff_ipc::CreateConfigEntryDirect(b, "c", "m", true)};
        std::vector<flatbuffers::Offset<skiff_ipc::IndexEntry>> indices{skiff_ipc::CreateIndexEntryDirect(b, "/r.fa", "@HD\n")};
        result.push_back(finish(b, skiff_ipc::Content::ConfigData,
                                skiff_ipc::CreateConfigDataDirect(b, &configs, &indices, nullptr, &kits).Union()));
    }
    {
        flatbuffers::FlatBufferBuilder b;
        std::vector<flatbuffers::Offset<skiff_ipc::ClientStatsData>> clients{skiff_ipc::CreateClientStatsData(b, 1, 2)};
        result.push_back(
            finish(b, skiff_ipc::Content::ServerStats, skiff_ipc::CreateServerStatsDirect(b, 1, 2, 3, 4, &clients).Union()));
    }
    {
        flatbuffers::FlatBufferBuilder b;
        const std::vector<std::uint8_t> moves{1, 0, 1, 1}, probs{10, 200, 30, 40};
        const auto mods = skiff_ipc::CreateBaseModDataDirect(b, "AC", "6mA 5mC", "_CG", &probs);
        const auto barcoding = skiff_ipc::CreateBarcodeArrangementResultsDirect(
            b, 1, 2, "barcode01", "K", "var", 0.5f, skiff_ipc::CreateBarcodeResults(b, 0, 0.9f, 3, 24),
            skiff_ipc::CreateBarcodeResults(b, 0, 0.8f, 40, 24));
        std::vector<flatbuffers::Offset<skiff_ipc::AlignmentResults>> alignments{
            skiff_ipc::CreateAlignmentResultsDirect(b, "chr1", 1, 9, 0, 8, 8, 0, 0, 8, 8, 1.f, 1.f, 1.f, 30,
                                                    "read\t0\tchr1\t2\t60\t8M\t*\t0\t0\tACGTACGT\t*", 0, nullptr, '+')};
        const auto called = skiff_ipc::CreateCalledBlockDataDirect(b, 4, 4, 12.f, 1.f, 1.f, 5, 0, "ACGT", "++++", "dna",
                                                                   0, &moves, mods, barcoding, &alignments);
        const std::vector<std::int16_t> samples{1, 2, 3};
        const auto block = skiff_ipc::CreateReadBlockDataDirect(b, skiff_ipc::ReadBlockType::RETURN_FIRST_CALLED_BLOCK, 7,
                                                                0, 1, 3, 0.f, 1.f, "read", &samples, called);
        result.push_back(finish(b, skiff_ipc::Content::ReadBlockData, block.Union()));
        std::vector<flatbuffers::Offset<skiff_ipc::ReadBlockData>> blocks{block};
        flatbuffers::FlatBufferBuilder c;
        // A batch of one block with the same content, rebuilt in a builder of its own.
        const auto called_c = skiff_ipc::CreateCalledBlockDataDirect(c, 4, 4, 12.f, 1.f, 1.f, 5, 0, "ACGT", "++++");
        std::vector<flatbuffers::Offset<skiff_ipc::ReadBlockData>> batch_blocks{skiff_ipc::CreateReadBlockDataDirect(
            c, skiff_ipc::ReadBlockType::RETURN_FIRST_CALLED_BLOCK, 8, 0, 1, 0, 0.f, 1.f, "r2", nullptr, called_c)};
        result.push_back(finish(c, skiff_ipc::Content::ReadBatchData,
                                skiff_ipc::CreateReadBatchDataDirect(c, skiff_ipc::ReadBatchType::RETURN_COMPLETED_BATCH,
                                                                     &batch_blocks)
                                    .Union()));
    }
    for (const std::string text :
         {">client_uid=a>server_version=b>minimap_version=c", "cfg:>timeout_interval=30>client_name=me>move_enabled=1",
          R"({"ServerInformation":{"CUDA Devices":{"n":2,"d0":{"name":"A"},"d1":{"name":"B"}}}})"}) {
        result.emplace_back(text.begin(), text.end());
    }
    for (Bytes& seed : alignment_file_seeds()) {
        result.push_back(std::move(seed));
    }
    return result;
}

Bytes mutate(const Bytes& seed, const std::vector<Bytes>& all, std::mt19937& random) {
    Bytes bytes = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const std::size_t pos = random() % bytes.size();
        switch (random() % 6) {
            case 0: bytes[pos] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
            case 1: bytes[pos] = static_cast<std::uint8_t>(random()); break;
            case 2: bytes.resize(pos); break;
            case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(random())); break;
            case 4: {
                const auto& other = all[random() % all.size()];
                if (!other.empty()) {
                    const std::size_t from = random() % other.size();
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pos), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                }
                break;
            }
            default: {
                // Overwrite a 32-bit offset-sized run with an extreme value.
                const std::uint32_t values[] = {0, 0xffffffffu, 0x7fffffffu, 4, 0x80000000u};
                const auto value = values[random() % 5];
                for (std::size_t i = 0; i < 4 && pos + i < bytes.size(); ++i) {
                    bytes[pos + i] = static_cast<std::uint8_t>(value >> (8 * i));
                }
                break;
            }
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
    const auto all = seeds();
    std::mt19937 random(12345);
    for (const auto& seed : all) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
    }
    for (long i = 0; i < iterations; ++i) {
        const auto input = mutate(all[static_cast<std::size_t>(i) % all.size()], all, random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::cout << "wire_fuzz_smoke: " << all.size() << " seeds, " << iterations << " mutated inputs, no fault\n";
    return 0;
}
