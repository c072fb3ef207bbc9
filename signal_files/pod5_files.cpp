// POD5 files: Arrow IPC files (a reads table, a signal table, a run-information table) inside a
// container that a FlatBuffers footer at the end indexes. Tables and columns are found by
// their names and types; columns this reader does not use are passed over.
//
//   signature (8) | section mark (16) | Arrow files, each padded | "FOOTER\0\0" | footer |
//   footer length (int64) | section mark (16) | signature (8)

#include "signal_files/pod5_files.h"

#include "signal_files/arrow_file.h"
#include "signal_files/pod5_footer_generated.h"
#include "signal_files/signal_files_impl.h"

#include <flatbuffers/flatbuffers.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

namespace ferry_files {
namespace {

// The eight bytes a POD5 file must carry both at its start and at its end; open_container compares
// both copies byte for byte and reads nothing else out of them.
constexpr std::uint8_t signature[8] = {0x8b, 'P', 'O', 'D', '\r', '\n', 0x1a, '\n'};
// A section mark follows the front signature and precedes the back one; the two copies must be
// equal, which ties the head of the file to its tail.
constexpr std::size_t mark_size = 16;
// Signature and mark at the front; length, mark and signature at the back.
constexpr std::size_t front_size = sizeof signature + mark_size;
// 32 bytes read from the end in this order: the int64 footer length, the mark, the signature. With
// front_size at 24, any file shorter than 56 bytes cannot hold the frame and is reported as
// truncated.
constexpr std::size_t back_size = 8 + mark_size + sizeof signature;

// Bounds on what a damaged or hostile file can make this reader allocate: 2^26 samples is
// over four hours of signal at 4 kHz in one chunk (writers cut reads into chunks of a few
// seconds), 2^28 over eighteen hours in one read.
constexpr std::uint32_t max_chunk_samples = std::uint32_t{1} << 26;
// Both limits are tested before any resize. max_chunk_samples is checked in decode_with and also
// caps the reserve in fill. max_read_samples is checked each time a chunk is appended, on both the
// plain path and the compressed path.
constexpr std::size_t max_read_samples = std::size_t{1} << 28;

using arrow::Bytes;
using arrow::Kind;

// The bytes of a file: mapped, or owned (read from memory).
class Source {
public:
    // Virtual, so the unique_ptr<Source> held by Container releases a mapping or a vector
    // according to which subclass it really is.
    virtual ~Source() = default;
    // The view lives only as long as this Source. Container keeps the Source next to the
    // arrow::File tables opened on these bytes so they never outlive it.
    Bytes bytes() const { return m_bytes; }

protected:
    // Set by each subclass constructor; until then it views no bytes.
    Bytes m_bytes;
};

// Owns a read-only mapping and unmaps it when destroyed. Copying is deleted, so the mapping is
// unmapped exactly once.
class MappedSource final : public Source {
public:
    MappedSource(void* address, std::size_t size) : m_address(address), m_size(size) {
        m_bytes = Bytes(static_cast<const std::uint8_t*>(address), size);
    }
    // m_size must be the length given to mmap; map_file passes the same size to both calls.
    ~MappedSource() override { ::munmap(m_address, m_size); }
    MappedSource(const MappedSource&) = delete;
    MappedSource& operator=(const MappedSource&) = delete;

private:
    void* m_address;
    std::size_t m_size;
};

// Holds bytes already in memory, for open_pod5_bytes and for empty files. The view points into
// m_owned, which is not resized after construction, and the object is only held behind a
// unique_ptr.
class OwnedSource final : public Source {
public:
    explicit OwnedSource(std::vector<std::uint8_t> bytes) : m_owned(std::move(bytes)) {
        m_bytes = Bytes(m_owned.data(), m_owned.size());
    }

private:
    std::vector<std::uint8_t> m_owned;
};

// Gives a source over the whole file, or nullptr with error set to "cannot open <path>: <reason>".
// count_pod5_reads relies on that prefix so that it does not name the path twice.
std::unique_ptr<Source> map_file(const std::filesystem::path& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // mmap rejects a length of zero, so an empty file becomes an empty owned source, and
    // open_container then reports "the file is empty".
    if (size == 0) {
        ::close(fd);
        return std::make_unique<OwnedSource>(std::vector<std::uint8_t>{});
    }
    // A private read-only mapping. The mapping keeps its own reference to the file, so closing the
    // descriptor on the next line does not unmap it.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED) {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    ::madvise(address, size, MADV_SEQUENTIAL);
    return std::make_unique<MappedSource>(address, size);
}

// Lower-case hex of each byte, with a dash before bytes 4, 6, 8 and 10. For 16 bytes this gives
// the 36-character 8-4-4-4-12 form; for example, bytes 00 01 02 … 0f give
// "00010203-0405-0607-0809-0a0b0c0d0e0f".
std::string uuid_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

// A timestamp as ISO 8601 text in UTC.
std::string time_text(std::int64_t value, int unit) {
    // Divisors for units 0 to 3. Any other unit is clamped into that range, so the index can never
    // leave the table.
    static constexpr std::int64_t per_second[] = {1, 1000, 1000000, 1000000000};
    const std::int64_t scale = per_second[std::clamp(unit, 0, 3)];
    // Integer division truncates toward zero, so a negative value leaves a negative fraction, and
    // the fix below floors it. For example, -1500 in milliseconds gives -1 and -500, then -2 and
    // 500, which reads as 1.5 s before the epoch.
    std::int64_t seconds = value / scale;
    std::int64_t fraction = value % scale;
    if (fraction < 0) {
        fraction += scale;
        --seconds;
    }
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // gmtime_r fails when the year cannot be held in std::tm; the raw number is then given as text
    // instead.
    if (::gmtime_r(&time, &parts) == nullptr) {
        return std::to_string(value);
    }
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out = text;
    if (scale > 1) {
        // Adding scale pads the fraction with leading zeros. For example, fraction 5 in
        // milliseconds becomes 1005, then "005" once the first digit is dropped, giving ".005". A
        // unit of seconds gets no fractional part.
        std::string digits = std::to_string(fraction + scale).substr(1);
        out += "." + digits;
    }
    return out + "Z";
}

// digitisation is the number of ADC levels, adc_max - adc_min + 1, set in load_run_infos. metadata
// is one map shared by every read of the run through the shared_ptr.
struct RunInfo {
    double digitisation = 0;
    double sampling_rate = 0;
    std::shared_ptr<const std::map<std::string, std::string>> metadata;
};

// The embedded tables of a POD5 file, found by their columns.
struct Container {
    // Assigned only at the end of a successful open_container. It owns the bytes that every
    // arrow::File below views.
    std::unique_ptr<Source> source;
    arrow::File reads;
    arrow::File signal;
    // A signal table is not needed to open the file; append_chunk reports that it is absent when a
    // read first asks for a chunk.
    bool has_signal = false;
    // Every table that looks like run information is kept, and load_run_infos merges the rows of
    // all of them into one map.
    std::vector<arrow::File> run_infos;
};

// The reads table lists the signal table's rows of each read (64-bit integers); a signal table
// stored plain has a list column of that name too, but of 16-bit samples, and a sample count.
bool is_reads_table(const arrow::File& file) {
    // find returned a list column, so its element column exists as children[0]. The samples test
    // is what tells a reads table apart from a plain-stored signal table.
    const int signal = file.find("signal", Kind::list);
    if (file.find("read_id", Kind::fixed_binary) < 0 || signal < 0 || file.find("samples", Kind::integer) >= 0) {
        return false;
    }
    const auto& rows = file.columns()[static_cast<std::size_t>(signal)].children[0];
    return rows.kind == Kind::integer && rows.bit_width == 64;
}

bool is_signal_table(const arrow::File& file) {
    // Any one of the four kinds of signal column is enough: binary or large_binary for compressed
    // chunks, list or large_list for plain ones.
    return file.find("read_id", Kind::fixed_binary) >= 0 && file.find("samples", Kind::integer) >= 0 &&
           (file.find("signal", Kind::large_binary) >= 0 || file.find("signal", Kind::binary) >= 0 ||
            file.find("signal", Kind::list) >= 0 || file.find("signal", Kind::large_list) >= 0);
}

bool is_run_info_table(const arrow::File& file) {
    return file.find("acquisition_id", Kind::utf8) >= 0 && file.find("adc_max", Kind::integer) >= 0 &&
           file.find("adc_min", Kind::integer) >= 0 && file.find("sample_rate", Kind::integer) >= 0;
}

// Checks the frame from both ends, verifies the footer, then opens each table the footer lists and
// sorts it by its columns. The source moves into the container only on success.
bool open_container(std::unique_ptr<Source> source, Container& container, std::string& error) {
    const Bytes bytes = source->bytes();
    const std::size_t size = bytes.size();
    if (size == 0) {
        error = "the file is empty";
        return false;
    }
    // The leading signature is tested first, so a short file of another format is reported as not
    // POD5 rather than as truncated.
    if (size < sizeof signature || std::memcmp(bytes.data(), signature, sizeof signature) != 0) {
        error = "not a POD5 file (wrong signature)";
        return false;
    }
    // A correct head with no trailing signature is taken as a file that was cut short.
    if (size < front_size + back_size || std::memcmp(bytes.data() + size - sizeof signature, signature, sizeof signature) != 0) {
        error = "the file is truncated (no signature at its end)";
        return false;
    }
    // The front mark starts right after the front signature, and the back mark ends just before
    // the back signature.
    if (std::memcmp(bytes.data() + sizeof signature, bytes.data() + size - sizeof signature - mark_size, mark_size) != 0) {
        error = "the file is damaged (its section marks differ)";
        return false;
    }
    std::int64_t footer_length = 0;
    // memcpy avoids an unaligned read; the value is taken in the host's byte order.
    std::memcpy(&footer_length, bytes.data() + size - back_size, sizeof footer_length);
    // The footer has to fit between the front and back sections; in a 1000-byte file it may be at
    // most 1000 - 24 - 32 = 944 bytes long.
    if (footer_length <= 0 || static_cast<std::uint64_t>(footer_length) > size - front_size - back_size) {
        error = "the footer's length points past the start of the file";
        return false;
    }
    // The footer occupies the footer_length bytes just before this offset, which is also the limit
    // every table must end within.
    const std::size_t footer_end = size - back_size;
    std::vector<std::uint64_t> storage;
    // storage lives until the function returns, which covers every use of footer_bytes and of
    // footer.
    const std::uint8_t* footer_bytes = arrow::aligned(bytes.data() + footer_end - static_cast<std::size_t>(footer_length),
                                                      static_cast<std::size_t>(footer_length), storage);
    // The verifier bounds-checks the footer's offsets before any accessor reads them; the nullptr
    // means no file identifier is required.
    flatbuffers::Verifier verifier(footer_bytes, static_cast<std::size_t>(footer_length));
    if (!verifier.VerifyBuffer<pod5_footer::Footer>(nullptr)) {
        error = "the footer is damaged";
        return false;
    }
    const auto* footer = flatbuffers::GetRoot<pod5_footer::Footer>(footer_bytes);
    if (footer->contents() == nullptr) {
        error = "the footer lists no tables";
        return false;
    }
    bool has_reads = false;
    for (const auto* entry : *footer->contents()) {
        const std::int64_t offset = entry->offset();
        const std::int64_t length = entry->length();
        // The test on offset comes first, so footer_end - offset cannot wrap around when length is
        // checked against it.
        if (offset < 0 || length <= 0 || static_cast<std::uint64_t>(offset) > footer_end ||
            static_cast<std::uint64_t>(length) > footer_end - static_cast<std::uint64_t>(offset)) {
            error = "the footer points past the end of the file (a table at " + std::to_string(offset) + ", " +
                    std::to_string(length) + " bytes, in " + std::to_string(size) + ")";
            return false;
        }
        arrow::File table;
        // On failure the reason from open is kept and prefixed with the table's offset.
        if (!table.open(bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)), error)) {
            error = "the table at " + std::to_string(offset) + ": " + error;
            return false;
        }
        // The first table of each kind wins. A later one of a kind already found falls through to
        // the tests below and is dropped unless it looks like run information.
        if (!has_reads && is_reads_table(table)) {
            container.reads = std::move(table);
            has_reads = true;
        } else if (!container.has_signal && is_signal_table(table)) {
            container.signal = std::move(table);
            container.has_signal = true;
        } else if (is_run_info_table(table)) {
            container.run_infos.push_back(std::move(table));
        }
        // Anything else (an index, a table of a later version) is not needed to read.
    }
    // Only the reads table is required; without a signal table, opening succeeds and each read
    // then fails when its chunks are fetched.
    if (!has_reads) {
        error = "no reads table (read_id and signal columns)";
        return false;
    }
    container.source = std::move(source);
    return true;
}

