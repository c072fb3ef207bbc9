/*
 * Turns log records into text lines. CreateLogFormatters copies the settings into a LineFormatter,
 * which the logging library calls once per record; it looks up each enabled field's attribute by
 * name and writes the fields in a fixed order before the message. The function field is shortened
 * by format_pretty_function first.
 */
#include "common/format_options.h"

#include "common/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include <cstdio>

namespace common::logging {

std::string format_pretty_function(const std::string& signature) {
    // Arguments and qualifiers after the first "(" are dropped.
    const auto open = signature.find('(');
    if (open == std::string::npos) {
        return signature;
    }
    std::string name = signature.substr(0, open);
    const auto first_angle = name.find('<');
    const auto last_angle = name.rfind('>');
    // Template arguments are removed before the return type because they may hold spaces: "void
    // C<int, long>::f" would otherwise be cut at the space after the comma. Everything between the
    // first "<" and the last ">" is emptied, so "C<int, long>" becomes "C<>".
    if (first_angle != std::string::npos && last_angle != std::string::npos && first_angle < last_angle) {
        name.erase(first_angle + 1, last_angle - first_angle - 1);
    }
    // What precedes the last space is the return type: "void ns::C<>::f" gives "ns::C<>::f".
    const auto space = name.rfind(' ');
    if (space != std::string::npos) {
        name.erase(0, space + 1);
    }
    return name;
}

namespace {

// "%Y-%m-%d %H:%M:%S.%f " with six fractional digits.
void write_time_stamp(boost::log::formatting_ostream& out, const boost::posix_time::ptime& time) {
    // Special times (not-a-date-time, infinities) have no date fields; a lone space keeps the
    // separator.
    if (time.is_special()) {
        out << ' ';
        return;
    }
    const auto date = time.date();
    const auto day_time = time.time_of_day();
    const auto ticks_per_micro = boost::posix_time::time_duration::ticks_per_second() / 1'000'000;
    // Converts ticks to microseconds: at nanosecond resolution, 123456789 ticks / 1000 = 123456.
    // At a resolution coarser than microseconds the quotient is 0, so the guard divides by 1
    // instead.
    const long long micros = day_time.fractional_seconds() / (ticks_per_micro > 0 ? ticks_per_micro : 1);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld ", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(day_time.hours()),
                  static_cast<int>(day_time.minutes()), static_cast<int>(day_time.seconds()), micros);
    out << text;
}

class LineFormatter {
public:
    explicit LineFormatter(const FormatterSettings& settings) : m_settings(settings) {}

    // An enabled field writes its brackets even without its attribute, e.g. "[zel/] " for a record
    // that has no channel.
    void operator()(const boost::log::record_view& record, boost::log::formatting_ostream& out) const {
        const auto& values = record.attribute_values();
        if (m_settings.time_stamp) {
            if (const auto time = boost::log::extract<boost::posix_time::ptime>("TimeStamp", values)) {
                write_time_stamp(out, *time);
            } else {
                out << ' ';
            }
        }
        if (m_settings.channel) {
            out << "[zel/";
            if (const auto channel = boost::log::extract<std::string>(attributes::names::channel(), values)) {
                out << *channel;
            }
            out << "] ";
        }
        if (m_settings.severity) {
            out << '{';
            if (const auto level = boost::log::extract<attributes::SeverityLevel>(attributes::names::severity(), values)) {
                out << attributes::to_string(*level);
            }
            out << "} ";
        }
        if (m_settings.function) {
            if (const auto function = boost::log::extract<std::string>(attributes::names::function(), values)) {
                out << format_pretty_function(*function);
            }
            out << ": ";
        }
        if (m_settings.thread_id) {
            out << "(thread: ";
            if (const auto id = boost::log::extract<boost::log::attributes::current_thread_id::value_type>("ThreadID", values)) {
                out << *id;
            }
            out << ") ";
        }
        if (const auto message = boost::log::extract<std::string>("Message", values)) {
            out << *message;
        }
    }

private:
    FormatterSettings m_settings;
};

}  // namespace

boost::log::formatter CreateLogFormatters(const FormatterSettings& settings) { return LineFormatter(settings); }

}  // namespace common::logging
