/*
 * Keeps the process-wide contract policy and reports failed checks. One handler object, made on
 * first use, holds the policy and the violation flag behind a single mutex, and every function
 * here locks it. contract_failed() logs a report, copies the policy under the lock and then acts
 * on it without holding the lock.
 */
#include "common/contract.h"

#include "common/logger.h"

#include <exception>
#include <iostream>
#include <mutex>
#include <string>

namespace common::contract {

namespace {

// Deliberately not derived from std::exception: callers cannot catch it by name,
// so code that catches std::exception does not swallow programming errors.
struct ContractViolation {};

struct ViolationHandler {
    std::mutex mutex;
    ContractViolationPolicy policy = ContractViolationPolicy::terminate;
    bool violation_flag = false;
};

// A function-local static, so its construction is thread-safe and happens on the first call.
ViolationHandler& handler() {
    static ViolationHandler instance;
    return instance;
}

}  // namespace

ContractViolationPolicy set_contract_violation_policy(ContractViolationPolicy policy) {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    const auto previous = h.policy;
    h.policy = policy;
    return previous;
}

namespace testability {
bool contract_violation_occured() {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    return h.violation_flag;
}

void clear_violation_flag() {
    auto& h = handler();
    std::lock_guard lock(h.mutex);
    h.violation_flag = false;
}
}  // namespace testability

namespace detail {

void contract_failed(std::string_view condition, std::string_view message, std::string_view file, int line) {
    std::string report;
    report.reserve(message.size() + file.size() + condition.size() + 24);
    report.append(message).append("\n").append(file).append(":").append(std::to_string(line));
    report.append(" \"").append(condition).append("\"");

    ZEL_LOG(error) << "Contract violation. " << report;

    auto& h = handler();
    ContractViolationPolicy policy;
    {
        std::lock_guard lock(h.mutex);
        policy = h.policy;
    }
    switch (policy) {
        case ContractViolationPolicy::terminate:
            std::terminate();
        case ContractViolationPolicy::throw_exception:
            throw ContractViolation{};
        case ContractViolationPolicy::report_and_throw:
            std::cerr << "\nContract violation. " << report << "\n" << std::flush;
            {
                std::lock_guard lock(h.mutex);
                h.violation_flag = true;
            }
            throw ContractViolation{};
        // The caller then carries on past the failed check, so the code after a check must cope
        // with the violated condition.
        default:
            return;
    }
}

}  // namespace detail

}  // namespace common::contract
