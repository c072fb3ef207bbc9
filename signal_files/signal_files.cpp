// The format dispatch: each call goes to the reader or writer of the format the file's
// extension names. A new format is an enumerator, its extension in format_of() and
// extension_of(), and a case in each switch below.

#include "signal_files/signal_files_impl.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace ferry_files {
namespace {

std::string not_a_signal_file(const std::filesystem::path& path) {
    return path.string() + ": not a signal file (.slow5, .blow5, .fast5 or .pod5)";
}

}  // namespace

namespace {

// A file of no bytes: the libraries underneath would only say "error 1" about it.
bool is_empty_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec;
}

}  // namespace

std::optional<SignalFormat> format_of(const std::filesystem::path& path) {
    const auto extension = path.extension();
    if (extension == ".slow5") {
        return SignalFormat::slow5;
    }
    if (extension == ".blow5") {
        return SignalFormat::blow5;
    }
    if (extension == ".fast5") {
        return SignalFormat::fast5;
    }
    if (extension == ".pod5") {
        return SignalFormat::pod5;
    }
    return std::nullopt;
}

const char* extension_of(SignalFormat format) {
    switch (format) {
    case SignalFormat::slow5: return ".slow5";
    case SignalFormat::blow5: return ".blow5";
    case SignalFormat::fast5: return ".fast5";
    case SignalFormat::pod5: return ".pod5";
    }
    return "";
}

// Microseconds since 1970 (UTC) of an ISO 8601 time as the files write it.
std::optional<std::int64_t> epoch_microseconds(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &used) != 6 ||
        used != 19 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        const auto digits_end = text.find_first_not_of("0123456789", at + 1);
        const auto end = digits_end == std::string::npos ? text.size() : digits_end;
        if (end == at + 1) {
            return std::nullopt;
        }
        fraction = std::stod("0" + text.substr(at, end - at));
        at = end;
    }
    long offset_s = 0;  // the zone's offset from UTC; none given is taken as UTC
    if (at < text.size()) {
        if (text.substr(at) == "Z") {
            at = text.size();
        } else if ((text[at] == '+' || text[at] == '-') && (text.size() - at == 6 || text.size() - at == 5)) {
            int zone_hours = 0, zone_minutes = 0;
            const char* zone = text.c_str() + at + 1;
            const bool colon = text.size() - at == 6;
            if ((colon ? std::sscanf(zone, "%2d:%2d", &zone_hours, &zone_minutes)
                       : std::sscanf(zone, "%2d%2d", &zone_hours, &zone_minutes)) != 2) {
                return std::nullopt;
            }
            offset_s = (text[at] == '-' ? -1 : 1) * (zone_hours * 3600L + zone_minutes * 60L);
            at = text.size();
        } else {
            return std::nullopt;
        }
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return (static_cast<std::int64_t>(::timegm(&parts)) - offset_s) * 1000000 + std::llround(fraction * 1e6);
}

std::unique_ptr<SignalFileReader> open_signal_file(const std::filesystem::path& path, std::string& error) {
    const auto format = format_of(path);
    if (!format) {
        error = not_a_signal_file(path);
        return nullptr;
    }
    // libslow5 and HDF5 give an empty file a puzzling reason; the POD5 reader names it itself.
    if (*format != SignalFormat::pod5 && is_empty_file(path)) {
        error = "cannot open " + path.string() + ": the file is empty";
        return nullptr;
    }
    switch (*format) {
    case SignalFormat::slow5:
    case SignalFormat::blow5: return open_slow5(path, error);
    case SignalFormat::fast5: return open_fast5(path, error);
    case SignalFormat::pod5: return open_pod5(path, error);
    }
    error = not_a_signal_file(path);
    return nullptr;
}

bool count_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error) {
    const auto format = format_of(path);
    if (!format) {
        error = not_a_signal_file(path);
        return false;
    }
    // libslow5 and HDF5 give an empty file a puzzling reason; the POD5 reader names it itself.
    if (*format != SignalFormat::pod5 && is_empty_file(path)) {
        error = "cannot open " + path.string() + ": the file is empty";
        return false;
    }
    switch (*format) {
    case SignalFormat::slow5:
    case SignalFormat::blow5: return count_slow5_reads(path, count, error);
    case SignalFormat::fast5: return count_fast5_reads(path, count, error);
    case SignalFormat::pod5: return count_pod5_reads(path, count, error);
    }
    error = not_a_signal_file(path);
    return false;
}

std::unique_ptr<SignalFileWriter> create_signal_file(const std::filesystem::path& path, SignalFormat format,
                                                     const WriterOptions& options, std::string& error) {
    switch (format) {
    case SignalFormat::slow5: return create_slow5(path, false, options, error);
    case SignalFormat::blow5: return create_slow5(path, true, options, error);
    case SignalFormat::fast5: return create_fast5(path, options, error);
    case SignalFormat::pod5: return create_pod5(path, options, error);
    }
    error = "cannot create " + path.string() + ": no writer for this format";
    return nullptr;
}

}  // namespace ferry_files
