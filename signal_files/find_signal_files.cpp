// Input discovery: which files of the inputs a program reads.

#include "signal_files/signal_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace ferry_files {
namespace {

namespace fs = std::filesystem;

class Search {
public:
    explicit Search(InputFiles& found) : m_found(found) {}

    void input(const fs::path& path) {
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            (format_of(path) ? m_found.skipped_files : m_found.skipped_folders)
                .push_back(path.string() + ": " + ec.message());
        } else if (fs::is_directory(status)) {
            // A folder given to be called that holds nothing to call is a mistake worth naming
            // (a format looked for elsewhere, a wrong path); one that could not be searched is
            // named as skipped instead.
            const auto named_before = m_found.skipped_files.size() + m_found.skipped_folders.size();
            if (folder(path) == 0 &&
                m_found.skipped_files.size() + m_found.skipped_folders.size() == named_before) {
                m_found.problems.push_back(path.string() +
                                           ": a folder without signal files (.slow5, .blow5, .fast5 or .pod5)");
            }
        } else if (fs::exists(status)) {
            if (format_of(path)) {
                file(path);
            } else {
                m_found.problems.push_back(path.string() + ": not a signal file (.slow5, .blow5, .fast5 or .pod5)");
            }
        } else {
            m_found.problems.push_back(path.string() + ": no such file or folder");
        }
    }

    void finish() {
        std::sort(m_files.begin(), m_files.end());
        for (auto& file : m_files) {
            m_found.files.push_back(std::move(file));
        }
    }

private:
    // Searches a folder; gives the number of signal files under it, counting those reached
    // before by other paths and those that cannot be read.
    std::size_t folder(const fs::path& path) {
        std::error_code ec;
        const auto canonical = fs::canonical(path, ec);
        if (ec) {
            m_found.skipped_folders.push_back(path.string() + ": " + ec.message());
            return 0;
        }
        if (const auto searched = m_folders.find(canonical); searched != m_folders.end()) {
            return searched->second;  // searched already, through another spelling or a link
        }
        // Zero while the search is under way: a link back to a folder being searched adds nothing.
        m_folders.emplace(canonical, 0);
        std::vector<fs::path> entries;
        fs::directory_iterator it(path, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            entries.push_back(it->path());
        }
        if (ec) {
            m_found.skipped_folders.push_back(path.string() + ": " + ec.message());
            if (entries.empty()) {
                return 0;
            }
        }
        std::size_t found = 0;
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            const bool signal_name = format_of(entry).has_value();
            const auto status = fs::status(entry, ec);  // follows symbolic links
            if (ec) {
                // A link to nothing named like a signal file is reported; other names are not ours.
                const bool dangling = ec == std::errc::no_such_file_or_directory;
                if (signal_name) {
                    ++found;
                    m_found.skipped_files.push_back(entry.string() + ": " +
                                                    (dangling ? "a symbolic link to nothing" : ec.message()));
                } else if (!dangling) {
                    m_found.skipped_folders.push_back(entry.string() + ": " + ec.message());
                }
            } else if (fs::is_directory(status)) {
                found += folder(entry);
            } else if (signal_name && fs::is_regular_file(status)) {
                ++found;
                file(entry);
            }
        }
        m_folders[canonical] = found;
        return found;
    }

    void file(const fs::path& path) {
        std::error_code ec;
        auto canonical = fs::canonical(path, ec);
        if (ec) {
            m_found.skipped_files.push_back(path.string() + ": " + ec.message());
            return;
        }
        if (!m_canonical_files.insert(std::move(canonical)).second) {
            return;  // the same file through another spelling
        }
        // Opened here, so that a file this process may not read is reported as such rather
        // than as damaged by the format's library.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            m_found.skipped_files.push_back(path.string() + ": " + std::generic_category().message(error));
            return;
        }
        ::close(fd);
        m_files.push_back(path);
    }

    InputFiles& m_found;
    std::map<fs::path, std::size_t> m_folders;  // searched (canonical) -> signal files under it
    std::set<fs::path> m_canonical_files;
    std::vector<fs::path> m_files;
};

}  // namespace

InputFiles find_signal_files(const std::vector<fs::path>& inputs) {
    InputFiles found;
    Search search(found);
    for (const auto& input : inputs) {
        search.input(input);
    }
    search.finish();
    return found;
}

}  // namespace ferry_files
