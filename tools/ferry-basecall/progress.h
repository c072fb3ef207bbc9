#pragma once
// Progress on standard error: a bar redrawn in place on a terminal, a plain line every few
// seconds otherwise (a log file or a pipe), nothing with --quiet.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace ferry_basecall {

class Progress {
public:
    enum class Style { none, bar, lines };

    Progress(Style style, std::ostream& out, double interval_s);

    // `done` reads of `total` (0 while the total is not known yet), `samples` of them.
    // Draws when it is time to.
    void update(std::uint64_t done, std::uint64_t total, std::uint64_t samples);
    // Draws the final state and ends the bar's line.
    void finish(std::uint64_t done, std::uint64_t total, std::uint64_t samples);

    // The text of one progress report, without a line end.
    static std::string text(std::uint64_t done, std::uint64_t total, std::uint64_t samples, double elapsed_s,
                            bool bar);

private:
    void draw(std::uint64_t done, std::uint64_t total, std::uint64_t samples);

    Style m_style;
    std::ostream& m_out;
    std::chrono::steady_clock::duration m_interval;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last;
    std::size_t m_drawn_width = 0;
};

}  // namespace ferry_basecall
