#pragma once
// The layout of a log line and the shortening of function signatures in it.

#include <boost/log/expressions/formatter.hpp>

#include <string>

namespace common::logging {

// Which elements a sink writes before the message, always in this order.
struct FormatterSettings {
    bool time_stamp = false;  // "2024-01-31 12:00:00.123456 " (local time)
    bool channel = false;     // "[zel/error] "
    bool severity = false;    // "{error} "
    bool function = false;    // "ns::Class<>::method: "
    bool thread_id = false;   // "(thread: 0x00007f...) "

    bool operator==(const FormatterSettings&) const = default;
};

// Reduces a full function signature to its qualified name without arguments, return type
// or template arguments: "void ns::C<int>::f(int) const" gives "ns::C<>::f". A text without
// "(" is returned unchanged.
std::string format_pretty_function(const std::string& signature);

// The formatter of a sink with these settings.
boost::log::formatter CreateLogFormatters(const FormatterSettings& settings);

}  // namespace common::logging
