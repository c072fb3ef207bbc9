/*
 * Converts alignments between SAM text and the packed BamRecord form, and builds BAM-related text
 * fields. parse_sam_line_to_bam_record splits a SAM line into fields and checks each one. It packs
 * them into a BamRecord as CIGAR ops, 4-bit sequence codes, Phred bytes and typed optional fields.
 * update_sam_line runs the reverse, rebuilding the text from the record and the reference list.
 * pack_sam_line_to_BGZF_blocks chains parsing with serialisation and BGZF compression, and also
 * yields a sort key from calculate_sorting_key and the index info. Separate helpers format
 * base-modification (MM/ML/MN) and move-table (mv) tags, and print_index dumps a BAI index file as
 * readable lines; most functions fail by returning false with a message in an error string.
 */
#include "bam/bam_utils.h"

#include "bam/base_mod_context.h"
#include "bam/bgzf_utils.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace keel::bam::util {

namespace {

// The position of each letter is its BAM operation code, so 'M' is 0, 'S' is 4 and 'X' is 8; both
// packing and unpacking index this string.
constexpr std::string_view cigar_ops = "MIDNSHP=X";
// The index of each letter is its 4-bit BAM base code, e.g. 'A' is 1, 'C' 2, 'G' 4, 'T' 8 and 'N'
// 15.
constexpr std::string_view sequence_codes = "=ACMGRSVTWYHKDBN";
// Code of 'S' in cigar_ops; the long-CIGAR placeholder starts with this op and long_cigar_field
// looks for it.
constexpr std::uint32_t op_soft_clip = 4;
// Code of 'N' in cigar_ops; the placeholder's second op uses it to carry the reference span.
constexpr std::uint32_t op_ref_skip = 3;
// BAM keeps the operation count in 16 bits; longer CIGARs go into a "CG" field.
constexpr std::size_t max_inline_cigar_ops = 65535;
// The length of one operation shares a 32-bit word with the 4-bit code.
constexpr std::uint64_t max_cigar_op_length = (std::uint64_t{1} << 28) - 1;

// Shared text for structural parse failures; the message does not name the field that failed.
const char* const malformed_line = "Malformed SAM line detected";

// The six C-locale whitespace characters, checked directly so the result never depends on the
// process locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next whitespace-separated field; empty when the text runs out.
std::string_view next_field(std::string_view& rest) {
    // Leading separators of any kind are skipped, so runs of tabs or spaces collapse and an empty
    // field comes back only once the text is used up.
    std::size_t start = 0;
    while (start < rest.size() && is_space(rest[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < rest.size() && !is_space(rest[end])) {
        ++end;
    }
    const std::string_view field = rest.substr(start, end - start);
    // Only the field is consumed; the separator that ended it stays at the front of rest, which
    // parse_sam_line_to_bam_record relies on to find where the optional fields begin.
    rest.remove_prefix(end);
    return field;
}

// A whole-field decimal number of type T; nothing when the text is not one.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if constexpr (std::is_floating_point_v<T>) {
        // The published float syntax allows a leading plus, which from_chars does not.
        if (first != last && *first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') {
            ++first;
        }
    }
    const auto result = std::from_chars(first, last, value);
    // A failed conversion and trailing characters both reject the text, so "12abc" and " 12" give
    // nothing; out-of-range text such as "300" for uint8 also fails here through
    // result_out_of_range.
    if (text.empty() || result.ec != std::errc{} || result.ptr != last) {
        return std::nullopt;
    }
    return value;
}

// A 1-based SAM position as 0-based; nothing when it is not a number or has no 0-based form.
std::optional<std::int32_t> zero_based(std::string_view text) {
    const auto value = parse_number<std::int32_t>(text);
    // INT32_MIN is refused because subtracting one would overflow; "1" gives 0 and the SAM value
    // "0" (no position) gives -1.
    if (!value || *value == std::numeric_limits<std::int32_t>::min()) {
        return std::nullopt;
    }
    return *value - 1;
}

// Built once on the first call; it maps each byte to its 4-bit code or -1, so lowercase letters
// and anything outside sequence_codes are rejected by the caller.
const std::array<std::int8_t, 256>& sequence_code_table() {
    static const std::array<std::int8_t, 256> table = [] {
        std::array<std::int8_t, 256> codes{};
        codes.fill(-1);
        for (std::size_t i = 0; i < sequence_codes.size(); ++i) {
            codes[static_cast<unsigned char>(sequence_codes[i])] = static_cast<std::int8_t>(i);
        }
        // 'U' is accepted and stored with T's code, so it reads back as 'T'.
        codes[static_cast<unsigned char>('U')] = codes[static_cast<unsigned char>('T')];
        return codes;
    }();
    return table;
}

bool consumes_reference(std::uint32_t op) {
    // M, D, N, = and X.
    return op == 0 || op == 2 || op == 3 || op == 7 || op == 8;
}

// Linear search that returns the first matching index; a name absent from the list gives -1, the
// BAM id for no reference.
std::int32_t get_ref_index(std::string_view name, const RefSeqList& references) {
    for (std::size_t i = 0; i < references.size(); ++i) {
        if (references[i].name == name) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

// The BAM index bin of the inclusive span [first, last].
std::uint16_t region_to_bin(std::int64_t first, std::int64_t last) {
    // Each pair is a window shift and the first bin number of that level; the finest level uses
    // 16384-base windows (shift 14), and each coarser level is eight times wider.
    constexpr std::array<std::pair<int, std::int64_t>, 5> levels = {
        {{14, 4681}, {17, 585}, {20, 73}, {23, 9}, {26, 1}}};
    for (const auto& [shift, offset] : levels) {
        // The first level whose window holds both ends wins: [100, 200] gives 4681 + 0 = 4681,
        // while [16000, 17000] crosses a 16384 boundary and falls to 585 + 0 = 585.
        if ((first >> shift) == (last >> shift)) {
            return static_cast<std::uint16_t>(offset + (first >> shift));
        }
    }
    // Bin 0 spans the whole reference and is used when no 2^26-base window holds the span.
    return 0;
}

// Writes the low width bytes of value, least significant first: 0x01020304 with width 2 appends
// 0x04 then 0x03.
void write_little_endian(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Inverse of write_little_endian for widths up to four; narrower reads leave the upper bytes zero,
// so callers must restore the sign of signed subtypes themselves.
std::uint32_t read_little_endian(const std::uint8_t* bytes, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// Appends one array element of the given subtype; false when the text is not a number in
// the subtype's range (a value that does not fit would otherwise be silently changed).
bool append_array_element(AuxNumericalArray& array, std::string_view text) {
    const std::size_t width = AuxNumericalArray::element_width(array.subtype);
    if (array.subtype == 'f') {
        const auto value = parse_number<float>(text);
        if (!value) {
            return false;
        }
        // A float is stored as its raw 32-bit pattern.
        write_little_endian(array.data, std::bit_cast<std::uint32_t>(*value), width);
        return true;
    }
    // Integers are parsed as int64 so the whole 'I' range, up to 4294967295, can be range-checked
    // instead of failing an int32 parse.
    const auto value = parse_number<std::int64_t>(text);
    if (!value) {
        return false;
    }
    std::int64_t low = 0;
    std::int64_t high = 0;
    switch (array.subtype) {
    case 'c': low = INT8_MIN; high = INT8_MAX; break;
    case 'C': low = 0; high = UINT8_MAX; break;
    case 's': low = INT16_MIN; high = INT16_MAX; break;
    case 'S': low = 0; high = UINT16_MAX; break;
    case 'i': low = INT32_MIN; high = INT32_MAX; break;
    case 'I': low = 0; high = UINT32_MAX; break;
    // An unknown subtype appends nothing.
    default: return false;
    }
    if (*value < low || *value > high) {
        return false;
    }
    // After the range check the value is narrowed to 32 bits and only width bytes are kept; -1 for
    // 'c' becomes the single byte 0xFF.
    write_little_endian(array.data, static_cast<std::uint32_t>(*value), width);
    return true;
}

std::string invalid_aux(std::string_view token) {
    std::string text = "Invalid aux data detected: ";
    text.append(token);
    return text;
}

// One optional field "TG:T:value"; false with the reason in `error`.
bool parse_aux(std::string_view token, AuxData& aux, std::string& error) {
    // The shortest accepted token is "XX:T:" with an empty value, so anything under five
    // characters or without colons at offsets 2 and 4 is rejected before the tag is read.
    if (token.size() < 5 || token[2] != ':' || token[4] != ':') {
        error = invalid_aux(token);
        return false;
    }
    // Tag and type are set on aux before the value is checked, so a failed parse leaves them
    // filled in.
    aux.tag = std::string(token.substr(0, 2));
    aux.type = token[3];
    const std::string_view value = token.substr(5);
    switch (aux.type) {
    case 'A':
        if (value.empty()) {
            error = invalid_aux(token);
            return false;
        }
        // Only the first character is kept; "A:xy" stores 'x'.
        aux.value = value[0];
        return true;
    case 'i': {
        // An 'i' value must fit in int32; larger unsigned numbers are rejected here.
        const auto number = parse_number<std::int32_t>(value);
        if (!number) {
            error = invalid_aux(token);
            return false;
        }
        aux.value = *number;
        return true;
    }
    case 'f': {
        const auto number = parse_number<float>(value);
        if (!number) {
            error = invalid_aux(token);
            return false;
        }
        aux.value = *number;
        return true;
    }
    case 'Z':
    case 'H':
        // 'H' text is stored as given, with no hex-digit check.
        aux.value = std::string(value);
        return true;
    case 'B': {
        AuxNumericalArray array;
        // The subtype must be a known element type and, when elements follow, be followed directly
        // by a comma: "C,1,2" passes, "C1" and "Q,1" fail, and a bare "C" gives an empty array.
        if (value.empty() || AuxNumericalArray::element_width(value[0]) == 0 ||
            (value.size() > 1 && value[1] != ',')) {
            error = invalid_aux(token);
            return false;
        }
        array.subtype = value[0];
        std::string_view elements = value.substr(1);
        while (!elements.empty()) {
            // Example "C,1,2": elements ",1,2" drops its comma and reads "1", then ",2" drops its
            // comma and reads "2", giving count 2; a trailing comma leaves an empty element that
            // fails to parse.
            elements.remove_prefix(1);  // the comma before each element
            const std::size_t end = std::min(elements.find(','), elements.size());
            if (!append_array_element(array, elements.substr(0, end))) {
                error = invalid_aux(token);
                return false;
            }
            ++array.count;
            elements.remove_prefix(end);
        }
        aux.value = std::move(array);
        return true;
    }
    default:
        error = "Invalid auxiliary data type) '";
        error += aux.type;
        error += "' found in alignment record";
        return false;
    }
}

std::string invalid_cigar_op(char letter) {
    std::string text = "Invalid cigar op detected: '";
    text += letter;
    text += "'";
    return text;
}

// Packs the CIGAR text into record.cigar and sums the reference span; moves a CIGAR too
// long for BAM into a "CG" field and leaves "<l_seq>S<span>N" in its place.
bool pack_cigar_string(std::string_view text, BamRecord& record, std::string& error) {
    // The CIGAR and span are reset first, so "*" yields an empty CIGAR with zero span.
    record.cigar.clear();
    record.ref_span = 0;
    if (text == "*") {
        return true;
    }
    std::uint64_t length = 0;
    bool have_digits = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            // The length is checked after every digit, so parsing stops as soon as the 28-bit
            // limit is passed and the 64-bit counter never wraps.
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
            if (length > max_cigar_op_length) {
                error = malformed_line;
                return false;
            }
            have_digits = true;
            continue;
        }
        const std::size_t op = cigar_ops.find(c);
        if (op == std::string_view::npos) {
            error = invalid_cigar_op(c);
            return false;
        }
        // An operation letter needs at least one digit before it, so "M" and "5MI" fail while "0M"
        // is accepted.
        if (!have_digits) {
            error = malformed_line;
            return false;
        }
        // Length in the top 28 bits, code in the low 4: "10M2I" packs to 10<<4|0 = 160 and 2<<4|1
        // = 33, with a ref_span of 10.
        record.cigar.push_back(static_cast<std::uint32_t>(length << 4 | op));
        if (consumes_reference(static_cast<std::uint32_t>(op))) {
            record.ref_span += length;
        }
        length = 0;
        have_digits = false;
    }
    // Digits left at the end, as in "10M5", are a length with no operation.
    if (have_digits) {
        error = malformed_line;
        return false;
    }
    if (record.cigar.size() > max_inline_cigar_ops) {
        if (static_cast<std::uint64_t>(record.l_seq) > max_cigar_op_length || record.ref_span > max_cigar_op_length) {
            error = malformed_line;
            return false;
        }
        AuxNumericalArray array;
        array.subtype = 'I';
        array.count = static_cast<std::uint32_t>(record.cigar.size());
        array.data.reserve(record.cigar.size() * 4);
        for (const std::uint32_t op : record.cigar) {
            write_little_endian(array.data, op, 4);
        }
        record.aux.push_back(AuxData{"CG", 'B', std::move(array)});
        // Example: l_seq 100 and ref_span 5000 leave "100S5000N"; long_cigar_field later
        // recognises this shape and restores the real CIGAR.
        record.cigar = {static_cast<std::uint32_t>(record.l_seq) << 4 | op_soft_clip,
                        static_cast<std::uint32_t>(record.ref_span) << 4 | op_ref_skip};
    }
    return true;
}

// printf "%f" without the process locale, then without trailing zeros: 2 gives "2.".
std::string float_to_stripped_string(float value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), static_cast<double>(value),
                                      std::chars_format::fixed, 6);
    // A conversion failure gives empty text; 64 bytes hold any finite float in fixed notation with
    // six decimals.
    std::string text(buffer.data(), result.ec == std::errc{} ? result.ptr : buffer.data());
    if (text.find('.') != std::string::npos) {
        // Only text with a point is trimmed, so "inf" and "nan" stay as they are and "0.500000"
        // becomes "0.5".
        text.erase(text.find_last_not_of('0') + 1);
    }
    return text;
}

// The CIGAR text of the operations; false for an operation code outside the table.
bool unpack_cigar_string(const std::vector<std::uint32_t>& ops, std::string& text, std::string& error) {
    // An empty op list is written as "*", matching how pack_cigar_string reads it.
    if (ops.empty()) {
        text = "*";
        return true;
    }
    text.clear();
    for (const std::uint32_t op : ops) {
        // Codes 9 to 15 have no letter and fail; the length in the upper 28 bits is printed in
        // decimal before the letter.
        const std::uint32_t code = op & 0xFu;
        if (code >= cigar_ops.size()) {
            error = std::string("Invalid cigar op code detected: ").append(std::to_string(code));
            return false;
        }
        text += std::to_string(op >> 4);
        text += cigar_ops[code];
    }
    return true;
}

// The "CG" array that stands in for a long CIGAR, or null.
const AuxNumericalArray* long_cigar_field(const BamRecord& record) {
    // Only a record whose first op is a soft clip at least as long as the read can carry a long
    // CIGAR; otherwise CG fields are left alone.
    if (record.cigar.empty() || (record.cigar[0] & 0xFu) != op_soft_clip ||
        static_cast<std::int64_t>(record.cigar[0] >> 4) < record.l_seq) {
        return nullptr;
    }
    for (const AuxData& aux : record.aux) {
        const auto* array = std::get_if<AuxNumericalArray>(&aux.value);
        // The array must hold 32-bit elements and a byte count matching its element count, so
        // count four-byte reads fit in its data.
        if (aux.tag == "CG" && aux.type == 'B' && array != nullptr && (array->subtype == 'I' || array->subtype == 'i') &&
            array->data.size() == std::size_t{array->count} * 4) {
            // The pointer points into record.aux; update_sam_line compares field values against it
            // by address to leave this field out of the text, so record.aux must not change in
            // between.
            return array;
        }
    }
    return nullptr;
}

bool is_integer_type(char type) {
    return type == 'i' || type == 'c' || type == 'C' || type == 's' || type == 'S' || type == 'I';
}

std::string invalid_aux_type(char type) {
    std::string text = "Invalid auxiliary data type encountered: ";
    text += type;
    return text;
}

// Appends "\tTG:T:value"; false for a type it cannot write.
bool append_aux(std::string& line, const AuxData& aux, std::string& error) {
    // The field is built in a separate string and appended only on success, so a failure leaves
    // line untouched.
    std::string text = aux.tag;
    text += ':';
    if (aux.type == 'A' && std::holds_alternative<char>(aux.value)) {
        text += "A:";
        text += std::get<char>(aux.value);
    } else if (is_integer_type(aux.type) && std::holds_alternative<std::int32_t>(aux.value)) {
        text += "i:";
        const std::int32_t value = std::get<std::int32_t>(aux.value);
        // An 'I' value holds the bits of an unsigned number that may exceed the int32 range.
        text += aux.type == 'I' ? std::to_string(static_cast<std::uint32_t>(value)) : std::to_string(value);
    } else if (aux.type == 'f' && std::holds_alternative<float>(aux.value)) {
        text += "f:";
        text += float_to_stripped_string(std::get<float>(aux.value));
    } else if ((aux.type == 'Z' || aux.type == 'H') && std::holds_alternative<std::string>(aux.value)) {
        text += aux.type;
        text += ':';
        text += std::get<std::string>(aux.value);
    } else if (aux.type == 'B' && std::holds_alternative<AuxNumericalArray>(aux.value)) {
        const auto& array = std::get<AuxNumericalArray>(aux.value);
        const std::size_t width = AuxNumericalArray::element_width(array.subtype);
        // The element width must be known and the byte count must equal count times width before
        // any element is read.
        if (width == 0 || array.data.size() != std::size_t{array.count} * width) {
            error = std::string("Invalid auxiliary array data encountered: ").append(aux.tag);
            return false;
        }
        text += "B:";
        text += array.subtype;
        for (std::size_t i = 0; i < array.count; ++i) {
            // Elements are read zero-extended; the casts below restore the sign of 'c', 's' and
            // 'i', so byte 0xFF prints as -1 for 'c' and 255 for 'C'.
            const std::uint32_t bits = read_little_endian(array.data.data() + i * width, width);
            text += ',';
            switch (array.subtype) {
            case 'c': text += std::to_string(static_cast<std::int8_t>(bits)); break;
            case 's': text += std::to_string(static_cast<std::int16_t>(bits)); break;
            case 'i': text += std::to_string(static_cast<std::int32_t>(bits)); break;
            case 'f': text += float_to_stripped_string(std::bit_cast<float>(bits)); break;
            default: text += std::to_string(bits); break;
            }
        }
    } else {
        error = invalid_aux_type(aux.type);
        return false;
    }
    line += '\t';
    line += text;
    return true;
}

std::string_view without_line_end(std::string_view line) {
    // Strips any run of trailing CR and LF, so both "\n" and "\r\n" endings are removed.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// Accepts only '!' to '~'; spaces, tabs and bytes above 127 fail whether char is signed or not.
bool is_printable(const std::string& text) {
    for (const char c : text) {
        if (c < '!' || c > '~') {
            return false;
        }
    }
    return true;
}

}  // namespace

// Builds an unmapped record with flag 4, no reference, position and mapping quality 0 and a "*"
// CIGAR; an empty sequence and quality are written as "*". Example: "r1", "AC", "!!" gives
// "r1\t4\t*\t0\t0\t*\t*\t0\t0\tAC\t!!".
bool make_unmapped_sam_line(std::string& line, const std::string& read_name, const std::string& sequence,
                            const std::string& qstring, std::string& error) {
    if (sequence.size() != qstring.size()) {
        error = "sequence and qscore do not match size!";
        return false;
    }
    if (read_name.empty()) {
        error = "Empty read_name string provided!";
        return false;
    }
    if (!is_printable(read_name)) {
        error = "Invalid character in read_name string provided!";
        return false;
    }
    if (!is_printable(sequence) || !is_printable(qstring)) {
        error = "Invalid character in sequence or qscore string provided!";
        return false;
    }
    line = read_name;
    line += "\t4\t*\t0\t0\t*\t*\t0\t0\t";
    line += sequence.empty() ? std::string("*") : sequence;
    line += '\t';
    line += qstring.empty() ? std::string("*") : qstring;
    return true;
}

// Reference id in the high 32 bits and position below, so keys order by reference, then position.
// An id of -1 becomes 0xFFFFFFFF and places records without a reference after all others; a
// position of -1 sign-extends and sets all 64 bits.
std::uint64_t calculate_sorting_key(std::int32_t ref_id, std::int32_t pos) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(ref_id)) << 32 |
           static_cast<std::uint64_t>(static_cast<std::int64_t>(pos));
}

