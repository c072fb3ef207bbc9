// POD5 files written for trying the tools without a sequencer (ferry-simulate): the layout
// that pod5_files.cpp reads, with the reads table's usual columns and names. The reads are
// held until close(), which writes the whole file. Signal is VBZ-compressed, or stored plain
// as a list of 16-bit samples per chunk.

#include "signal_files/arrow_ipc_generated.h"
#include "signal_files/pod5_footer_generated.h"
#include "signal_files/signal_files_impl.h"

#include <flatbuffers/flatbuffers.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <tuple>

namespace ferry_files {
namespace {

namespace ipc = arrow_ipc;
using Buffer = std::vector<std::uint8_t>;

// Written twice by close(): as the first eight bytes of the file and again as its last eight.
constexpr std::uint8_t signature[8] = {0x8b, 'P', 'O', 'D', '\r', '\n', 0x1a, '\n'};
// Writers cut reads into chunks of a few seconds of signal; a batch holds this many rows.
constexpr std::size_t chunk_samples = 102400;
// Both the signal table and the reads table are cut into Arrow record batches of at most this many
// rows. For example, 2500 chunks become batches of 1000, 1000 and 500 rows.
constexpr std::size_t batch_rows = 1000;

// Copies the value's in-memory bytes as they are, so on a little-endian host
// append<std::int32_t>(out, 8) adds 08 00 00 00.
template <typename T>
void append(Buffer& out, T value) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), at, at + sizeof value);
}

// Rounds the size up to a multiple of `to`, filling with zero bytes. A size of 13 becomes 16, and
// a size of 16 stays as it is.
void pad(Buffer& out, std::size_t to = 8) {
    out.resize((out.size() + to - 1) / to * to, 0);
}

// VBZ: zig-zag deltas, a 16-bit stream-VByte coding (a bit per value: one byte or two), zstd.
Buffer compress_chunk(const std::int16_t* samples, std::size_t count) {
    // Lays out the stream as key bytes, one flag bit per sample, followed by the data bytes. There
    // are (count + 7) / 8 key bytes, so 10 samples need 2. The data bytes are pushed after the
    // keys, and the reserve covers the worst case of two bytes per sample.
    Buffer stream((count + 7) / 8, 0);
    stream.reserve(stream.size() + count * 2);
    // Starting from 0 makes the first delta equal to the first sample itself.
    std::uint16_t previous = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        // The subtraction is done in unsigned 16 bits so it wraps instead of overflowing. A sample
        // of 32767 followed by -32768 gives 0x8000 - 0x7FFF, a delta of 1.
        const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(value - previous));
        previous = value;
        // Zig-zag mapping puts small magnitudes of either sign into small unsigned values. A delta
        // of 3 gives 6 ^ 0 = 6. A delta of -3 gives 0xFFFA ^ 0xFFFF = 5, because the arithmetic
        // shift yields all ones for a negative delta.
        const auto coded = static_cast<std::uint16_t>((static_cast<std::uint16_t>(delta) << 1) ^
                                                      static_cast<std::uint16_t>(delta >> 15));
        // A coded value that does not fit in one byte sets bit i % 8 of key byte i / 8 and is
        // stored low byte first. Sample 9, for example, sets bit 1 of key byte 1.
        if (coded > 0xFF) {
            stream[i / 8] = static_cast<std::uint8_t>(stream[i / 8] | (1u << (i % 8)));
            stream.push_back(static_cast<std::uint8_t>(coded & 0xFF));
            stream.push_back(static_cast<std::uint8_t>(coded >> 8));
        } else {
            stream.push_back(static_cast<std::uint8_t>(coded));
        }
    }
    // The output is sized by ZSTD_compressBound so that one call at level 1 always has room. If
    // zstd reports an error, the returned chunk is empty.
    Buffer out(ZSTD_compressBound(stream.size()));
    const std::size_t size = ZSTD_compress(out.data(), out.size(), stream.data(), stream.size(), 1);
    out.resize(ZSTD_isError(size) != 0 ? 0 : size);
    return out;
}

// One column of a batch being written: its nodes and buffers in the order Arrow lays them.
struct ColumnData {
    // Nodes are listed parent first, then child. The null count is always 0 here, which is why
    // every validity buffer below can be left empty.
    std::vector<std::pair<std::int64_t, std::int64_t>> nodes;  // length, null count
    // Buffers are listed in Arrow order: validity, then offsets or values, then the same for any
    // child. record_batch flattens them into one list in this order.
    std::vector<Buffer> buffers;
};

