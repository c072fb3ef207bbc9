// GCC 12 reports std::function members inside std::regex as maybe uninitialized when
// optimising with sanitizers on; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "common/trace.h"

#include "common/logger_utils.h"

#include "support/temp_dir.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tracing = common::diagnostics::tracing;
using tracing::TraceConfiguration;
using tracing::TraceMode;
using ::testing::HasSubstr;

namespace trace_test_ns {

// Deriving from TraceDomain<Widget> names the domain after the demangled class and makes
// create_trace, write_trace and write_hftrace reachable unqualified.
class Widget : public tracing::TraceDomain<Widget> {
public:
    void run() const {
        // The returned trace writes ENTER now and LEAVE when it is destroyed at the end of run;
        // message adds a TRACE line between them, as the line test shows.
        auto trace = create_trace("run");
        trace.message("working");
    }
    static void note(const std::string& text) { write_trace("note", text); }
    static void fast(int value) {
        // Goes to the hftrace:: prefixed domain. The text lambda captures value by reference,
        // which is fine because it is only run during this call and only when that domain is
        // enabled.
        write_hftrace("fast", [&] { return "value " + std::to_string(value); });
    }
};

// Never derives from TraceDomain, so tests reach it through TraceDomainHelper. Its nested Part and
// the Box template test nested and template names.
struct Gadget {
    struct Part {};
};

template <typename T>
struct Box {};

}  // namespace trace_test_ns

namespace {

// Tests decide the tracing environment themselves, whatever the shell that runs them has set.
const bool environment_cleared = [] {
    ::unsetenv(tracing::SKIFF_TRACE_CONFIG);
    ::unsetenv(tracing::SKIFF_TRACE_FOLDER);
    // Runs during static initialisation, before any test, so the configuration and folder
    // variables of the calling shell cannot steer the tests.
    return true;
}();

// Collects the lines given to the custom writer; shared, since the tracing thread keeps the writer.
struct Collected {
    // Guards lines, because the writer is called on the tracing thread while the test reads.
    std::mutex mutex;
    std::vector<std::string> lines;

    // Flushes first so queued lines have reached the writer, then returns a copy taken under the
    // lock.
    std::vector<std::string> take() {
        tracing::flush();
        std::lock_guard lock(mutex);
        return lines;
    }
};

std::shared_ptr<Collected> collect_custom_lines() {
    auto collected = std::make_shared<Collected>();
    // The writer holds a shared_ptr, so Collected stays alive as long as the tracing thread keeps
    // the writer, even after the test ends.
    tracing::testability::set_custom_trace_writer([collected](const std::string& line) {
        std::lock_guard lock(collected->mutex);
        collected->lines.push_back(line);
    });
    return collected;
}

void configure(const std::string& text) {
    std::istringstream in(text);
    tracing::testability::configure_trace_domains(in);
}

// Resolves the mode a domain would get, without creating a context or writing anything.
TraceMode mode_of(const std::string& domain) { return TraceConfiguration::instance().resolve_mode(domain); }

// The running program's name without extension; trace file names start with it.
std::string program_stem() { return boost::filesystem::read_symlink("/proc/self/exe").stem().string(); }

// Counts this process's threads whose comm name equals name. Each comm file ends with a line
// break, which is trimmed before the comparison.
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : boost::filesystem::directory_iterator("/proc/self/task")) {
        auto comm = readferry_test::read_file((task.path() / "comm").string());
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        count += comm == name ? 1 : 0;
    }
    return count;
}

std::vector<std::string> files_in(const boost::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorting puts the _0 file before the _1 file in the rotation test.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The part of a line after the time stamp and thread: domain prefix, name, tag and payload.
std::string body(const std::string& line) {
    // Strips a prefix such as "12.345ms  thread:77 ", leaving "x::y [TRACE]  z"; only the first
    // match is removed.
    const std::regex head(R"(^\d+\.\d{3}ms  thread:\d+ )");
    return std::regex_replace(line, head, "", std::regex_constants::format_first_only);
}

std::string utc_stamp(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    // Formats a UTC time the way trace file names carry it: date, then _T, then hour, minute and
    // second joined by hyphens.
    std::strftime(text, sizeof text, "%F_T%H-%M-%S", &utc);
    return text;
}

}  // namespace

// ---- names and words ----

