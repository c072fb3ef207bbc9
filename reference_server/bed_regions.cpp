/*
 * Loads the intervals of a BED file into per-contig lists and answers overlap queries against
 * them. Each data line is kept whole next to its parsed start and end, so a hit can return the
 * line itself.
 */
#include "reference_server/bed_regions.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace ferry_server {

namespace {

// Accepts only plain digit strings, so signs, spaces and decimals are rejected. The 18-digit limit
// keeps the value below the int64 maximum, so std::stoll cannot overflow.
std::optional<std::int64_t> coordinate(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    return std::stoll(text);
}

}  // namespace

std::optional<BedRegions> BedRegions::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    BedRegions regions;
    bool any = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#' || line.starts_with("track") || line.starts_with("browser")) {
            continue;
        }
        std::istringstream columns(line);
        std::string contig, start_text, end_text;
        // Missing columns fail the whole load, not just the line.
        if (!(columns >> contig >> start_text >> end_text)) {
            return std::nullopt;
        }
        const auto start = coordinate(start_text);
        const auto end = coordinate(end_text);
        // Start equal to end passes this check; only a reversed pair fails.
        if (!start || !end || *end < *start) {
            return std::nullopt;
        }
        regions.m_intervals[contig].push_back(Interval{*start, *end, line});
        any = true;
    }
    if (!any) {
        return std::nullopt;
    }
    return regions;
}

std::vector<std::string> BedRegions::hits(const std::string& contig, std::int64_t start, std::int64_t end) const {
    std::vector<std::string> lines;
    const auto found = m_intervals.find(contig);
    if (found == m_intervals.end()) {
        return lines;
    }
    for (const auto& interval : found->second) {
        // Half-open overlap test. For example, interval [10, 20) against query [20, 30) gives 20 <
        // 20, which is false, so intervals that only touch are not hits.
        if (interval.start < end && start < interval.end) {
            lines.push_back(interval.line);
        }
    }
    return lines;
}

}  // namespace ferry_server
