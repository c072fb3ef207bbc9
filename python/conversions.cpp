/*
 * Translates between Python objects and the library's reads and typed metadata maps, in both
 * directions. An incoming read dict is checked key by key: store_read_field validates each known
 * key through the strict int_of, str_of, float_of and raw_data_of helpers and counts the required
 * ones, and dict_to_read accepts the read only when all seven were seen. Parameter pairs are
 * checked against a fixed registry of names and stored with the registered type. Outgoing reads go
 * through read_to_dict, which builds metadata and dataset sub-dicts with each entry converted
 * inside convert_entry, so that with a problems string a failing entry is recorded and skipped
 * instead of raised.
 */
#include "conversions.h"

#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <typeindex>
#include <vector>

namespace py = pybind11;
using keel::data_wrappers::v2::Metadata;

namespace ferrypy {

namespace {

// Dataset keys and element type codes as apps::Read::DatasetView numbers them.
enum DatasetType : std::uint32_t {
    // The numbering must match the library's DatasetView type codes; datasets_to_dict relies on
    // Int8 through Double being 0 to 9, so one `<= Double` test selects every numeric type.
    Int8 = 0, Int16 = 1, Int32 = 2, Int64 = 3, UInt8 = 4, UInt16 = 5, UInt32 = 6, UInt64 = 7,
    Float = 8, Double = 9, FixedString = 10, String = 11, Table = 12, None = 13,
};
// Indexed by DatasetView::key: key 0 is raw_data, 4 is base_mod_probs and 5 is align_results;
// datasets_to_dict skips any key past the last entry.
const char* const dataset_names[] = {"raw_data", "sequence", "qstring", "movement", "base_mod_probs", "align_results"};

// A Python int that fits T; anything else (wrong type, out of range) is no value.
template <typename T>
bool int_of(py::handle value, T& out) {
    // PyLong_Check also accepts bool, a subclass of int, so True is taken as 1 and False as 0.
    if (!PyLong_Check(value.ptr())) {
        return false;
    }
    int overflow = 0;
    // With overflow left at 0 the int fits in long long; overflow becomes +1 or -1 when the int is
    // too large or too small for it.
    const long long as_signed = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) {
        // Range check against T. For std::uint32_t, 4294967296 is above the maximum and -1 is
        // below the minimum 0, so both are rejected; the `as_signed > 0` test keeps a negative
        // value from being converted into a huge unsigned one before the comparison.
        if (as_signed < static_cast<long long>(std::numeric_limits<T>::min()) ||
            (as_signed > 0 && static_cast<unsigned long long>(as_signed) > std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(as_signed);
        return true;
    }
    PyErr_Clear();
    // Only a positive overflow into an unsigned T can still fit: 2**63 is too large for long long
    // but fits std::uint64_t and is read below, while a negative overflow or any signed T is out
    // of range.
    if (overflow < 0 || std::numeric_limits<T>::is_signed) {
        return false;
    }
    const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(value.ptr());
    // PyLong_AsUnsignedLongLong sets a Python error for values above 2**64-1; the error is cleared
    // so the caller sees only false and no pending exception.
    if (PyErr_Occurred() != nullptr || as_unsigned > std::numeric_limits<T>::max()) {
        PyErr_Clear();
        return false;
    }
    out = static_cast<T>(as_unsigned);
    return true;
}

// Accepts only str, subclasses included, and copies its UTF-8 bytes; bytes objects and every other
// type give false.
bool str_of(py::handle value, std::string& out) {
    if (!PyUnicode_Check(value.ptr())) {
        return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object and lives only as long as it does, which is why
    // it is copied into out.
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) {  // lone surrogates do not encode
        PyErr_Clear();
        return false;
    }
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

// Only a Python float passes; an int such as 4 is refused, so read dicts must give daq_offset,
// daq_scaling and sampling_rate as floats.
bool float_of(py::handle value, float& out) {
    if (!PyFloat_Check(value.ptr())) {
        return false;
    }
    // Narrowed from double to float, so precision beyond float is lost.
    out = static_cast<float>(PyFloat_AsDouble(value.ptr()));
    return true;
}

bool raw_data_of(py::handle value, apps::Read& read) {
    // check_ wants a NumPy array whose dtype is int16; an int32 or float64 array is refused rather
    // than converted.
    if (!py::array_t<std::int16_t>::check_(value)) {
        return false;
    }
    const auto array = py::reinterpret_borrow<py::array_t<std::int16_t>>(value);
    // Only a one-dimensional signal is taken; a 2-D int16 array gives false.
    if (array.ndim() != 1) {
        return false;
    }
    // unchecked<1> follows the array's stride, so views (every second sample...) copy densely.
    const auto samples = array.unchecked<1>();
    // An empty array gives an empty sample vector, which is still accepted.
    std::vector<std::int16_t> copy(static_cast<std::size_t>(samples.shape(0)));
    for (py::ssize_t i = 0; i < samples.shape(0); ++i) {
        copy[static_cast<std::size_t>(i)] = samples(i);
    }
    read.set_raw_data(std::move(copy));
    return true;
}

// Stores one known key's value; false when its type does not fit.
bool store_read_field(const std::string& key, py::handle value, apps::Read& read, int& required_seen) {
    // A reference into the read's own metadata, so every insert below lands in the read.
    auto& metadata = read.get_metadata();
    // The branches from read_tag through start_time fall through to the counter at the end; these
    // are the required keys.
    if (key == "read_tag") {
        std::uint32_t tag = 0;
        if (!int_of(value, tag)) return false;
        read.set_read_tag(tag);
    } else if (key == "raw_data") {
        if (!raw_data_of(value, read)) return false;
    } else if (key == "read_id") {
        std::string id;
        // An empty read_id is treated as a wrong value, which rejects the whole dict.
        if (!str_of(value, id) || id.empty()) return false;
        metadata.insert("read_id", id);
    } else if (key == "daq_offset" || key == "daq_scaling" || key == "sampling_rate") {
        float number = 0.f;
        if (!float_of(value, number)) return false;
        metadata.insert(key, number);
    } else if (key == "start_time") {
        std::uint64_t time = 0;
        if (!int_of(value, time)) return false;
        metadata.insert(key, time);
    } else if (key == "channel") {
        std::int32_t channel = 0;
        if (!int_of(value, channel)) return false;
        metadata.insert(key, channel);
        // Optional keys return here, before the counter, so extra optional keys can never make up
        // for a missing required one.
        return true;
    } else if (key == "mux") {
        std::uint32_t mux = 0;
        if (!int_of(value, mux)) return false;
        metadata.insert(key, mux);
        return true;
    } else if (key == "duration") {
        std::uint64_t duration = 0;
        if (!int_of(value, duration)) return false;
        metadata.insert(key, duration);
        return true;
    } else if (key == "run_id" || key == "sequencing_kit" || key == "end_reason") {
        std::string text;
        if (!str_of(value, text)) return false;
        metadata.insert(key, text);
        return true;
    } else {
        return true;  // not a read key: ignored, and not counted
    }
    // Reached only by the seven required keys: read_tag, raw_data, read_id, daq_offset,
    // daq_scaling, sampling_rate and start_time.
    ++required_seen;
    return true;
}

// The registered parameters and the type each is stored as.
enum class ParamType { text, boolean, u32, u64 };
// Built once, on the first call, and shared afterwards; items_to_params looks every name up here
// and stores its value with the listed type.
const std::map<std::string, ParamType>& parameter_registry() {
    static const std::map<std::string, ParamType> registry{
        {"client_name", ParamType::text},
        {"query_timeout", ParamType::u32},
        {"pass_read_timeout", ParamType::u32},
        {"server_file_load_timeout", ParamType::u32},
        {"connection_timeout", ParamType::u32},
        {"reconnect_timeout", ParamType::u32},
        {"max_reads_queued", ParamType::u64},
        {"max_message_size", ParamType::u64},
        {"max_reply_size", ParamType::u64},
        {"gather_wait_us", ParamType::u32},
        {"pull_interval_us", ParamType::u32},
        {"longest_pull_interval_us", ParamType::u32},
        {"max_server_read_failures", ParamType::u64},
        {"barcode_kits", ParamType::text},
        {"require_barcodes_both_ends", ParamType::boolean},
        {"enable_trim_barcodes", ParamType::boolean},
        {"trim_adapters", ParamType::boolean},
        {"trim_primers", ParamType::boolean},
        {"align_ref", ParamType::text},
        {"bed_file", ParamType::text},
        {"minimap_opt_string", ParamType::text},
        {"move_enabled", ParamType::boolean},
        {"barcode_list", ParamType::text},
        {"pair_by_channel", ParamType::boolean},
        {"chunk_size", ParamType::u64},
        {"estimate_poly_a", ParamType::boolean},
        {"poly_a_config", ParamType::text},
    };
    return registry;
}

// A str is taken whole, and a list is joined with single spaces; any other type yields an empty
// string rather than an error.
std::string text_param(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        return value.cast<std::string>();
    }
    if (PyList_Check(value.ptr())) {
        // A non-str element makes this throw, and items_to_params passes the exception on to its
        // caller.
        auto [ok, text] = str_list_to_std_string(py::reinterpret_borrow<py::list>(value));
        if (!ok) {
            throw std::runtime_error("Could not convert python list to string.");
        }
        return text;
    }
    return {};
}

// Any code outside Int8 through Double yields the alignment row record dtype; callers reach the
// default only for Table.
py::dtype dtype_of(std::uint32_t type) {
    switch (type) {
        case Int8: return py::dtype::of<std::int8_t>();
        case Int16: return py::dtype::of<std::int16_t>();
        case Int32: return py::dtype::of<std::int32_t>();
        case Int64: return py::dtype::of<std::int64_t>();
        case UInt8: return py::dtype::of<std::uint8_t>();
        case UInt16: return py::dtype::of<std::uint16_t>();
        case UInt32: return py::dtype::of<std::uint32_t>();
        case UInt64: return py::dtype::of<std::uint64_t>();
        case Float: return py::dtype::of<float>();
        case Double: return py::dtype::of<double>();
        default: return py::dtype::of<apps::AlignResults>();
    }
}

void check_element_size(const py::dtype& dtype, const apps::Read::DatasetView& view) {
    // float has itemsize 4, for example; a view that claims 8-byte elements for the Float code
    // throws here rather than being copied with the wrong layout.
    if (static_cast<std::uint64_t>(dtype.itemsize()) != view.element_size) {
        throw std::runtime_error("Python data type size (" + std::to_string(dtype.itemsize()) + ") for DataType " +
                                 std::to_string(view.type) + " does not match input data size (" +
                                 std::to_string(view.element_size) + ")");
    }
}

}  // namespace

py::str server_text(std::string_view text) {
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (decoded == nullptr) {  // only when memory runs out
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

// Keys are taken in dict order and stored as they come; on the first rejected value it returns at
// once, leaving the read partly filled.
bool dict_to_read(const py::dict& dict, apps::Read& read) {
    int required_seen = 0;
    for (const auto& [key, value] : dict) {
        std::string name;
        if (!str_of(key, name)) {  // not a str, or a str with lone surrogates: no read key
            continue;
        }
        if (!store_read_field(name, value, read, required_seen)) {
            return false;
        }
    }
    // All seven counted keys are needed; with any of them absent the read is rejected, even though
    // every value present was valid.
    return required_seen == 7;
}

Metadata items_to_params(const py::tuple& items) {
    Metadata params;
    for (const auto& item : items) {
        // Each item is a (key, value) pair as dict.items() yields it.
        const auto pair = py::reinterpret_borrow<py::tuple>(item);
        const py::handle key_object = pair[0];
        const py::handle value = pair[1];
        // Only a str names a parameter: pybind11 would also cast bytes to a std::string.
        std::string key;
        if (!str_of(key_object, key)) {
            throw std::out_of_range("a parameter name must be a str");
        }
        // priority is handled by the caller and skipped here, so it is not reported as unknown.
        if (key == "priority") {
            continue;
        }
        const auto found = parameter_registry().find(key);
        if (found == parameter_registry().end()) {
            throw std::out_of_range("unknown parameter '" + key + "'");
        }
        // The bool, u32 and u64 casts raise pybind11's cast error for a value of the wrong type,
        // such as a str given for query_timeout.
        switch (found->second) {
            case ParamType::text: params.insert(key, text_param(value)); break;
            case ParamType::boolean: params.insert(key, value.cast<bool>()); break;
            case ParamType::u32: params.insert(key, value.cast<std::uint32_t>()); break;
            case ParamType::u64: params.insert(key, value.cast<std::uint64_t>()); break;
        }
    }
    return params;
}

// [\"a\", \"b\"] gives (true, \"a b\"), [] gives (true, \"\"), and [\"a\", 3] gives (false,
// \"a\"). An empty element adds no word but still adds a space after a non-empty text, so [\"a\",
// \"\", \"b\"] gives \"a  b\" with two spaces.
std::pair<bool, std::string> str_list_to_std_string(const py::list& list) {
    std::string text;
    for (const auto& element : list) {
        std::string word;
        if (!str_of(element, word)) {
            return {false, text};
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += word;
    }
    return {true, text};
}

// Appending where \"dataset 'x'\" and what \"bad size\" to \"metadata 'k': e\" gives \"metadata
// 'k': e; dataset 'x': bad size\".
void note_problem(std::string& problems, const std::string& where, const std::string& what) {
    if (!problems.empty()) {
        problems += "; ";
    }
    problems += where + ": " + what;
}

namespace {

// Runs one entry's conversion; with `problems`, a failure is noted there instead of raised.
template <typename Convert>
void convert_entry(std::string* problems, const std::string& where, Convert convert) {
    // Without a problems string nothing is caught, so the first failing entry aborts the whole
    // dict.
    if (problems == nullptr) {
        convert();
        return;
    }
    try {
        convert();
    } catch (const py::error_already_set& error) {
        // Taken from the interpreter when caught: nothing is left pending.
        note_problem(*problems, where, error.what());
    } catch (const std::exception& error) {
        note_problem(*problems, where, error.what());
    }
}

}  // namespace

// Entries are added in the order get_keys returns them; each one converts on its own, so with
// problems given a failure costs only its own key.
py::dict metadata_to_dict(const Metadata& metadata, std::string* problems) {
    py::dict dict;
    for (const auto& key : metadata.get_keys()) {
        const std::string& name = key.name;
        convert_entry(problems, "metadata '" + name + "'", [&] {
            // fetch reads the value as the C++ type given by the tag argument; when extract fails
            // for that type and key, out_of_range is thrown and noted or raised by convert_entry.
            const auto fetch = [&](auto tag) {
                using T = decltype(tag);
                const T* value = nullptr;
                if (!metadata.extract(name, value)) {
                    throw std::out_of_range("Could not find key '" + name + "' in map.");
                }
                return *value;
            };
            // The type recorded with the key picks the branch, so the exact type the value was
            // inserted with decides its Python form; int, long and their unsigned forms are
            // separate cases.
            const std::type_index type = key.type;
            // Keys go through server_text too, so a key that is not valid UTF-8 still becomes a
            // str.
            const py::str key_text = server_text(name);
            if (type == typeid(bool)) dict[key_text] = fetch(bool{});
            else if (type == typeid(signed char)) dict[key_text] = static_cast<int>(fetch(static_cast<signed char>(0)));
            else if (type == typeid(unsigned char)) dict[key_text] = static_cast<unsigned>(fetch(static_cast<unsigned char>(0)));
            else if (type == typeid(short)) dict[key_text] = fetch(static_cast<short>(0));
            else if (type == typeid(unsigned short)) dict[key_text] = fetch(static_cast<unsigned short>(0));
            else if (type == typeid(int)) dict[key_text] = fetch(int{});
            else if (type == typeid(unsigned int)) dict[key_text] = fetch(0u);
            else if (type == typeid(long)) dict[key_text] = fetch(0L);
            else if (type == typeid(unsigned long)) dict[key_text] = fetch(0UL);
            else if (type == typeid(float)) dict[key_text] = fetch(0.f);
            else if (type == typeid(double)) dict[key_text] = fetch(0.0);
            else if (type == typeid(std::string)) {
                // String values are decoded with surrogateescape, as the keys are.
                dict[key_text] = server_text(fetch(std::string{}));
            }
            // Any other type has no Python form and is left out.
        });
    }
    return dict;
}

// Datasets are added in the read's view order, each under its dataset_names entry.
py::dict datasets_to_dict(const apps::Read& read, std::string* problems) {
    py::dict dict;
    for (const auto& view : read.get_dataset_views()) {
        // A key past the six known names has no name and is skipped without any problem being
        // noted.
        if (view.key >= std::size(dataset_names)) {
            continue;
        }
        const char* name = dataset_names[view.key];
        convert_entry(problems, std::string("dataset '") + name + "'", [&] {
            if (view.type == String) {
                dict[name] = server_text(view.text);
            } else if (view.type <= Double) {
                const py::dtype dtype = dtype_of(view.type);
                check_element_size(dtype, view);
                std::vector<py::ssize_t> shape;
                // A view with rows or cols set becomes a 2-D array: base_mod_probs of 8 bases by 2
                // channels gives shape (8, 2). Any other view is 1-D with count elements.
                if (view.rows != 0 || view.cols != 0) {
                    shape = {static_cast<py::ssize_t>(view.rows), static_cast<py::ssize_t>(view.cols)};
                } else {
                    shape = {static_cast<py::ssize_t>(view.count)};
                }
                py::array array(dtype, shape);
                if (view.count != 0 && view.data != nullptr) {
                    // Copies count elements of element_size bytes each; with count 0 or no data,
                    // nothing is copied.
                    std::memcpy(array.mutable_data(), view.data, view.count * view.element_size);
                }
                dict[name] = std::move(array);
            } else if (view.type == Table && view.first_column == "Genome") {
                const py::dtype dtype = dtype_of(Table);
                check_element_size(dtype, view);
                py::array_t<apps::AlignResults> rows(static_cast<py::ssize_t>(view.count));
                auto* out = rows.mutable_data();
                const auto* in = static_cast<const unsigned char*>(view.data);
                // Rows are read at a stride of element_size, already checked to equal the 320-byte
                // record, and one record is copied per row.
                for (std::uint64_t row = 0; row < view.count && in != nullptr; ++row) {
                    std::memcpy(&out[row], in + row * view.element_size, sizeof(apps::AlignResults));
                }
                dict[name] = std::move(rows);
            }
            // FixedString, None and other tables have no Python form and are left out.
        });
    }
    return dict;
}

// read_tag, sub_tag and priority are plain values that are always present; metadata and datasets
// share one problems string, so its text names failures from both.
py::dict read_to_dict(const apps::Read& read, std::string* problems) {
    py::dict dict;
    dict["read_tag"] = read.get_read_tag();
    dict["sub_tag"] = read.get_sub_tag();
    dict["priority"] = read.get_priority();
    dict["metadata"] = metadata_to_dict(read.get_metadata(), problems);
    dict["datasets"] = datasets_to_dict(read, problems);
    return dict;
}

}  // namespace ferrypy
