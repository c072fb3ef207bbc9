#pragma once
// Option values of the command-line tools, checked whole: std::stoul alone would take "12abc"
// and "-1", std::stod "1.5x". And the --version text that every tool prints.

#include "apps/readferry.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The version of the readferry package the tools come with (CMake's project version).
#ifndef READFERRY_PACKAGE_VERSION
#error "READFERRY_PACKAGE_VERSION is defined by the CMake files of the programs"
#endif

namespace ferry_tools {

inline std::string package_version() { return READFERRY_PACKAGE_VERSION; }

// What `PROGRAM --version` prints: the program with the package version (the one a BAM @PG
// line carries), then the version of the library it uses.
inline std::string version_text(const std::string& program) {
    return program + " " + package_version() + " (readferry package " + package_version() + ")\n" +
           "readferry library " + apps::application_version_string() + ", client API " +
           apps::Readferry::get_api_version().display + ", wire protocol " +
           apps::Readferry::get_protocol_version().display + "\n";
}

// A whole decimal number no larger than `max`; std::invalid_argument naming `option` otherwise.
inline std::uint64_t whole_number(const std::string& text, const std::string& option,
                                  std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) {
        throw std::invalid_argument(option + ": '" + text + "' is not a whole number" +
                                    (max == std::numeric_limits<std::uint64_t>::max()
                                         ? std::string()
                                         : " up to " + std::to_string(max)));
    }
    return value;
}

// A finite decimal number; std::invalid_argument naming `option` otherwise.
inline double real_number(const std::string& text, const std::string& option) {
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !std::isfinite(value)) {
        throw std::invalid_argument(option + ": '" + text + "' is not a number");
    }
    return value;
}

// A finite number between `min` and `max`; std::invalid_argument naming `option` otherwise.
inline double real_number_between(const std::string& text, const std::string& option, double min, double max) {
    const double value = real_number(text, option);
    if (value < min || value > max) {
        std::ostringstream range;
        range << option << ": " << text << " is outside " << min << " to " << max;
        throw std::invalid_argument(range.str());
    }
    return value;
}

// The parts between separators, empty ones included.
inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace ferry_tools
