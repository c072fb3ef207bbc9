#pragma once
// Contract checks made observable: runs a call under the throwing policy and tells whether
// it violated a contract.

#include "common/contract.h"

#include <functional>
#include <stdexcept>

namespace readferry_test {

// True when `fn` failed a contract check. Standard exceptions do not count; the previous
// policy is restored whatever happens.
inline bool violates_contract(const std::function<void()>& fn) {
    using common::contract::ContractViolationPolicy;
    const auto previous = common::contract::set_contract_violation_policy(ContractViolationPolicy::throw_exception);
    bool violated = false;
    try {
        fn();
    } catch (const std::exception&) {
    } catch (...) {
        violated = true;
    }
    common::contract::set_contract_violation_policy(previous);
    return violated;
}

}  // namespace readferry_test