// Reads only the first four fields. FLAG must be a valid uint16 even though its value is unused,
// and an unknown RNAME gives reference id -1.
bool parse_sam_line_get_sorting_key(const std::string& line, std::uint64_t& key, const RefSeqList& references,
                                    std::string& error) {
    std::string_view rest = line;
    const std::string_view qname = next_field(rest);
    const std::string_view flag = next_field(rest);
    const std::string_view rname = next_field(rest);
    const std::string_view pos_text = next_field(rest);
    const auto pos = zero_based(pos_text);
    if (qname.empty() || rname.empty() || !parse_number<std::uint16_t>(flag) || !pos) {
        error = malformed_line;
        return false;
    }
    key = calculate_sorting_key(get_ref_index(rname, references), *pos);
    return true;
}

bool parse_sam_line_to_bam_record(const std::string& line, BamRecord& record, const RefSeqList& references,
                                  std::string& error) {
    // Line endings are stripped for parsing, but sam_line later keeps the line as given.
    std::string_view rest = without_line_end(line);
    const std::string_view qname = next_field(rest);
    const std::string_view flag = next_field(rest);
    const std::string_view rname = next_field(rest);
    const std::string_view pos = next_field(rest);
    const std::string_view mapq = next_field(rest);
    const std::string_view cigar = next_field(rest);
    const std::string_view rnext = next_field(rest);
    const std::string_view pnext = next_field(rest);
    const std::string_view tlen = next_field(rest);
    const std::string_view seq = next_field(rest);
    const std::string_view qual = next_field(rest);
    // QUAL may be "*" with any sequence; otherwise its length must equal SEQ's.
    if (qname.empty() || rname.empty() || cigar.empty() || rnext.empty() || seq.empty() || qual.empty() ||
        (seq.size() != qual.size() && qual != "*")) {
        error = malformed_line;
        return false;
    }
    const auto flag_value = parse_number<std::uint16_t>(flag);
    const auto pos_value = zero_based(pos);
    const auto mapq_value = parse_number<std::uint8_t>(mapq);
    const auto next_pos_value = zero_based(pnext);
    const auto tlen_value = parse_number<std::int32_t>(tlen);
    // Each number must fit its BAM width: FLAG uint16, MAPQ uint8, and POS, PNEXT and TLEN int32;
    // MAPQ "256" and FLAG "-1" are refused.
    if (!flag_value || !pos_value || !mapq_value || !next_pos_value || !tlen_value ||
        seq.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        error = malformed_line;
        return false;
    }

    // Fields go into a local record that is moved into record only at the end, so record keeps its
    // old contents on any failure.
    BamRecord parsed;
    parsed.read_name = std::string(qname);
    parsed.flag = *flag_value;
    parsed.mapq = *mapq_value;
    parsed.pos = *pos_value;
    parsed.next_pos = *next_pos_value;
    parsed.tlen = *tlen_value;
    // "*" means no sequence, so l_seq is 0 and seq and qual stay empty below.
    parsed.l_seq = seq == "*" ? 0 : static_cast<std::int32_t>(seq.size());
    // l_seq must be set before this call, since a long CIGAR's placeholder uses it.
    if (!pack_cigar_string(cigar, parsed, error)) {
        return false;
    }
    // As samtools bins it: an unmapped record, or one whose CIGAR covers no reference base,
    // occupies the single base at its position.
    const bool unmapped = (parsed.flag & 0x4u) != 0;
    const std::int64_t bin_span = unmapped || parsed.ref_span == 0 ? 1 : static_cast<std::int64_t>(parsed.ref_span);
    // Example: a mapped read at pos 100 with ref_span 50 is binned over [100, 149]; with ref_span
    // 0 it is binned over [100, 100].
    parsed.bin = region_to_bin(parsed.pos, parsed.pos + bin_span - 1);
    parsed.ref_id = get_ref_index(rname, references);
    // "=" copies RNAME's id; "*" and unknown names look up to -1.
    parsed.next_ref_id = rnext == "=" ? parsed.ref_id : get_ref_index(rnext, references);

    if (parsed.l_seq > 0) {
        const auto& codes = sequence_code_table();
        // Two bases per byte, the first in the high nibble: "ACG" packs to 0x12 and 0x40, with the
        // spare low nibble left zero.
        parsed.seq.assign((seq.size() + 1) / 2, 0);
        for (std::size_t i = 0; i < seq.size(); ++i) {
            const std::int8_t code = codes[static_cast<unsigned char>(seq[i])];
            if (code < 0) {
                error = "Invalid sequence code detected";
                return false;
            }
            parsed.seq[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? code << 4 : code);
        }
        if (qual == "*") {
            // A missing quality is stored as 0xFF for every base, which update_sam_line reads back
            // as "*".
            parsed.qual.assign(seq.size(), 0xFF);
        } else {
            parsed.qual.reserve(qual.size());
            for (const char c : qual) {
                if (c < '!' || c > '~') {
                    error = malformed_line;
                    return false;
                }
                // Phred+33: 'I' (73) stores 40.
                parsed.qual.push_back(static_cast<std::uint8_t>(c - 33));
            }
        }
    }

    // The optional fields follow the separator that ended QUAL.
    if (!rest.empty()) {
        // Exactly one separator is dropped; a second tab would produce an empty token, which
        // parse_aux rejects.
        rest.remove_prefix(1);
    }
    while (!rest.empty()) {
        // Optional fields split on tabs only, so spaces inside a Z value are kept.
        const std::size_t end = std::min(rest.find('\t'), rest.size());
        AuxData aux;
        if (!parse_aux(rest.substr(0, end), aux, error)) {
            return false;
        }
        parsed.aux.push_back(std::move(aux));
        // The tab after each token is consumed too; a token running to the end empties rest and
        // ends the loop.
        rest.remove_prefix(end == rest.size() ? end : end + 1);
    }
    parsed.sam_line = line;
    record = std::move(parsed);
    return true;
}