// Every run of the run-information tables by its acquisition id.
bool load_run_infos(const Container& container, std::map<std::string, RunInfo, std::less<>>& runs,
                    std::string& error) {
    // runs.emplace keeps the first row for an acquisition id, so a later row with the same id, in
    // any batch or table, is dropped.
    for (const auto& table : container.run_infos) {
        const auto& columns = table.columns();
        // is_run_info_table already found these four columns, so none of the indices is -1 here.
        const auto acquisition = static_cast<std::size_t>(table.find("acquisition_id", Kind::utf8));
        const auto adc_max = static_cast<std::size_t>(table.find("adc_max", Kind::integer));
        const auto adc_min = static_cast<std::size_t>(table.find("adc_min", Kind::integer));
        const auto rate = static_cast<std::size_t>(table.find("sample_rate", Kind::integer));
        for (std::size_t b = 0; b < table.batch_count(); ++b) {
            arrow::RecordBatch batch;
            if (!table.read_batch(b, batch, error)) {
                error = "the run information: " + error;
                return false;
            }
            for (std::int64_t row = 0; row < batch.rows(); ++row) {
                const auto id = batch.array(acquisition).bytes(row);
                const auto high = batch.array(adc_max).integer(row);
                const auto low = batch.array(adc_min).integer(row);
                const auto sampling = batch.array(rate).integer(row);
                // A null in any of the four fields fails the whole file, not just that one run.
                if (!id || !high || !low || !sampling) {
                    error = "the run information lacks an acquisition id, ADC range or sample rate";
                    return false;
                }
                RunInfo run;
                // For example, adc_max 2047 and adc_min -4096 give 6144 levels.
                run.digitisation = static_cast<double>(*high - *low + 1);
                run.sampling_rate = static_cast<double>(*sampling);
                auto metadata = std::make_shared<std::map<std::string, std::string>>();
                std::vector<std::pair<std::string, std::string>> entries;
                // Each column of the row adds its value as text under the column's name: text as
                // it is, plain integers in decimal, timestamps as ISO text. Dictionary integers
                // and other kinds are left out.
                for (std::size_t c = 0; c < columns.size(); ++c) {
                    const auto& array = batch.array(c);
                    const auto& column = columns[c];
                    if (column.kind == Kind::utf8 || column.kind == Kind::large_utf8) {
                        if (const auto text = array.bytes(row)) {
                            metadata->emplace(column.name, std::string(*text));
                        }
                    } else if (column.kind == Kind::integer && !column.dictionary) {
                        if (const auto value = array.integer(row)) {
                            metadata->emplace(column.name, std::to_string(*value));
                        }
                    } else if (column.kind == Kind::timestamp) {
                        if (const auto value = array.integer(row)) {
                            metadata->emplace(column.name, time_text(*value, column.time_unit));
                        }
                    } else if (column.kind == Kind::map && array.children.size() == 1 &&
                               array.children[0].children.size() == 2) {
                        // Entries of maps (key: value text) join the run's facts under their own keys.
                        const auto span = array.range(row);
                        const auto& keys = array.children[0].children[0];
                        const auto& values = array.children[0].children[1];
                        // A null range, for damaged offsets, skips the map entirely; the start of
                        // 0 only gives e a value when span is empty.
                        for (std::int64_t e = span ? span->first : 0; span && e < span->second; ++e) {
                            const auto key = keys.bytes(e);
                            const auto value = values.bytes(e);
                            if (key) {
                                entries.emplace_back(std::string(*key), value ? std::string(*value) : std::string());
                            }
                        }
                    }
                }
                // emplace keeps a key already present, so a column beats a map entry of the same
                // name, and the first entry of a key beats later ones.
                for (auto& entry : entries) {
                    metadata->emplace(std::move(entry));  // a column of the same name comes first
                }
                run.metadata = std::move(metadata);
                runs.emplace(std::string(*id), std::move(run));
            }
        }
    }
    return true;
}

