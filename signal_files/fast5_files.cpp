// FAST5 files through libhdf5, both layouts: multi-read files (written here too) and the
// older single-read files (one read per file). The signal is int16, optionally VBZ-compressed.

#include "signal_files/signal_files_impl.h"

#include <hdf5.h>
#include <vbz-compression/vbz_plugin_user_utils.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace ferry_files {
namespace {

// Every use of HDF5 in this process takes this lock, so that ferry-basecall can count one
// file's reads while it reads another whether or not the library was built thread-safe.
std::recursive_mutex& hdf5_mutex() {
    // A function-local static, so every caller shares one mutex created on first use. It is
    // recursive, so a thread that already holds it can take it again.
    static std::recursive_mutex mutex;
    return mutex;
}

// HDF5 prints an error stack for every failed call, and cannot find the VBZ filter by
// itself (the plugin is not in its plugin folder): both settled once per process.
bool prepare_library() {
    // `H5open` and `vbz_register` run once per process, and the registration result is kept for
    // every later call.
    static std::once_flag once;
    static bool vbz_registered = false;
    std::call_once(once, [] {
        H5open();
        vbz_registered = vbz_register();
    });
    // Debian builds HDF5 thread-safe, with an error printer per thread.
    thread_local bool quiet = false;
    // Automatic error printing is switched off once on each thread, at that thread's first call.
    if (!quiet) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        quiet = true;
    }
    // Readers ignore this result; `create_fast5` needs the filter only when compressing.
    return vbz_registered;
}

