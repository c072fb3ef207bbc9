/*
 * Tests the state-report machinery end to end. Providers registered by name through
 * context::register_provider are asked, when context::request_state runs, to log values and nested
 * sections into a StateLogger. The collected StateRecords are then rendered as text by
 * IndentationFormatter or JsonFormatter. FunctionProvider wraps a lambda so each test can define
 * its provider inline. The value/start/end helpers build record lists by hand so the formatters
 * can be tested apart from the registry. A registration lasts as long as its token, so every test
 * keeps its tokens alive until the reports it checks have been taken.
 */
#include "common/concrete_state_logger.h"
#include "common/contract.h"
#include "common/logger_utils.h"
#include "common/state_context.h"
#include "common/state_formatter.h"

#include <rapidjson/document.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace state = common::diagnostics::state;
using state::IndentationFormatter;
using state::JsonFormatter;
using state::StateLogger;
using state::StateProvider;
using state::StateRecord;
using state::StateRecords;
using state::StateRecordType;
namespace context = state::context;

namespace {

// A provider that reports whatever its function writes.
class FunctionProvider : public StateProvider {
public:
    // Keeps the callable; report_state hands the logger straight to it, so whatever the lambda
    // logs or throws is exactly what the registry sees.
    explicit FunctionProvider(std::function<void(StateLogger&)> report) : m_report(std::move(report)) {}
    void report_state(StateLogger& logger) const override { m_report(logger); }

private:
    std::function<void(StateLogger&)> m_report;
};

// Renders a pointer as its decimal integer value, which is the suffix the registry appends when
// several providers share one name (see the shared-names test).
std::string address_of(const void* object) { return std::to_string(reinterpret_cast<std::uintptr_t>(object)); }

// Builds a value record directly, bypassing any logger, so a test can put any type into std::any,
// including types the formatters reject.
StateRecord value(const std::string& name, std::any v) { return {StateRecordType::value, name, std::move(v)}; }
// Section markers carry an empty std::any; the logger test checks that real start records have no
// value either.
StateRecord start(const std::string& name) { return {StateRecordType::section_start, name, {}}; }
StateRecord end(const std::string& name) { return {StateRecordType::section_end, name, {}}; }

// Runs a formatter and returns the std::runtime_error text, or "<no error>" if formatting returns
// normally; any other exception type escapes and fails the test.
template <typename Formatter>
std::string error_of(const Formatter& formatter, const StateRecords& records) {
    try {
        formatter(records);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// Logs one value of every kind, with a nested section.
void report_everything(StateLogger& logger) {
    logger.log("m_address", "tcp://localhost:5555");
    logger.log("connected", true);
    logger.log("offset", std::int64_t{-42});
    // The largest uint64 value, so both forms must print it without wrapping to a negative number.
    logger.log("reads", std::uint64_t{18446744073709551615u});
    logger.log("ratio", 1.5);
    // Sections close when their guard object is destroyed, and values still go through the logger,
    // so input, limits and output all nest under queues until the function returns.
    auto section = logger.create_child_section("queues");
    logger.log("input", 3);
    {
        // This guard dies at the closing brace, which is why output drops back to the queues level
        // instead of staying inside limits.
        auto inner = logger.create_child_section("limits");
        logger.log("max", 10u);
    }
    logger.log("output", std::string("empty"));
}

}  // namespace

// ---- collection ----

TEST(StateReport, with_no_providers_both_forms_are_empty) {
    // With nothing registered, the indented form is a lone line break and the JSON form is an
    // empty object after one.
    EXPECT_EQ(context::request_state(IndentationFormatter{}), "\n");
    EXPECT_EQ(context::request_state(JsonFormatter{}), "\n{}");
}

TEST(StateReport, one_provider_in_both_forms) {
    FunctionProvider provider(report_everything);
    const auto token = context::register_provider(&provider, "Readferry");
    // Indented form uses four spaces per depth, and doubles use fixed six-decimal text (1.500000),
    // unlike JSON's 1.5.
    EXPECT_EQ(context::request_state(IndentationFormatter{}),
              "\n"
              "Readferry\n"
              "    m_address: tcp://localhost:5555\n"
              "    connected: true\n"
              "    offset: -42\n"
              "    reads: 18446744073709551615\n"
              "    ratio: 1.500000\n"
              "    queues\n"
              "        input: 3\n"
              "        limits\n"
              "            max: 10\n"
              "        output: empty\n");
    // Each section becomes a nested object, and only the last member of each object goes without a
    // trailing comma.
    EXPECT_EQ(context::request_state(JsonFormatter{}),
              "\n"
              "{\n"
              "    \"Readferry\": {\n"
              "        \"m_address\": \"tcp://localhost:5555\",\n"
              "        \"connected\": true,\n"
              "        \"offset\": -42,\n"
              "        \"reads\": 18446744073709551615,\n"
              "        \"ratio\": 1.5,\n"
              "        \"queues\": {\n"
              "            \"input\": 3,\n"
              "            \"limits\": {\n"
              "                \"max\": 10\n"
              "            },\n"
              "            \"output\": \"empty\"\n"
              "        }\n"
              "    }\n"
              "}");
}

TEST(StateReport, names_in_ascending_order_and_shared_names_get_one_section_each) {
    FunctionProvider first([](StateLogger& logger) { logger.log("n", 1); });
    FunctionProvider second([](StateLogger& logger) { logger.log("n", 2); });
    FunctionProvider lone([](StateLogger& logger) { logger.log("n", 3); });
    // Registration order is b first; the expected text shows the names coming out sorted rather
    // than in that order.
    const auto token_b = context::register_provider(&lone, "b");
    const auto token_1 = context::register_provider(&first, "a");
    const auto token_2 = context::register_provider(&second, "a");
    // The address suffix only tells the two a providers apart because they are distinct objects.
    EXPECT_NE(address_of(&first), address_of(&second));
    // Both providers named a get their own section, named a_ plus their address, and each holds
    // its own n.
    EXPECT_EQ(context::request_state(IndentationFormatter{}),
              "\na_" + address_of(&first) + "\n    n: 1\na_" + address_of(&second) + "\n    n: 2\nb\n    n: 3\n");
}

TEST(StateReport, a_failing_provider_is_marked_and_the_others_still_report) {
    // Logs a value, opens a section, then throws while the section guard is still alive.
    FunctionProvider throws_std([](StateLogger& logger) {
        logger.log("before", 1);
        auto section = logger.create_child_section("open");
        throw std::runtime_error("disk on fire");
    });
    // Throws an int, which is not a std::exception, so no message can be read from it.
    FunctionProvider throws_other([](StateLogger&) { throw 42; });
    FunctionProvider healthy([](StateLogger& logger) { logger.log("ok", true); });
    const auto t1 = context::register_provider(&throws_std, "A");
    const auto t2 = context::register_provider(&throws_other, "B");
    const auto t3 = context::register_provider(&healthy, "C");
    // The error line sits at A's depth, not inside open, because the guard closed the section
    // during unwinding. Only std::runtime_error text is shown; other throws give "unknown". C is
    // still collected after both failures.
    EXPECT_EQ(context::request_state(IndentationFormatter{}),
              "\nA\n    before: 1\n    open\n    exception reporting state: disk on fire\n"
              "B\n    error reporting state: unknown\n"
              "C\n    ok: true\n");
}

TEST(StateReport, providers_leave_with_their_tokens) {
    FunctionProvider provider([](StateLogger& logger) { logger.log("here", true); });
    {
        auto token = context::register_provider(&provider, "P");
        // Moving transfers the registration and leaves token empty.
        auto moved = std::move(token);
        {
            // Destroying a token that never owned a registration must not unregister P, and the
            // next report proves P is still there.
            const auto destroyed_empty = std::move(token);  // moved-from twice: unregisters nothing
        }
        EXPECT_EQ(context::request_state(IndentationFormatter{}), "\nP\n    here: true\n");
        context::RegisteredProviderToken assigned;
        // Move assignment into a default-constructed token keeps P registered under its new owner.
        assigned = std::move(moved);
        EXPECT_EQ(context::request_state(IndentationFormatter{}), "\nP\n    here: true\n");
    }
    // Leaving the block destroys assigned, the only owner left, so P is gone from the report.
    EXPECT_EQ(context::request_state(IndentationFormatter{}), "\n");

    FunctionProvider other([](StateLogger& logger) { logger.log("other", true); });
    auto token = context::register_provider(&provider, "P");
    token = context::register_provider(&other, "Q");  // the replaced token unregisters P
    EXPECT_EQ(context::request_state(IndentationFormatter{}), "\nQ\n    other: true\n");
}

TEST(StateReport, registering_while_reporting_is_a_contract_violation_not_a_hang) {
    // Makes a contract violation throw instead of ending the process, so the registry can catch
    // it; the previous policy is put back at the end.
    const auto previous = common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::throw_exception);
    FunctionProvider reentrant([](StateLogger& logger) {
        FunctionProvider inner([](StateLogger&) {});
        // Registering from inside report_state is the violation; the throw happens before
        // "registered" is logged.
        auto token = context::register_provider(&inner, "inner");
        logger.log("registered", true);
    });
    const auto token = context::register_provider(&reentrant, "outer");
    // The violation surfaces as the same unknown-error entry a non-standard throw produces, and
    // request_state still returns.
    EXPECT_EQ(context::request_state(IndentationFormatter{}), "\nouter\n    error reporting state: unknown\n");
    common::contract::set_contract_violation_policy(previous);
}

// Three threads keep registering and dropping a provider under one shared name while the main
// thread takes 200 JSON reports. Every report must parse, even when providers vanish
// mid-collection.
TEST(StateReport, providers_come_and_go_on_other_threads_during_collection) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&stop, t] {
            FunctionProvider provider([t](StateLogger& logger) { logger.log("thread", t); });
            while (!stop.load()) {
                // The token dies at the end of each pass, so the provider is registered and
                // unregistered in a tight loop. The provider outlives every token because it is
                // declared before the loop.
                auto token = context::register_provider(&provider, "worker");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        rapidjson::Document document;
        const auto text = context::request_state(JsonFormatter{});
        document.Parse(text.c_str());
        ASSERT_FALSE(document.HasParseError()) << text;
    }
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    // Once every thread has joined, all tokens are destroyed and the report is empty again.
    EXPECT_EQ(context::request_state(IndentationFormatter{}), "\n");
}

