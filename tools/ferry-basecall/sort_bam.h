#pragma once
// Coordinate sorting and indexing of the BAM files ferry-basecall writes, through htslib (the
// field's own library, from Debian): its record reading and writing for the sorted chunks and
// their merge, and its index building for the .bai, rather than a BAI writer of our own.

#include <cstddef>
#include <filesystem>
#include <string>

namespace ferry_basecall {

// Sorts `path` by reference, position and strand (unmapped reads last, records of equal keys
// in the order written), marks it SO:coordinate and writes PATH.bai beside it. At most about
// `memory` bytes of records are held at once: more are sorted in chunks spilled to temporary
// files beside `path` and merged. The file is replaced only once the sorted copy is whole.
bool sort_and_index_bam(const std::filesystem::path& path, std::size_t memory, std::string& error);

}  // namespace ferry_basecall
