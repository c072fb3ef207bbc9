#pragma once
// Text forms of a state report.

#include "common/state_context.h"

#include <stdexcept>
#include <string>

namespace common::diagnostics::state {

// Raised when the JSON form cannot be written (text that is not valid UTF-8).
class serialization_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A newline, then one line per section name and per "name: value", four spaces of
// indentation per open section. Doubles are written with six decimals.
struct IndentationFormatter {
    std::string operator()(const StateRecords& records) const;
};

// A newline, then one JSON object with sections as nested objects, keys in the order they
// were written (a repeated key keeps its first position and takes the later value), four
// spaces of indentation.
struct JsonFormatter {
    std::string operator()(const StateRecords& records) const;
};

}  // namespace common::diagnostics::state
