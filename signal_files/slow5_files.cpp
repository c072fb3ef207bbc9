// SLOW5 and BLOW5 files through libslow5.

#include "signal_files/signal_files_impl.h"

#include <slow5/slow5.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Debian's libslow5 leaves the stream-vbyte codec to whichever library of the process defines
// it, and expects a variant of its own from one function: zigzag_delta_decode writing 16-bit
// samples, where libstreamvbyte and the VBZ plugin write 32-bit values. Reading a BLOW5 file
// with compressed signal would then overrun libslow5's buffer. This program defines the
// function itself (a definition the program exports comes before every library's) and serves
// both callers: 16-bit output while this thread is inside libslow5, 32-bit otherwise.
namespace {
// The flag is thread-local, so one thread decoding inside libslow5 never switches another thread's
// calls to 16-bit output.
thread_local bool t_in_slow5 = false;

// This scope guard sets the flag for as long as it lives and clears it in its destructor, so the
// flag is cleared however the scope is left. Copying is deleted, so only one object clears the
// flag.
class InSlow5 {
public:
    InSlow5() { t_in_slow5 = true; }
    ~InSlow5() { t_in_slow5 = false; }
    InSlow5(const InSlow5&) = delete;
    InSlow5& operator=(const InSlow5&) = delete;
};

// Each input word is zigzag-encoded: the low bit carries the sign and the rest the magnitude. The
// decoded delta is added to a running value, and each running value is one output sample. For
// example, previous 100 with inputs 4 and 3 gives deltas +2 and -2, so the outputs are 102 and
// 100.
template <typename Out>
void zigzag_delta_decode_to(const std::uint32_t* in, Out* out, std::size_t count, std::int32_t previous) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto delta = static_cast<std::int32_t>((in[i] >> 1) ^ (0u - (in[i] & 1u)));
        // The addition is done in unsigned arithmetic, so a running sum that leaves the int32
        // range wraps instead of overflowing a signed value.
        previous = static_cast<std::int32_t>(static_cast<std::uint32_t>(previous) + static_cast<std::uint32_t>(delta));
        out[i] = static_cast<Out>(previous);
    }
}
}  // namespace

// A caller inside libslow5 gets count 16-bit samples, so out needs 2*count bytes. Any other caller
// gets count 32-bit values, 4*count bytes. The starting value is narrowed to 16 bits in the first
// case.
extern "C" __attribute__((visibility("default"))) void zigzag_delta_decode(const std::uint32_t* in, void* out, std::size_t count, std::int32_t previous) {
    if (t_in_slow5) {
        zigzag_delta_decode_to(in, static_cast<std::int16_t*>(out), count, static_cast<std::int16_t>(previous));
    } else {
        zigzag_delta_decode_to(in, static_cast<std::int32_t*>(out), count, previous);
    }
}

namespace ferry_files {
namespace {

// The library prints its own diagnostics and may exit on errors unless told otherwise; this
// program reports every failure itself, per file.
void quiet_library() {
    // The once_flag applies the settings exactly once, even when several threads open files at the
    // same time.
    static std::once_flag once;
    std::call_once(once, [] {
        slow5_set_log_level(SLOW5_LOG_OFF);
        // With exit turned off, library failures come back as error codes that the callers below
        // turn into messages.
        slow5_set_exit_condition(SLOW5_EXIT_OFF);
    });
}

// Known codes become short phrases. Any other code keeps its number in the text, for example -99
// gives "(library error -99)".
std::string slow5_error_text(int code) {
    switch (code) {
    case SLOW5_ERR_TRUNC: return "file truncated";
    case SLOW5_ERR_RECPARSE: return "record cannot be parsed";
    case SLOW5_ERR_IO: return "input/output error";
    case SLOW5_ERR_PRESS: return "record cannot be decompressed";
    case SLOW5_ERR_MAGIC: return "not a BLOW5 file (bad magic number)";
    case SLOW5_ERR_VERSION: return "unsupported file version";
    case SLOW5_ERR_HDRPARSE: return "header cannot be parsed";
    case SLOW5_ERR_MEM: return "out of memory";
    case SLOW5_ERR_EOF: return "the file ends before its first record";
    case SLOW5_ERR_UNK: return "not a SLOW5/BLOW5 file";
    default: return "not a readable SLOW5/BLOW5 file (library error " + std::to_string(code) + ")";
    }
}

// The open file, or a reason why not.
slow5_file_t* open_for_reading(const std::filesystem::path& path, std::string& error) {
    quiet_library();
    // slow5_errno is reset first, so a code left over from an earlier call is never reported. If
    // the open fails without setting it, the generic phrase is used.
    slow5_errno = 0;
    slow5_file_t* file = slow5_open(path.c_str(), "r");
    if (file == nullptr) {
        error = "cannot open " + path.string() + ": " +
                (slow5_errno != 0 ? slow5_error_text(slow5_errno) : std::string("not a SLOW5/BLOW5 file"));
    }
    return file;
}

// The reader owns the file handle and one record that is reused by every next call. The destructor
// frees the record before closing the file.
class Slow5Reader final : public SignalFileReader {
public:
    Slow5Reader(std::filesystem::path path, slow5_file_t* file) : m_path(std::move(path)), m_file(file) {}
    ~Slow5Reader() override {
        slow5_rec_free(m_record);
        slow5_close(m_file);
    }