// A primitive column: one node, an empty validity buffer, and the values copied as raw bytes. Its
// element type must match the bit width and sign declared for the field in the schema.
template <typename T>
ColumnData fixed(const std::vector<T>& values) {
    ColumnData column;
    column.nodes.emplace_back(static_cast<std::int64_t>(values.size()), 0);
    Buffer data(values.size() * sizeof(T));
    if (!values.empty()) {
        std::memcpy(data.data(), values.data(), data.size());
    }
    column.buffers = {Buffer{}, std::move(data)};
    return column;
}

// FixedSizeBinary(16) data: the ids are concatenated with no offsets, 16 bytes per row.
ColumnData uuids(const std::vector<std::array<std::uint8_t, 16>>& ids) {
    ColumnData column;
    column.nodes.emplace_back(static_cast<std::int64_t>(ids.size()), 0);
    Buffer data;
    for (const auto& id : ids) {
        data.insert(data.end(), id.begin(), id.end());
    }
    column.buffers = {Buffer{}, std::move(data)};
    return column;
}

// Variable-length binary: n + 1 offsets, starting at 0, each marking the end of one value. Values
// "ab", "" and "c" give offsets 0, 2, 2, 3 and data "abc". Offset is std::int32_t for Utf8 and
// Binary, and std::int64_t for LargeBinary.
template <typename Offset>
ColumnData binaries(const std::vector<Buffer>& values) {
    ColumnData column;
    column.nodes.emplace_back(static_cast<std::int64_t>(values.size()), 0);
    Buffer offsets;
    Buffer data;
    append<Offset>(offsets, 0);
    for (const auto& value : values) {
        data.insert(data.end(), value.begin(), value.end());
        append<Offset>(offsets, static_cast<Offset>(data.size()));
    }
    column.buffers = {Buffer{}, std::move(offsets), std::move(data)};
    return column;
}

// A List of uint64 with int32 offsets counted in items. The child column is built by fixed(), and
// its node and buffers are appended after the parent's. Rows {1,2} and {3} give offsets 0, 2, 3
// and items 1, 2, 3.
ColumnData lists(const std::vector<std::vector<std::uint64_t>>& values) {
    ColumnData column;
    column.nodes.emplace_back(static_cast<std::int64_t>(values.size()), 0);
    Buffer offsets;
    std::vector<std::uint64_t> items;
    append<std::int32_t>(offsets, 0);
    for (const auto& value : values) {
        items.insert(items.end(), value.begin(), value.end());
        append<std::int32_t>(offsets, static_cast<std::int32_t>(items.size()));
    }
    ColumnData child = fixed(items);
    column.buffers = {Buffer{}, std::move(offsets)};
    column.nodes.push_back(child.nodes[0]);
    column.buffers.insert(column.buffers.end(), child.buffers.begin(), child.buffers.end());
    return column;
}

// Plain signal: a large list of 16-bit samples per chunk (each chunk's bytes as they are).
ColumnData plain_lists(const std::vector<Buffer>& chunks) {
    // A LargeList whose int64 offsets count samples, not bytes, because each chunk's byte size is
    // divided by two. Chunks of 102400 and 500 samples give offsets 0, 102400, 102900 and a child
    // node of length 102900.
    ColumnData column;
    column.nodes.emplace_back(static_cast<std::int64_t>(chunks.size()), 0);
    Buffer offsets;
    Buffer samples;
    append<std::int64_t>(offsets, 0);
    for (const auto& chunk : chunks) {
        samples.insert(samples.end(), chunk.begin(), chunk.end());
        append<std::int64_t>(offsets, static_cast<std::int64_t>(samples.size() / sizeof(std::int16_t)));
    }
    column.nodes.emplace_back(static_cast<std::int64_t>(samples.size() / sizeof(std::int16_t)), 0);
    // The parent's validity and offsets come first, then the child's empty validity and the sample
    // bytes, matching the node order above.
    column.buffers = {Buffer{}, std::move(offsets), Buffer{}, std::move(samples)};
    return column;
}

// Schema fields.
using FieldOffset = flatbuffers::Offset<ipc::Field>;