TEST(StateReport, the_registry_traces_registration_and_collection) {
    auto lines = std::make_shared<std::vector<std::string>>();
    common::diagnostics::tracing::testability::set_custom_trace_writer(
        [lines](const std::string& line) { lines->push_back(line.substr(line.find(" common::") + 1)); });
    // A domain line with the custom mode sends that domain's trace lines to the writer set above.
    std::istringstream config("common::diagnostics::state::context::StateLogging custom");
    common::diagnostics::tracing::testability::configure_trace_domains(config);
    FunctionProvider provider([](StateLogger&) {});
    {
        const auto token = context::register_provider(&provider, "Traced");
        context::request_state(IndentationFormatter{});
    }
    // Lines reach the writer asynchronously, so they are flushed before being compared.
    common::diagnostics::tracing::flush();
    const std::string domain = "common::diagnostics::state::context::StateLogging::";
    // The expected sequence is: register, ENTER and LEAVE around the collection, then unregister
    // when the token is destroyed at the end of the block.
    EXPECT_EQ(*lines, (std::vector<std::string>{domain + "register_provider [TRACE]  Traced", domain + "get_state [ENTER] ",
                                                domain + "get_state [LEAVE] ", domain + "unregister_provider [TRACE]  Traced"}));
}

// ---- the collecting logger ----

