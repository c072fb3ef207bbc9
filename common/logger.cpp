/*
 * Defines the severity names and their conversions, the attribute names that records are tagged
 * and filtered by, and six global loggers, each using its own name as its channel and a fixed
 * severity.
 */
#include "common/logger.h"

#include <array>
#include <stdexcept>

namespace common::logging {

namespace attributes {

namespace {
// Indexed by the enum's value, so the order must follow SeverityLevel.
constexpr std::array<const char*, 6> severity_names{"trace", "verbose", "message", "info", "warning", "error"};
}

const char* to_string(SeverityLevel level) {
    const auto index = static_cast<std::size_t>(level);
    // A value past the table, e.g. one cast from 7, gives "unknown".
    return index < severity_names.size() ? severity_names[index] : "unknown";
}

SeverityLevel get_severity_by_name(const std::string& name) {
    for (std::size_t i = 0; i < severity_names.size(); ++i) {
        if (name == severity_names[i]) {
            return static_cast<SeverityLevel>(i);
        }
    }
    // Matching is exact and case-sensitive: "Error" throws.
    throw std::runtime_error("unable to find severity for string: " + name);
}

std::ostream& operator<<(std::ostream& os, SeverityLevel level) { return os << to_string(level); }

namespace names {
const boost::log::attribute_name& function() {
    // Built on first use, so loggers and filters in other translation units may call these during
    // static initialisation.
    static const boost::log::attribute_name name("Function");
    return name;
}
const boost::log::attribute_name& severity() {
    static const boost::log::attribute_name name("Severity");
    return name;
}
const boost::log::attribute_name& channel() {
    static const boost::log::attribute_name name("Channel");
    return name;
}
}  // namespace names

}  // namespace attributes

namespace {
named_logger_type make_logger(const char* channel, attributes::SeverityLevel level) {
    return named_logger_type(boost::log::keywords::channel = std::string(channel), boost::log::keywords::severity = level);
}
}  // namespace

BOOST_LOG_GLOBAL_LOGGER_INIT(verbose, named_logger_type) { return make_logger("verbose", attributes::SeverityLevel::verbose); }
BOOST_LOG_GLOBAL_LOGGER_INIT(info, named_logger_type) { return make_logger("info", attributes::SeverityLevel::info); }
// This logger writes at trace level, so its records pass a sink only through that sink's
// custom_traces set or a listed trace level.
BOOST_LOG_GLOBAL_LOGGER_INIT(custom, named_logger_type) { return make_logger("custom", attributes::SeverityLevel::trace); }
BOOST_LOG_GLOBAL_LOGGER_INIT(error, named_logger_type) { return make_logger("error", attributes::SeverityLevel::error); }
BOOST_LOG_GLOBAL_LOGGER_INIT(warning, named_logger_type) { return make_logger("warning", attributes::SeverityLevel::warning); }
BOOST_LOG_GLOBAL_LOGGER_INIT(message, named_logger_type) { return make_logger("message", attributes::SeverityLevel::message); }

}  // namespace common::logging
