/*
 * Each of the three signal-file formats gets the same three free functions: open a reader, count
 * reads, and create a writer. In the SLOW5 definitions, a failure returns a null pointer or false
 * and puts a message in the error string. The caller chooses which format's functions to call.
 */
#pragma once
// The format-specific halves of signal_files.h, joined by signal_files.cpp.

#include "signal_files/signal_files.h"

namespace ferry_files {

std::unique_ptr<SignalFileReader> open_slow5(const std::filesystem::path& path, std::string& error);
bool count_slow5_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error);
// This is the only creator with a binary flag: true gives BLOW5 and false gives text SLOW5.
std::unique_ptr<SignalFileWriter> create_slow5(const std::filesystem::path& path, bool binary,
                                               const WriterOptions& options, std::string& error);

std::unique_ptr<SignalFileReader> open_fast5(const std::filesystem::path& path, std::string& error);
bool count_fast5_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error);
std::unique_ptr<SignalFileWriter> create_fast5(const std::filesystem::path& path, const WriterOptions& options,
                                               std::string& error);

std::unique_ptr<SignalFileReader> open_pod5(const std::filesystem::path& path, std::string& error);
bool count_pod5_reads(const std::filesystem::path& path, std::uint64_t& count, std::string& error);
std::unique_ptr<SignalFileWriter> create_pod5(const std::filesystem::path& path, const WriterOptions& options,
                                              std::string& error);

}  // namespace ferry_files