class Pod5Reader final : public SignalFileReader {
public:
    // Each column index is looked up once. A -1 marks a column the file lacks, which the accessors
    // below turn into nullopt.
    Pod5Reader(std::string name, Container container, std::map<std::string, RunInfo, std::less<>> runs,
               std::vector<std::int64_t> signal_starts)
        : m_name(std::move(name)),
          m_container(std::move(container)),
          m_runs(std::move(runs)),
          m_signal_starts(std::move(signal_starts)) {
        const auto& reads = m_container.reads;
        // read_id and signal are certain to exist, because is_reads_table accepted this table.
        m_read_id = reads.find("read_id", Kind::fixed_binary);
        m_signal = reads.find("signal", Kind::list);
        m_read_number = reads.find("read_number", Kind::integer);
        m_start = reads.find("start", Kind::integer);
        m_median_before = reads.find("median_before", Kind::floating);
        m_num_samples = reads.find("num_samples", Kind::integer);
        m_channel = reads.find("channel", Kind::integer);
        m_well = reads.find("well", Kind::integer);
        m_offset = reads.find("calibration_offset", Kind::floating);
        m_scale = reads.find("calibration_scale", Kind::floating);
        m_end_reason = dictionary_column(reads, "end_reason");
        m_run = dictionary_column(reads, "run_info");
        if (m_container.has_signal) {
            const auto& signal = m_container.signal;
            m_chunk_id = signal.find("read_id", Kind::fixed_binary);
            m_chunk_samples = signal.find("samples", Kind::integer);
            // The first kind found in this order is kept, so compressed columns are preferred over
            // plain lists.
            for (const Kind kind : {Kind::large_binary, Kind::binary, Kind::list, Kind::large_list}) {
                if (m_chunk_data < 0) {
                    m_chunk_data = signal.find("signal", kind);
                }
            }
        }
    }

