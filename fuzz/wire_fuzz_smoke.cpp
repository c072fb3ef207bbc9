// A deterministic mutation run of every fuzz entry: valid frames and texts of every kind,
// called reads and batches for the decoder, SAM records, and alignment files (valid and
// damaged BGZF blocks, BAM records and files, index files), mutated by bit flips,
// truncation, splicing and byte overwrites. Under the sanitizer build it finds reads
// outside the input; in any build it finds crashes and hangs.
//
//   wire_fuzz_smoke [ITERATIONS [SECONDS]]   at most ITERATIONS mutated inputs, and none started
//                                            after SECONDS (a slow machine runs fewer, not too long)
//   wire_fuzz_smoke --write-corpus FOLDER   the seeds, one folder per libFuzzer target

#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"
#include "ipc_tools/ipc_tools.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

// Defined by the wire_fuzz entry linked into this program, so each input here reaches every entry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// The message writes its own framing into a ZeroMQ frame, and those bytes are copied out as a
// seed.
Bytes frame_of(ipc_tools::Message message) {
    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    return Bytes(frame.data<std::uint8_t>(), frame.data<std::uint8_t>() + frame.size());
}

Bytes finish(flatbuffers::FlatBufferBuilder& builder, skiff_ipc::Content type, flatbuffers::Offset<void> content) {
    // Every seed frame carries protocol version 22.0.0 and connection id "client_1", so that much
    // of each seed is identical.
    const skiff_ipc::ProtocolVersion version(22, 0, 0);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, builder.CreateString("client_1"), type, content),
                   "0022");
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Writes the low `width` bytes of `value`, least significant first. For example, `put_le(b, 300,
// 4)` appends 2C 01 00 00.
void put_le(Bytes& bytes, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

Bytes bgzf(const Bytes& input) {
    Bytes packed;
    std::string error;
    // Packing errors are ignored; a seed that failed to pack is still a valid input.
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
        // Parse and serialise errors are ignored because these fixed lines are known to parse
        // against the two references.
        keel::bam::util::parse_sam_line_to_bam_record(line, record, references, error);
        record.serialise(bytes, error);
        records.insert(records.end(), bytes.begin(), bytes.end());
    }
    Bytes past_the_end = records;
    // In a BAM record, l_seq occupies bytes 20 to 23, so byte 22 set to 0x10 raises the first
    // record's l_seq from 8 to 0x100008, which is 1048584 bases.
    past_the_end[22] = 0x10;  // l_seq of the first record: far more bases than there are bytes

    // BAM header layout: magic, l_text and text, n_ref, then per reference a name length counting
    // the NUL, the name, the NUL and its length.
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
    // The BGZF end-of-file block goes last in each file seed, as a complete file ends.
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
    // A BGZF block ends with CRC32 and then ISIZE, four bytes each, so size minus 8 is the first
    // CRC byte; flipping bit 6 breaks the checksum only.
    bad_crc[bad_crc.size() - 8] ^= 0x40;
    Bytes small_bsize = block;
    // Bytes 16 and 17 of a BGZF header hold BSIZE, the block size minus one; 20 makes it claim
    // fewer bytes than the header alone takes.
    small_bsize[16] = 20;
    small_bsize[17] = 0;

    // BAI layout: magic, n_ref, per reference its bins (each with chunk begin/end pairs) and
    // linear offsets, then the count of unplaced reads.
    Bytes index = {'B', 'A', 'I', 1};
    put_le(index, 1, 4);                                   // n_ref
    put_le(index, 2, 4);                                   // n_bin
    put_le(index, 4681, 4), put_le(index, 1, 4);           // a bin of one chunk
    put_le(index, 100 << 16, 8), put_le(index, 200 << 16 | 5, 8);
    put_le(index, 37450, 4), put_le(index, 2, 4);          // the pseudo-bin
    put_le(index, 100 << 16, 8), put_le(index, 200 << 16 | 5, 8), put_le(index, 2, 8), put_le(index, 0, 8);
    put_le(index, 1, 4), put_le(index, 100 << 16, 8);      // one linear interval
    put_le(index, 1, 8);                                   // n_no_coor

    // Each file seed comes in a valid and a damaged form: the block cut by 5 bytes loses ISIZE and
    // one CRC byte, and the index cut by 12 loses the unplaced count and half its linear offset.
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

// A called block of one of the reads the decoder has in flight (tags 1 to 4).
flatbuffers::Offset<skiff_ipc::ReadBlockData> called_block(flatbuffers::FlatBufferBuilder& b,
                                                           skiff_ipc::ReadBlockType type, std::uint32_t tag,
                                                           std::uint32_t sub_tag, std::uint32_t num_blocks,
                                                           bool everything) {
    // With `everything` false, the base-mod, barcoding and alignment tables are left as null
    // offsets, so the decoder also sees blocks without optional tables.
    const std::vector<std::uint8_t> moves{1, 0, 1, 1}, probs{10, 200, 30, 40, 5, 6, 7, 8};
    flatbuffers::Offset<skiff_ipc::BaseModData> mods;
    flatbuffers::Offset<skiff_ipc::BarcodeArrangementResults> barcoding;
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<skiff_ipc::AlignmentResults>>> alignments;
    if (everything) {
        mods = skiff_ipc::CreateBaseModDataDirect(b, "C m", "5mC", "_:C:CG", &probs);
        barcoding = skiff_ipc::CreateBarcodeArrangementResultsDirect(
            b, 1, 2, "barcode01", "K", "front", 0.5f, skiff_ipc::CreateBarcodeResults(b, 0, 0.9f, 3, 24),
            skiff_ipc::CreateBarcodeResults(b, 0, 0.8f, 40, 24));
        std::vector<flatbuffers::Offset<skiff_ipc::AlignmentResults>> rows{
            skiff_ipc::CreateAlignmentResultsDirect(b, "chr1", 1, 9, 0, 4, 4, 0, 0, 4, 4, 1.f, 1.f, 1.f, 30,
                                                    "read\t0\tchr1\t2\t60\t4M\t*\t0\t0\tACGT\t++++", 1,
                                                    "chr1\t0\t9\tgene", '+'),
            skiff_ipc::CreateAlignmentResultsDirect(b, "chr2", 5, 9, 0, 4, 4, 0, 0, 4, 4, 1.f, 1.f, 1.f, 0,
                                                    "read\t256\tchr2\t6\t0\t4M\t*\t0\t0\t*\t*", 0, nullptr, '-', 0, true)};
        alignments = b.CreateVector(rows);
    }
    // `num_blocks` scales two counts, 4 and 200 per block, so a read stated as three blocks
    // carries 12 and 600.
    const auto called = skiff_ipc::CreateCalledBlockData(
        b, static_cast<std::uint32_t>(moves.size()), 4 * num_blocks, 12.f, 1.f, 1.f, 5, 0, b.CreateString("ACGT"),
        b.CreateString("++++"), b.CreateString("simplex"), skiff_ipc::CreateScalingDataDirect(b, 1.f, 2.f, "v1"),
        b.CreateVector(moves), mods, barcoding, alignments, b.CreateString("model"), b.CreateString(""), -1, 1,
        everything ? b.CreateString("ACGTTT") : 0);
    return skiff_ipc::CreateReadBlockDataDirect(b, type, tag, 0, num_blocks, 200 * num_blocks, 0.f, 1.f, nullptr,
                                                nullptr, called, sub_tag, ("strand-" + std::to_string(tag)).c_str(),
                                                0, 0, 0.f, 0, nullptr, nullptr, false, nullptr, nullptr, nullptr,
                                                sub_tag == 0 ? -1 : 100);
}

// Each single block gets its own builder, so every seed is a separate, complete frame.
Bytes single_block(skiff_ipc::ReadBlockType type, std::uint32_t tag, std::uint32_t sub_tag, std::uint32_t num_blocks,
                   bool everything) {
    flatbuffers::FlatBufferBuilder b;
    const auto block = called_block(b, type, tag, sub_tag, num_blocks, everything);
    return finish(b, skiff_ipc::Content::ReadBlockData, block.Union());
}

// The input layout of the decoder entry: the length of the reply, the reply, the next block.
Bytes decoder_input(const Bytes& reply, const Bytes& next = {}) {
    // For example, a 300-byte reply gives 2C 01 00 00, the reply, then `next`, the layout
    // `called_reads` splits on its stated length.
    Bytes input;
    put_le(input, reply.size(), 4);
    input.insert(input.end(), reply.begin(), reply.end());
    input.insert(input.end(), next.begin(), next.end());
    return input;
}

std::vector<Bytes> called_read_seeds() {
    using T = skiff_ipc::ReadBlockType;
    Bytes batch;
    {
        flatbuffers::FlatBufferBuilder b;
        // Tag 2 appears twice with sub-tags 0 and 1, and tag 4 is absent, so the batch mixes a
        // split read with reads that were never replied to.
        std::vector<flatbuffers::Offset<skiff_ipc::ReadBlockData>> blocks{
            called_block(b, T::RETURN_FIRST_CALLED_BLOCK, 1, 0, 1, false),
            called_block(b, T::RETURN_FIRST_CALLED_BLOCK, 2, 0, 1, true),
            called_block(b, T::RETURN_FIRST_CALLED_BLOCK, 2, 1, 1, false),
            called_block(b, T::RETURN_FIRST_CALLED_BLOCK, 3, 0, 1, false)};
        batch = finish(b, skiff_ipc::Content::ReadBatchData,
                       skiff_ipc::CreateReadBatchDataDirect(b, skiff_ipc::ReadBatchType::RETURN_COMPLETED_BATCH, &blocks)
                           .Union());
    }
    // The second seed states three blocks for tag 4 and supplies a next block, which the server
    // returns up to three times. The last seed is a NONE_PENDING reply with no block at all.
    return {
        decoder_input(single_block(T::RETURN_FIRST_CALLED_BLOCK, 1, 0, 1, true)),
        decoder_input(single_block(T::RETURN_FIRST_CALLED_BLOCK, 4, 0, 3, true),
                      single_block(T::RETURN_NEXT_CALLED_BLOCK, 4, 0, 3, true)),
        decoder_input(single_block(T::RETURN_FIRST_CALLED_BLOCK, 3, 2, 1, false)),
        decoder_input(batch),
        decoder_input(frame_of(ipc_tools::Message(ipc_tools::NONE_PENDING, "", 1, ""))),
    };
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The seeds of each libFuzzer target, by its entry's name.
std::map<std::string, std::vector<Bytes>> seeds() {
    std::map<std::string, std::vector<Bytes>> result;
    // Keys are the entry names, which `--write-corpus` turns into one folder per libFuzzer target.
    auto& frames = result["reply_frame"];
    for (int type = 0; type < ipc_tools::NUM_MESSAGE_TYPES; ++type) {
        const auto t = static_cast<ipc_tools::MessageType>(type);
        // Only message types with no structured content can be built from text and number alone,
        // so those are built generically.
        if (ipc_tools::is_simple_request(t) || ipc_tools::is_simple_reply(t)) {
            frames.push_back(frame_of(ipc_tools::Message(t, "id", 3, ">client_uid=a>server_version=b>minimap_version=c")));
        }
    }
    {
        flatbuffers::FlatBufferBuilder b;
        std::vector<flatbuffers::Offset<skiff_ipc::BarcodeKitDefinition>> kits{
            skiff_ipc::CreateBarcodeKitDefinitionDirect(b, "K", true, true, 1, 12, "barcode%02i")};
        std::vector<flatbuffers::Offset<skiff_ipc::ConfigEntry>> configs{skiff_ipc::CreateConfigEntryDirect(b, "c", "m", true)};
        std::vector<flatbuffers::Offset<skiff_ipc::IndexEntry>> indices{skiff_ipc::CreateIndexEntryDirect(b, "/r.fa", "@HD\n")};
        frames.push_back(finish(b, skiff_ipc::Content::ConfigData,
                                skiff_ipc::CreateConfigDataDirect(b, &configs, &indices, nullptr, &kits).Union()));
    }
    {
        flatbuffers::FlatBufferBuilder b;
        std::vector<flatbuffers::Offset<skiff_ipc::ClientStatsData>> clients{skiff_ipc::CreateClientStatsData(b, 1, 2)};
        frames.push_back(
            finish(b, skiff_ipc::Content::ServerStats, skiff_ipc::CreateServerStatsDirect(b, 1, 2, 3, 4, &clients).Union()));
    }
    for (const Bytes& input : called_read_seeds()) {
        // Dropping the 4-byte length prefix gives `reply_frame` the reply followed by the raw
        // next-block bytes, a frame with trailing data.
        frames.emplace_back(input.begin() + 4, input.end());  // the reply (and its next block) alone
        result["called_reads"].push_back(input);
    }
    for (const std::string text : {">client_uid=a>server_version=b>minimap_version=c",
                                   "cfg:>timeout_interval=30>client_name=me>move_enabled=1",
                                   "ferry_dna_fast:>client_name=host>align_ref=/r.fa>bed_file=/t.bed>priority=2"}) {
        result["connection_text"].push_back(text_bytes(text));
    }
    for (const std::string text :
         {R"({"ServerInformation":{"CUDA Devices":{"n":2,"d0":{"name":"A"},"d1":{"name":"B"}}}})",
          R"({"ServerInformation":{"version":"7.1","CUDA Devices":{}},"Clients":[{"id":1}]})"}) {
        result["server_state"].push_back(text_bytes(text));
    }
    for (const std::string line :
         {"r1\t99\tchr1\t10\t60\t2S3M1I2M\t=\t40\t35\tACGTACGT\t!!!!!!!!\tNM:i:1\tXA:A:q\tXF:f:0.5\tXZ:Z:t\t"
          "XH:H:1F\tXB:B:s,-2,3\tXC:B:f,1.5",
          "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGCG\t+++++\tMM:Z:C+m?,0,0;\tML:B:C,200,10\tMN:i:5\tmv:B:c,5,1,0,0,1",
          "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n"}) {
        result["sam_line"].push_back(text_bytes(line));
    }
    // This map key is replaced whole by the alignment-file seeds, not appended to.
    result["alignment_file"] = alignment_file_seeds();
    return result;
}

Bytes mutate(const Bytes& seed, const std::vector<Bytes>& all, std::mt19937& random) {
    Bytes bytes = seed;
    // One to four edits; once truncation empties the input, the remaining edits are skipped, since
    // `random() % 0` would be undefined.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const std::size_t pos = random() % bytes.size();
        switch (random() % 6) {
            case 0: bytes[pos] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
            case 1: bytes[pos] = static_cast<std::uint8_t>(random()); break;
            // `pos` is below the size, so this always shortens the input, to an empty one at `pos`
            // 0.
            case 2: bytes.resize(pos); break;
            case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(random())); break;
            case 4: {
                const auto& other = all[random() % all.size()];
                if (!other.empty()) {
                    const std::size_t from = random() % other.size();
                    // Splices the tail of any seed, from any target, into this one, so inputs of
                    // one kind reach the readers of another.
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pos), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                }
                break;
            }
            default: {
                // Overwrite a 32-bit offset-sized run with an extreme value.
                const std::uint32_t values[] = {0, 0xffffffffu, 0x7fffffffu, 4, 0x80000000u};
                const auto value = values[random() % 5];
                // The value is written little-endian and cut off at the end of the input, so near
                // the end only its low bytes land.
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
    const auto by_target = seeds();
    // Corpus mode writes seeds only and runs no input.
    if (argc == 3 && std::strcmp(argv[1], "--write-corpus") == 0) {
        for (const auto& [target, inputs] : by_target) {
            const std::filesystem::path folder = std::filesystem::path(argv[2]) / target;
            std::filesystem::create_directories(folder);
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                std::ofstream(folder / ("seed-" + std::to_string(i)), std::ios::binary)
                    .write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
            }
        }
        return 0;
    }
    // `atol` turns a non-numeric argument into 0, which runs the seeds and no mutations.
    const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 0;  // 0: no time limit
    const auto started = std::chrono::steady_clock::now();
    const auto budget = std::chrono::duration<double>(seconds);
    std::vector<Bytes> all;
    for (const auto& [target, inputs] : by_target) {
        all.insert(all.end(), inputs.begin(), inputs.end());
    }
    // A fixed seed makes every run mutate the same inputs in the same order, so a finding
    // reproduces from the iteration count.
    std::mt19937 random(12345);
    for (const auto& seed : all) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
    }
    // Every seed runs whatever the budget; the mutations stop at the count or the time.
    long ran = 0;
    for (; ran < iterations; ++ran) {
        if (seconds > 0 && std::chrono::steady_clock::now() - started >= budget) {
            break;
        }
        // Mutations go round the seeds in turn, so with 20000 iterations each seed is the base of
        // about 20000 divided by the seed count.
        const auto input = mutate(all[static_cast<std::size_t>(ran) % all.size()], all, random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "wire_fuzz_smoke: " << all.size() << " seeds, " << ran << " of " << iterations
              << " mutated inputs in " << took << " s" << (ran < iterations ? " (time budget reached)" : "")
              << ", no fault\n";
    return 0;
}
