/*
 * Checks how ZEL_CONTRACT acts under each process-wide violation policy: the value
 * set_contract_violation_policy returns, and whether a failing check throws, reports to stderr,
 * sets the testability flag, only logs or ends the process. It also checks the exact report text.
 * The fixture restores terminate and clears the flag after every test, and the tests rely on
 * starting from that state.
 */
#include "common/contract.h"

#include "common/logger_utils.h"

#include <gtest/gtest.h>

#include <string>

using common::contract::ContractViolationPolicy;
using common::contract::set_contract_violation_policy;
namespace testability = common::contract::testability;

namespace {

// Restores the process-wide policy and flag whatever a test did to them.
class ContractTest : public ::testing::Test {
protected:
    // Policy first, then the flag, so the next test starts from terminate with no violation
    // recorded.
    void TearDown() override {
        set_contract_violation_policy(ContractViolationPolicy::terminate);
        testability::clear_violation_flag();
    }
};

// Catches every type, since the throw_exception policy throws an object outside std::exception; a
// lambda without captures converts to this pointer.
bool throws_anything(void (*fn)()) {
    try {
        fn();
    } catch (...) {
        return true;
    }
    return false;
}

// The condition is false at run time, so every call is a violation; the death test matches this
// message.
void failing_check() { ZEL_CONTRACT(1 + 1 == 3, "arithmetic is broken"); }

}  // namespace

// Each call returns the policy in force just before it: terminate from the baseline, then
// throw_exception, then terminate.
TEST_F(ContractTest, set_policy_returns_the_previous_policy) {
    EXPECT_EQ(set_contract_violation_policy(ContractViolationPolicy::throw_exception), ContractViolationPolicy::terminate);
    EXPECT_EQ(set_contract_violation_policy(ContractViolationPolicy::terminate), ContractViolationPolicy::throw_exception);
    EXPECT_EQ(set_contract_violation_policy(ContractViolationPolicy::log_only), ContractViolationPolicy::terminate);
}

TEST_F(ContractTest, passing_check_does_nothing_under_any_policy) {
    // A true condition leaves the flag unset even under report_and_throw, which sets it when a
    // check fails.
    for (auto policy : {ContractViolationPolicy::terminate, ContractViolationPolicy::throw_exception,
                        ContractViolationPolicy::report_and_throw, ContractViolationPolicy::log_only}) {
        set_contract_violation_policy(policy);
        ZEL_CONTRACT(2 > 1, "never reported");
    }
    EXPECT_FALSE(testability::contract_violation_occured());
}

TEST_F(ContractTest, throw_policy_throws_something_that_is_not_a_std_exception_and_sets_no_flag) {
    set_contract_violation_policy(ContractViolationPolicy::throw_exception);
    bool caught_as_std = false;
    bool caught_any = false;
    // A std::exception would land in the first handler, so reaching the second shows the thrown
    // object is of another type.
    try {
        failing_check();
    } catch (const std::exception&) {
        caught_as_std = true;
    } catch (...) {
        caught_any = true;
    }
    EXPECT_FALSE(caught_as_std);
    EXPECT_TRUE(caught_any);
    EXPECT_FALSE(testability::contract_violation_occured());
}

TEST_F(ContractTest, report_and_throw_writes_report_to_stderr_and_sets_flag_until_cleared) {
    set_contract_violation_policy(ContractViolationPolicy::report_and_throw);
    ::testing::internal::CaptureStderr();
    // The report cites the line holding ZEL_CONTRACT, which is the next line, inside the lambda.
    const int line = __LINE__ + 1;
    const bool threw = throws_anything([] { ZEL_CONTRACT(false, "a fixed message"); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(threw);
    const std::string expected = std::string("\nContract violation. a fixed message\n") + __FILE__ + ":" +
                                 std::to_string(line) + " \"false\"\n";
    // The text is searched for, not compared, so other output on stderr does not fail the test.
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_TRUE(testability::contract_violation_occured());
    EXPECT_TRUE(testability::contract_violation_occured()) << "reading the flag must not clear it";
    testability::clear_violation_flag();
    EXPECT_FALSE(testability::contract_violation_occured());
}

TEST_F(ContractTest, log_only_returns_and_code_after_check_runs) {
    set_contract_violation_policy(ContractViolationPolicy::log_only);
    bool after = false;
    ZEL_CONTRACT(false, "logged only");
    after = true;
    EXPECT_TRUE(after);
    EXPECT_FALSE(testability::contract_violation_occured());
}

TEST_F(ContractTest, unknown_policy_values_act_as_log_only) {
    // Under this cast value a failing check neither throws nor ends the process.
    set_contract_violation_policy(static_cast<ContractViolationPolicy>(17));
    EXPECT_FALSE(throws_anything(failing_check));
}

TEST_F(ContractTest, report_prints_message_file_decimal_line_and_quoted_condition) {
    set_contract_violation_policy(ContractViolationPolicy::report_and_throw);
    ::testing::internal::CaptureStderr();
    try {
        // Called directly with what the macro passes; the empty handler swallows the throw, so
        // only the report text is checked.
        common::contract::detail::contract_failed("!m_done.load(std::memory_order_relaxed)",
                                                  "Cannot flush an inactive active object.", "common/active_object.cpp", 162);
    } catch (...) {
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "\nContract violation. Cannot flush an inactive active object.\n"
              "common/active_object.cpp:162 \"!m_done.load(std::memory_order_relaxed)\"\n");
}

using ContractDeathTest = ContractTest;

TEST_F(ContractDeathTest, initial_policy_logs_the_violation_and_ends_the_process) {
    // The threadsafe style re-runs the test binary for the death statement instead of only
    // forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
            failing_check();
        },
        "Contract violation. arithmetic is broken");
}
