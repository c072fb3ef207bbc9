#pragma once
// Checks of the library's own preconditions and invariants. A failed check logs
// "Contract violation. " plus a report and then reacts by the process-wide policy
// (initially: end the process).
//
//   ZEL_CONTRACT(num_threads > 0, "num_threads must be positive");

#include <cstdint>
#include <string_view>

namespace common::contract {

enum class ContractViolationPolicy : std::int32_t {
    terminate = 0,
    throw_exception = 1,
    report_and_throw = 2,
    log_only = 3,
};

// Stores a new process-wide policy and returns the one it replaces.
ContractViolationPolicy set_contract_violation_policy(ContractViolationPolicy policy);

namespace testability {
// True once a violation was reported under report_and_throw, until cleared.
bool contract_violation_occured();
void clear_violation_flag();
}  // namespace testability

namespace detail {
// Reports a failed check; returns only under log_only (and unknown policies).
void contract_failed(std::string_view condition, std::string_view message, std::string_view file, int line);
}  // namespace detail

}  // namespace common::contract

// The message is any expression convertible to std::string_view; it is evaluated only on failure.
#define ZEL_CONTRACT(condition, message)                                                          \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            ::common::contract::detail::contract_failed(#condition, (message), __FILE__, __LINE__); \
        }                                                                                         \
    } while (false)