// Closes an HDF5 object of any kind when it goes away.
class Handle {
public:
    Handle() = default;
    // A negative id, as a failed HDF5 call returns, is held as invalid and not closed, so a call's
    // result can be wrapped directly.
    explicit Handle(hid_t id) : m_id(id) {}
    Handle(Handle&& other) noexcept : m_id(std::exchange(other.m_id, H5I_INVALID_HID)) {}
    // Swapping hands the previous id to `other`, which closes it when it goes away.
    Handle& operator=(Handle&& other) noexcept {
        std::swap(m_id, other.m_id);
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    void reset() {
        if (m_id >= 0) {
            close_id();
        }
        m_id = H5I_INVALID_HID;
    }
    hid_t get() const { return m_id; }
    bool valid() const { return m_id >= 0; }

private:
    void close_id() {
        // Each kind of HDF5 object has its own close call, so the id's type chooses which one
        // runs.
        switch (H5Iget_type(m_id)) {
        case H5I_FILE: H5Fclose(m_id); break;
        case H5I_GROUP: H5Gclose(m_id); break;
        case H5I_DATASET: H5Dclose(m_id); break;
        case H5I_ATTR: H5Aclose(m_id); break;
        case H5I_DATATYPE: H5Tclose(m_id); break;
        case H5I_DATASPACE: H5Sclose(m_id); break;
        case H5I_GENPROP_LST: H5Pclose(m_id); break;
        default: break;
        }
    }

    hid_t m_id = H5I_INVALID_HID;
};

// A failed call leaves its messages on this thread's error stack; left there, they keep the
// library from closing cleanly at exit ("infinite loop closing library").
void forget_errors() { H5Eclear2(H5E_DEFAULT); }

// Returns false, with `value` untouched, when the attribute is missing or is not a string.
// Variable-length strings are read through a pointer that HDF5 allocates; fixed-size strings are
// read into a buffer.
bool read_string_attribute(hid_t object, const char* name, std::string& value) {
    if (H5Aexists(object, name) <= 0) {
        return false;
    }
    Handle attribute(H5Aopen(object, name, H5P_DEFAULT));
    Handle type(attribute.valid() ? H5Aget_type(attribute.get()) : H5I_INVALID_HID);
    if (!type.valid() || H5Tget_class(type.get()) != H5T_STRING) {
        return false;
    }
    Handle memory_type(H5Tcopy(H5T_C_S1));
    if (H5Tis_variable_str(type.get()) > 0) {
        H5Tset_size(memory_type.get(), H5T_VARIABLE);
        char* text = nullptr;
        if (H5Aread(attribute.get(), memory_type.get(), &text) < 0 || text == nullptr) {
            return false;
        }
        value = text;
        // The text was allocated by HDF5 and is released through HDF5.
        H5free_memory(text);
        return true;
    }
    // One byte more than stored: a null-terminated memory type has room for the whole text
    // whether the file pads with nulls or terminates.
    const std::size_t size = H5Tget_size(type.get()) + 1;
    std::string buffer(size, '\0');
    H5Tset_size(memory_type.get(), size);
    H5Tset_strpad(memory_type.get(), H5T_STR_NULLTERM);
    if (H5Aread(attribute.get(), memory_type.get(), buffer.data()) < 0) {
        return false;
    }
    // For example, "abc" stored in 8 null-padded bytes is read into a 9-byte buffer, and `strnlen`
    // cuts it to 3.
    value.assign(buffer.c_str(), ::strnlen(buffer.data(), size));
    return true;
}

// A numeric attribute converted by HDF5 to the type of `value`.
template <typename T>
bool read_number_attribute(hid_t object, const char* name, hid_t native_type, T& value) {
    // On a miss `value` keeps its old contents, which is why callers preset defaults.
    if (H5Aexists(object, name) <= 0) {
        return false;
    }
    Handle attribute(H5Aopen(object, name, H5P_DEFAULT));
    return attribute.valid() && H5Aread(attribute.get(), native_type, &value) >= 0;
}

// The end reasons sequencers record, in the order of their values.
constexpr const char* END_REASONS[] = {"unknown", "partial", "mux_change", "unblock_mux_change",
                                       "data_service_unblock_mux_change", "signal_positive", "signal_negative"};

// An enumerated attribute as the name of its value (a text attribute as it is).
bool read_enum_attribute(hid_t object, const char* name, std::string& value) {
    // Names an enum value of at most 8 bytes by reading it in the native enum type and looking it
    // up. In a sequencer-written enum, value 5 gives "signal_positive". A string attribute is read
    // as text instead.
    if (H5Aexists(object, name) <= 0) {
        return false;
    }
    Handle attribute(H5Aopen(object, name, H5P_DEFAULT));
    Handle type(attribute.valid() ? H5Aget_type(attribute.get()) : H5I_INVALID_HID);
    if (!type.valid()) {
        return false;
    }
    if (H5Tget_class(type.get()) == H5T_STRING) {
        return read_string_attribute(object, name, value);
    }
    if (H5Tget_class(type.get()) != H5T_ENUM || H5Tget_size(type.get()) > 8) {
        return false;
    }
    Handle memory_type(H5Tget_native_type(type.get(), H5T_DIR_ASCEND));
    unsigned char raw[8] = {};
    char text[256] = {};
    if (!memory_type.valid() || H5Aread(attribute.get(), memory_type.get(), raw) < 0 ||
        H5Tenum_nameof(memory_type.get(), raw, text, sizeof text) < 0) {
        return false;
    }
    value = text;
    return true;
}

// Writes a fixed-size, null-padded string of at least one byte, so an empty value is stored as one
// null byte and reads back as empty.
bool write_string_attribute(hid_t object, const char* name, const std::string& value) {
    Handle type(H5Tcopy(H5T_C_S1));
    H5Tset_size(type.get(), std::max<std::size_t>(1, value.size()));
    H5Tset_strpad(type.get(), H5T_STR_NULLPAD);
    Handle space(H5Screate(H5S_SCALAR));
    Handle attribute(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
    std::string padded = value;
    padded.resize(std::max<std::size_t>(1, value.size()), '\0');
    return attribute.valid() && H5Awrite(attribute.get(), type.get(), padded.data()) >= 0;
}

template <typename T>
bool write_number_attribute(hid_t object, const char* name, hid_t type, const T& value) {
    // A scalar attribute, written from memory of the given HDF5 type.
    Handle space(H5Screate(H5S_SCALAR));
    Handle attribute(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    return attribute.valid() && H5Awrite(attribute.get(), type, &value) >= 0;
}

// Opens read-only. On failure the error stack is cleared so that no messages are left on it.
Handle open_file(const std::filesystem::path& path, std::string& error) {
    prepare_library();
    Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    if (!file.valid()) {
        error = "cannot open " + path.string() + ": not a readable HDF5 file";
        forget_errors();
    }
    return file;
}

// Where a file keeps its reads. Multi-read files have a group "read_<id>" per read at the root,
// each with Raw (the read's attributes and its Signal), channel_id and tracking_id. Single-read
// files, the older layout, have Raw/Reads/Read_<number> (attributes and Signal) and one
// channel_id and tracking_id for the file under UniqueGlobalKey.
struct Layout {
    bool single_read = false;
    Handle reads;   // the group whose entries are the reads
    hsize_t entries = 0;
};

bool open_layout(hid_t file, const std::filesystem::path& path, Layout& layout, std::string& error) {
    // `Raw` is tested before `Raw/Reads` because HDF5 reports an error, rather than false, when a
    // link partway along the path is missing.
    layout.single_read = H5Lexists(file, "Raw", H5P_DEFAULT) > 0 && H5Lexists(file, "Raw/Reads", H5P_DEFAULT) > 0;
    // Multi-read files keep their read groups at the root.
    layout.reads = Handle(H5Gopen2(file, layout.single_read ? "Raw/Reads" : "/", H5P_DEFAULT));
    H5G_info_t info;
    if (!layout.reads.valid() || H5Gget_info(layout.reads.get(), &info) < 0) {
        error = path.string() + ": cannot list the reads";
        forget_errors();
        return false;
    }
    // `nlinks` counts every link, including root entries that are not reads; `is_read_entry`
    // filters them later.
    layout.entries = info.nlinks;
    forget_errors();  // of the layout probe
    return true;
}

// Every entry of Raw/Reads is a read; at the root only the read groups are.
bool is_read_entry(const Layout& layout, const std::string& name) {
    // `rfind` at position 0 only tests whether the name starts with "read_".
    return layout.single_read || name.rfind("read_", 0) == 0;
}

class Fast5Reader final : public SignalFileReader {
public:
    Fast5Reader(std::filesystem::path path, Handle file, Layout layout)
        : m_path(std::move(path)), m_file(std::move(file)), m_layout(std::move(layout)) {}

    ~Fast5Reader() override {
        std::lock_guard lock(hdf5_mutex());
        m_layout.reads.reset();
        m_file.reset();
    }

    // `m_next` steps through link indices in name order. Reaching the end returns false with
    // `error` empty, while a failure returns false with `error` set. Each name is fetched twice:
    // first for its length, then into a buffer with room for the terminator.
    bool next(SignalRead& read, std::string& error) override {
        std::lock_guard lock(hdf5_mutex());
        error.clear();
        while (m_next < m_layout.entries) {
            const hsize_t index = m_next++;
            const hid_t reads = m_layout.reads.get();
            const ssize_t length =
                H5Lget_name_by_idx(reads, ".", H5_INDEX_NAME, H5_ITER_INC, index, nullptr, 0, H5P_DEFAULT);
            std::string name(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
            if (length <= 0 || H5Lget_name_by_idx(reads, ".", H5_INDEX_NAME, H5_ITER_INC, index, name.data(),
                                                  name.size() + 1, H5P_DEFAULT) < 0) {
                return fail("entry " + std::to_string(index) + " cannot be named", error);
            }
            if (!is_read_entry(m_layout, name)) {
                continue;
            }
            return m_layout.single_read ? read_single(name, read, error) : read_group(name, read, error);
        }
        return false;
    }

private:
    // Setting `m_next` to the entry count makes every later `next` return false.
    bool fail(const std::string& what, std::string& error) {
        forget_errors();
        m_next = m_layout.entries;
        error = m_path.string() + ": " + what;
        return false;
    }

    // A read of a multi-read file: read_<id>/{Raw,channel_id,tracking_id}.
    bool read_group(const std::string& name, SignalRead& read, std::string& error) {
        Handle group(H5Gopen2(m_file.get(), name.c_str(), H5P_DEFAULT));
        Handle raw(group.valid() ? H5Gopen2(group.get(), "Raw", H5P_DEFAULT) : H5I_INVALID_HID);
        Handle channel(group.valid() ? H5Gopen2(group.get(), "channel_id", H5P_DEFAULT) : H5I_INVALID_HID);
        if (!raw.valid() || !channel.valid()) {
            return fail(name + ": no Raw or channel_id group", error);
        }
        if (!read_string_attribute(raw.get(), "read_id", read.read_id)) {
            // Without a read_id attribute, the group name minus its "read_" prefix is used, so
            // "read_abc" gives "abc".
            read.read_id = name.substr(5);
        }
        return read_parts(name, raw.get(), channel.get(), group.get(), read, error);
    }

    // The read of a single-read file: Raw/Reads/Read_<number> with its Signal, and the
    // file's UniqueGlobalKey/{channel_id,tracking_id}.
    bool read_single(const std::string& name, SignalRead& read, std::string& error) {
        const std::string where = "Raw/Reads/" + name;
        Handle raw(H5Gopen2(m_layout.reads.get(), name.c_str(), H5P_DEFAULT));
        if (!raw.valid()) {
            return fail(where + ": not a group", error);
        }
        Handle key(H5Lexists(m_file.get(), "UniqueGlobalKey", H5P_DEFAULT) > 0
                       ? H5Gopen2(m_file.get(), "UniqueGlobalKey", H5P_DEFAULT)
                       : H5I_INVALID_HID);
        Handle channel(key.valid() && H5Lexists(key.get(), "channel_id", H5P_DEFAULT) > 0
                           ? H5Gopen2(key.get(), "channel_id", H5P_DEFAULT)
                           : H5I_INVALID_HID);
        if (!channel.valid()) {
            return fail(where + ": no UniqueGlobalKey/channel_id group", error);
        }
        // A single-read file has no group name to fall back on, so the read_id attribute is
        // required.
        if (!read_string_attribute(raw.get(), "read_id", read.read_id) || read.read_id.empty()) {
            return fail(where + ": no read_id", error);
        }
        return read_parts(where, raw.get(), channel.get(), key.get(), read, error);
    }

    // What both layouts share: the read's attributes and Signal in `raw`, the channel's in
    // `channel`, the run's in `owner`/tracking_id (optional, as is `owner`).
    bool read_parts(const std::string& name, hid_t raw, hid_t channel, hid_t owner, SignalRead& read,
                    std::string& error) {
        // These four attributes are required. The chain stops at the first one missing.
        const bool scaled = read_number_attribute(channel, "digitisation", H5T_NATIVE_DOUBLE, read.digitisation) &&
                            read_number_attribute(channel, "offset", H5T_NATIVE_DOUBLE, read.offset) &&
                            read_number_attribute(channel, "range", H5T_NATIVE_DOUBLE, read.range) &&
                            read_number_attribute(channel, "sampling_rate", H5T_NATIVE_DOUBLE, read.sampling_rate);
        if (!scaled) {
            return fail(name + ": channel_id lacks digitisation, offset, range or sampling_rate", error);
        }
        // The optional fields are set to 0 or cleared first, because a missing attribute leaves
        // them untouched.
        read.start_time = 0;
        read_number_attribute(raw, "start_time", H5T_NATIVE_UINT64, read.start_time);
        read.mux = 0;
        read_number_attribute(raw, "start_mux", H5T_NATIVE_UINT32, read.mux);
        read.read_number = 0;
        read_number_attribute(raw, "read_number", H5T_NATIVE_INT32, read.read_number);
        // The channel is text in the usual layout; a number is taken as well.
        std::string channel_text;
        read.channel = 0;
        if (read_string_attribute(channel, "channel_number", channel_text)) {
            // `atoi` gives 0 for text that does not start with a number.
            read.channel = std::atoi(channel_text.c_str());
        } else {
            read_number_attribute(channel, "channel_number", H5T_NATIVE_INT32, read.channel);
        }
        read.end_reason.clear();
        read_enum_attribute(raw, "end_reason", read.end_reason);
        read.run_id.clear();
        read.sample_id.clear();
        read.flow_cell_id.clear();
        read.exp_start_time.clear();
        // `owner` is an invalid (negative) id when there is no group to search.
        if (owner >= 0 && H5Lexists(owner, "tracking_id", H5P_DEFAULT) > 0) {
            Handle tracking(H5Gopen2(owner, "tracking_id", H5P_DEFAULT));
            if (tracking.valid()) {
                read_string_attribute(tracking.get(), "run_id", read.run_id);
                read_string_attribute(tracking.get(), "sample_id", read.sample_id);
                read_string_attribute(tracking.get(), "flow_cell_id", read.flow_cell_id);
                read_string_attribute(tracking.get(), "exp_start_time", read.exp_start_time);
            }
        }

        Handle signal(H5Lexists(raw, "Signal", H5P_DEFAULT) > 0 ? H5Dopen2(raw, "Signal", H5P_DEFAULT)
                                                                 : H5I_INVALID_HID);
        Handle space(signal.valid() ? H5Dget_space(signal.get()) : H5I_INVALID_HID);
        if (!space.valid() || H5Sget_simple_extent_ndims(space.get()) != 1) {
            return fail(name + ": no one-dimensional " + (m_layout.single_read ? "Signal" : "Raw/Signal"), error);
        }
        hsize_t samples = 0;
        H5Sget_simple_extent_dims(space.get(), &samples, nullptr);
        // HDF5 converts the stored samples to native int16 and decompresses them through the VBZ
        // filter registered in `prepare_library`.
        read.signal.resize(samples);
        if (samples > 0 &&
            H5Dread(signal.get(), H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, read.signal.data()) < 0) {
            // The message names the filter when HDF5 reports that it is not available.
            return fail(name + ": the signal cannot be read" +
                            (H5Zfilter_avail(FILTER_VBZ_ID) > 0 ? "" : " (the VBZ filter is not available)"),
                        error);
        }
        forget_errors();  // of the optional attributes that were not there
        return true;
    }

    std::filesystem::path m_path;
    Handle m_file;
    Layout m_layout;
    hsize_t m_next = 0;
};

// The end reason as sequencers store it: an enumeration of uint8 (a reason outside the usual
// ones added as the next value).
bool write_end_reason(hid_t raw, const std::string& reason) {
    // Known names take values 0 to 6 in the listed order, the same order that reading relies on. A
    // reason outside the list is added as 7, and the value is then looked up by name.
    Handle type(H5Tenum_create(H5T_NATIVE_UINT8));
    std::uint8_t next = 0;
    bool listed = false;
    for (const char* known : END_REASONS) {
        listed = listed || reason == known;
        if (!type.valid() || H5Tenum_insert(type.get(), known, &next) < 0) {
            return false;
        }
        ++next;
    }
    if (!listed && H5Tenum_insert(type.get(), reason.c_str(), &next) < 0) {
        return false;
    }
    std::uint8_t value = 0;
    if (H5Tenum_valueof(type.get(), reason.c_str(), &value) < 0) {
        return false;
    }
    Handle space(H5Screate(H5S_SCALAR));
    Handle attribute(H5Acreate2(raw, "end_reason", type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
    return attribute.valid() && H5Awrite(attribute.get(), type.get(), &value) >= 0;
}

class Fast5Writer final : public SignalFileWriter {
public:
    Fast5Writer(std::filesystem::path path, Handle file, bool compress)
        : m_path(std::move(path)), m_file(std::move(file)), m_compress(compress) {}
    // Closes the file and discards any error, since a destructor cannot report one.
    ~Fast5Writer() override {
        std::string ignored;
        close(ignored);
    }

    bool write(const SignalRead& read, std::string& error) override {
        std::lock_guard lock(hdf5_mutex());
        if (!m_file.valid()) {
            error = m_path.string() + ": written after close";
            return false;
        }
        if (!write_read(read)) {
            error = m_path.string() + ": cannot write read " + read.read_id;
            return false;
        }
        return true;
    }

    // Can be called more than once; after the first call it returns true. The handle is reset even
    // when the flush fails, so later writes fail with "written after close".
    bool close(std::string& error) override {
        std::lock_guard lock(hdf5_mutex());
        if (!m_file.valid()) {
            return true;
        }
        const bool flushed = H5Fflush(m_file.get(), H5F_SCOPE_LOCAL) >= 0;
        m_file.reset();
        if (!flushed) {
            error = m_path.string() + ": cannot complete the file";
        }
        return flushed;
    }

private:
    bool write_read(const SignalRead& read) {
        // The group is "read_" followed by the id, the prefix that `read_group` strips when
        // reading.
        const std::string name = "read_" + read.read_id;
        Handle group(H5Gcreate2(m_file.get(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        if (!group.valid()) {
            return false;
        }
        Handle raw(H5Gcreate2(group.get(), "Raw", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        Handle channel(H5Gcreate2(group.get(), "channel_id", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        Handle tracking(H5Gcreate2(group.get(), "tracking_id", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        Handle context(H5Gcreate2(group.get(), "context_tags", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        if (!raw.valid() || !channel.valid() || !tracking.valid() || !context.valid()) {
            return false;
        }
        // `duration` holds the number of samples.
        const std::uint32_t duration = static_cast<std::uint32_t>(read.signal.size());
        const std::uint8_t mux = static_cast<std::uint8_t>(read.mux);
        const bool attributes =
            write_string_attribute(raw.get(), "read_id", read.read_id) &&
            write_number_attribute(raw.get(), "start_time", H5T_NATIVE_UINT64, read.start_time) &&
            write_number_attribute(raw.get(), "duration", H5T_NATIVE_UINT32, duration) &&
            write_number_attribute(raw.get(), "read_number", H5T_NATIVE_INT32, read.read_number) &&
            write_number_attribute(raw.get(), "start_mux", H5T_NATIVE_UINT8, mux) &&
            write_string_attribute(channel.get(), "channel_number", std::to_string(read.channel)) &&
            write_number_attribute(channel.get(), "digitisation", H5T_NATIVE_DOUBLE, read.digitisation) &&
            write_number_attribute(channel.get(), "offset", H5T_NATIVE_DOUBLE, read.offset) &&
            write_number_attribute(channel.get(), "range", H5T_NATIVE_DOUBLE, read.range) &&
            write_number_attribute(channel.get(), "sampling_rate", H5T_NATIVE_DOUBLE, read.sampling_rate) &&
            write_string_attribute(tracking.get(), "run_id", read.run_id) &&
            (read.sample_id.empty() || write_string_attribute(tracking.get(), "sample_id", read.sample_id)) &&
            (read.flow_cell_id.empty() || write_string_attribute(tracking.get(), "flow_cell_id", read.flow_cell_id)) &&
            (read.exp_start_time.empty() ||
             write_string_attribute(tracking.get(), "exp_start_time", read.exp_start_time));
        if (!attributes || (!read.end_reason.empty() && !write_end_reason(raw.get(), read.end_reason))) {
            return false;
        }

        const hsize_t samples = read.signal.size();
        Handle space(H5Screate_simple(1, &samples, nullptr));
        Handle properties(H5Pcreate(H5P_DATASET_CREATE));
        // A filter needs a chunked layout; an empty signal is stored plain.
        if (m_compress && samples > 0) {
            // Sets a single chunk covering the whole signal and enables the VBZ filter for 2-byte
            // values.
            if (H5Pset_chunk(properties.get(), 1, &samples) < 0 || vbz_filter_enable(properties.get(), sizeof(std::int16_t), true, 1) < 0) {
                return false;
            }
        }
        // The samples are stored as little-endian int16, and HDF5 converts them from the native
        // type on write.
        Handle signal(H5Dcreate2(raw.get(), "Signal", H5T_STD_I16LE, space.get(), H5P_DEFAULT, properties.get(),
                                 H5P_DEFAULT));
        return signal.valid() && (samples == 0 || H5Dwrite(signal.get(), H5T_NATIVE_INT16, H5S_ALL, H5S_ALL,
                                                           H5P_DEFAULT, read.signal.data()) >= 0);
    }

    std::filesystem::path m_path;
    Handle m_file;
    bool m_compress;
};

}  // namespace

// The lock covers opening and probing the layout; the reader then takes it on each call.
std::unique_ptr<SignalFileReader> open_fast5(const std::filesystem::path& path, std::string& error) {
    std::lock_guard lock(hdf5_mutex());
    Handle file = open_file(path, error);
    Layout layout;
    if (!file.valid() || !open_layout(file.get(), path, layout, error)) {
        return nullptr;
    }
    return std::make_unique<Fast5Reader>(path, std::move(file), std::move(layout));
}

bool count_fast5_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error) {
    std::lock_guard lock(hdf5_mutex());
    Handle file = open_file(path, error);
    Layout layout;
    if (!file.valid() || !open_layout(file.get(), path, layout, error)) {
        return false;
    }
    // In the single-read layout every entry of Raw/Reads is a read.
    if (layout.single_read) {
        count = layout.entries;
        return true;
    }
    count = 0;
    for (hsize_t index = 0; index < layout.entries; ++index) {
        // A 6-byte buffer gets the first five characters of each name plus a null ("read_0a1b"
        // comes back as "read_"), which is all that `is_read_entry` tests.
        char prefix[6] = {};
        if (H5Lget_name_by_idx(layout.reads.get(), ".", H5_INDEX_NAME, H5_ITER_INC, index, prefix, sizeof prefix,
                               H5P_DEFAULT) < 0) {
            error = path.string() + ": entry " + std::to_string(index) + " cannot be named";
            forget_errors();
            return false;
        }
        count += is_read_entry(layout, prefix) ? 1 : 0;
    }
    return true;
}

std::unique_ptr<SignalFileWriter> create_fast5(const std::filesystem::path& path, const WriterOptions& options,
                                               std::string& error) {
    std::lock_guard lock(hdf5_mutex());
    // A failed VBZ registration matters only when the signal is to be compressed.
    if (!prepare_library() && options.compress) {
        error = "the VBZ filter cannot be registered with HDF5";
        return nullptr;
    }
    // `H5F_ACC_TRUNC` replaces any existing file at the path.
    Handle file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    // These root attributes mark the file as using the multi-read layout.
    if (!file.valid() || !write_string_attribute(file.get(), "file_version", "2.2") ||
        !write_string_attribute(file.get(), "file_type", "multi-read")) {
        error = "cannot create " + path.string();
        return nullptr;
    }
    return std::make_unique<Fast5Writer>(path, std::move(file), options.compress);
}

}  // namespace ferry_files