// Every field is written as nullable. A dictionary id of 0 or more attaches a dictionary encoding
// with a signed 16-bit index, not ordered, so the column's data must hold std::int16_t indices.
FieldOffset field(flatbuffers::FlatBufferBuilder& b, const char* name, ipc::Type type, flatbuffers::Offset<void> table,
                  std::vector<FieldOffset> children = {}, std::int64_t dictionary = -1) {
    // The name, children and encoding are all built before CreateField, because FlatBufferBuilder
    // cannot start a table while another is being built. For the same reason, callers build
    // `table` as an argument before this body runs.
    const auto name_offset = b.CreateString(name);
    const auto children_offset = b.CreateVector(children);
    flatbuffers::Offset<ipc::DictionaryEncoding> encoding;
    if (dictionary >= 0) {
        const auto index = ipc::CreateInt(b, 16, true);
        encoding = ipc::CreateDictionaryEncoding(b, dictionary, index, false);
    }
    return ipc::CreateField(b, name_offset, true, type, table, encoding, children_offset);
}

FieldOffset int_field(flatbuffers::FlatBufferBuilder& b, const char* name, int bits, bool is_signed) {
    return field(b, name, ipc::Type::Int, ipc::CreateInt(b, bits, is_signed).Union());
}

FieldOffset float_field(flatbuffers::FlatBufferBuilder& b, const char* name) {
    return field(b, name, ipc::Type::FloatingPoint, ipc::CreateFloatingPoint(b, ipc::Precision::Single).Union());
}

// reads_table uses dictionary ids 0 and 1. Without an id, the field is plain Utf8 and its column
// takes int32 offsets from binaries().
FieldOffset text_field(flatbuffers::FlatBufferBuilder& b, const char* name, std::int64_t dictionary = -1) {
    return field(b, name, ipc::Type::Utf8, ipc::CreateUtf8(b).Union(), {}, dictionary);
}

FieldOffset uuid_field(flatbuffers::FlatBufferBuilder& b) {
    return field(b, "read_id", ipc::Type::FixedSizeBinary, ipc::CreateFixedSizeBinary(b, 16).Union());
}

using SchemaMaker = std::function<flatbuffers::Offset<ipc::Schema>(flatbuffers::FlatBufferBuilder&)>;

// An Arrow IPC file: the schema, the dictionaries and the batches, then the footer.
class ArrowWriter {
public:
    // The file magic and its two padding bytes are written first, then the schema message at once,
    // so the schema always comes before any dictionary or batch. The schema maker is kept rather
    // than its result because offsets belong to one builder, and finish() must rebuild the schema
    // in a new builder for the footer.
    explicit ArrowWriter(SchemaMaker schema) : m_schema(std::move(schema)) {
        m_out.insert(m_out.end(), {'A', 'R', 'R', 'O', 'W', '1', 0, 0});
        flatbuffers::FlatBufferBuilder b;
        const auto schema_offset = m_schema(b);
        b.Finish(ipc::CreateMessage(b, ipc::MetadataVersion::V5, ipc::MessageHeader::Schema, schema_offset.Union(), 0));
        message(b, {});
    }

    // Encodes the strings as a one-column Utf8 record batch wrapped in a non-delta
    // DictionaryBatch. Its block is kept for the footer, apart from the record batches. Entry i of
    // `values` is what index i in the encoded column means.
    void dictionary(std::int64_t id, const std::vector<std::string>& values) {
        std::vector<Buffer> bytes;
        for (const auto& value : values) {
            bytes.emplace_back(value.begin(), value.end());
        }
        const ColumnData column = binaries<std::int32_t>(bytes);
        flatbuffers::FlatBufferBuilder b;
        Buffer body;
        const auto batch = record_batch(b, static_cast<std::int64_t>(values.size()), {column}, body);
        b.Finish(ipc::CreateMessage(b, ipc::MetadataVersion::V5, ipc::MessageHeader::DictionaryBatch,
                                    ipc::CreateDictionaryBatch(b, id, batch, false).Union(),
                                    static_cast<std::int64_t>(body.size())));
        m_dictionaries.push_back(message(b, body));
    }

    // `columns` must follow the schema's field order, and `rows` is the row count of the batch.
    // The message goes straight into m_out, and its block is kept for the footer.
    void batch(std::int64_t rows, const std::vector<ColumnData>& columns) {
        flatbuffers::FlatBufferBuilder b;
        Buffer body;
        const auto batch_offset = record_batch(b, rows, columns, body);
        b.Finish(ipc::CreateMessage(b, ipc::MetadataVersion::V5, ipc::MessageHeader::RecordBatch, batch_offset.Union(),
                                    static_cast<std::int64_t>(body.size())));
        m_batches.push_back(message(b, body));
    }

