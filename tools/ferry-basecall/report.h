#pragma once
// The run report: ferry-report (beside this program, else on the PATH) turns the summary into
// report.html beside it. A report that cannot be made is a warning, never a failed run.

#include <filesystem>
#include <string>

namespace ferry_basecall {

// Writes report.html beside `summary`; false with the reason when it could not.
bool write_report(const std::filesystem::path& summary, std::string& error);

}  // namespace ferry_basecall
