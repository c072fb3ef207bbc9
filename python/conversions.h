#pragma once
// Conversions between Python objects (dicts, lists, str, numbers, NumPy arrays) and the
// library's reads and typed maps. All of them run with the interpreter lock held.

#include <apps/read.h>
#include <apps/readferry.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace apps {

// One row of a read's alignment table as a NumPy record; the layout is that of the table
// (320 bytes a row), so rows are copied byte for byte.
struct AlignResults {
    char genome[254];
    char direction[2];
    std::int32_t genome_start;
    std::int32_t genome_end;
    std::int32_t strand_start;
    std::int32_t strand_end;
    std::int32_t num_events;
    std::int32_t num_insertions;
    std::int32_t num_deletions;
    std::int32_t num_aligned;
    std::int32_t num_correct;
    float coverage;
    float identity;
    float accuracy;
    std::int32_t score;
    std::int32_t bed_hits;
    std::int32_t mapping_quality;
    std::uint8_t secondary_alignment;
    std::uint8_t supplementary_alignment;
    std::uint8_t padding[2];
};
static_assert(sizeof(AlignResults) == 320, "an AlignResults record is one alignment table row");

}  // namespace apps

namespace ferrypy {

// Text from the server (or the library) as a str: UTF-8, with each byte that is not part of
// valid UTF-8 kept as a lone surrogate U+DC80..U+DCFF (Python's "surrogateescape" error
// handler, as os.fsdecode uses), so no text fails to convert and
// text.encode("utf-8", "surrogateescape") gives back the exact bytes.
pybind11::str server_text(std::string_view text);

// Fills `read` from a read dict; false when a known key has a value of the wrong type or
// one of the seven required keys is missing. Other keys (not a str, a str that does not
// encode as UTF-8, or no read key) are ignored.
bool dict_to_read(const pybind11::dict& dict, apps::Read& read);

// The parameter set for set_params from the (key, value) pairs of its dict, "priority" left
// out (set_params takes that itself). Throws std::out_of_range for a key outside the known
// parameters (a key that is not a str, bytes included, is outside them),
// std::runtime_error for a list with a non-str element, and the binding layer's cast error
// for a value that does not convert.
keel::data_wrappers::v2::Metadata items_to_params(const pybind11::tuple& items);

// Joins the elements with single spaces; false (and the text so far) at the first element
// that is not a str.
std::pair<bool, std::string> str_list_to_std_string(const pybind11::list& list);

// The key under which a completed read's dict names what could not be converted.
inline constexpr const char* CONVERSION_ERROR_KEY = "conversion_error";
// Without `problems` a value that cannot be converted raises. With it, such a value is left
// out and a description of the failure ("metadata 'key': text", "dataset 'name': text") is
// appended to `problems`, "; " between failures, so that the rest still converts.
pybind11::dict metadata_to_dict(const keel::data_wrappers::v2::Metadata& metadata, std::string* problems = nullptr);
pybind11::dict datasets_to_dict(const apps::Read& read, std::string* problems = nullptr);
pybind11::dict read_to_dict(const apps::Read& read, std::string* problems = nullptr);
// Appends one failure to a "; "-separated list.
void note_problem(std::string& problems, const std::string& where, const std::string& what);
// The basecalling configuration (a Metadata) as a dict.
inline pybind11::dict config_details_to_dict(const keel::data_wrappers::v2::Metadata& config) {
    return metadata_to_dict(config);
}

}  // namespace ferrypy