    // ZSTD_freeDCtx accepts null, so a reader that never decoded a chunk frees nothing here.
    ~Pod5Reader() override { ZSTD_freeDCtx(m_zstd); }
    Pod5Reader(const Pod5Reader&) = delete;
    Pod5Reader& operator=(const Pod5Reader&) = delete;

    // Yields reads in order of batch and row. It returns false with an empty error at the end, or
    // false with a message on failure. After either, m_done makes every later call return false at
    // once.
    bool next(SignalRead& read, std::string& error) override {
        error.clear();
        if (m_done) {
            return false;
        }
        const auto& reads = m_container.reads;
        // A loop, so that batches with no rows are skipped until one has a row or the batches run
        // out.
        while (m_row >= m_batch.rows()) {
            if (m_next_batch >= reads.batch_count()) {
                m_done = true;
                return false;
            }
            std::string reason;
            if (!reads.read_batch(m_next_batch, m_batch, reason)) {
                return fail("reads batch " + std::to_string(m_next_batch) + ": " + reason, error);
            }
            ++m_next_batch;
            m_row = 0;
        }
        // m_reads counts reads begun, starting at 1, so a message can name a read that has no id.
        const std::int64_t row = m_row++;
        ++m_reads;
        const auto id = m_batch.array(static_cast<std::size_t>(m_read_id)).bytes(row);
        if (!id) {
            return fail("read " + std::to_string(m_reads) + " has no read id", error);
        }
        read.read_id = uuid_text(*id);
        std::string reason;
        // Only rows whose id was found reach fill, which relies on that.
        if (!fill(row, read, reason)) {
            return fail("read " + read.read_id + ": " + reason, error);
        }
        return true;
    }

private:
    // A text column with a dictionary (end_reason, run_info), or -1.
    static int dictionary_column(const arrow::File& file, std::string_view name) {
        for (const Kind kind : {Kind::utf8, Kind::large_utf8}) {
            const int column = file.find(name, kind);
            if (column >= 0 && file.columns()[static_cast<std::size_t>(column)].dictionary) {
                return column;
            }
        }
        return -1;
    }

