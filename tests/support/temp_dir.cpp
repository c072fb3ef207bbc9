/*
 * Creates a uniquely named folder under the system temporary directory, removed with its content
 * on destruction.
 */
#include "support/temp_dir.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <sstream>

namespace readferry_test {

TempDir::TempDir()
    : m_path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("readferry-test-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
    boost::system::error_code ignored;
    // Removal errors are ignored, so the destructor never throws.
    boost::filesystem::remove_all(m_path, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace readferry_test