    // Returns true with read filled in. At the end of the file it returns false with an empty
    // error; on a bad record it returns false with a message. After either, m_done keeps every
    // later call returning false.
    bool next(SignalRead& read, std::string& error) override {
        error.clear();
        if (m_done) {
            return false;
        }
        int result = 0;
        {
            // The guard covers only the record fetch, so zigzag_delta_decode writes 16-bit samples
            // just while libslow5 decompresses this record's signal.
            InSlow5 inside;
            result = slow5_get_next(&m_record, m_file);
        }
        if (result < 0) {
            m_done = true;
            if (result != SLOW5_ERR_EOF) {
                // The record number counts from 1. After five good records, a failure is reported
                // as record 6.
                error = m_path.string() + ": record " + std::to_string(m_records + 1) + ": " + slow5_error_text(result);
            }
            return false;
        }
        ++m_records;
        const slow5_rec_t& record = *m_record;
        read.read_id.assign(record.read_id, record.read_id_len);
        read.signal.assign(record.raw_signal, record.raw_signal + record.len_raw_signal);
        read.digitisation = record.digitisation;
        read.offset = record.offset;
        read.range = record.range;
        read.sampling_rate = record.sampling_rate;

        // Auxiliary fields are optional: a file without them still gives its signal.
        int err = 0;
        const std::uint64_t start_time = slow5_aux_get_uint64(m_record, "start_time", &err);
        // A missing field or the library's null sentinel both give 0.
        read.start_time = err == 0 && start_time != SLOW5_UINT64_T_NULL ? start_time : 0;
        err = 0;
        std::uint64_t length = 0;
        const char* channel = slow5_aux_get_string(m_record, "channel_number", &length, &err);
        // The channel is stored as text that comes with a length. It is copied into a std::string
        // so atoi gets a terminated string, and text that is not numeric gives 0.
        read.channel = err == 0 && channel != nullptr ? std::atoi(std::string(channel, length).c_str()) : 0;
        err = 0;
        const std::uint8_t mux = slow5_aux_get_uint8(m_record, "start_mux", &err);
        read.mux = err == 0 && mux != SLOW5_UINT8_T_NULL ? mux : 0;
        err = 0;
        const std::int32_t number = slow5_aux_get_int32(m_record, "read_number", &err);
        read.read_number = err == 0 && number != SLOW5_INT32_T_NULL ? number : 0;
        // Header attributes are looked up in the record's own read group. A missing attribute
        // becomes an empty string.
        const char* run_id = slow5_hdr_get("run_id", record.read_group, m_file->header);
        read.run_id = run_id != nullptr ? run_id : "";
        const auto attribute = [&](const char* name) {
            const char* value = slow5_hdr_get(name, record.read_group, m_file->header);
            return std::string(value != nullptr ? value : "");
        };
        // An enumeration in the files sequencers write; text in those of this library.
        read.end_reason.clear();
        err = 0;
        const std::uint8_t reason = slow5_aux_get_enum(m_record, "end_reason", &err);
        std::uint8_t labels = 0;
        char** names = err == 0 && reason != SLOW5_ENUM_NULL
                           ? slow5_get_aux_enum_labels(m_file->header, "end_reason", &labels)
                           : nullptr;
        // The enum index is used only when it falls inside the label array. Otherwise the same
        // field is tried as a string, and if both fail end_reason stays empty.
        if (names != nullptr && reason < labels) {
            read.end_reason = names[reason];
        } else {
            err = 0;
            length = 0;
            const char* text = slow5_aux_get_string(m_record, "end_reason", &length, &err);
            if (err == 0 && text != nullptr) {
                read.end_reason.assign(text, length);
            }
        }
        read.sample_id = attribute("sample_id");
        read.flow_cell_id = attribute("flow_cell_id");
        read.exp_start_time = attribute("exp_start_time");
        return true;
    }

private:
    std::filesystem::path m_path;
    slow5_file_t* m_file;
    slow5_rec_t* m_record = nullptr;
    // This counts records returned so far and is used only to number the failing record in
    // messages.
    std::uint64_t m_records = 0;
    // Set on the first end or failure, so the library is never asked again after either.
    bool m_done = false;
};

// The header is written lazily from the first read, because its run id and attributes come from
// that read. Every later read must carry the same run id, since records all go to read group 0.
// The destructor closes and discards any error, so call close to see failures.
class Slow5Writer final : public SignalFileWriter {
public:
    Slow5Writer(std::filesystem::path path, slow5_file_t* file) : m_path(std::move(path)), m_file(file) {}
    ~Slow5Writer() override {
        std::string ignored;
        close(ignored);
    }