    // Every failure ends iteration here and puts the reader's name in front of the message.
    bool fail(const std::string& what, std::string& error) {
        m_done = true;
        error = m_name + ": " + what;
        return false;
    }

    // A missing column or a null value both come back as nullopt, which lets callers fall back on
    // value_or.
    std::optional<std::int64_t> integer(int column, std::int64_t row) const {
        return column >= 0 ? m_batch.array(static_cast<std::size_t>(column)).integer(row) : std::nullopt;
    }
    std::optional<double> floating(int column, std::int64_t row) const {
        return column >= 0 ? m_batch.array(static_cast<std::size_t>(column)).floating(row) : std::nullopt;
    }
    std::optional<std::string_view> text(int column, std::int64_t row) const {
        if (column < 0) {
            return std::nullopt;
        }
        const auto& array = m_batch.array(static_cast<std::size_t>(column));
        const auto index = array.integer(row);
        // The array holds the dictionary index of the value, not its text.
        return index ? m_container.reads.dictionary_text(*array.column->dictionary, *index) : std::nullopt;
    }

    // Calibration, run and signal are required. The other per-read columns fall back to zero or
    // empty text when absent, and read.signal is replaced, not appended to.
    bool fill(std::int64_t row, SignalRead& read, std::string& reason) {
        const auto offset = floating(m_offset, row);
        const auto scale = floating(m_scale, row);
        const auto run_id = text(m_run, row);
        if (!offset || !scale) {
            reason = "no calibration (calibration_offset, calibration_scale)";
            return false;
        }
        if (!run_id) {
            reason = "no run (run_info)";
            return false;
        }
        const auto run = m_runs.find(*run_id);
        if (run == m_runs.end()) {
            reason = "its run " + std::string(*run_id) + " is not in the run information";
            return false;
        }
        read.run_id = std::string(*run_id);
        read.digitisation = run->second.digitisation;
        read.sampling_rate = run->second.sampling_rate;
        read.offset = *offset;
        // The stored scale times the level count, so range divided by digitisation gives back
        // calibration_scale.
        read.range = *scale * run->second.digitisation;
        read.run_metadata = run->second.metadata;
        // The run's facts that read groups and FASTQ headers name, as the other formats give them.
        const auto fact = [&read](const char* key) {
            const auto* facts = read.run_metadata.get();
            // A value-initialised iterator stands in when there are no facts; it is never compared
            // in that case.
            const auto found = facts ? facts->find(key) : decltype(facts->end()){};
            return facts && found != facts->end() ? found->second : std::string();
        };
        read.sample_id = fact("sample_id");
        read.flow_cell_id = fact("flow_cell_id");
        read.exp_start_time = fact("acquisition_start_time");
        read.start_time = static_cast<std::uint64_t>(integer(m_start, row).value_or(0));
        read.channel = static_cast<std::int32_t>(integer(m_channel, row).value_or(0));
        read.mux = static_cast<std::uint32_t>(integer(m_well, row).value_or(0));
        read.read_number = static_cast<std::int32_t>(integer(m_read_number, row).value_or(0));
        read.median_before = floating(m_median_before, row).value_or(0);
        read.end_reason = std::string(text(m_end_reason, row).value_or(""));

        const auto& list = m_batch.array(static_cast<std::size_t>(m_signal));
        // Rows [first, second) of the list's child column, each one a row number in the signal
        // table.
        const auto chunks = list.range(row);
        if (!chunks) {
            reason = "its list of signal chunks is damaged";
            return false;
        }
        read.signal.clear();
        if (const auto expected = integer(m_num_samples, row); expected && *expected > 0) {
            // The reserve is capped, so a large num_samples cannot by itself force a large
            // allocation.
            read.signal.reserve(static_cast<std::size_t>(std::min<std::int64_t>(*expected, max_chunk_samples)));
        }
        const auto& indices = list.children[0];
        for (std::int64_t i = chunks->first; i < chunks->second; ++i) {
            const auto index = indices.integer(i);
            const std::string which = "chunk " + std::to_string(i - chunks->first + 1) + " of " +
                                      std::to_string(chunks->second - chunks->first);
            if (!index) {
                reason = which + " has no row";
                return false;
            }
            // id_bytes(row) is not null here, because next checked this row's id before calling
            // fill.
            if (!append_chunk(*index, *id_bytes(row), read.signal, reason)) {
                reason = which + " (signal row " + std::to_string(*index) + "): " + reason;
                return false;
            }
        }
        // The chunks must add up to num_samples when that column is present.
        if (const auto expected = integer(m_num_samples, row);
            expected && *expected != static_cast<std::int64_t>(read.signal.size())) {
            reason = "its chunks hold " + std::to_string(read.signal.size()) + " samples where the read has " +
                     std::to_string(*expected);
            return false;
        }
        return true;
    }

