#pragma once
// Turns single values into display text: "TRUE"/"FALSE", decimal integers, floats with six
// decimals. A subclass may change the text of any kind of value.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

namespace common {

class ValueFormatter {
public:
    ValueFormatter() = default;
    ValueFormatter(const ValueFormatter&) = default;
    ValueFormatter& operator=(const ValueFormatter&) = default;
    virtual ~ValueFormatter() = default;

    virtual std::string format(bool value) const { return value ? "TRUE" : "FALSE"; }
    virtual std::string format(std::int64_t value) const { return std::to_string(value); }
    virtual std::string format(std::uint64_t value) const { return std::to_string(value); }
    // Six decimals as printf "%f" in the C locale, whatever the process locale; a value that
    // is not finite gives "0", so that a display column never shows "nan" or "inf".
    virtual std::string format(double value) const {
        if (!std::isfinite(value)) {
            return "0";
        }
        // The largest double has 309 integer digits; add sign, point and six decimals.
        std::array<char, 330> buffer{};
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 6);
        if (result.ec != std::errc{}) {
            return "0";
        }
        return std::string(buffer.data(), result.ptr);
    }
    virtual std::string format(const std::string& value) const { return value; }
    // The text of a value of a kind the formatter does not know.
    virtual std::string unsupported() const { return "unsupported_type"; }
};

}  // namespace common