bool update_sam_line(const RefSeqList& references, BamRecord& record, std::string& error) {
    // A record holding a long-CIGAR placeholder gets its CIGAR text from the CG array instead of
    // the two placeholder ops.
    const AuxNumericalArray* long_cigar = long_cigar_field(record);
    std::string cigar;
    if (long_cigar != nullptr) {
        std::vector<std::uint32_t> ops;
        ops.reserve(long_cigar->count);
        for (std::size_t i = 0; i < long_cigar->count; ++i) {
            ops.push_back(read_little_endian(long_cigar->data.data() + i * 4, 4));
        }
        if (!unpack_cigar_string(ops, cigar, error)) {
            return false;
        }
    } else if (!unpack_cigar_string(record.cigar, cigar, error)) {
        return false;
    }

    // Id -1 means no reference and prints "*"; any other id outside the list makes the whole call
    // return false.
    auto reference_name = [&references](std::int32_t id, std::string& name) {
        if (id == -1) {
            name = "*";
            return true;
        }
        if (id < 0 || static_cast<std::size_t>(id) >= references.size()) {
            return false;
        }
        name = references[static_cast<std::size_t>(id)].name;
        return true;
    };
    std::string rname;
    std::string rnext;
    if (!reference_name(record.ref_id, rname) || !reference_name(record.next_ref_id, rnext)) {
        return false;
    }
    // RNEXT equal to RNAME is written as "=", the SAM shorthand for a mate on the same reference.
    if (rnext != "*" && rnext == rname) {
        rnext = "=";
    }

    // l_seq must be non-negative and seq must hold at least ceil(l_seq/2) bytes before any base is
    // decoded; l_seq 5 needs 3 bytes.
    if (record.l_seq < 0 || record.seq.size() < (static_cast<std::size_t>(record.l_seq) + 1) / 2) {
        error = "Sequence data shorter than l_seq";
        return false;
    }
    const auto length = static_cast<std::size_t>(record.l_seq);
    std::string seq;
    std::string qual;
    if (length == 0) {
        seq = "*";
        qual = "*";
    } else {
        seq.reserve(length);
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint8_t byte = record.seq[i / 2];
            // High nibble first, mirroring the packing in parse_sam_line_to_bam_record: byte 0x12
            // decodes to "AC".
            seq += sequence_codes[i % 2 == 0 ? byte >> 4 : byte & 0xFu];
        }
        // Only the first byte is checked for the 0xFF marker; an empty qual vector also prints
        // "*".
        if (record.qual.empty() || record.qual[0] == 0xFF) {
            qual = "*";
        } else if (record.qual.size() < length) {
            error = "Quality data shorter than l_seq";
            return false;
        } else {
            qual.reserve(length);
            for (std::size_t i = 0; i < length; ++i) {
                // Stored Phred bytes are shifted back by 33: 40 becomes 'I'.
                qual += static_cast<char>(record.qual[i] + 33);
            }
        }
    }

    std::string line = record.read_name;
    // Positions are widened to int64 before adding one, so an int32 maximum does not overflow.
    for (const std::string& field :
         {std::to_string(record.flag), rname, std::to_string(static_cast<std::int64_t>(record.pos) + 1),
          std::to_string(record.mapq), cigar, rnext, std::to_string(static_cast<std::int64_t>(record.next_pos) + 1),
          std::string("0"), seq, qual}) {
        line += '\t';
        line += field;
    }
    for (const AuxData& aux : record.aux) {
        // The CG field is matched by address only, so any other CG fields still print.
        if (long_cigar != nullptr && std::get_if<AuxNumericalArray>(&aux.value) == long_cigar) {
            continue;
        }
        if (!append_aux(line, aux, error)) {
            return false;
        }
    }
    // sam_line is replaced only after every field has been written.
    record.sam_line = std::move(line);
    return true;
}