    // The raw id bytes of the row, compared as they are against each chunk's owning id.
    std::optional<std::string_view> id_bytes(std::int64_t row) const {
        return m_batch.array(static_cast<std::size_t>(m_read_id)).bytes(row);
    }

    // Appends one signal row's samples after checking its owner and count. The last signal batch
    // read stays in m_chunk_batch, so further chunks in the same batch cost no further read_batch.
    bool append_chunk(std::int64_t index, std::string_view read_id, std::vector<std::int16_t>& out,
                      std::string& reason) {
        if (!m_container.has_signal || m_chunk_id < 0 || m_chunk_samples < 0 || m_chunk_data < 0) {
            reason = "the file has no signal table";
            return false;
        }
        // The starts always hold at least the leading 0, so back() is valid; with no batches the
        // total is 0 and every index is rejected.
        const std::int64_t total = m_signal_starts.back();
        if (index < 0 || index >= total) {
            reason = "missing: the signal table has " + std::to_string(total) + " rows";
            return false;
        }
        // The batch holding the row: the last whose first row is not past it.
        const auto batch = static_cast<std::size_t>(
            std::upper_bound(m_signal_starts.begin(), m_signal_starts.end(), index) - m_signal_starts.begin() - 1);
        if (batch != m_chunk_batch_index) {
            // The cached index is cleared first, so a failed read leaves no stale index next to a
            // half-filled batch.
            m_chunk_batch_index = static_cast<std::size_t>(-1);
            if (!m_container.signal.read_batch(batch, m_chunk_batch, reason)) {
                return false;
            }
            // Row offsets depend on the counts taken in prepare, so the batch must hold exactly
            // that many rows.
            if (m_chunk_batch.rows() != m_signal_starts[batch + 1] - m_signal_starts[batch]) {
                reason = "the signal batch changed its length";
                return false;
            }
            m_chunk_batch_index = batch;
        }
        const std::int64_t row = index - m_signal_starts[batch];
        const auto owner = m_chunk_batch.array(static_cast<std::size_t>(m_chunk_id)).bytes(row);
        if (!owner || *owner != read_id) {
            reason = owner ? "it belongs to read " + uuid_text(*owner) : "it has no read id";
            return false;
        }
        const auto samples = m_chunk_batch.array(static_cast<std::size_t>(m_chunk_samples)).integer(row);
        // The range check allows the cast to uint32_t when decode is called below.
        if (!samples || *samples < 0 || *samples > 0xFFFFFFFF) {
            reason = "no sample count";
            return false;
        }
        const auto& data = m_chunk_batch.array(static_cast<std::size_t>(m_chunk_data));
        if (data.column->kind == Kind::list || data.column->kind == Kind::large_list) {
            // Signal stored plain: a list of 16-bit integers.
            const auto span = data.range(row);
            const auto& values = data.children[0];
            if (!span || values.column->kind != Kind::integer || values.column->bit_width != 16) {
                reason = "the plain signal is not a list of 16-bit integers";
                return false;
            }
            if (span->second - span->first != *samples) {
                reason = "holds " + std::to_string(span->second - span->first) + " samples, not the stated " +
                         std::to_string(*samples);
                return false;
            }
            if (out.size() + static_cast<std::size_t>(*samples) > max_read_samples) {
                reason = "the read would exceed " + std::to_string(max_read_samples) + " samples";
                return false;
            }
            // Two bytes per sample, copied in file byte order into host int16 values.
            const auto* first = values.values.data() + span->first * 2;
            const std::size_t before = out.size();
            out.resize(before + static_cast<std::size_t>(*samples));
            std::memcpy(out.data() + before, first, static_cast<std::size_t>(*samples) * 2);
            return true;
        }
        // Any other kind is a binary value: a zstd frame holding a stream-VByte stream.
        const auto compressed = data.bytes(row);
        if (!compressed) {
            reason = "no signal bytes";
            return false;
        }
        return decode(Bytes(reinterpret_cast<const std::uint8_t*>(compressed->data()), compressed->size()),
                      static_cast<std::uint32_t>(*samples), out, reason);
    }

