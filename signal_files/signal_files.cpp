#include "signal_files/signal_files_impl.h"

namespace ferry_files {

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

std::unique_ptr<SignalFileReader> open_signal_file(const std::filesystem::path& path, std::string& error) {
    const auto format = format_of(path);
    if (!format) {
        error = path.string() + ": not a signal file (.slow5, .blow5, .fast5 or .pod5)";
        return nullptr;
    }
    switch (*format) {
    case SignalFormat::fast5: return open_fast5(path, error);
    case SignalFormat::pod5: return open_pod5(path, error);
    default: return open_slow5(path, error);
    }
}

bool count_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error) {
    const auto format = format_of(path);
    if (!format) {
        error = path.string() + ": not a signal file (.slow5, .blow5, .fast5 or .pod5)";
        return false;
    }
    switch (*format) {
    case SignalFormat::fast5: return count_fast5_reads(path, count, error);
    case SignalFormat::pod5: return count_pod5_reads(path, count, error);
    default: return count_slow5_reads(path, count, error);
    }
}

std::unique_ptr<SignalFileWriter> create_signal_file(const std::filesystem::path& path, SignalFormat format,
                                                     const WriterOptions& options, std::string& error) {
    if (format == SignalFormat::pod5) {
        return create_pod5(path, options, error);
    }
    return format == SignalFormat::fast5 ? create_fast5(path, options, error)
                                         : create_slow5(path, format == SignalFormat::blow5, options, error);
}

}  // namespace ferry_files