namespace {

// Stops at the first empty field, which next_field returns only when the text is used up.
std::vector<std::string> split_on_whitespace(const std::string& text) {
    std::vector<std::string> words;
    std::string_view rest = text;
    for (std::string_view word = next_field(rest); !word.empty(); word = next_field(rest)) {
        words.emplace_back(word);
    }
    return words;
}

// One letter, or the decimal digits of a ChEBI number.
bool is_valid_modification_code(const std::string& code) {
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // "m" and "17596" pass; "mm" and "m1" fail.
    if (code.size() == 1 && is_letter(code[0])) {
        return true;
    }
    for (const char c : code) {
        if (!is_digit(c)) {
            return false;
        }
    }
    // An empty string has no non-digit to fail on, so it needs this explicit check.
    return !code.empty();
}

}  // namespace

bool generate_modbase_string(std::string& tags, const std::string& sequence, const std::string& alphabet,
                             const std::string& context,
                             keel::data_wrappers::v2::VecView<const std::uint8_t> probabilities,
                             std::uint8_t threshold, std::string& error) {
    // Each whitespace-separated code is one channel; probabilities holds channels values per base,
    // laid out base by base, so base j's value for channel i is at j*channels+i.
    const std::vector<std::string> codes = split_on_whitespace(alphabet);
    const std::size_t channels = codes.size();
    std::size_t expected = 0;
    // The GCC/Clang builtin catches overflow of sequence length times channels, which would
    // otherwise wrap and could match a wrong probabilities size.
    if (__builtin_mul_overflow(sequence.size(), channels, &expected) || probabilities.size() != expected) {
        error = "Mismatch between modbase_probs size and sequence length * num channels in modbase_alphabet!";
        return false;
    }
    std::string mm = "MM:Z:";
    std::string ml = "ML:B:C";

    BaseModContext contexts;
    // An empty context string leaves contexts in its default state; a non-empty one that does not
    // decode throws instead of returning false.
    if (!context.empty() && !contexts.decode(context)) {
        throw std::runtime_error("Invalid base modification context string.");
    }
    std::vector<std::int32_t> mask = contexts.get_sequence_mask(sequence);
    // The mask starts from the sequence and is then adjusted by update_mask using the
    // probabilities and threshold; below, a zero entry means that position is not reported.
    contexts.update_mask(mask, sequence, codes, probabilities, threshold);

    char base = '\0';
    for (std::size_t i = 0; i < channels; ++i) {
        const std::string& code = codes[i];
        // Canonical codes produce no MM entry; they set the base that the following modification
        // codes refer to, so their order in the alphabet matters.
        if (const auto canonical = BaseModContext::canonical_base(code)) {
            base = *canonical;
            continue;
        }
        if (!is_valid_modification_code(code)) {
            error = "Invalid modified base code: ";
            error += code;
            return false;
        }
        mm += base;
        mm += '+';
        mm += code;
        // "?" says unlisted positions were not examined; "." says they are unmodified.
        mm += contexts.has_context(base) ? '?' : '.';
        // Each MM entry counts the same-base positions skipped since the last reported one.
        // Example: sequence "CACC", code m on C and mask zero at index 2 report positions 0 and 3
        // as ",0,1".
        std::size_t skipped = 0;
        for (std::size_t j = 0; j < sequence.size(); ++j) {
            if (sequence[j] != base) {
                continue;
            }
            if (mask[j] == 0) {
                ++skipped;
                continue;
            }
            mm += ',';
            mm += std::to_string(skipped);
            ml += ',';
            // ML values follow the same order as the MM entries, one per reported position.
            ml += std::to_string(probabilities[j * channels + i]);
            skipped = 0;
        }
        mm += ';';
    }
    tags = std::move(mm);
    tags += '\t';
    tags += ml;
    // MN records the sequence length that the MM positions refer to.
    tags += "\tMN:i:";
    tags += std::to_string(sequence.size());
    return true;
}