TEST(ConcreteStateLogger, records_values_and_balanced_sections) {
    StateRecords records;
    // The logger appends to the given vector, so records can be inspected directly after logging.
    state::detail::ConcreteStateLogger logger(records);
    logger.log("text", "c string");
    // short is stored as int64 and unsigned as uint64, and the C string as std::string. An
    // any_cast to any other type would throw bad_any_cast and fail the test.
    logger.log("small", short{-3});
    logger.log("unsigned", 7u);
    {
        auto section = logger.create_child_section("s");
        logger.log("inside", 0.25);
    }
    // Three values, a section start, one value and a section end: six records.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(std::any_cast<std::string>(records[0].value), "c string");
    EXPECT_EQ(std::any_cast<std::int64_t>(records[1].value), -3);
    EXPECT_EQ(std::any_cast<std::uint64_t>(records[2].value), 7u);
    EXPECT_EQ(records[3].type, StateRecordType::section_start);
    EXPECT_EQ(records[3].name, "s");
    EXPECT_FALSE(records[3].value.has_value());
    EXPECT_EQ(records[4].name, "inside");
    EXPECT_EQ(records[5].type, StateRecordType::section_end);
    EXPECT_EQ(records[5].name, "s");
}

// ---- formatters ----

TEST(IndentationFormatter, value_texts) {
    // The record with unknown type 7 adds no output line, and no error is raised for it.
    const StateRecords records{
        value("double", 1.5),         value("small double", 0.0000004), value("negative", std::int64_t{-9}),
        value("max", std::numeric_limits<std::uint64_t>::max()), value("min", std::numeric_limits<std::int64_t>::min()),
        value("no", false),           value("empty", std::any{}),      value("text", std::string("a: b")),
        {static_cast<StateRecordType>(7), "skipped", std::any{}},
    };
    // 0.0000004 prints as 0.000000 because of the fixed six decimals, and an empty value leaves
    // nothing after "empty: ".
    EXPECT_EQ(IndentationFormatter{}(records),
              "\ndouble: 1.500000\nsmall double: 0.000000\nnegative: -9\nmax: 18446744073709551615\n"
              "min: -9223372036854775808\nno: false\nempty: \ntext: a: b\n");
}