    bool write(const SignalRead& read, std::string& error) override {
        // close sets m_file to null, so this also rejects writes after an explicit close.
        if (m_file == nullptr) {
            error = m_path.string() + ": written after close";
            return false;
        }
        if (!m_header_written && !write_header(read, error)) {
            return false;
        }
        if (read.run_id != m_run_id) {
            error = m_path.string() + ": read " + read.read_id + " has run id " + read.run_id + ", the file " + m_run_id;
            return false;
        }
        // A fresh record is built for each read and freed after writing, whether the write
        // succeeded or not.
        slow5_rec_t* record = slow5_rec_init();
        if (record == nullptr) {
            error = "out of memory";
            return false;
        }
        // slow5_rec_free releases the id and the signal with free().
        record->read_id = strdup(read.read_id.c_str());
        record->read_id_len = static_cast<slow5_rid_len_t>(read.read_id.size());
        record->read_group = 0;
        record->digitisation = read.digitisation;
        record->offset = read.offset;
        record->range = read.range;
        record->sampling_rate = read.sampling_rate;
        record->len_raw_signal = read.signal.size();
        // At least 2 bytes are always allocated, so an empty signal still gets a non-null buffer
        // that cannot be mistaken for an allocation failure. The factor 2 is the size of one int16
        // sample.
        record->raw_signal = static_cast<std::int16_t*>(std::malloc(std::max<std::size_t>(1, read.signal.size()) * 2));
        if (record->read_id == nullptr || record->raw_signal == nullptr) {
            slow5_rec_free(record);
            error = "out of memory";
            return false;
        }
        std::memcpy(record->raw_signal, read.signal.data(), read.signal.size() * sizeof(std::int16_t));

        // The channel is written as text to match the string column declared in write_header. The
        // reader parses it back with atoi.
        const std::string channel = std::to_string(read.channel);
        // Narrowing to 8 bits wraps larger values, for example a mux of 257 is stored as 1.
        const std::uint8_t mux = static_cast<std::uint8_t>(read.mux);
        const std::int32_t number = read.read_number;
        const bool aux_ok = slow5_aux_set_string(record, "channel_number", channel.c_str(), m_file->header) == 0 &&
                            slow5_aux_set(record, "start_time", &read.start_time, m_file->header) == 0 &&
                            slow5_aux_set(record, "start_mux", &mux, m_file->header) == 0 &&
                            slow5_aux_set(record, "read_number", &number, m_file->header) == 0 &&
                            (read.end_reason.empty() ||
                             slow5_aux_set_string(record, "end_reason", read.end_reason.c_str(), m_file->header) == 0);
        // Short-circuiting skips slow5_write whenever any auxiliary field failed to set.
        const bool written = aux_ok && slow5_write(record, m_file) >= 0;
        slow5_rec_free(record);
        if (!written) {
            error = m_path.string() + ": cannot write read " + read.read_id;
        }
        return written;
    }

