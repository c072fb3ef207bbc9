/*
 * Formats and paces progress reports. `update` draws only when the interval has passed since the
 * last draw (or since construction), `draw` measures elapsed time from construction and either
 * rewrites the bar in place or prints a new line, and `finish` forces a last bar and ends its
 * line. `text` is static, so a report's wording depends only on its arguments and not on this
 * object's timing state.
 */
#include "tools/ferry-basecall/progress.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace ferry_basecall {
namespace {

constexpr int BAR_WIDTH = 30;

// Rounds to whole seconds and clamps negatives to zero, then prints hours unpadded, minutes and
// seconds two digits each; 3725.4 s gives "1:02:05".
std::string duration_text(double seconds) {
    const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    std::ostringstream out;
    out << total / 3600 << ':' << std::setw(2) << std::setfill('0') << total / 60 % 60 << ':' << std::setw(2)
        << total % 60;
    return out.str();
}

}  // namespace

// The bar style always redraws every 200 ms and ignores `interval_s`, which paces only the line
// style.
Progress::Progress(Style style, std::ostream& out, double interval_s)
    : m_style(style),
      m_out(out),
      m_interval(style == Style::bar ? std::chrono::milliseconds(200)
                                     : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(interval_s))),
      m_start(std::chrono::steady_clock::now()),
      m_last(m_start) {}

std::string Progress::text(std::uint64_t done, std::uint64_t total, std::uint64_t samples, double elapsed_s,
                           bool bar) {
    std::ostringstream out;
    if (bar) {
        // Done beyond total is clamped to a full bar; an unknown total (0) shows an empty one.
        // Example: 15 of 60 is 0.25 of 30 cells, so 7 '#' (7.5 truncated) and 23 '.'.
        const double share = total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
        const int filled = static_cast<int>(share * BAR_WIDTH);
        out << '[' << std::string(filled, '#') << std::string(BAR_WIDTH - filled, '.') << "] ";
    }
    out << done << '/' << (total > 0 ? std::to_string(total) : std::string("?")) << " reads, ";
    const double rate = elapsed_s > 0 ? static_cast<double>(samples) / elapsed_s : 0.0;
    out << std::fixed << std::setprecision(2) << rate / 1e6 << " Msamples/s, ";
    // Remaining reads over the mean read rate so far. Example: 10 of 40 after 20 s is 0.5 reads/s,
    // so 30 left gives "ETA 0:01:00". The 1 ms floor keeps an early report from dividing by zero.
    if (total > 0 && done > 0 && done <= total) {
        const double reads_per_s = static_cast<double>(done) / std::max(elapsed_s, 1e-3);
        out << "ETA " << duration_text(static_cast<double>(total - done) / reads_per_s);
    } else {
        out << "ETA -";
    }
    return out.str();
}

void Progress::draw(std::uint64_t done, std::uint64_t total, std::uint64_t samples) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    m_last = now;
    if (m_style == Style::bar) {
        const std::string line = text(done, total, samples, elapsed, true);
        // Spaces over what a longer earlier line left on the screen.
        m_out << '\r' << line << std::string(m_drawn_width > line.size() ? m_drawn_width - line.size() : 0, ' ')
              << std::flush;
        m_drawn_width = line.size();
    } else {
        m_out << "ferry-basecall: " << text(done, total, samples, elapsed, false) << std::endl;
    }
}

void Progress::update(std::uint64_t done, std::uint64_t total, std::uint64_t samples) {
    if (m_style != Style::none && std::chrono::steady_clock::now() - m_last >= m_interval) {
        draw(done, total, samples);
    }
}

// The line style prints nothing here, so its last line is whatever `update` last drew.
void Progress::finish(std::uint64_t done, std::uint64_t total, std::uint64_t samples) {
    if (m_style == Style::bar) {
        draw(done, total, samples);
        m_out << '\n' << std::flush;
    }
}

}  // namespace ferry_basecall