TEST(IndentationFormatter, malformed_records_and_unknown_types_are_errors) {
    // An end with no open section is malformed. Plain int and std::string_view are refused, and
    // the message names the held type.
    EXPECT_EQ(error_of(IndentationFormatter{}, {start("a"), end("a"), end("a")}), "Malformed StateTable detected while formatting.");
    EXPECT_EQ(error_of(IndentationFormatter{}, {value("n", 5)}), "invalid type held as state record value: int");
    EXPECT_EQ(error_of(IndentationFormatter{}, {value("n", std::string_view("v"))}),
              "invalid type held as state record value: std::basic_string_view<char, std::char_traits<char> >");
    // A section left open simply ends with the records.
    EXPECT_EQ(IndentationFormatter{}({start("a"), value("x", true)}), "\na\n    x: true\n");
}

// When a name repeats, the member keeps its first position but takes the later value. a becomes
// "later". b turns from the number 2 into an object. s is replaced by the later empty section, so
// its x is lost.
TEST(JsonFormatter, a_repeated_name_keeps_its_place_and_takes_the_later_value) {
    const StateRecords records{value("a", std::int64_t{1}), value("b", std::int64_t{2}), start("s"), value("x", true), end("s"),
                               value("a", std::string("later")), start("b"), value("y", false), end("b"),
                               start("s"), end("s")};
    EXPECT_EQ(JsonFormatter{}(records),
              "\n{\n    \"a\": \"later\",\n    \"b\": {\n        \"y\": false\n    },\n    \"s\": {}\n}");
}