bool generate_modbase_string(std::string& tags, const std::string& sequence, const std::string& alphabet,
                             keel::data_wrappers::v2::VecView<const std::uint8_t> probabilities,
                             std::uint8_t threshold, std::string& error) {
    // Delegates with an empty context, so no context is decoded.
    return generate_modbase_string(tags, sequence, alphabet, std::string(), probabilities, threshold, error);
}

bool generate_move_table_string(std::string& tag, keel::data_wrappers::v2::VecView<const std::uint8_t> moves,
                                std::int8_t stride, std::string& error) {
    if (moves.empty()) {
        error = "Zero length move table provided to generate_move_table_string";
        return false;
    }
    // The stride comes first in the array, ahead of the moves.
    std::string text = "mv:B:c,";
    text += std::to_string(stride);
    for (std::size_t i = 0; i < moves.size(); ++i) {
        unsigned value = moves[i];
        // The mv array is int8, so larger values are split into runs of 127 that sum to the value:
        // 300 becomes ",127,127,46" and exactly 127 becomes ",127,0".
        while (value >= 127) {
            text += ",127";
            value -= 127;
        }
        text += ',';
        text += std::to_string(value);
    }
    tag = std::move(text);
    return true;
}

bool pack_bam_record_to_BGZF_blocks(std::vector<std::uint8_t>& out, BamRecordIndexFileInfo& index_info,
                                    std::uint64_t& sort_key, const BamRecord& record, std::string& error) {
    // Index info and sort key are set before serialising, so they hold this record's values even
    // when serialisation or compression fails.
    index_info = extract_index_file_info(record);
    sort_key = calculate_sorting_key(record.ref_id, record.pos);
    std::vector<std::uint8_t> serialised;
    // Compression runs only if serialisation succeeds.
    return record.serialise(serialised, error) && keel::bgzf::pack_BGZF_blocks(out, serialised, error);
}

