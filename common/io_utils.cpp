/*
 * Resolves a relative path against the working directory, resolving symbolic links and "." and
 * ".." parts; empty and rooted paths pass through untouched.
 */
#include "common/io_utils.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <stdexcept>

namespace common {

std::string make_canonical_path(const std::string& path) {
    if (path.empty()) {
        return path;
    }
    const boost::filesystem::path p(path);
    if (p.has_root_directory()) {
        return path;
    }
    boost::system::error_code error;
    // Fails when the file does not exist.
    const auto canonical = boost::filesystem::canonical(p, boost::filesystem::current_path(), error);
    if (error) {
        throw std::runtime_error("Error while converting relative path " + path + " to file: " + error.message());
    }
    return canonical.string();
}

}  // namespace common
