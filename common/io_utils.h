#pragma once
// Small file-system helpers.

#include <string>

namespace common {

// An empty path stays empty and an absolute path is returned unchanged; a relative path is
// resolved against the current directory to its canonical form (the file must exist).
// Throws std::runtime_error "Error while converting relative path P to file: REASON".
std::string make_canonical_path(const std::string& path);

}  // namespace common