    // close can be called again safely. If no read was ever written, the header is still written
    // from an empty SignalRead so the file is complete. The file is closed even when the header
    // fails, and the header's message is preferred in the error.
    bool close(std::string& error) override {
        if (m_file == nullptr) {
            return true;
        }
        std::string header_error;
        const bool header_ok = m_header_written || write_header(SignalRead{}, header_error);
        const bool closed = slow5_close(m_file) == 0;
        // The handle is cleared before the result is checked, so a second close or the destructor
        // never closes it twice.
        m_file = nullptr;
        if (!header_ok || !closed) {
            error = header_ok ? m_path.string() + ": cannot complete the file" : header_error;
            return false;
        }
        return true;
    }

private:
    // The header must be written before the first slow5_write. run_id is always added; the other
    // attributes are added only when non-empty. The five auxiliary columns are declared with the
    // types that write sets, and all values go to read group 0.
    bool write_header(const SignalRead& read, std::string& error) {
        slow5_hdr_t* header = m_file->header;
        const auto attribute = [header](const char* name, const std::string& value) {
            return slow5_hdr_add(name, header) == 0 && slow5_hdr_set(name, value.c_str(), 0, header) == 0;
        };
        const bool ok = attribute("run_id", read.run_id) &&
                        (read.sample_id.empty() || attribute("sample_id", read.sample_id)) &&
                        (read.flow_cell_id.empty() || attribute("flow_cell_id", read.flow_cell_id)) &&
                        (read.exp_start_time.empty() || attribute("exp_start_time", read.exp_start_time)) &&
                        slow5_aux_add("channel_number", SLOW5_STRING, header) == 0 &&
                        slow5_aux_add("start_time", SLOW5_UINT64_T, header) == 0 &&
                        slow5_aux_add("start_mux", SLOW5_UINT8_T, header) == 0 &&
                        slow5_aux_add("read_number", SLOW5_INT32_T, header) == 0 &&
                        slow5_aux_add("end_reason", SLOW5_STRING, header) == 0 && slow5_hdr_write(m_file) >= 0;
        if (!ok) {
            error = m_path.string() + ": cannot write the header";
            return false;
        }
        // The run id is remembered so write can reject reads from another run.
        m_run_id = read.run_id;
        m_header_written = true;
        return true;
    }

    std::filesystem::path m_path;
    slow5_file_t* m_file;
    std::string m_run_id;
    bool m_header_written = false;
};

}  // namespace

std::unique_ptr<SignalFileReader> open_slow5(const std::filesystem::path& path, std::string& error) {
    slow5_file_t* file = open_for_reading(path, error);
    if (file == nullptr) {
        return nullptr;
    }
    // The reader takes ownership of the open handle and closes it in its destructor.
    return std::make_unique<Slow5Reader>(path, file);
}

bool count_slow5_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error) {
    slow5_file_t* file = open_for_reading(path, error);
    if (file == nullptr) {
        return false;
    }
    // Records are taken as bytes and not decompressed: counting costs little beyond reading.
    count = 0;
    char* bytes = nullptr;
    std::size_t size = 0;
    int result = 0;
    // Each successful call hands back a buffer that is freed at once. A negative result ends the
    // loop, and only SLOW5_ERR_EOF counts as a clean end.
    while ((result = slow5_get_next_bytes(&bytes, &size, file)) >= 0) {
        ++count;
        std::free(bytes);
        bytes = nullptr;
    }
    // The file is closed before the result is judged, so the error path never leaks the handle.
    slow5_close(file);
    if (result != SLOW5_ERR_EOF) {
        error = path.string() + ": record " + std::to_string(count + 1) + ": " + slow5_error_text(result);
        return false;
    }
    return true;
}

std::unique_ptr<SignalFileWriter> create_slow5(const std::filesystem::path& path, bool binary,
                                               const WriterOptions& options, std::string& error) {
    quiet_library();
    // binary selects BLOW5. The text format gets no compression settings.
    slow5_file_t* file = slow5_open_with(path.c_str(), "w", binary ? SLOW5_FORMAT_BINARY : SLOW5_FORMAT_ASCII);
    if (file == nullptr) {
        error = "cannot create " + path.string();
        return nullptr;
    }
    // With compression on, records use zlib and the signal uses the zigzag-delta stream-vbyte
    // codec, which is decoded through zigzag_delta_decode above when read back.
    if (binary) {
        const auto method = options.compress ? SLOW5_COMPRESS_ZLIB : SLOW5_COMPRESS_NONE;
        const auto signal_method = options.compress ? SLOW5_COMPRESS_SVB_ZD : SLOW5_COMPRESS_NONE;
        if (slow5_set_press(file, method, signal_method) != 0) {
            // The half-made file is closed before reporting, so no handle is left open.
            slow5_close(file);
            error = "cannot set the compression of " + path.string();
            return nullptr;
        }
    }
    return std::make_unique<Slow5Writer>(path, file);
}

}  // namespace ferry_files