    // Defined after decode_with; the zstd context is created on first use.
    bool decode(Bytes chunk, std::uint32_t samples, std::vector<std::int16_t>& out, std::string& reason);

    const std::string m_name;
    Container m_container;
    const std::map<std::string, RunInfo, std::less<>> m_runs;
    // One entry per batch plus the total, so batch b spans starts[b] to starts[b + 1].
    const std::vector<std::int64_t> m_signal_starts;  // first row of each signal batch, then the total

    int m_read_id = -1, m_signal = -1, m_read_number = -1, m_start = -1, m_median_before = -1, m_num_samples = -1,
        m_channel = -1, m_well = -1, m_offset = -1, m_scale = -1, m_end_reason = -1, m_run = -1;
    int m_chunk_id = -1, m_chunk_samples = -1, m_chunk_data = -1;

    arrow::RecordBatch m_batch;
    std::size_t m_next_batch = 0;
    std::int64_t m_row = 0;
    std::uint64_t m_reads = 0;
    bool m_done = false;

    arrow::RecordBatch m_chunk_batch;
    // The largest size_t means no batch is cached.
    std::size_t m_chunk_batch_index = static_cast<std::size_t>(-1);
    ZSTD_DCtx* m_zstd = nullptr;
    std::vector<std::uint8_t> m_scratch;
};

// Decodes the stream-VByte stream of `samples` zig-zag deltas: a bit per value (least
// significant first) says whether it takes one byte or two, then the values' bytes.
bool decode_stream(Bytes stream, std::uint32_t samples, std::int16_t* out) {
    // One key bit per sample, rounded up to whole bytes: 10 samples need 2 key bytes.
    const std::size_t keys = (static_cast<std::size_t>(samples) + 7) / 8;
    if (stream.size() < keys) {
        return false;
    }
    const std::uint8_t* key = stream.data();
    const std::uint8_t* data = stream.data() + keys;
    const std::uint8_t* const end = stream.data() + stream.size();
    std::uint16_t previous = 0;
    for (std::uint32_t i = 0; i < samples; ++i) {
        // Bit i & 7 of key byte i >> 3, least significant first.
        const bool wide = (key[i >> 3] >> (i & 7)) & 1u;
        if (end - data < (wide ? 2 : 1)) {
            return false;
        }
        const std::uint16_t coded = wide ? static_cast<std::uint16_t>(data[0] | (data[1] << 8)) : data[0];
        data += wide ? 2 : 1;
        // Zig-zag: even codes are non-negative and odd codes negative, so 4 gives 2 and 3 gives
        // -2.
        const auto delta = static_cast<std::uint16_t>((coded >> 1) ^ (0u - (coded & 1u)));
        // Deltas add up modulo 2^16 from 0, and the running total is the sample.
        previous = static_cast<std::uint16_t>(previous + delta);
        out[i] = static_cast<std::int16_t>(previous);
    }
    // Every byte must be used; bytes left over mean the stated count is wrong.
    return data == end;
}

bool decode_with(ZSTD_DCtx* context, std::vector<std::uint8_t>& scratch, Bytes chunk, std::uint32_t samples,
                 std::vector<std::int16_t>& out, std::string& reason) {
    const auto wrong_count = [&] {
        reason = "does not decompress to its stated " + std::to_string(samples) + " samples";
        return false;
    };
    if (samples > max_chunk_samples) {
        reason = "states " + std::to_string(samples) + " samples, more than a chunk holds";
        return false;
    }
    // The shortest and longest streams of `samples` values.
    const std::size_t keys = (static_cast<std::size_t>(samples) + 7) / 8;
    // least is one byte per value and most is two; for 10 samples, 2 + 10 = 12 and 2 + 20 = 22.
    const std::size_t least = keys + samples;
    const std::size_t most = keys + static_cast<std::size_t>(samples) * 2;
    // The frame header may state its decompressed size; ZSTD_CONTENTSIZE_UNKNOWN when it does not.
    const unsigned long long stated = ZSTD_getFrameContentSize(chunk.data(), chunk.size());
    if (stated == ZSTD_CONTENTSIZE_ERROR) {
        reason = "cannot be decompressed (not a zstd frame)";
        return false;
    }
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && (stated < least || stated > most)) {
        return wrong_count();
    }
    // One byte more than the longest stream tells a longer one apart.
    scratch.resize(stated != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<std::size_t>(stated) : most + 1);
    const std::size_t size = ZSTD_decompressDCtx(context, scratch.data(), scratch.size(), chunk.data(), chunk.size());
    if (ZSTD_isError(size) != 0) {
        if (ZSTD_getErrorCode(size) == ZSTD_error_dstSize_tooSmall) {
            return wrong_count();
        }
        reason = std::string("cannot be decompressed (") + ZSTD_getErrorName(size) + ")";
        return false;
    }
    const std::size_t before = out.size();
    // Checked before out grows, so the limit holds on this path too.
    if (before + samples > max_read_samples) {
        reason = "the read would exceed " + std::to_string(max_read_samples) + " samples";
        return false;
    }
    out.resize(before + samples);
    if (size < least || size > most || !decode_stream(Bytes(scratch.data(), size), samples, out.data() + before)) {
        // Restores out, so a chunk that fails leaves no partial samples behind.
        out.resize(before);
        return wrong_count();
    }
    return true;
}