TEST(JsonFormatter, values_map_to_json_types) {
    const StateRecords records{
        value("min", std::numeric_limits<std::int64_t>::min()), value("max", std::numeric_limits<std::uint64_t>::max()),
        value("whole", 2.0),        value("nan", std::numeric_limits<double>::quiet_NaN()),
        value("inf", std::numeric_limits<double>::infinity()), value("empty", std::any{}),
        value("quoted", std::string("say \"hi\"\n\t\\ caf\xc3\xa9")),
    };
    // Extreme 64-bit integers stay exact, and 2.0 keeps its ".0". NaN, infinity and an empty value
    // become null. Quotes, newline, tab and backslash are escaped, while non-ASCII bytes pass
    // through unchanged.
    EXPECT_EQ(JsonFormatter{}(records),
              "\n{\n"
              "    \"min\": -9223372036854775808,\n"
              "    \"max\": 18446744073709551615,\n"
              "    \"whole\": 2.0,\n"
              "    \"nan\": null,\n"
              "    \"inf\": null,\n"
              "    \"empty\": null,\n"
              "    \"quoted\": \"say \\\"hi\\\"\\n\\t\\\\ caf\xc3\xa9\"\n"
              "}");
}

TEST(JsonFormatter, malformed_records_unknown_types_and_bad_text_are_errors) {
    // An extra end, or an end before any start, gives the JSON formatter's own malformed message,
    // which differs from the indented one.
    EXPECT_EQ(error_of(JsonFormatter{}, {start("a"), end("a"), end("a")}), "malformed state_table");
    EXPECT_EQ(error_of(JsonFormatter{}, {end("a"), value("x", true)}), "malformed state_table");
    EXPECT_EQ(error_of(JsonFormatter{}, {value("n", 5)}), "invalid type held as state record value: int");
    // Each of these strings is refused with serialization_error; the next check shows the message
    // it carries.
    for (const std::string bad : {"\xff", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
        EXPECT_THROW(JsonFormatter{}({value("t", bad)}), state::serialization_error);
    }
    EXPECT_EQ(error_of(JsonFormatter{}, {value("t", std::string("\xff"))}), "state report text is not valid UTF-8");
    // Names are checked as values are: a value's name, and a section's name when it closes.
    for (const std::string bad : {"\xff", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
        // Names are checked for a value, for a section when it closes, and for a section that is
        // closed only because the records ran out.
        EXPECT_EQ(error_of(JsonFormatter{}, {value(bad, true)}), "state report name is not valid UTF-8");
        EXPECT_EQ(error_of(JsonFormatter{}, {start(bad), value("x", true), end(bad)}),
                  "state report name is not valid UTF-8");
        EXPECT_EQ(error_of(JsonFormatter{}, {start(bad), value("x", true)}), "state report name is not valid UTF-8");
    }
    // A valid multi-byte name is written unescaped.
    EXPECT_EQ(JsonFormatter{}({value("caf\xc3\xa9", true)}), "\n{\n    \"caf\xc3\xa9\": true\n}");
    // A section left open simply ends with the records.
    EXPECT_EQ(JsonFormatter{}({start("a"), start("b"), value("x", true)}),
              "\n{\n    \"a\": {\n        \"b\": {\n            \"x\": true\n        }\n    }\n}");
}

TEST(StateReportDeathTest, registering_while_reporting_ends_the_process_under_the_standing_policy) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, so
    // threads started by earlier tests do not interfere.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Under the default log setup and default policy, a registration during reporting ends the
    // process with this message instead of being caught.
    EXPECT_DEATH(
        {
            common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
            FunctionProvider reentrant([](StateLogger&) {
                FunctionProvider inner([](StateLogger&) {});
                auto token = context::register_provider(&inner, "inner");
            });
            const auto token = context::register_provider(&reentrant, "outer");
            context::request_state(IndentationFormatter{});
        },
        "Contract violation. State providers must not register while reporting state.");
}
