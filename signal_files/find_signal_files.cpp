// Input discovery: which files of the inputs a program reads, by extension.

#include "signal_files/signal_files.h"

#include <algorithm>
#include <system_error>

namespace ferry_files {

std::vector<std::filesystem::path> find_signal_files(const std::vector<std::filesystem::path>& inputs,
                                                     std::vector<std::string>& problems) {
    std::vector<std::filesystem::path> files;
    for (const auto& input : inputs) {
        std::error_code ec;
        if (std::filesystem::is_directory(input, ec)) {
            std::filesystem::recursive_directory_iterator it(
                input, std::filesystem::directory_options::skip_permission_denied, ec);
            for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_regular_file(ec) && ferry_files::format_of(it->path())) {
                    files.push_back(it->path());
                }
            }
            if (ec) {
                problems.push_back(input.string() + ": cannot be searched: " + ec.message());
            }
        } else if (std::filesystem::exists(input, ec)) {
            if (ferry_files::format_of(input)) {
                files.push_back(input);
            } else {
                problems.push_back(input.string() + ": not a signal file (.slow5, .blow5 or .fast5)");
            }
        } else {
            problems.push_back(input.string() + ": no such file or folder");
        }
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

}  // namespace ferry_files
