// The format dispatch: each call goes to the reader or writer of the format the file's
// extension names. A new format is an enumerator, its extension in format_of() and
// extension_of(), and a case in each switch below.

#include "signal_files/signal_files_impl.h"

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
