#pragma once
// Barcode numbers to barcode names and back.

#include <optional>
#include <string>

namespace keel::util::barcode_naming {

inline constexpr const char* DUAL_PREFIX = "barcode_external";
inline constexpr const char* DUAL_SEPARATOR = "_internal";

// The pattern (exactly one "%", optional width digits, then "i") formatted with the index;
// "a" is appended for index 12 when has_12a is set. Throws std::runtime_error
// "Invalid normalised pattern: " + pattern for any other pattern.
std::string generate_normalised_id(const std::string& pattern, int index, bool has_12a);

// "barcode_external" + last two characters of outer + "_internal" + last two of inner.
// Throws std::out_of_range when a name is shorter than two characters.
std::string generate_dual_normalised_id(const std::string& outer, const std::string& inner);

// Splits "barcode_externalNN_internalMM". Without a pattern the raw parts are returned
// ("externalNN", "internalMM"); with one, both numbers are renamed through it.
// False when the name does not have the dual form.
bool extract_dual_barcodes(const std::string& name, const std::optional<std::string>& pattern, std::string& outer,
                           std::string& inner);

}  // namespace keel::util::barcode_naming