// One context per reader, reused for all of its chunks.
bool Pod5Reader::decode(Bytes chunk, std::uint32_t samples, std::vector<std::int16_t>& out, std::string& reason) {
    if (m_zstd == nullptr) {
        m_zstd = ZSTD_createDCtx();
    }
    return decode_with(m_zstd, m_scratch, chunk, samples, out, reason);
}

// The container, its runs and where each signal batch starts; false with the reason.
bool prepare(std::unique_ptr<Source> source, Container& container,
             std::map<std::string, RunInfo, std::less<>>& runs, std::vector<std::int64_t>& starts, std::string& error) {
    // open_container takes the source only when it succeeds; if load_run_infos then fails, the
    // source goes with the container.
    if (!open_container(std::move(source), container, error) || !load_run_infos(container, runs, error)) {
        return false;
    }
    // A leading 0, then running totals: batches of 100 and 150 rows give {0, 100, 250}.
    starts.assign(1, 0);
    if (container.has_signal) {
        for (std::size_t b = 0; b < container.signal.batch_count(); ++b) {
            std::int64_t rows = 0;
            if (!container.signal.batch_rows(b, rows, error)) {
                error = "signal batch " + std::to_string(b) + ": " + error;
                return false;
            }
            starts.push_back(starts.back() + rows);
        }
    }
    return true;
}

// The given name prefixes every error from preparation, and the reader keeps it for later
// messages.
std::unique_ptr<SignalFileReader> open_source(std::unique_ptr<Source> source, const std::string& name,
                                              std::string& error) {
    Container container;
    std::map<std::string, RunInfo, std::less<>> runs;
    std::vector<std::int64_t> starts;
    if (!prepare(std::move(source), container, runs, starts, error)) {
        error = name + ": " + error;
        return nullptr;
    }
    return std::make_unique<Pod5Reader>(name, std::move(container), std::move(runs), std::move(starts));
}

}  // namespace

// When mapping fails, error already names the path, so it is returned as it is.
std::unique_ptr<SignalFileReader> open_pod5(const std::filesystem::path& path, std::string& error) {
    auto source = map_file(path, error);
    return source ? open_source(std::move(source), path.string(), error) : nullptr;
}

// The same reading over bytes in memory; name stands in for a path in messages.
std::unique_ptr<SignalFileReader> open_pod5_bytes(std::vector<std::uint8_t> bytes, const std::string& name,
                                                  std::string& error) {
    return open_source(std::make_unique<OwnedSource>(std::move(bytes)), name, error);
}

// Counts reads from the reads table's batch row counts alone, without loading run information or
// any signal.
bool count_pod5_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error) {
    auto source = map_file(path, error);
    Container container;
    if (!source || !open_container(std::move(source), container, error)) {
        // rfind with position 0 tests for the prefix: a map_file error already holds the path.
        if (error.rfind("cannot open", 0) != 0) {
            error = path.string() + ": " + error;
        }
        return false;
    }
    count = 0;
    for (std::size_t b = 0; b < container.reads.batch_count(); ++b) {
        std::int64_t rows = 0;
        if (!container.reads.batch_rows(b, rows, error)) {
            error = path.string() + ": reads batch " + std::to_string(b) + ": " + error;
            return false;
        }
        count += static_cast<std::uint64_t>(rows);
    }
    return true;
}

// A one-off decode with a fresh context, freed afterwards; like Pod5Reader, it appends to out and
// restores it on failure.
bool decode_vbz_chunk(std::span<const std::uint8_t> chunk, std::uint32_t samples, std::vector<std::int16_t>& out,
                      std::string& error) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::vector<std::uint8_t> scratch;
    const bool decoded = decode_with(context, scratch, chunk, samples, out, error);
    ZSTD_freeDCtx(context);
    return decoded;
}

}  // namespace ferry_files