    // The footer repeats the schema and lists the dictionary and record batch blocks. It is
    // written as a bare flatbuffer, not as a message, followed by its int32 size and the closing
    // magic. m_out is moved out, so this is called once, after every dictionary and batch.
    Buffer finish() {
        flatbuffers::FlatBufferBuilder b;
        const auto schema_offset = m_schema(b);
        const auto dictionaries = b.CreateVectorOfStructs(m_dictionaries);
        const auto batches = b.CreateVectorOfStructs(m_batches);
        b.Finish(ipc::CreateFooter(b, ipc::MetadataVersion::V5, schema_offset, dictionaries, batches));
        m_out.insert(m_out.end(), b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        append<std::int32_t>(m_out, static_cast<std::int32_t>(b.GetSize()));
        m_out.insert(m_out.end(), {'A', 'R', 'R', 'O', 'W', '1'});
        return std::move(m_out);
    }

private:
    // Each buffer's offset is counted from the start of the body, and its recorded length is the
    // unpadded size. Padding after every buffer keeps the next one 8-byte aligned: a 12-byte
    // buffer at 0 puts the next buffer at 16. An empty validity buffer is recorded with length 0
    // and adds no bytes.
    static flatbuffers::Offset<ipc::RecordBatch> record_batch(flatbuffers::FlatBufferBuilder& b, std::int64_t rows,
                                                              const std::vector<ColumnData>& columns, Buffer& body) {
        std::vector<ipc::FieldNode> nodes;
        std::vector<ipc::Buffer> buffers;
        for (const auto& column : columns) {
            for (const auto& [length, nulls] : column.nodes) {
                nodes.emplace_back(length, nulls);
            }
            for (const auto& buffer : column.buffers) {
                buffers.emplace_back(static_cast<std::int64_t>(body.size()), static_cast<std::int64_t>(buffer.size()));
                body.insert(body.end(), buffer.begin(), buffer.end());
                pad(body);
            }
        }
        const auto nodes_offset = b.CreateVectorOfStructs(nodes);
        const auto buffers_offset = b.CreateVectorOfStructs(buffers);
        return ipc::CreateRecordBatch(b, rows, nodes_offset, buffers_offset);
    }

    // Writes an encapsulated message and its body; returns its block.
    ipc::Block message(const flatbuffers::FlatBufferBuilder& b, const Buffer& body) {
        // The block's offset points at the continuation marker, where the encapsulated message
        // begins.
        const std::int64_t offset = static_cast<std::int64_t>(m_out.size());
        Buffer metadata(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        // The metadata is padded to 8 bytes. Together with the 8-byte magic, the 8-byte prefix and
        // the per-buffer padding, this keeps every body 8-byte aligned in the file.
        pad(metadata);
        // The message prefix is the continuation marker 0xFFFFFFFF, then the padded metadata
        // length as int32.
        append<std::uint32_t>(m_out, 0xFFFFFFFFu);
        append<std::int32_t>(m_out, static_cast<std::int32_t>(metadata.size()));
        m_out.insert(m_out.end(), metadata.begin(), metadata.end());
        m_out.insert(m_out.end(), body.begin(), body.end());
        // The block's metadata length includes the 8-byte prefix. A 200-byte flatbuffer, already a
        // multiple of 8, is recorded as 208.
        return ipc::Block(offset, static_cast<std::int32_t>(metadata.size() + 8), static_cast<std::int64_t>(body.size()));
    }

    SchemaMaker m_schema;
    // The whole Arrow file built so far; the constructor, dictionary(), batch() and finish()
    // append to it in call order.
    Buffer m_out;
    std::vector<ipc::Block> m_dictionaries;
    std::vector<ipc::Block> m_batches;
};

// Hex digits in either case are accepted, and dashes are skipped wherever they appear. Exactly 32
// digits are required: a 33rd digit fails at once, and fewer than 32 fail at the end.
bool parse_uuid(const std::string& text, std::array<std::uint8_t, 16>& out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '-') {
            continue;
        }
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0 || n >= 32) {
            return false;
        }
        // An even digit count sets the high nibble and clears the low one; an odd count ORs in the
        // low nibble. So "0f" gives 0x0f.
        out[n / 2] = static_cast<std::uint8_t>(n % 2 == 0 ? digit << 4 : out[n / 2] | digit);
        ++n;
    }
    return n == 32;
}