TEST(TraceMode, the_seven_configuration_words_map_both_ways) {
    // Each mode has exactly one word; std_out's word is "stdout", not its enumerator name.
    const std::vector<std::pair<TraceMode, std::string>> table{
        {TraceMode::verbose_log, "verbose_log"}, {TraceMode::trace_file, "trace_file"},
        {TraceMode::std_out, "stdout"},          {TraceMode::std_err, "stderr"},
        {TraceMode::win_dbg_out, "win_dbg_out"}, {TraceMode::custom, "custom"},
        {TraceMode::exclude, "exclude"}};
    for (const auto& [mode, word] : table) {
        EXPECT_EQ(tracing::to_string(mode), word);
        EXPECT_EQ(tracing::trace_mode_from_word(word), mode);
    }
    // The disabled mode has a display name but no configuration word.
    EXPECT_STREQ(tracing::to_string(TraceMode::none), "none");
    // Words must match exactly: wrong case, underscored variants, empty text and "none" are all
    // rejected.
    for (const std::string word : {"none", "Stdout", "std_out", "", "verbose"}) {
        EXPECT_FALSE(tracing::trace_mode_from_word(word).has_value()) << word;
    }
}

TEST(TraceDomainName, is_the_demangled_class_name) {
    EXPECT_EQ(tracing::TraceDomainHelper<trace_test_ns::Widget>::trace_domain_name(), "trace_test_ns::Widget");
    EXPECT_EQ(tracing::TraceDomainHelper<trace_test_ns::Gadget::Part>::trace_domain_name(), "trace_test_ns::Gadget::Part");
    EXPECT_EQ(tracing::TraceDomainHelper<trace_test_ns::Box<trace_test_ns::Gadget>>::trace_domain_name(),
              "trace_test_ns::Box<trace_test_ns::Gadget>");
}

TEST(TraceDomainName, class_and_struct_keywords_are_removed) {
    // class and struct are removed only as whole words. Subclass and Substruct stay, and the space
    // before ">" is kept.
    const std::vector<std::pair<std::string, std::string>> table{
        {"class ns::A", "ns::A"},
        {"struct ns::B", "ns::B"},
        {"ns::Box<class ns::A, struct ns::B>", "ns::Box<ns::A, ns::B>"},
        {"ns::Subclass", "ns::Subclass"},
        {"ns::Box<ns::Subclass >", "ns::Box<ns::Subclass >"},
        {"ns::Box<ns::Substruct, class x>", "ns::Box<ns::Substruct, x>"},
    };
    for (const auto& [raw, expected] : table) {
        EXPECT_EQ(tracing::details::remove_type_keywords(raw), expected) << raw;
    }
}

// ---- configuration ----

TEST(TraceConfiguration, first_matching_rule_decides_each_domain) {
    struct Case {
        std::string config;
        std::string domain;
        TraceMode expected;
    };
    // The expectations show several rules. A matching exclude line wins in either order. Read*
    // beats readferry::* in either order, and for the same pattern the later line wins. "ns::*"
    // needs the "::", and "*" matches empty text. hftrace:: domains are reached only by naming
    // them in full. A line without a word takes the default mode, and "#" starts a comment. A line
    // whose word is unknown, including "none", is ignored. Words after the mode, tabs and a
    // trailing carriage return are tolerated.
    const std::vector<Case> table{
        {"", "readferry::Client", TraceMode::none},
        {"readferry::* stderr", "readferry::ReadBuffer", TraceMode::std_err},
        {"readferry::* stderr", "hftrace::readferry::ReadBuffer", TraceMode::none},
        {"readferry::* stderr", "readferryX::ReadBuffer", TraceMode::none},
        {"readferry::ReadBuffer exclude\nreadferry::* stdout", "readferry::ReadBuffer", TraceMode::none},
        {"readferry::ReadBuffer exclude\nreadferry::* stdout", "readferry::Client", TraceMode::std_out},
        {"readferry::* exclude\nreadferry::Client stdout", "readferry::Client", TraceMode::none},
        {"readferry::* stdout\nreadferry::Client stderr", "readferry::Client", TraceMode::std_err},
        {"readferry::Read* stderr\nreadferry::* stdout", "readferry::ReadBuffer", TraceMode::std_err},
        {"readferry::* stdout\nreadferry::Read* stderr", "readferry::ReadBuffer", TraceMode::std_err},
        {"readferry::* stdout\nreadferry::Read* stderr", "readferry::Client", TraceMode::std_out},
        {"hftrace::readferry::ReadBuffer trace_file", "hftrace::readferry::ReadBuffer", TraceMode::trace_file},
        {"hftrace::* stdout", "hftrace::readferry::ReadBuffer", TraceMode::none},
        {"hftrace::* exclude\nhftrace::readferry::Client stdout", "hftrace::readferry::Client", TraceMode::none},
        {"apps::ReadferryImpl", "apps::ReadferryImpl", TraceMode::verbose_log},
        {"apps::ReadferryImpl   # the facade", "apps::ReadferryImpl", TraceMode::verbose_log},
        {"apps::ReadferryImpl #stdout", "apps::ReadferryImpl", TraceMode::verbose_log},
        {"readferry::Client Stdout", "readferry::Client", TraceMode::none},
        {"readferry::Client loud\nreadferry::* custom", "readferry::Client", TraceMode::custom},
        {"# readferry::Client stdout\n\n   \n#", "readferry::Client", TraceMode::none},
        {"  readferry::Client \t stderr  and more words  ", "readferry::Client", TraceMode::std_err},
        {"readferry::Client\tstderr\r", "readferry::Client", TraceMode::std_err},
        {"readferry::Client stdout\nreadferry::Client stderr", "readferry::Client", TraceMode::std_err},
        {"readferry::* stdout\nreadferry::Client none", "readferry::Client", TraceMode::std_out},
        {"readferry::Client none", "readferry::Client", TraceMode::none},
        {"* win_dbg_out", "anything::At::All", TraceMode::win_dbg_out},
        {"* win_dbg_out", "hftrace::anything", TraceMode::none},
        {"readferry::Client* stdout", "readferry::Client", TraceMode::std_out},
    };
    for (const auto& c : table) {
        // Each configure call replaces the previous rules, so every row stands alone.
        configure(c.config);
        EXPECT_EQ(mode_of(c.domain), c.expected) << "config:\n" << c.config << "\ndomain: " << c.domain;
    }
}

