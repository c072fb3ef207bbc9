#include "signal_files/signal_files_impl.h"

namespace ferry_files {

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
    return std::nullopt;
}

const char* extension_of(SignalFormat format) {
    switch (format) {
    case SignalFormat::slow5: return ".slow5";
    case SignalFormat::blow5: return ".blow5";
    case SignalFormat::fast5: return ".fast5";
    }
    return "";
}

std::unique_ptr<SignalFileReader> open_signal_file(const std::filesystem::path& path, std::string& error) {
    const auto format = format_of(path);
    if (!format) {
        error = path.string() + ": not a signal file (.slow5, .blow5 or .fast5)";
        return nullptr;
    }
    if (is_empty_file(path)) {
        error = "cannot open " + path.string() + ": the file is empty";
        return nullptr;
    }
    return *format == SignalFormat::fast5 ? open_fast5(path, error) : open_slow5(path, error);
}

bool count_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error) {
    const auto format = format_of(path);
    if (!format) {
        error = path.string() + ": not a signal file (.slow5, .blow5 or .fast5)";
        return false;
    }
    if (is_empty_file(path)) {
        error = "cannot open " + path.string() + ": the file is empty";
        return false;
    }
    return *format == SignalFormat::fast5 ? count_fast5_reads(path, count, error)
                                          : count_slow5_reads(path, count, error);
}

std::unique_ptr<SignalFileWriter> create_signal_file(const std::filesystem::path& path, SignalFormat format,
                                                     const WriterOptions& options, std::string& error) {
    return format == SignalFormat::fast5 ? create_fast5(path, options, error)
                                         : create_slow5(path, format == SignalFormat::blow5, options, error);
}

}  // namespace ferry_files