// One row of the reads table, held until close(). `chunks` holds the signal table row numbers of
// the read's chunks, in signal order.
struct PendingRead {
    std::array<std::uint8_t, 16> id{};
    std::vector<std::uint64_t> chunks;
    std::uint32_t read_number = 0;
    std::uint64_t start = 0;
    float median_before = 0;
    std::uint64_t samples = 0;
    std::uint16_t channel = 0;
    std::uint8_t well = 0;
    float offset = 0;
    // The calibration scale computed in write(): range divided by digitisation.
    float scale = 0;
    // Index into m_end_reasons, written as the index of dictionary 0.
    std::int16_t end_reason = 0;
    // Index into m_runs, written as the index of dictionary 1.
    std::int16_t run = 0;
};

// One row of the run info table. A Run is recorded for each distinct run id, from the first read
// that names it.
struct Run {
    std::string id;
    double digitisation = 0;
    double sampling_rate = 0;
    std::string sample_id;
    std::string flow_cell_id;
    std::int64_t start_ms = 0;  // the acquisition's start, milliseconds since 1970 (UTC)
};

class Pod5Writer final : public SignalFileWriter {
public:
    Pod5Writer(std::filesystem::path path, bool compress) : m_path(std::move(path)), m_compress(compress) {}
    // Closing here means a writer dropped without close() still writes its file, but any error is
    // lost. Call close() first to see it.
    ~Pod5Writer() override {
        std::string ignored;
        close(ignored);
    }

    // Every check that can refuse a read runs before any member changes, so a refused read adds
    // nothing to the file.
    bool write(const SignalRead& read, std::string& error) override {
        if (m_closed) {
            error = m_path.string() + ": written after close";
            return false;
        }
        PendingRead pending;
        if (!parse_uuid(read.read_id, pending.id)) {
            error = m_path.string() + ": read id " + read.read_id + " is not a UUID";
            return false;
        }
        // Digitisation divides the range below and sets the run's ADC limits, so zero or negative
        // values are refused.
        if (read.digitisation <= 0) {
            error = m_path.string() + ": read " + read.read_id + " has no digitisation";
            return false;
        }
        pending.read_number = static_cast<std::uint32_t>(read.read_number);
        pending.start = read.start_time;
        pending.median_before = static_cast<float>(read.median_before);
        pending.samples = read.signal.size();
        pending.channel = static_cast<std::uint16_t>(read.channel);
        pending.well = static_cast<std::uint8_t>(read.mux);
        pending.offset = static_cast<float>(read.offset);
        // For example, a range of 1400 with a digitisation of 2048 gives a scale of 0.68359375.
        pending.scale = static_cast<float>(read.range / read.digitisation);
        // An empty end reason is stored as "unknown". Indices follow first-seen order and are
        // shared by all reads.
        pending.end_reason = index_of(m_end_reasons, read.end_reason.empty() ? "unknown" : read.end_reason);
        pending.run = run_index(read);
        // The signal is cut into chunks of at most chunk_samples: 250000 samples give 102400,
        // 102400 and 45200. The `first == 0` test, together with the break below, gives an empty
        // signal exactly one chunk of 0 samples.
        for (std::size_t first = 0; first < read.signal.size() || first == 0; first += chunk_samples) {
            const std::size_t count = std::min(chunk_samples, read.signal.size() - first);
            // The chunk's row number in the signal table equals its position in m_chunks, because
            // signal_table() writes m_chunks in order.
            pending.chunks.push_back(m_chunks.size());
            if (m_compress) {
                m_chunks.push_back(compress_chunk(read.signal.data() + first, count));
            } else {
                // Plain chunks keep the samples' in-memory bytes; plain_lists() later turns byte
                // counts back into sample counts.
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(read.signal.data() + first);
                m_chunks.emplace_back(bytes, bytes + count * sizeof(std::int16_t));
            }
            // m_chunks, m_chunk_ids and m_chunk_samples grow together, one entry per signal table
            // row, and signal_table() slices all three with the same bounds.
            m_chunk_ids.push_back(pending.id);
            m_chunk_samples.push_back(static_cast<std::uint32_t>(count));
            if (read.signal.empty()) {
                break;
            }
        }
        m_reads.push_back(std::move(pending));
        return true;
    }