TEST(TraceConfiguration, a_default_mode_of_none_skips_lines_without_a_mode) {
    // The default mode is what a line naming only a domain gets; with none, such lines set
    // nothing.
    tracing::testability::set_default_trace_mode(TraceMode::none);
    configure("apps::ReadferryImpl\nreadferry::Client stdout");
    EXPECT_EQ(mode_of("apps::ReadferryImpl"), TraceMode::none);
    EXPECT_EQ(mode_of("readferry::Client"), TraceMode::std_out);

    tracing::testability::set_default_trace_mode(TraceMode::std_err);
    configure("apps::ReadferryImpl");
    EXPECT_EQ(mode_of("apps::ReadferryImpl"), TraceMode::std_err);
}

TEST(TraceConfiguration, an_empty_domain_is_refused) {
    try {
        // An empty domain is refused with std::out_of_range rather than being stored.
        TraceConfiguration::instance().add_trace_domain_mode("", TraceMode::std_out);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "trace domain must not be empty");
    }
}

TEST(TraceConfiguration, enabled_domains_list_replaces_the_configuration) {
    configure("other::* stdout");
    // Comma-separated and trimmed, with empty items dropped; every listed domain becomes
    // verbose_log and the earlier rules are dropped.
    tracing::testability::set_enabled_trace_domains(" readferry::Client , ,apps::*,\t");
    EXPECT_EQ(mode_of("readferry::Client"), TraceMode::verbose_log);
    EXPECT_EQ(mode_of("apps::ReadferryImpl"), TraceMode::verbose_log);
    EXPECT_EQ(mode_of("readferry::ReadBuffer"), TraceMode::none);
    EXPECT_EQ(mode_of("other::Thing"), TraceMode::none);
}

TEST(TraceConfiguration, unreadable_file_is_reported_and_changes_nothing) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // Routes info records to stderr so the warning about the unreadable file appears in the
    // captured text.
    common::logging::LoggerGroup::instance().AddSeverity(common::logging::attributes::SeverityLevel::info,
                                                         {common::logging::Loggers::std_err});
    configure("readferry::Client stdout");
    readferry_test::TempDir dir;
    ::testing::internal::CaptureStderr();
    tracing::testability::configure_trace_domains(dir.file("missing.cfg"));
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(": Could not read trace configuration file: " + dir.file("missing.cfg") + "\n"));
    // A missing file leaves the rules from before it in force.
    EXPECT_EQ(mode_of("readferry::Client"), TraceMode::std_out);

    const auto path = dir.file("good.cfg");
    std::ofstream(path) << "apps::* stderr\n";
    // A readable file replaces the rules, so the earlier readferry::Client line no longer applies.
    tracing::testability::configure_trace_domains(path);
    EXPECT_EQ(mode_of("readferry::Client"), TraceMode::none);
    EXPECT_EQ(mode_of("apps::X"), TraceMode::std_err);
}

