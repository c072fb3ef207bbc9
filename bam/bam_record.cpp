/*
 * Converts BamRecord to and from the binary BAM record layout. serialise() checks the fields, adds
 * up the exact byte length (each optional field is sized by aux_value_length), allocates once,
 * fills the buffer with ByteWriter and requires the writer to end exactly at the buffer's end.
 * deserialise() reads through a ByteCursor, which throws when it would overrun. It catches those
 * exceptions as errors, builds the record in a local and moves it into *this only after the SAM
 * text is built. The file also provides the record orderings and the index information.
 */
#include "bam/bam_record.h"

#include "bam/bam_utils.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace keel::bam {

namespace {

// The fixed part of a BAM record, block_size included.
constexpr std::size_t fixed_length = 36;
// l_read_name is one byte and includes the zero, so at most 254 characters plus the zero fit in
// 255.
constexpr std::size_t max_read_name = 254;
// n_cigar_op is a 16-bit field.
constexpr std::size_t max_cigar_ops = 65535;
constexpr std::uint16_t reverse_strand = 0x10;

const char* const end_of_buffer = "Hit end of buffer while extracting data";

// Writes into a buffer of a size computed beforehand; running past it is a bug in that
// computation, reported as an exception rather than a write out of bounds.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& buffer) : m_next(buffer.data()), m_end(buffer.data() + buffer.size()) {}