    bool close(std::string& error) override {
        if (m_closed) {
            return true;
        }
        // Setting m_closed first makes later write() calls fail and makes the destructor's close()
        // return at once, even if writing the file fails.
        m_closed = true;
        // The layout is: signature, a 16-byte mark, each table followed by padding and the mark,
        // "FOOTER" with two zero bytes, the footer flatbuffer, its int64 size, the mark, and the
        // signature again.
        Buffer file(signature, signature + sizeof signature);
        std::array<std::uint8_t, 16> mark{};
        // Each byte of the mark comes from its own random_device call. The same bytes appear as
        // the footer's identifier in UUID text form.
        std::random_device device;
        for (auto& byte : mark) {
            byte = static_cast<std::uint8_t>(device());
        }
        file.insert(file.end(), mark.begin(), mark.end());
        std::vector<std::tuple<std::int64_t, std::int64_t, pod5_footer::ContentType>> contents;
        // Records each table's offset and unpadded length before its bytes go in; these become the
        // footer's entries.
        const auto embed = [&](const Buffer& table, pod5_footer::ContentType type) {
            contents.emplace_back(static_cast<std::int64_t>(file.size()), static_cast<std::int64_t>(table.size()), type);
            file.insert(file.end(), table.begin(), table.end());
            pad(file);
            file.insert(file.end(), mark.begin(), mark.end());
        };
        // Tables are embedded as signal, run info, then reads, and the footer lists them in the
        // same order.
        embed(signal_table(), pod5_footer::ContentType::SignalTable);
        embed(run_table(), pod5_footer::ContentType::RunInfoTable);
        embed(reads_table(), pod5_footer::ContentType::ReadsTable);
        file.insert(file.end(), {'F', 'O', 'O', 'T', 'E', 'R', 0, 0});
        flatbuffers::FlatBufferBuilder b;
        std::vector<flatbuffers::Offset<pod5_footer::EmbeddedFile>> entries;
        for (const auto& [offset, length, type] : contents) {
            entries.push_back(pod5_footer::CreateEmbeddedFile(b, offset, length, pod5_footer::Format::ArrowFile, type));
        }
        const auto identifier = b.CreateString(uuid_text(mark));
        const auto software = b.CreateString("ferry-simulate");
        const auto version = b.CreateString("0.2.4");
        const auto entries_offset = b.CreateVector(entries);
        b.Finish(pod5_footer::CreateFooter(b, identifier, software, version, entries_offset));
        file.insert(file.end(), b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        // The footer's size follows it as int64, so it can be located by reading back from the end
        // of the file.
        append<std::int64_t>(file, static_cast<std::int64_t>(b.GetSize()));
        file.insert(file.end(), mark.begin(), mark.end());
        file.insert(file.end(), signature, signature + sizeof signature);

        // The whole file is built in memory and written in one call. The stream is closed before
        // it is tested, so a failed flush is reported as well.
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        out.close();
        if (!out) {
            error = "cannot write " + m_path.string();
            return false;
        }
        return true;
    }

private:
    // Lowercase hex with dashes before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12
    // digits.
    static std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) {
                text.push_back('-');
            }
            text.push_back(digits[bytes[i] >> 4]);
            text.push_back(digits[bytes[i] & 15]);
        }
        return text;
    }

    // Linear search that appends unknown values, so indices follow first-seen order: "a", "b", "a"
    // gives 0, 1, 0.
    static std::int16_t index_of(std::vector<std::string>& values, const std::string& value) {
        const auto found = std::find(values.begin(), values.end(), value);
        if (found != values.end()) {
            return static_cast<std::int16_t>(found - values.begin());
        }
        values.push_back(value);
        return static_cast<std::int16_t>(values.size() - 1);
    }

    // An empty run id becomes "unknown". Only the first read of a run sets its digitisation, rate,
    // sample, flow cell and start; later reads with the same id change nothing.
    std::int16_t run_index(const SignalRead& read) {
        const std::string id = read.run_id.empty() ? "unknown" : read.run_id;
        for (std::size_t i = 0; i < m_runs.size(); ++i) {
            if (m_runs[i].id == id) {
                return static_cast<std::int16_t>(i);
            }
        }
        // The start is converted from microseconds to milliseconds by integer division, and it is
        // 0 when epoch_microseconds gives no value.
        m_runs.push_back({id, read.digitisation, read.sampling_rate, read.sample_id, read.flow_cell_id,
                          epoch_microseconds(read.exp_start_time).value_or(0) / 1000});
        return static_cast<std::int16_t>(m_runs.size() - 1);
    }

    Buffer signal_table() const {
        const bool compress = m_compress;
        // The maker captures a copy of the flag, since ArrowWriter keeps it and calls it again in
        // finish(). Compressed chunks are LargeBinary; plain chunks are a LargeList of signed
        // 16-bit items.
        ArrowWriter writer([compress](flatbuffers::FlatBufferBuilder& b) {
            const auto signal =
                compress ? field(b, "signal", ipc::Type::LargeBinary, ipc::CreateLargeBinary(b).Union())
                         : field(b, "signal", ipc::Type::LargeList, ipc::CreateLargeList(b).Union(),
                                 {int_field(b, "item", 16, true)});
            std::vector<FieldOffset> fields = {uuid_field(b), signal, int_field(b, "samples", 32, false)};
            return ipc::CreateSchema(b, ipc::Endianness::Little, b.CreateVector(fields));
        });
        // No batch is written when there are no chunks. Every written read adds at least one
        // chunk, so this happens only when there are no reads.
        for (std::size_t first = 0; first < m_chunks.size(); first += batch_rows) {
            const std::size_t last = std::min(m_chunks.size(), first + batch_rows);
            const std::vector<std::array<std::uint8_t, 16>> ids(m_chunk_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                                                m_chunk_ids.begin() + static_cast<std::ptrdiff_t>(last));
            const std::vector<Buffer> chunks(m_chunks.begin() + static_cast<std::ptrdiff_t>(first),
                                             m_chunks.begin() + static_cast<std::ptrdiff_t>(last));
            const std::vector<std::uint32_t> samples(m_chunk_samples.begin() + static_cast<std::ptrdiff_t>(first),
                                                     m_chunk_samples.begin() + static_cast<std::ptrdiff_t>(last));
            // Columns follow the schema's order: read_id, signal, samples.
            writer.batch(static_cast<std::int64_t>(last - first),
                         {uuids(ids), compress ? binaries<std::int64_t>(chunks) : plain_lists(chunks), fixed(samples)});
        }
        return writer.finish();
    }

    Buffer run_table() const {
        ArrowWriter writer([](flatbuffers::FlatBufferBuilder& b) {
            // The batch at the end lists columns in this same order. adc_max takes `highs` and
            // adc_min takes `lows`.
            std::vector<FieldOffset> fields = {
                text_field(b, "acquisition_id"),
                field(b, "acquisition_start_time", ipc::Type::Timestamp,
                      ipc::CreateTimestamp(b, ipc::TimeUnit::Millisecond, b.CreateString("UTC")).Union()),
                int_field(b, "adc_max", 16, true),
                int_field(b, "adc_min", 16, true),
                text_field(b, "flow_cell_id"),
                text_field(b, "sample_id"),
                int_field(b, "sample_rate", 16, false)};
            return ipc::CreateSchema(b, ipc::Endianness::Little, b.CreateVector(fields));
        });
        std::vector<Buffer> ids;
        std::vector<std::int16_t> highs;
        std::vector<std::int16_t> lows;
        std::vector<std::uint16_t> rates;
        std::vector<std::int64_t> starts;
        std::vector<Buffer> flow_cells;
        std::vector<Buffer> samples;
        for (const auto& run : m_runs) {
            ids.emplace_back(run.id.begin(), run.id.end());
            starts.push_back(run.start_ms);
            flow_cells.emplace_back(run.flow_cell_id.begin(), run.flow_cell_id.end());
            samples.emplace_back(run.sample_id.begin(), run.sample_id.end());
            // A digitisation of 2^n spans -2^(n-1) to 2^(n-1) - 1.
            const auto digitisation = static_cast<std::int32_t>(run.digitisation);
            // For example, a digitisation of 8192 gives adc_min -4096 and adc_max 4095.
            lows.push_back(static_cast<std::int16_t>(-(digitisation / 2)));
            highs.push_back(static_cast<std::int16_t>(digitisation - digitisation / 2 - 1));
            // The sampling rate is truncated to an unsigned 16-bit value to match the field's
            // width.
            rates.push_back(static_cast<std::uint16_t>(run.sampling_rate));
        }
        // All runs go into a single batch, which is written even when there are none.
        writer.batch(static_cast<std::int64_t>(m_runs.size()),
                     {binaries<std::int32_t>(ids), fixed(starts), fixed(highs), fixed(lows),
                      binaries<std::int32_t>(flow_cells), binaries<std::int32_t>(samples), fixed(rates)});
        return writer.finish();
    }

    Buffer reads_table() const {
        ArrowWriter writer([](flatbuffers::FlatBufferBuilder& b) {
            // The signal list's items are signal table row numbers, which is why its child type is
            // unsigned 64-bit, matching PendingRead::chunks.
            const auto item = int_field(b, "item", 64, false);
            std::vector<FieldOffset> fields = {
                uuid_field(b),
                field(b, "signal", ipc::Type::List, ipc::CreateList(b).Union(), {item}),
                int_field(b, "read_number", 32, false),
                int_field(b, "start", 64, false),
                float_field(b, "median_before"),
                int_field(b, "num_samples", 64, false),
                int_field(b, "channel", 16, false),
                int_field(b, "well", 8, false),
                float_field(b, "calibration_offset"),
                float_field(b, "calibration_scale"),
                text_field(b, "end_reason", 0),
                text_field(b, "run_info", 1)};
            return ipc::CreateSchema(b, ipc::Endianness::Little, b.CreateVector(fields));
        });
        // Dictionary ids 0 and 1 match the ids given to the end_reason and run_info fields. The
        // run dictionary lists run ids in m_runs order, so each stored run index names its own
        // run.
        writer.dictionary(0, m_end_reasons);
        std::vector<std::string> runs;
        for (const auto& run : m_runs) {
            runs.push_back(run.id);
        }
        writer.dictionary(1, runs);
        // The `first == 0` test, together with the break below, writes one empty batch when there
        // are no reads, so the table always holds a batch.
        for (std::size_t first = 0; first < m_reads.size() || first == 0; first += batch_rows) {
            const std::size_t last = std::min(m_reads.size(), first + batch_rows);
            std::vector<std::array<std::uint8_t, 16>> ids;
            std::vector<std::vector<std::uint64_t>> chunks;
            std::vector<std::uint32_t> numbers;
            std::vector<std::uint64_t> starts, samples;
            std::vector<float> medians, offsets, scales;
            std::vector<std::uint16_t> channels;
            std::vector<std::uint8_t> wells;
            std::vector<std::int16_t> reasons, run_indices;
            for (std::size_t i = first; i < last; ++i) {
                const PendingRead& read = m_reads[i];
                ids.push_back(read.id);
                chunks.push_back(read.chunks);
                numbers.push_back(read.read_number);
                starts.push_back(read.start);
                medians.push_back(read.median_before);
                samples.push_back(read.samples);
                channels.push_back(read.channel);
                wells.push_back(read.well);
                offsets.push_back(read.offset);
                scales.push_back(read.scale);
                reasons.push_back(read.end_reason);
                run_indices.push_back(read.run);
            }
            // Columns follow the schema's field order. The last two are the int16 dictionary
            // indices.
            writer.batch(static_cast<std::int64_t>(last - first),
                         {uuids(ids), lists(chunks), fixed(numbers), fixed(starts), fixed(medians), fixed(samples),
                          fixed(channels), fixed(wells), fixed(offsets), fixed(scales), fixed(reasons),
                          fixed(run_indices)});
            if (m_reads.empty()) {
                break;
            }
        }
        return writer.finish();
    }

    std::filesystem::path m_path;
    const bool m_compress;
    bool m_closed = false;
    std::vector<PendingRead> m_reads;
    std::vector<Buffer> m_chunks;
    std::vector<std::array<std::uint8_t, 16>> m_chunk_ids;
    std::vector<std::uint32_t> m_chunk_samples;
    std::vector<std::string> m_end_reasons;
    std::vector<Run> m_runs;
};

}  // namespace

std::unique_ptr<SignalFileWriter> create_pod5(const std::filesystem::path& path, const WriterOptions& options,
                                              std::string& error) {
    // Opening with truncation checks early that the path can be created, leaving an empty file
    // until close() writes it. The probe stream closes when the function returns.
    std::ofstream probe(path, std::ios::binary | std::ios::trunc);
    if (!probe) {
        error = "cannot create " + path.string();
        return nullptr;
    }
    // options.compress chooses between VBZ chunks and plain sample lists for the whole file.
    return std::make_unique<Pod5Writer>(path, options.compress);
}

}  // namespace ferry_files