bool pack_sam_line_to_BGZF_blocks(std::vector<std::uint8_t>& out, BamRecordIndexFileInfo& index_info,
                                  std::uint64_t& sort_key, const std::string& line, const AlignmentFileHeader& header,
                                  std::string& error) {
    BamRecord record;
    // The result decides, not the error text, which may hold an old message of the caller's.
    return parse_sam_line_to_bam_record(line, record, header.references, error) &&
           pack_bam_record_to_BGZF_blocks(out, index_info, sort_key, record, error);
}

namespace {

// Little-endian numbers read from an index file; false once the file runs out.
class IndexFileReader {
public:
    explicit IndexFileReader(std::istream& in) : m_in(in) {}

    // Bytes are assembled least significant first, so the result does not depend on host byte
    // order; a short read leaves value unchanged.
    template <typename T>
    bool read(T& value) {
        std::array<unsigned char, sizeof(T)> bytes{};
        m_in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
        if (static_cast<std::size_t>(m_in.gcount()) != bytes.size()) {
            return false;
        }
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        }
        value = static_cast<T>(bits);
        return true;
    }
    // A count, which the format stores as int32 and which cannot be negative.
    bool read_count(std::int32_t& count, bool& negative) {
        negative = false;
        if (!read(count)) {
            return false;
        }
        negative = count < 0;
        return true;
    }
    // Peeks without consuming, so the next read still sees the byte.
    bool at_end() { return m_in.peek() == std::char_traits<char>::eof(); }

private:
    std::istream& m_in;
};

