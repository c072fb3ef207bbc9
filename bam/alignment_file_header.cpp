/*
 * Parses SAM header text into an AlignmentFileHeader that keeps the whole text and a reference
 * list built from the SN and LN fields of the @SQ lines. Lines are split on '\n' with any trailing
 * '\r' removed, and every other line is ignored. The caller's header is assigned only when every
 * @SQ line parses, so a failure leaves it unchanged and sets error.
 */
#include "bam/alignment_file_header.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace keel::bam {

namespace {

// The value of the "KEY:value" field of a tab-separated header line; empty when absent.
std::string_view field_value(std::string_view line, std::string_view key) {
    // For example, "@SQ\tSN:chr1\tLN:248" with key "SN" gives "chr1". "SNX:a" does not match
    // because the character after the key must be ':'. The first match wins, and "SN:" alone gives
    // empty, which counts as absent.
    while (!line.empty()) {
        const std::size_t end = std::min(line.find('\t'), line.size());
        const std::string_view field = line.substr(0, end);
        if (field.size() > key.size() && field.substr(0, key.size()) == key && field[key.size()] == ':') {
            return field.substr(key.size() + 1);
        }
        line.remove_prefix(end == line.size() ? end : end + 1);
    }
    return {};
}

}  // namespace

bool AlignmentFileHeader::from_text(const std::string& text, AlignmentFileHeader& header, std::string& error) {
    AlignmentFileHeader parsed;
    parsed.text = text;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == rest.size() ? end : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.substr(0, 4) != "@SQ\t") {
            continue;
        }
        const std::string_view name = field_value(line, "SN");
        const std::string_view length = field_value(line, "LN");
        RefSeq reference{std::string(name), 0};
        // The whole LN value must be consumed. For example, "12a" stops early and "-5" fails, so
        // each is rejected along with an out-of-range number, an empty name or an empty length.
        const auto result = std::from_chars(length.data(), length.data() + length.size(), reference.length);
        if (name.empty() || length.empty() || result.ec != std::errc{} || result.ptr != length.data() + length.size()) {
            error = "Malformed @SQ line in SAM header: " + std::string(line);
            return false;
        }
        parsed.references.push_back(std::move(reference));
    }
    header = std::move(parsed);
    return true;
}

}  // namespace keel::bam
