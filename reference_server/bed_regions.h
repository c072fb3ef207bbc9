#pragma once
// The intervals of a BED file, for the BED hits of alignments: an alignment hits every
// interval of its contig that shares at least one base with it (half-open coordinates,
// strand not considered), and each hit is reported as the interval's own line.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferry_server {

class BedRegions {
public:
    // The intervals of a BED file: header, track, browser and comment lines are skipped;
    // nullopt when the file cannot be read, a data line lacks a name and two numbers (end not
    // below start), or there is no data line at all.
    static std::optional<BedRegions> load(const std::string& path);

    // The lines (without line end) of the intervals that overlap [start, end) of a contig, in
    // file order.
    std::vector<std::string> hits(const std::string& contig, std::int64_t start, std::int64_t end) const;

private:
    struct Interval {
        std::int64_t start;
        std::int64_t end;
        std::string line;
    };
    std::map<std::string, std::vector<Interval>> m_intervals;  // per contig, in file order
};

}  // namespace ferry_server
