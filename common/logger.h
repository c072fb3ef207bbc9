#pragma once
// The six named loggers of the library and the macro that writes to them.
//
//   ZEL_LOG(error) << "could not open " << path;
//
// Each record carries the logger's channel and severity and the calling function's
// full signature in the "Function" attribute.

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <boost/current_function.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace common::logging {

namespace attributes {

enum class SeverityLevel : std::uint8_t {
    trace = 0,
    verbose = 1,
    message = 2,
    info = 3,
    warning = 4,
    error = 5,
};

// The level's name in lower case, or "unknown".
const char* to_string(SeverityLevel level);
// Maps a level name back to its value; throws std::runtime_error for any other text.
SeverityLevel get_severity_by_name(const std::string& name);
std::ostream& operator<<(std::ostream& os, SeverityLevel level);

namespace names {
const boost::log::attribute_name& function();
const boost::log::attribute_name& severity();
const boost::log::attribute_name& channel();
}  // namespace names

}  // namespace attributes

using named_logger_type = boost::log::sources::severity_channel_logger_mt<attributes::SeverityLevel, std::string>;

BOOST_LOG_GLOBAL_LOGGER(verbose, named_logger_type)
BOOST_LOG_GLOBAL_LOGGER(info, named_logger_type)
BOOST_LOG_GLOBAL_LOGGER(custom, named_logger_type)
BOOST_LOG_GLOBAL_LOGGER(error, named_logger_type)
BOOST_LOG_GLOBAL_LOGGER(warning, named_logger_type)
BOOST_LOG_GLOBAL_LOGGER(message, named_logger_type)

// The named logger of the tag (error, warning, ...). The reference is kept in a static of
// our own, so that threads that log for the first time at once synchronise visibly.
template <typename Tag>
named_logger_type& named_logger() {
    static named_logger_type& logger = Tag::get();
    return logger;
}

}  // namespace common::logging

// Opens a record on the named logger (verbose, info, custom, error, warning, message)
// at that logger's own severity.
#define ZEL_LOG(logger_name)                                                       \
    BOOST_LOG(::common::logging::named_logger<::common::logging::logger_name>())   \
        << ::boost::log::add_value(::common::logging::attributes::names::function(), \
                                   std::string(BOOST_CURRENT_FUNCTION))