TEST(TraceConfiguration, environment_file_is_read_on_first_use) {
    readferry_test::TempDir dir;
    const auto path = dir.file("env.cfg");
    std::ofstream(path) << "# from the environment\nreadferry::* stderr\nreadferry::ReadBuffer exclude\n";
    // The variable is cleared at startup, so this shows no earlier state leaking in.
    ASSERT_FALSE(tracing::testability::environment_config_exists());
    ::setenv(tracing::SKIFF_TRACE_CONFIG, path.c_str(), 1);
    EXPECT_TRUE(tracing::testability::environment_config_exists());
    // The file named by the variable takes effect at this lookup without any call to configure,
    // and its exclude line still wins.
    EXPECT_EQ(mode_of("readferry::Client"), TraceMode::std_err);
    EXPECT_EQ(mode_of("readferry::ReadBuffer"), TraceMode::none);
    ::unsetenv(tracing::SKIFF_TRACE_CONFIG);
}

TEST(TraceConfiguration, unreadable_environment_file_is_ignored_silently) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    common::logging::LoggerGroup::instance().AddSeverity(common::logging::attributes::SeverityLevel::info,
                                                         {common::logging::Loggers::std_err});
    ::setenv(tracing::SKIFF_TRACE_CONFIG, "/nonexistent/readferry/trace.cfg", 1);
    ::testing::internal::CaptureStderr();
    // Unlike an explicit file, a missing environment file logs nothing, even with info records
    // going to stderr.
    EXPECT_EQ(mode_of("readferry::Client"), TraceMode::none);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::unsetenv(tracing::SKIFF_TRACE_CONFIG);
}

// ---- contexts ----

TEST(TraceContext, without_configuration_nothing_is_written_and_no_thread_started) {
    auto collected = collect_custom_lines();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // With no rules, traces, notes and hftrace calls all do nothing.
    trace_test_ns::Widget().run();
    trace_test_ns::Widget::note("n");
    int calls = 0;
    tracing::TraceDomainHelper<trace_test_ns::Gadget>::write_hftrace("x", [&] { return std::to_string(++calls); });
    tracing::flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(collected->take().empty());
    // The hftrace text function never runs for a disabled domain.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(trace_test_ns::Widget::get_trace_context()->is_active());
    // No thread named "tracing" exists yet; the next test shows one after a domain becomes active.
    EXPECT_EQ(threads_named("tracing"), 0);
}

TEST(TraceContext, a_domain_keeps_the_mode_it_had_when_first_used) {
    auto collected = collect_custom_lines();
    configure("trace_test_ns::Widget custom");
    // The Widget domain's mode is fixed here, at first use.
    trace_test_ns::Widget::note("first");
    // The Gadget domain is decided now, while it is disabled.
    EXPECT_FALSE(tracing::TraceDomainHelper<trace_test_ns::Gadget>::get_trace_context()->is_active());
    configure("trace_test_ns::Gadget custom");
    // Widget is no longer in the rules, yet it still writes, because it keeps the mode fixed at
    // first use.
    trace_test_ns::Widget::note("second");
    tracing::TraceDomainHelper<trace_test_ns::Gadget>::write_trace("gadget", "never");
    const auto lines = collected->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body(lines[0]), "trace_test_ns::Widget::note [TRACE]  first");
    EXPECT_EQ(body(lines[1]), "trace_test_ns::Widget::note [TRACE]  second");
    EXPECT_EQ(threads_named("tracing"), 1);
}