// "file offset F block offset B" of a virtual offset.
std::string split_virtual_offset(std::uint64_t offset, const char* separator) {
    // The upper 48 bits are the compressed block's file offset and the low 16 the offset inside
    // its uncompressed data: 65541 with "," prints "1,5".
    return std::to_string(offset >> 16) + separator + std::to_string(offset & 0xFFFFu);
}

}  // namespace

bool print_index(std::istream& in, const std::string& path, std::ostream& out, std::string& error) {
    // The pseudo-bin that carries a reference's mapped and unmapped counts.
    constexpr std::uint32_t magic_bin = 37450;
    // Each linear-index entry covers 16384 bases, the same window as the finest bin level in
    // region_to_bin.
    constexpr std::uint64_t linear_interval = 16384;
    IndexFileReader reader(in);
    bool negative = false;
    // Each error message is the fixed text followed by the path.
    auto fail = [&](const char* text) {
        error = text + path;
        return false;
    };
    // negative is shared with every read_count call, so the message names a malformed count only
    // when the last count read was negative, and a truncated file otherwise.
    auto truncated_or_malformed = [&] {
        return fail(negative ? "Encountered malformed count in index file " : "Encountered truncated index file ");
    };

    std::array<char, 4> magic{};
    in.read(magic.data(), magic.size());
    // The file must start with the four bytes 'B', 'A', 'I', 1.
    if (in.gcount() != 4 || magic != std::array<char, 4>{'B', 'A', 'I', '\1'}) {
        return fail("Encountered malformed BAI header in file ");
    }
    std::int32_t n_ref = 0;
    if (!reader.read_count(n_ref, negative) || negative) {
        return truncated_or_malformed();
    }
    out << "n_ref is " << n_ref << '\n';
    for (std::int32_t ref = 0; ref < n_ref; ++ref) {
        std::int32_t n_bin = 0;
        if (!reader.read_count(n_bin, negative) || negative) {
            return truncated_or_malformed();
        }
        out << "Ref " << ref << " has " << n_bin << " bins\n";
        std::uint64_t real_chunks = 0;
        for (std::int32_t b = 0; b < n_bin; ++b) {
            std::uint32_t bin = 0;
            std::int32_t n_chunk = 0;
            if (!reader.read(bin) || !reader.read_count(n_chunk, negative) || negative) {
                return truncated_or_malformed();
            }
            out << "Ref " << ref << " bin " << bin << " has " << n_chunk << " chunks\n";
            // The magic bin's two chunks hold the placed-unmapped offsets and then the mapped and
            // unmapped counts, read as four uint64 values.
            if (bin == magic_bin) {
                if (n_chunk != 2) {
                    return fail("Encountered malformed magic bin in index file ");
                }
                std::uint64_t begin = 0, end = 0, mapped = 0, unmapped = 0;
                if (!reader.read(begin) || !reader.read(end) || !reader.read(mapped) || !reader.read(unmapped)) {
                    return truncated_or_malformed();
                }
                out << "Magic bin says placed unmapped begin " << split_virtual_offset(begin, ",") << " end "
                    << split_virtual_offset(end, ",") << ", num mapped " << mapped << ", unmapped " << unmapped << '\n';
                // Its chunks are not added to real_chunks.
                continue;
            }
            for (std::int32_t c = 0; c < n_chunk; ++c) {
                std::uint64_t begin = 0, end = 0;
                if (!reader.read(begin) || !reader.read(end)) {
                    return truncated_or_malformed();
                }
                out << "Start is file offset " << split_virtual_offset(begin, " block offset ") << '\n';
                out << "End is file offset " << split_virtual_offset(end, " block offset ") << '\n';
            }
            real_chunks += static_cast<std::uint64_t>(n_chunk);
        }
        out << "Ref " << ref << " has " << real_chunks << " total real chunks\n";
        std::int32_t n_intv = 0;
        if (!reader.read_count(n_intv, negative) || negative) {
            return truncated_or_malformed();
        }
        out << "Ref " << ref << " has " << n_intv << " linear intervals\n";
        for (std::int32_t i = 0; i < n_intv; ++i) {
            std::uint64_t offset = 0;
            if (!reader.read(offset)) {
                return truncated_or_malformed();
            }
            // Interval i covers bases i*16384 to i*16384+16383; i 2 gives 32768 - 49151.
            const std::uint64_t start = static_cast<std::uint64_t>(i) * linear_interval;
            out << "Linear file offset " << split_virtual_offset(offset, " block offset ") << " (" << start << " - "
                << start + linear_interval - 1 << ")\n";
        }
    }
    // The count of records without coordinates is optional; anything else after it is not.
    if (!reader.at_end()) {
        std::uint64_t no_coordinate = 0;
        if (reader.read(no_coordinate)) {
            out << "Got n_no_coor " << no_coordinate << '\n';
        }
        // Extra bytes are only reported in out and the function still returns true; a partial
        // n_no_coor read also ends here through the failed stream.
        if (!in || !reader.at_end()) {
            out << "Error: more bytes available in the index file!\n";
        }
    }
    return true;
}

bool print_index_from_file(const std::string& path, std::ostream& out, std::string& error) {
    // Binary mode keeps the bytes free of line-end translation, so the offsets read are the file's
    // own.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Cannot open index file " + path;
        return false;
    }
    return print_index(in, path, out, error);
}

// Prints to std::cout.
bool print_index_from_file(const std::string& path, std::string& error) {
    return print_index_from_file(path, std::cout, error);
}

}  // namespace keel::bam::util
