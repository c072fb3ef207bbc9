/*
 * Turns barcode numbers into names through a printf-style pattern, and splits dual barcode names
 * of the form barcode_externalNN_internalMM back into their two parts. extract_dual_barcodes
 * splits the name on underscores and checks its shape. It then either returns the raw parts, or
 * parses each number with extract_index and renames it through generate_normalised_id. That
 * function checks the pattern with is_valid_pattern before snprintf ever sees it. No state is kept
 * between calls.
 */
#include "bam/barcode_naming.h"

#include <cctype>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

namespace keel::util::barcode_naming {

namespace {

// The result of extract_index: ok stays false unless the text after the prefix is an optionally
// negative decimal that fits int; has_a records a trailing "a" that was stripped before parsing.
struct IndexParse {
    bool ok = false;
    int index = 0;
    bool has_a = false;
};

// Only ever called with a pattern that passed is_valid_pattern, so the single conversion
// always consumes exactly the one int argument.
std::string format(const char* fmt, int value) {
    // The first call has no buffer, so snprintf only returns the length the output needs, not
    // counting the terminator. The second call writes into a string one byte longer so the
    // terminator fits, and the resize then drops that byte.
    const int needed = std::snprintf(nullptr, 0, fmt, value);
    if (needed < 0) {
        throw std::runtime_error("Error during formatting.");
    }
    std::string result(static_cast<std::size_t>(needed) + 1, '\0');
    if (std::snprintf(result.data(), result.size(), fmt, value) != needed) {
        throw std::runtime_error("Error during formatting.");
    }
    result.resize(static_cast<std::size_t>(needed));
    return result;
}

// Accepts exactly one '%', followed by decimal digits and then 'i'. So "barcode%02i" passes, while
// "%d", "%-2i" and "%02i%%" fail, and snprintf never sees flags, other conversions or a second
// argument.
bool is_valid_pattern(const std::string& pattern) {
    const auto percent = pattern.find('%');
    if (percent == std::string::npos || pattern.find('%', percent + 1) != std::string::npos) {
        return false;
    }
    std::size_t pos = percent + 1;
    while (pos < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[pos]))) {
        ++pos;
    }
    return pos < pattern.size() && pattern[pos] == 'i';
}

IndexParse extract_index(const std::string& part) {
    IndexParse result;
    // Drops the first eight characters, which is the length of both "external" and "internal". For
    // example "external07a" leaves "07a", which sets has_a and gives index 7.
    std::string rest = part.size() > 8 ? part.substr(8) : std::string();
    if (!rest.empty() && rest.back() == 'a') {
        rest.pop_back();
        result.has_a = true;
    }
    std::size_t pos = 0;
    bool negative = false;
    if (pos < rest.size() && rest[pos] == '-') {
        negative = true;
        ++pos;
    }
    if (pos == rest.size()) {
        return result;
    }
    long long value = 0;
    for (; pos < rest.size(); ++pos) {
        if (!std::isdigit(static_cast<unsigned char>(rest[pos]))) {
            return result;
        }
        value = value * 10 + (rest[pos] - '0');
        // Bounding the magnitude at INT_MAX + 1 keeps the long long from overflowing while still
        // admitting "-2147483648"; the range check after the sign is applied then rejects a
        // positive 2147483648.
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
            return result;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return result;
    }
    result.ok = true;
    result.index = static_cast<int>(value);
    return result;
}

// Keeps empty parts, and a trailing separator yields a final empty part, so "barcode__x" gives
// three parts with an empty middle one; at npos, substr takes the rest of the text.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

}  // namespace

std::string generate_normalised_id(const std::string& pattern, int index, bool has_12a) {
    if (!is_valid_pattern(pattern)) {
        throw std::runtime_error("Invalid normalised pattern: " + pattern);
    }
    std::string name = format(pattern.c_str(), index);
    // For example, pattern "barcode%02i" with index 12 and has_12a gives "barcode12a". A parsed
    // "a" on any other index is ignored, so "external07a" becomes plain "barcode07".
    if (has_12a && index == 12) {
        name += "a";
    }
    return name;
}

std::string generate_dual_normalised_id(const std::string& outer, const std::string& inner) {
    // substr of a position past the end throws std::out_of_range, as documented.
    const auto last_two = [](const std::string& name) {
        return name.substr(name.size() >= 2 ? name.size() - 2 : name.size() + 1);
    };
    return std::string(DUAL_PREFIX) + last_two(outer) + DUAL_SEPARATOR + last_two(inner);
}

bool extract_dual_barcodes(const std::string& name, const std::optional<std::string>& pattern, std::string& outer,
                           std::string& inner) {
    const auto parts = split(name, '_');
    // The length checks demand at least one character after each eight-letter prefix, so
    // "barcode_external_internal1" is rejected here before extract_index runs.
    if (parts.size() != 3 || parts[0] != "barcode" || !parts[1].starts_with("external") || parts[1].size() <= 8 ||
        !parts[2].starts_with("internal") || parts[2].size() < 9) {
        return false;
    }
    if (!pattern) {
        outer = parts[1];
        inner = parts[2];
        return true;
    }
    const auto first = extract_index(parts[1]);
    const auto second = extract_index(parts[2]);
    if (!first.ok || !second.ok) {
        return false;
    }
    outer = generate_normalised_id(*pattern, first.index, first.has_a);
    inner = generate_normalised_id(*pattern, second.index, second.has_a);
    return true;
}

}  // namespace keel::util::barcode_naming