    // Checks the room left before copying. A zero count copies nothing, so empty sources whose
    // data() may be null never reach memcpy.
    void put(const void* bytes, std::size_t count) {
        if (count > static_cast<std::size_t>(m_end - m_next)) {
            throw std::runtime_error("Hit end of buffer while writing data");
        }
        if (count != 0) {
            std::memcpy(m_next, bytes, count);
            m_next += count;
        }
    }
    // Low `width` bytes, little-endian: 0x1234 with width 2 writes 34 12. width must be 1 to 4.
    void put_number(std::uint32_t value, std::size_t width) {
        std::uint8_t bytes[4];
        for (std::size_t i = 0; i < width; ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        put(bytes, width);
    }
    bool full() const { return m_next == m_end; }

private:
    std::uint8_t* m_next;
    std::uint8_t* m_end;
};

bool is_integer_type(char type) {
    return type == 'c' || type == 'C' || type == 's' || type == 'S' || type == 'i' || type == 'I';
}

// Whether an int32 value can be stored as the given integer type; 'I' holds the bit
// pattern, so any value goes.
bool integer_fits(char type, std::int32_t value) {
    // 'C' with 300 fails and 'c' with -128 fits. 'i' and 'I' take the default.
    switch (type) {
    case 'c': return value >= std::numeric_limits<std::int8_t>::min() && value <= std::numeric_limits<std::int8_t>::max();
    case 'C': return value >= 0 && value <= std::numeric_limits<std::uint8_t>::max();
    case 's': return value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max();
    case 'S': return value >= 0 && value <= std::numeric_limits<std::uint16_t>::max();
    default: return true;
    }
}

// Bytes of an optional field's value in the binary layout; 0 with the reason in `error`
// when the field cannot be written.
std::size_t aux_value_length(const AuxData& aux, std::string& error) {
    // 0 signals failure, because every valid case returns at least 1.
    auto invalid_value = [&]() -> std::size_t {
        error = "Cannot serialise alignment record: invalid value of optional field " + aux.tag;
        return 0;
    };
    if (aux.tag.size() != 2) {
        error = "Cannot serialise alignment record: invalid optional field tag '" + aux.tag + "'";
        return 0;
    }
    if (aux.type == 'A') {
        return std::holds_alternative<char>(aux.value) ? 1 : invalid_value();
    }
    if (is_integer_type(aux.type)) {
        const auto* value = std::get_if<std::int32_t>(&aux.value);
        if (value == nullptr || !integer_fits(aux.type, *value)) {
            return invalid_value();
        }
        return AuxNumericalArray::element_width(aux.type);
    }
    if (aux.type == 'f') {
        return std::holds_alternative<float>(aux.value) ? 4 : invalid_value();
    }
    if (aux.type == 'Z' || aux.type == 'H') {
        const auto* text = std::get_if<std::string>(&aux.value);
        // A zero byte inside would end the text early and shift every field after it.
        if (text == nullptr || text->find('\0') != std::string::npos) {
            return invalid_value();
        }
        return text->size() + 1;
    }
    if (aux.type == 'B') {
        const auto* array = std::get_if<AuxNumericalArray>(&aux.value);
        if (array == nullptr) {
            return invalid_value();
        }
        const std::size_t width = AuxNumericalArray::element_width(array->subtype);
        // count 3 of subtype 's' needs exactly 6 data bytes.
        if (width == 0 || array->data.size() != std::size_t{array->count} * width) {
            return invalid_value();
        }
        // The subtype byte plus the four-byte count.
        return 5 + array->data.size();
    }
    error = "Invalid auxiliary data type encountered: ";
    error += aux.type;
    return 0;
}

// Expects a field that aux_value_length accepted; std::get throws on any other alternative. The
// order (tag, type, value) matches read_aux.
void write_aux(ByteWriter& writer, const AuxData& aux) {
    writer.put(aux.tag.data(), 2);
    writer.put(&aux.type, 1);
    if (aux.type == 'A') {
        writer.put(&std::get<char>(aux.value), 1);
    } else if (is_integer_type(aux.type)) {
        // Negative values keep their two's-complement bytes: 'c' with -1 writes 0xFF.
        writer.put_number(static_cast<std::uint32_t>(std::get<std::int32_t>(aux.value)),
                          AuxNumericalArray::element_width(aux.type));
    } else if (aux.type == 'f') {
        // The float's IEEE bits, written little-endian.
        writer.put_number(std::bit_cast<std::uint32_t>(std::get<float>(aux.value)), 4);
    } else if (aux.type == 'Z' || aux.type == 'H') {
        const auto& text = std::get<std::string>(aux.value);
        writer.put(text.c_str(), text.size() + 1);
    } else {
        const auto& array = std::get<AuxNumericalArray>(aux.value);
        writer.put(&array.subtype, 1);
        writer.put_number(array.count, 4);
        writer.put(array.data.data(), array.data.size());
    }
}

std::int32_t to_signed(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

// One optional field at the cursor; false for a type (or array subtype) outside the
// binary layout.
bool read_aux(ByteCursor& in, AuxData& aux) {
    const auto tag = in.take(2);
    aux.tag.assign(tag.begin(), tag.end());
    aux.type = static_cast<char>(in.take_number(1));
    switch (aux.type) {
    case 'A': aux.value = static_cast<char>(in.take_number(1)); return true;
    // 'c' and 's' are sign-extended and 'C' and 'S' zero-extended: the byte 0xFF reads as -1 for
    // 'c' and as 255 for 'C'.
    case 'c': aux.value = std::int32_t{static_cast<std::int8_t>(in.take_number(1))}; return true;
    case 'C': aux.value = to_signed(in.take_number(1)); return true;
    case 's': aux.value = std::int32_t{static_cast<std::int16_t>(in.take_number(2))}; return true;
    case 'S': aux.value = to_signed(in.take_number(2)); return true;
    case 'i':
    // 'I' keeps the bit pattern, so 4294967295 is stored as -1.
    case 'I': aux.value = to_signed(in.take_number(4)); return true;
    case 'f': aux.value = std::bit_cast<float>(in.take_number(4)); return true;
    case 'Z':
    case 'H': aux.value = in.take_text(); return true;
    case 'B': {
        AuxNumericalArray array;
        array.subtype = static_cast<char>(in.take_number(1));
        const std::size_t width = AuxNumericalArray::element_width(array.subtype);
        // An unknown subtype fails before its count is read.
        if (width == 0) {
            return false;
        }
        array.count = in.take_number(4);
        // take() checks the length against the bytes left before anything is allocated.
        const auto data = in.take(std::size_t{array.count} * width);
        array.data.assign(data.begin(), data.end());
        aux.value = std::move(array);
        return true;
    }
    default: return false;
    }
}

// op is length << 4 | code: 10M is 160 and counts, while 5S (code 4) is 84 and does not.
bool consumes_reference(std::uint32_t op) {
    const std::uint32_t code = op & 0xFu;
    // M, D, N, = and X.
    return code == 0 || code == 2 || code == 3 || code == 7 || code == 8;
}

}  // namespace

std::size_t AuxNumericalArray::element_width(char subtype) {
    switch (subtype) {
    case 'c':
    case 'C':
        return 1;
    case 's':
    case 'S':
        return 2;
    case 'i':
    case 'I':
    case 'f':
        return 4;
    default:
        return 0;
    }
}

std::span<const std::uint8_t> ByteCursor::take(std::size_t count) {
    // The check comes before subspan(), so a failed take leaves the position where it was.
    if (count > remaining()) {
        throw std::runtime_error(end_of_buffer);
    }
    const auto bytes = m_bytes.subspan(m_position, count);
    m_position += count;
    return bytes;
}

// Bytes 01 02 with width 2 give 0x0201, which is 513.
std::uint32_t ByteCursor::take_number(std::size_t width) {
    const auto bytes = take(width);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// "ab" followed by a zero byte gives "ab" and advances the position by 3.
std::string ByteCursor::take_text() {
    const auto rest = m_bytes.subspan(m_position);
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
    if (rest.empty() || zero == nullptr) {
        throw std::runtime_error(end_of_buffer);
    }
    const auto length = static_cast<std::size_t>(zero - rest.data());
    std::string text(reinterpret_cast<const char*>(rest.data()), length);
    m_position += length + 1;
    return text;
}

bool BamRecord::serialise(std::vector<std::uint8_t>& out, std::string& error) const {
    if (read_name.size() > max_read_name || read_name.find('\0') != std::string::npos) {
        error = "Cannot serialise alignment record: the read name must be at most 254 characters without zero bytes";
        return false;
    }
    if (cigar.size() > max_cigar_ops) {
        error = "Cannot serialise alignment record: more than 65535 CIGAR operations";
        return false;
    }
    // Two bases per byte: l_seq 5 needs 3 sequence bytes.
    if (l_seq < 0 || seq.size() != (static_cast<std::size_t>(l_seq) + 1) / 2) {
        error = "Cannot serialise alignment record: sequence data does not match l_seq";
        return false;
    }
    if (qual.size() != static_cast<std::size_t>(l_seq)) {
        error = "Cannot serialise alignment record: quality data does not match l_seq";
        return false;
    }
    // Name "r1", no CIGAR, l_seq 3 and no optional fields give 36 + 3 + 0 + 2 + 3 = 44 bytes, so
    // block_size is 40. Each optional field adds 3 bytes for its tag and type.
    std::size_t size = fixed_length + read_name.size() + 1 + 4 * cigar.size() + seq.size() + qual.size();
    for (const AuxData& field : aux) {
        const std::size_t length = aux_value_length(field, error);
        if (length == 0) {
            return false;
        }
        size += 3 + length;
    }
    // block_size is the only length that covers the whole record.
    if (size - 4 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        error = "Cannot serialise alignment record: the record is too large";
        return false;
    }

    // Sized exactly, so ByteWriter throws rather than writing past the end if the sum above is
    // short.
    out.assign(size, 0);
    ByteWriter writer(out);
    writer.put_number(static_cast<std::uint32_t>(size - 4), 4);
    writer.put_number(static_cast<std::uint32_t>(ref_id), 4);
    writer.put_number(static_cast<std::uint32_t>(pos), 4);
    // l_read_name includes the zero byte.
    writer.put_number(static_cast<std::uint32_t>(read_name.size() + 1), 1);
    writer.put_number(mapq, 1);
    writer.put_number(bin, 2);
    writer.put_number(static_cast<std::uint32_t>(cigar.size()), 2);
    writer.put_number(flag, 2);
    writer.put_number(static_cast<std::uint32_t>(l_seq), 4);
    writer.put_number(static_cast<std::uint32_t>(next_ref_id), 4);
    writer.put_number(static_cast<std::uint32_t>(next_pos), 4);
    writer.put_number(static_cast<std::uint32_t>(tlen), 4);
    writer.put(read_name.c_str(), read_name.size() + 1);
    for (const std::uint32_t op : cigar) {
        writer.put_number(op, 4);
    }
    writer.put(seq.data(), seq.size());
    writer.put(qual.data(), qual.size());
    for (const AuxData& field : aux) {
        write_aux(writer, field);
    }
    // A gap here means the length sum and the bytes written disagree.
    if (!writer.full()) {
        error = "Write buffer was not fully used when serialising SAM line";
        return false;
    }
    return true;
}

bool BamRecord::deserialise(ByteCursor& in, const RefSeqList& references, std::string& error) {
    // Built apart from *this, so a failure leaves this record unchanged.
    BamRecord record;
    const std::size_t start = in.position();
    std::uint64_t record_end = 0;
    try {
        // Kept in uint64, so start + 4 + block_size cannot wrap.
        record_end = start + std::uint64_t{4} + in.take_number(4);
        record.ref_id = to_signed(in.take_number(4));
        record.pos = to_signed(in.take_number(4));
        const std::size_t name_length = in.take_number(1);
        record.mapq = static_cast<std::uint8_t>(in.take_number(1));
        record.bin = static_cast<std::uint16_t>(in.take_number(2));
        const std::size_t cigar_ops = in.take_number(2);
        record.flag = static_cast<std::uint16_t>(in.take_number(2));
        record.l_seq = to_signed(in.take_number(4));
        record.next_ref_id = to_signed(in.take_number(4));
        record.next_pos = to_signed(in.take_number(4));
        record.tlen = to_signed(in.take_number(4));
        // Rejected before l_seq is used as a byte count.
        if (record.l_seq < 0) {
            error = "Invalid sequence length in alignment record";
            return false;
        }
        // The name is stored with its terminating zero byte.
        const auto name = in.take(name_length);
        // The name must end in its only zero byte; a name_length of 0 fails here.
        if (name.empty() || name.back() != 0 || std::memchr(name.data(), 0, name.size() - 1) != nullptr) {
            error = "Invalid read name in alignment record";
            return false;
        }
        record.read_name.assign(name.begin(), name.end() - 1);
        const auto cigar_bytes = in.take(cigar_ops * 4);
        ByteCursor cigar_cursor(cigar_bytes);
        record.cigar.reserve(cigar_ops);
        for (std::size_t i = 0; i < cigar_ops; ++i) {
            const std::uint32_t op = cigar_cursor.take_number(4);
            record.cigar.push_back(op);
            if (consumes_reference(op)) {
                // 10M2I5D gives a ref_span of 15.
                record.ref_span += op >> 4;
            }
        }
        const auto length = static_cast<std::size_t>(record.l_seq);
        const auto seq = in.take((length + 1) / 2);
        record.seq.assign(seq.begin(), seq.end());
        const auto qual = in.take(length);
        record.qual.assign(qual.begin(), qual.end());
        // Fields are read until record_end. A field that crosses it leaves the position past the
        // end, which the check below catches.
        while (in.position() < record_end) {
            AuxData aux;
            if (!read_aux(in, aux)) {
                error = "Invalid auxiliary data type found in alignment record";
                return false;
            }
            record.aux.push_back(std::move(aux));
        }
    } catch (const std::runtime_error& e) {
        error = std::string("Reached end of uncompressed BAM buffer unexpectedly while extracting data: ") + e.what();
        return false;
    }
    // The fields must end exactly where block_size says.
    if (in.position() != record_end) {
        error = "BAM file block length mismatch in file";
        return false;
    }
    std::string text_error;
    if (!util::update_sam_line(references, record, text_error)) {
        error = "SAM line generation failed: " + text_error;
        return false;
    }
    *this = std::move(record);
    return true;
}

std::uint64_t BamRecord::sorting_key() const { return util::calculate_sorting_key(ref_id, pos); }

bool operator<(const BamRecord& a, const BamRecord& b) {
    // Compared unsigned, -1 becomes 0xFFFFFFFF and sorts after every real id.
    const auto a_ref = static_cast<std::uint32_t>(a.ref_id);
    const auto b_ref = static_cast<std::uint32_t>(b.ref_id);
    if (a_ref != b_ref) {
        return a_ref < b_ref;
    }
    if (a.pos != b.pos) {
        return a.pos < b.pos;
    }
    // Records that tie on reference, position and strand compare equal either way.
    return (a.flag & reverse_strand) == 0 && (b.flag & reverse_strand) != 0;
}

bool operator<(const BamRecordIndexFileInfo& a, const BamRecordIndexFileInfo& b) {
    return util::calculate_sorting_key(a.ref_id, a.pos) < util::calculate_sorting_key(b.ref_id, b.pos);
}

// Copies the five fields the index needs; ref_span is whatever the record holds.
BamRecordIndexFileInfo extract_index_file_info(const BamRecord& record) {
    return {record.ref_span, record.ref_id, record.pos, record.bin, record.flag};
}

}  // namespace keel::bam