TEST(TraceContext, verbose_log_domains_write_only_while_the_log_takes_verbose_records) {
    using common::logging::LoggerGroup;
    using common::logging::Loggers;
    using common::logging::attributes::SeverityLevel;
    // disabled::* has no word, so it gets the default verbose_log mode.
    configure("quiet::* verbose_log\nheard::* verbose_log\ndisabled::*");
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // Default log options drop verbose records, so a verbose_log context created now is inactive.
    EXPECT_FALSE(tracing::details::create_trace_context("quiet::A")->is_active()) << "default log drops verbose";

    // Once verbose records go to stderr, a context created after that is active, and its lines
    // pass through the log with its verbose prefix.
    LoggerGroup::instance().AddSeverity(SeverityLevel::verbose, {Loggers::std_err});
    const auto heard = tracing::details::create_trace_context("heard::A");
    EXPECT_TRUE(heard->is_active());
    ::testing::internal::CaptureStderr();
    heard->write_message("speak", "up");
    tracing::flush();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[zel/verbose\] \S+: \d+\.\d{3}ms  thread:\d+ heard::A::speak \[TRACE\]  up\n)")))
        << err;

    common::logging::LoggerOptionsUtils::DisableAllLogs();
    // With all logs disabled, a verbose_log domain is inactive again.
    EXPECT_FALSE(tracing::details::create_trace_context("disabled::A")->is_active());
}

// ---- lines ----

TEST(TraceLine, time_and_thread_then_domain_name_tag_and_payload) {
    auto collected = collect_custom_lines();
    // Only Widget's hftrace domain is named, so the Gadget::Part hftrace below stays off, leaving
    // four lines: ENTER, TRACE, LEAVE and fast.
    configure("trace_test_ns::* custom\nhftrace::trace_test_ns::Widget custom");
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    trace_test_ns::Widget().run();
    trace_test_ns::Widget::fast(7);
    {
        auto trace = tracing::TraceDomainHelper<trace_test_ns::Gadget::Part>::create_hftrace("quiet");
        trace.message("not enabled");
    }
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    const auto lines = collected->take();
    ASSERT_EQ(lines.size(), 4u);
    const std::regex layout(R"(^(\d+)\.(\d{3})ms  thread:(\d+) (.*)$)");
    // The thread field is the kernel thread id from gettid, not std::thread::id.
    const auto thread = std::to_string(::syscall(SYS_gettid));
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
        // Turns the stamp into microseconds: "12.345ms" gives 12 * 1000 + 345 = 12345. The bounds
        // show it is wall-clock time since the epoch.
        const long long micros = std::stoll(match[1]) * 1000 + std::stoll(match[2]);
        EXPECT_GE(micros, before);
        EXPECT_LE(micros, after);
        EXPECT_EQ(match[3], thread);
    }
    EXPECT_EQ(body(lines[0]), "trace_test_ns::Widget::run [ENTER] ");
    EXPECT_EQ(body(lines[1]), "trace_test_ns::Widget::run [TRACE]  working");
    EXPECT_EQ(body(lines[2]), "trace_test_ns::Widget::run [LEAVE] ");
    EXPECT_EQ(body(lines[3]), "hftrace::trace_test_ns::Widget::fast [TRACE]  value 7");
}

