#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it
// when the object goes away.

#include <boost/filesystem/path.hpp>

#include <string>

namespace readferry_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }
    // Path of an entry inside the folder.
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    boost::filesystem::path m_path;
};

// Whole content of a file, or an empty text when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace readferry_test