TEST(TraceLine, time_text_has_milliseconds_and_three_digits_of_microseconds) {
    using std::chrono::nanoseconds;
    // Nanoseconds are cut to whole microseconds, then written as milliseconds plus three digits
    // and a trailing space. For example, 1'234'567 gives 1234 µs and so "1.234ms ". Values below
    // 1000 and negative values give 0.000ms.
    const std::vector<std::pair<long long, std::string>> table{
        {0, "0.000ms "},          {999, "0.000ms "},        {1'000, "0.001ms "},
        {1'234'567, "1.234ms "},  {1'001'000, "1.001ms "},  {5'000'000'000, "5000.000ms "},
        {-5, "0.000ms "},
    };
    for (const auto& [ns, text] : table) {
        EXPECT_EQ(tracing::details::format_time(nanoseconds(ns)), text) << ns;
    }
}

TEST(TraceLine, timed_traces_add_the_elapsed_time) {
    auto collected = collect_custom_lines();
    configure("timed::* custom");
    const auto context = tracing::details::create_trace_context("timed::T");
    {
        // true makes the trace timed: timed_message and LEAVE both append the time elapsed since
        // construction.
        tracing::Trace timed(context, "slow", true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        timed.timed_message("halfway");
        tracing::Trace untimed(context, "plain");
        // On an untimed trace, timed_message writes only the text.
        untimed.timed_message("no time");
    }
    const auto lines = collected->take();
    // ENTER slow, halfway, ENTER plain, no time, LEAVE plain, LEAVE slow: the inner trace is
    // destroyed first.
    ASSERT_EQ(lines.size(), 6u);
    std::smatch match;
    const auto halfway = body(lines[1]);
    ASSERT_TRUE(std::regex_match(halfway, match, std::regex(R"(timed::T::slow \[TRACE\]  halfway (\d+)\.\d{3}ms )"))) << halfway;
    EXPECT_GE(std::stoi(match[1]), 20);
    EXPECT_EQ(body(lines[3]), "timed::T::plain [TRACE]  no time");
    EXPECT_EQ(body(lines[4]), "timed::T::plain [LEAVE] ");
    EXPECT_TRUE(std::regex_match(body(lines[5]), std::regex(R"(timed::T::slow \[LEAVE\]  \d+\.\d{3}ms )"))) << lines[5];
}

TEST(TraceLine, text_functions_run_only_for_enabled_domains) {
    auto collected = collect_custom_lines();
    configure("on::* custom");
    int calls = 0;
    auto text = [&] { return "call " + std::to_string(++calls); };
    // For a disabled domain the text function is never called.
    tracing::details::create_trace_context("off::A")->write_message("f", text);
    EXPECT_EQ(calls, 0);
    tracing::details::create_trace_context("on::A")->write_message("f", text);
    EXPECT_EQ(calls, 1);
    tracing::Trace trace(tracing::details::create_trace_context("on::B"), "t");
    trace.message(text);
    EXPECT_EQ(calls, 2);
    const auto lines = collected->take();
    // on::A's line, then ENTER and the message for on::B::t.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(body(lines[0]), "on::A::f [TRACE]  call 1");
    EXPECT_EQ(body(lines[2]), "on::B::t [TRACE]  call 2");
}

TEST(Trace, a_moved_trace_leaves_once) {
    auto collected = collect_custom_lines();
    configure("moved::* custom");
    {
        tracing::Trace first(tracing::details::create_trace_context("moved::A"), "work");
        // The moved-from trace writes no LEAVE, so exactly one LEAVE closes the three lines.
        tracing::Trace second(std::move(first));
        second.message("still open");
    }
    const auto lines = collected->take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(body(lines[2]), "moved::A::work [LEAVE] ");
}

// ---- destinations ----

TEST(TraceOutput, each_mode_writes_to_its_destination) {
    auto collected = collect_custom_lines();
    configure("out::* stdout\nerr::* stderr\ncustom::* custom\ndebug::* win_dbg_out");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    tracing::details::create_trace_context("out::A")->write_message("m", "to stdout");
    tracing::details::create_trace_context("err::A")->write_message("m", "to stderr");
    tracing::details::create_trace_context("custom::A")->write_message("m", "to the writer");
    const auto debug = tracing::details::create_trace_context("debug::A");
    // The win_dbg_out domain is active, yet its line appears in none of the three outputs checked
    // here.
    EXPECT_TRUE(debug->is_active());
    debug->write_message("m", "to nowhere");
    tracing::flush();
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto err = ::testing::internal::GetCapturedStderr();
    // Stream lines end with a line break; lines for the custom writer do not.
    EXPECT_EQ(split_lines(out).size(), 1u);
    EXPECT_EQ(body(out), "out::A::m [TRACE]  to stdout\n");
    EXPECT_EQ(body(err), "err::A::m [TRACE]  to stderr\n");
    const auto lines = collected->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "custom::A::m [TRACE]  to the writer") << "no line break for the custom writer";
}

// Four threads write 500 numbered lines each. Interleaving between threads is free, but each
// thread's numbers must arrive in order, which next tracks per thread name.
TEST(TraceOutput, lines_of_each_thread_keep_their_order) {
    auto collected = collect_custom_lines();
    configure("order::* custom");
    const auto context = tracing::details::create_trace_context("order::A");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&context, t] {
            for (int i = 0; i < 500; ++i) {
                context->write_message("t" + std::to_string(t), std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = collected->take();
    ASSERT_EQ(lines.size(), 2000u);
    std::map<std::string, int> next;
    const std::regex pattern(R"(order::A::(t\d) \[TRACE\]  (\d+))");
    for (const auto& line : lines) {
        std::smatch match;
        const auto text = body(line);
        ASSERT_TRUE(std::regex_match(text, match, pattern)) << line;
        EXPECT_EQ(std::stoi(match[2]), next[match[1]]++) << line;
    }
}

TEST(TraceOutput, a_failing_writer_is_logged_and_tracing_goes_on) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    auto delivered = std::make_shared<std::vector<std::string>>();
    tracing::testability::set_custom_trace_writer([delivered](const std::string& line) {
        // Throws only for the first line, so the test can see that a failure does not stop later
        // lines.
        if (line.find("explode") != std::string::npos) {
            throw std::runtime_error("writer failed");
        }
        delivered->push_back(line);
    });
    configure("fail::* custom");
    const auto context = tracing::details::create_trace_context("fail::A");
    ::testing::internal::CaptureStderr();
    context->write_message("m", "explode");
    context->write_message("m", "after");
    tracing::flush();
    // The writer's exception text is logged to stderr, and the following line is still delivered.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(": writer failed\n"));
    ASSERT_EQ(delivered->size(), 1u);
    EXPECT_EQ(body(delivered->front()), "fail::A::m [TRACE]  after");
}

// ---- trace files and the builder ----

TEST(TraceFile, files_carry_program_id_and_time_and_rotate_at_seven_mebibytes) {
    readferry_test::TempDir dir;
    // Sets the output folder and the id 42 before any trace file is opened.
    tracing::context().using_trace_output_folder(dir.str()).with_trace_file_unique_id(42).initialise();
    configure("file::* trace_file");
    const auto context = tracing::details::create_trace_context("file::A");
    const auto started = std::time(nullptr);
    const std::string payload(1000, 'p');
    // 7 MiB is 7 * 1024 * 1024 = 7,340,032 bytes, so 7,340 payloads plus 100 more, each with its
    // prefix, exceed one file and rotate exactly once.
    const int count = 7 * 1024 * 1024 / 1000 + 100;  // somewhat more than 7 MiB of lines
    for (int i = 0; i < count; ++i) {
        context->write_message("m", payload);
    }
    tracing::flush();
    const auto names = files_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    std::smatch match;
    // The name is program stem, id, UTC start stamp and file index.
    ASSERT_TRUE(std::regex_match(names[0], match, std::regex(program_stem() + R"(_42_(\S+)_0\.trace)"))) << names[0];
    // The stamp may fall in the second after started.
    EXPECT_TRUE(match[1] == utc_stamp(started) || match[1] == utc_stamp(started + 1)) << match[1];
    // 8 is the length of "_0.trace"; the second file differs only in its index.
    EXPECT_EQ(names[1], names[0].substr(0, names[0].size() - 8) + "_1.trace");

    const auto first = readferry_test::read_file((dir.path() / names[0]).string());
    const auto second = readferry_test::read_file((dir.path() / names[1]).string());
    const auto line_length = split_lines(first).front().size() + 1;
    EXPECT_GE(first.size(), 7'340'032u);
    // The file switches after the line that reaches the limit, so the first file ends within one
    // line beyond 7 MiB.
    EXPECT_LT(first.size(), 7'340'032u + line_length) << "the file changes once it has reached the limit";
    // No line is lost or repeated across the rotation.
    EXPECT_EQ(split_lines(first).size() + split_lines(second).size(), static_cast<std::size_t>(count));
    EXPECT_EQ(body(split_lines(second).back()), "file::A::m [TRACE]  " + payload);
}

TEST(TraceFile, without_a_folder_nothing_is_written) {
    readferry_test::TempDir dir;
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(dir.path());
    // Initialising without a folder writes no file, not even in the current directory.
    tracing::context().initialise();
    configure("file::* trace_file");
    tracing::details::create_trace_context("file::A")->write_message("m", "lost");
    tracing::flush();
    boost::filesystem::current_path(previous);
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(TraceFile, environment_folder_wins_over_the_builder) {
    readferry_test::TempDir from_env;
    readferry_test::TempDir from_builder;
    ::setenv(tracing::SKIFF_TRACE_FOLDER, from_env.str().c_str(), 1);
    // The environment folder is chosen over the builder's folder, and is read when initialise
    // runs, since the variable is removed right after.
    tracing::context().using_trace_output_folder(from_builder.str()).initialise();
    ::unsetenv(tracing::SKIFF_TRACE_FOLDER);
    configure("file::* trace_file");
    tracing::details::create_trace_context("file::A")->write_message("m", "here");
    tracing::flush();
    EXPECT_TRUE(files_in(from_builder.path()).empty());
    const auto names = files_in(from_env.path());
    ASSERT_EQ(names.size(), 1u);
    // With no id, the name goes straight from stem to stamp with a single separator.
    EXPECT_TRUE(std::regex_match(names[0], std::regex(program_stem() + R"(_\d{4}-\d{2}-\d{2}_T\d{2}-\d{2}-\d{2}_0\.trace)")))
        << names[0] << ": no id, no doubled separator";
    EXPECT_EQ(body(readferry_test::read_file((from_env.path() / names[0]).string())), "file::A::m [TRACE]  here\n");
}

TEST(TraceFile, a_file_that_cannot_be_opened_drops_lines_with_one_warning) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    readferry_test::TempDir dir;
    const auto blocker = dir.file("not_a_folder");
    std::ofstream(blocker) << "x";
    // The folder path is a regular file, so no trace file can be opened under it.
    tracing::context().using_trace_output_folder(blocker).initialise();
    configure("file::* trace_file");
    const auto context = tracing::details::create_trace_context("file::A");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) {
        context->write_message("m", "dropped");
    }
    tracing::flush();
    const auto err = ::testing::internal::GetCapturedStderr();
    // Five dropped lines give one warning line, and the blocking file keeps its content.
    EXPECT_EQ(split_lines(err).size(), 1u) << err;
    EXPECT_THAT(err, HasSubstr("[zel/warning] "));
    EXPECT_THAT(err, HasSubstr(": Could not open trace file: " + blocker + "/" + program_stem() + "_"));
    EXPECT_EQ(readferry_test::read_file(blocker), "x");
}

TEST(ContextBuilder, only_the_first_initialise_counts) {
    readferry_test::TempDir first;
    readferry_test::TempDir second;
    auto collected = std::make_shared<std::vector<std::string>>();
    // Neither -5 nor the non-portable text replaces the id 7 in the file name checked below.
    tracing::context()
        .using_trace_output_folder(first.str())
        .with_trace_file_unique_id(7)
        .with_trace_file_unique_id(-5)
        .with_trace_file_unique_id("not portable/")
        .initialise();
    // This second initialise is ignored entirely: its folder, id, writer and domains file all go
    // unused.
    tracing::context()
        .using_trace_output_folder(second.str())
        .with_trace_file_unique_id("later")
        .with_custom_trace_writer([collected](const std::string& line) { collected->push_back(line); })
        .with_trace_domains_file(second.file("never_read.cfg"))
        .initialise();
    configure("file::* trace_file\ncustom::* custom");
    tracing::details::create_trace_context("file::A")->write_message("m", "x");
    tracing::details::create_trace_context("custom::A")->write_message("m", "x");
    tracing::flush();
    EXPECT_TRUE(files_in(second.path()).empty());
    const auto names = files_in(first.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], ::testing::StartsWith(program_stem() + "_7_"));
    EXPECT_TRUE(collected->empty());
}

TEST(ContextBuilder, domains_file_and_writer_add_to_what_is_configured) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    readferry_test::TempDir dir;
    const auto path = dir.file("domains.cfg");
    std::ofstream(path) << "added::* custom\n";
    configure("kept::* custom");
    auto collected = std::make_shared<std::vector<std::string>>();
    // The builder's domains file adds its rules to kept::*, and its writer receives both lines.
    tracing::context()
        .with_custom_trace_writer([collected](const std::string& line) { collected->push_back(line); })
        .with_trace_domains_file(path)
        .initialise();
    tracing::details::create_trace_context("kept::A")->write_message("m", "1");
    tracing::details::create_trace_context("added::A")->write_message("m", "2");
    tracing::flush();
    ASSERT_EQ(collected->size(), 2u);
    EXPECT_EQ(body((*collected)[1]), "added::A::m [TRACE]  2");
}

TEST(ContextBuilder, an_unreadable_domains_file_is_reported) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    common::logging::LoggerGroup::instance().AddSeverity(common::logging::attributes::SeverityLevel::info,
                                                         {common::logging::Loggers::std_err});
    ::testing::internal::CaptureStderr();
    // An unreadable domains file given to the builder is reported the same way as one passed to
    // configure.
    tracing::context().with_trace_domains_file("/nonexistent/domains.cfg").initialise();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr(": Could not read trace configuration file: /nonexistent/domains.cfg\n"));
}

TEST(ContextBuilder, unique_ids_must_be_portable) {
    // Letters, digits, hyphen, underscore, dot and the empty id are accepted.
    for (const std::string id : {"client-1", "Run_2.b", "42", ""}) {
        EXPECT_TRUE(tracing::details::is_portable_id(id)) << id;
    }
    // Spaces, slashes, backslashes, non-ASCII bytes, colons and tabs are rejected.
    for (const std::string id : {"a b", "a/b", "..\\x", "caf\xc3\xa9", "x:y", "tab\t"}) {
        EXPECT_FALSE(tracing::details::is_portable_id(id)) << id;
    }
}
