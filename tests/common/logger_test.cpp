// GCC 12 reports std::function members inside std::regex as maybe uninitialized when
// optimising with sanitizers on; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "common/diagnostics.h"
#include "common/format_options.h"
#include "common/logger.h"
#include "common/logger_utils.h"

#include "support/temp_dir.h"

#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using common::logging::CreateLogFormatters;
using common::logging::FormatterSettings;
using common::logging::LoggerGroup;
using common::logging::LoggerOptions;
using common::logging::LoggerOptionsUtils;
using common::logging::Loggers;
using common::logging::SinkOptions;
using common::logging::attributes::SeverityLevel;
using ::testing::HasSubstr;
using ::testing::Not;

namespace logger_test_ns {

// Emits one record on each named logger from a function with a known signature.
template <typename T>
struct Emitter {
    // Records go out in this order, error first and the custom trace last, and the expected
    // outputs below follow it. The tests show ZEL_LOG(custom) as a trace record on channel custom,
    // while the other levels carry their own name as channel. Each record names its function as
    // logger_test_ns::Emitter<>::emit_all, with the template argument dropped.
    static void emit_all() {
        ZEL_LOG(error) << "an error";
        ZEL_LOG(warning) << "a warning";
        ZEL_LOG(info) << "some info";
        ZEL_LOG(message) << "a message";
        ZEL_LOG(verbose) << "verbose detail";
        ZEL_LOG(custom) << "custom trace";
    }
    // Writes one error record with text the caller chooses; the format and file tests use it to
    // control the exact line.
    static void emit_error(const std::string& text) { ZEL_LOG(error) << text; }
};

}  // namespace logger_test_ns

namespace {

using Emitter = logger_test_ns::Emitter<int>;

// Captured stdout and stderr of one action.
struct Output {
    std::string out;
    std::string err;
};

// Both streams are captured around the action, so a test can check that a record reached one
// stream and not the other.
template <typename F>
Output capture(F&& action) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    action();
    Output output;
    output.err = ::testing::internal::GetCapturedStderr();
    output.out = ::testing::internal::GetCapturedStdout();
    return output;
}

// Files in the folder whose names start with the prefix.
std::vector<std::string> files_with_prefix(const boost::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    // A missing folder yields an empty list rather than an error from the directory iterator.
    if (!boost::filesystem::exists(folder)) {
        return names;
    }
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        // rfind from position 0 is a starts-with test, so an empty prefix matches every file.
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    // Log file names carry a YYYY-MM-DD_HH-MM-SS stamp after the prefix, so sorting by name puts
    // older files first, which the rotation test relies on.
    std::sort(names.begin(), names.end());
    return names;
}

// The text of the only file with the prefix, or nothing when there is not exactly one.
std::optional<std::string> only_file(const boost::filesystem::path& folder, const std::string& prefix) {
    const auto names = files_with_prefix(folder, prefix);
    // Zero files and several files both give nothing, so a missing file and an unexpected extra
    // file look the same to a test.
    if (names.size() != 1) {
        return std::nullopt;
    }
    return readferry_test::read_file((folder / names.front()).string());
}

SinkOptions sink(std::vector<SeverityLevel> severities, std::unordered_set<std::string> traces = {},
                 FormatterSettings formatter = {}) {
    SinkOptions options;
    // A sink counts as enabled exactly when it has a level or a trace channel, so sink({}) gives a
    // disabled sink. The default formatter prints the bare message, as the plain expected outputs
    // show.
    options.enabled = !severities.empty() || !traces.empty();
    options.severities = std::move(severities);
    options.custom_traces = std::move(traces);
    options.formatter = formatter;
    return options;
}

// Options with only the two stream sinks set.
LoggerOptions streams(SinkOptions std_err, SinkOptions std_out = {}) {
    // Other sinks such as file and verbose_file keep their defaults, which LoggerOptions{} shows
    // as disabled; an omitted std_out sink is disabled too.
    LoggerOptions options;
    options[Loggers::std_err] = std::move(std_err);
    options[Loggers::std_out] = std::move(std_out);
    return options;
}

const std::vector<SeverityLevel> all_levels{SeverityLevel::trace,   SeverityLevel::verbose, SeverityLevel::message,
                                            SeverityLevel::info,    SeverityLevel::warning, SeverityLevel::error};

}  // namespace

// ---- severity names ----

TEST(Severity, names_map_both_ways_and_unknown_values_have_a_name) {
    // Each named level must convert to its name and back again.
    const std::vector<std::pair<SeverityLevel, std::string>> table{
        {SeverityLevel::trace, "trace"}, {SeverityLevel::verbose, "verbose"}, {SeverityLevel::message, "message"},
        {SeverityLevel::info, "info"},   {SeverityLevel::warning, "warning"}, {SeverityLevel::error, "error"}};
    for (const auto& [level, name] : table) {
        EXPECT_EQ(common::logging::attributes::to_string(level), name);
        EXPECT_EQ(common::logging::attributes::get_severity_by_name(name), level);
    }
    // Values outside the table give the fixed text unknown instead of throwing.
    EXPECT_STREQ(common::logging::attributes::to_string(static_cast<SeverityLevel>(6)), "unknown");
    EXPECT_STREQ(common::logging::attributes::to_string(static_cast<SeverityLevel>(255)), "unknown");
}

TEST(Severity, other_names_throw_with_the_name_in_the_message) {
    // The lookup is exact: a different case, an abbreviation, the empty string and a trailing
    // space are all rejected, and the message ends with the name as given.
    for (const std::string name : {"Error", "warn", "", "error "}) {
        try {
            common::logging::attributes::get_severity_by_name(name);
            ADD_FAILURE() << "no exception for '" << name << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "unable to find severity for string: " + name);
        }
    }
}

// ---- line format ----

TEST(FormatPrettyFunction, keeps_the_qualified_name_only) {
    // Return type, parameter list, qualifiers and the bracketed with-part are dropped, and
    // template arguments shrink to <>. operator< keeps its sign, and text without a call, even
    // empty text, comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> table{
        {"void ns::C<int>::f(int) const", "ns::C<>::f"},
        {"void common::logging::LoggerGroup::updateFileSink(common::logging::Loggers, const boost::filesystem::path&, "
         "const string&, common::logging::SinkOptions&&)",
         "common::logging::LoggerGroup::updateFileSink"},
        {"std::map<int, std::vector<int> > ns::g(std::pair<int, int>)", "ns::g"},
        {"ns::Box<std::pair<int, int> >::Box()", "ns::Box<>::Box"},
        {"static void ns::Emitter<T>::emit() [with T = int]", "ns::Emitter<>::emit"},
        {"int main()", "main"},
        {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
        {"no call here", "no call here"},
        {"", ""},
    };
    for (const auto& [signature, expected] : table) {
        EXPECT_EQ(common::logging::format_pretty_function(signature), expected) << signature;
    }
}

TEST(LogLine, each_setting_adds_its_element_in_fixed_order) {
    const std::string function = "logger_test_ns::Emitter<>::emit_error";
    const std::string time = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
    const std::string thread = R"(\(thread: [0-9a-fx]+\) )";
    // The fields are time, channel, severity, function and thread, in that order. The all-true row
    // fixes the output order: time with microseconds, [zel/channel], {severity}, function with a
    // colon, thread id, then the message.
    const std::vector<std::pair<FormatterSettings, std::string>> table{
        {{false, false, false, false, false}, "boom\n"},
        {{true, false, false, false, false}, time + "boom\n"},
        {{false, true, false, false, false}, R"(\[zel/error\] boom\n)"},
        {{false, false, true, false, false}, R"(\{error\} boom\n)"},
        {{false, false, false, true, false}, function + ": boom\n"},
        {{false, false, false, false, true}, thread + "boom\n"},
        {{true, true, true, true, true}, time + R"(\[zel/error\] \{error\} )" + function + ": " + thread + "boom\n"},
    };
    for (const auto& [settings, pattern] : table) {
        // Each row replaces the whole configuration, so only that row's formatter is in force;
        // regex_match then requires the full captured text to match.
        LoggerGroup::instance().SetLoggerOptions(streams(sink({SeverityLevel::error}, {}, settings)));
        const auto output = capture([] { Emitter::emit_error("boom"); });
        EXPECT_TRUE(std::regex_match(output.err, std::regex(pattern))) << output.err << " !~ " << pattern;
    }
}

TEST(LogLine, time_stamp_is_local_time_of_the_record) {
    LoggerGroup::instance().SetLoggerOptions(streams(sink({SeverityLevel::error}, {}, {true, false, false, false, false})));
    // Read before the record is written, so the stamp can only equal this second, or the next one
    // if the write crosses a tick.
    const auto before = std::time(nullptr);
    const auto output = capture([] { Emitter::emit_error("now"); });
    std::tm local{};
    const auto seconds_field = [&](std::time_t t) {
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };
    // 19 characters cover the date, a space and the time to the second; the microseconds are left
    // out because they cannot be predicted.
    const std::string stamp = output.err.substr(0, 19);
    EXPECT_TRUE(stamp == seconds_field(before) || stamp == seconds_field(before + 1)) << output.err;
}

TEST(LogLine, missing_attributes_leave_the_fixed_text) {
    // A logger of the library's severity type but without channel, function or message text.
    LoggerGroup::instance().SetLoggerOptions(streams(sink({SeverityLevel::error}, {}, {false, true, true, true, false})));
    // This logger adds no channel or function, but the format still prints its fixed parts: an
    // empty channel gives [zel/], and an empty function leaves ': ' before the text.
    boost::log::sources::severity_logger_mt<SeverityLevel> bare;
    const auto output = capture([&] { BOOST_LOG_SEV(bare, SeverityLevel::error) << "plain"; });
    EXPECT_EQ(output.err, "[zel/] {error} : plain\n");
}

// ---- filters ----

namespace {

// Whether the filter admits a record with these attributes (absent when not given).
bool admits(const boost::log::filter& filter, std::optional<SeverityLevel> level, std::optional<std::string> channel) {
    boost::log::attribute_set attributes;
    if (level) {
        attributes.insert("Severity", boost::log::attributes::make_constant(*level));
    }
    if (channel) {
        attributes.insert("Channel", boost::log::attributes::make_constant(*channel));
    }
    const boost::log::attribute_set empty;
    // The record's values come from the given set alone; the thread and global sets passed here
    // are empty.
    boost::log::attribute_value_set values(attributes, empty, empty);
    return filter(values);
}

}  // namespace

TEST(LogFilter, severity_list_alone_admits_listed_levels_including_trace) {
    // With no channel set, trace is judged by level like any other level, so any channel or none
    // passes; a record with no severity never does.
    const auto filter = common::logging::DefineSeverityFilter({SeverityLevel::trace, SeverityLevel::error});
    EXPECT_TRUE(admits(filter, SeverityLevel::error, "error"));
    EXPECT_TRUE(admits(filter, SeverityLevel::trace, "custom"));
    EXPECT_TRUE(admits(filter, SeverityLevel::trace, std::nullopt));
    EXPECT_FALSE(admits(filter, SeverityLevel::warning, "warning"));
    EXPECT_FALSE(admits(filter, std::nullopt, "error"));
}

TEST(LogFilter, with_trace_set_trace_records_pass_by_channel_and_others_by_level) {
    struct Case {
        std::optional<SeverityLevel> level;
        std::optional<std::string> channel;
        bool admitted;
    };
    const std::vector<Case> table{
        {SeverityLevel::trace, "custom", true},    // channel in the set
        {SeverityLevel::trace, "other", false},    // listing trace as a level does not help
        {SeverityLevel::trace, std::nullopt, true},  // no channel passes the set test
        {SeverityLevel::error, "error", true},
        {SeverityLevel::error, "custom", true},    // non-trace levels ignore the set
        {SeverityLevel::info, "custom", false},    // ...and need their level listed
        {std::nullopt, "custom", false},           // no severity, no pass
        {std::nullopt, std::nullopt, false},
    };
    // This is the same level list as the previous test; only the channel set differs, and it
    // changes the outcome only for trace records.
    const auto filter = common::logging::DefineSeverityFilter({SeverityLevel::trace, SeverityLevel::error}, {"custom"});
    for (const auto& c : table) {
        EXPECT_EQ(admits(filter, c.level, c.channel), c.admitted)
            << (c.level ? common::logging::attributes::to_string(*c.level) : "-") << "/" << c.channel.value_or("-");
    }
}

TEST(LogFilter, global_filter_is_the_union_of_all_sinks) {
    LoggerOptions options;
    options[Loggers::file] = sink({SeverityLevel::info});
    options[Loggers::std_err] = sink({SeverityLevel::error}, {"alpha"});
    options[Loggers::verbose_file] = sink({}, {"beta"});
    // A record passes the global filter if any enabled sink would take it. Info comes from the
    // file sink, error and alpha from std_err, and beta from verbose_file, which lists no levels;
    // warning and custom match no sink.
    const auto filter = common::logging::DefineGlobalFilter(options);
    EXPECT_TRUE(admits(filter, SeverityLevel::info, "info"));
    EXPECT_TRUE(admits(filter, SeverityLevel::error, "error"));
    EXPECT_FALSE(admits(filter, SeverityLevel::warning, "warning"));
    EXPECT_TRUE(admits(filter, SeverityLevel::trace, "alpha"));
    EXPECT_TRUE(admits(filter, SeverityLevel::trace, "beta"));
    EXPECT_FALSE(admits(filter, SeverityLevel::trace, "custom"));
    // The reject filter refuses even an error record on its own channel.
    EXPECT_FALSE(admits(common::logging::DefineRejectFilter(), SeverityLevel::error, "error"));
}

// ---- where records go ----

TEST(LogRouting, default_options_send_warnings_and_errors_to_stderr_and_messages_to_stdout) {
    // Default options send errors and warnings to stderr with channel and function, and only bare
    // messages to stdout; info, verbose and the custom trace reach no stream.
    LoggerOptionsUtils::SetDefaultLogOptions();
    const auto output = capture([] { Emitter::emit_all(); });
    EXPECT_EQ(output.err,
              "[zel/error] logger_test_ns::Emitter<>::emit_all: an error\n"
              "[zel/warning] logger_test_ns::Emitter<>::emit_all: a warning\n");
    EXPECT_EQ(output.out, "a message\n");
    EXPECT_TRUE(LoggerGroup::instance().isLoggingActive());
}

TEST(LogRouting, default_options_apply_once_per_process) {
    // Default options apply at most once per process, so the repeated call leaves the options set
    // just before in force.
    LoggerOptionsUtils::SetDefaultLogOptions();
    LoggerGroup::instance().SetLoggerOptions(streams(sink({SeverityLevel::info})));
    LoggerOptionsUtils::SetDefaultLogOptions();  // as a second client would
    const auto output = capture([] { Emitter::emit_all(); });
    EXPECT_EQ(output.err, "some info\n");
    EXPECT_EQ(output.out, "");
}

TEST(LogRouting, host_preset_applied_first_survives_the_library_default) {
    readferry_test::TempDir dir;
    // The arguments are folder, file prefix, verbose file prefix, quiet, verbose and trace
    // channels; file names become the prefix plus _log- and a time stamp.
    LoggerOptionsUtils::SetDefaultSkiffLogOptions(dir.str(), "host", "host_verbose", true, false, "");
    LoggerOptionsUtils::SetDefaultLogOptions();
    const auto output = capture([] { Emitter::emit_all(); });
    EXPECT_EQ(output.out, "") << "quiet host preset must stay in force";
    // The main file format includes the channel, so the message shows as [zel/message].
    EXPECT_THAT(only_file(dir.path(), "host_log-").value_or("<none>"), HasSubstr("[zel/message] a message\n"));
}

TEST(LogRouting, host_preset_writes_each_record_where_its_flags_say) {
    struct Case {
        bool quiet;
        bool verbose;
        std::string trace_channels;
        bool stdout_message;
        std::optional<std::string> verbose_file;  // nothing: no verbose file at all
    };
    const std::string time = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
    const std::string fn = "logger_test_ns::Emitter<>::emit_all: ";
    // Rows: plain; quiet drops stdout; verbose fills the verbose file with the five non-trace
    // levels in full format; a trace channel alone fills it with only that channel's record;
    // channels the emitter never uses leave the verbose sink enabled but empty.
    const std::vector<Case> table{
        {false, false, "", true, std::nullopt},
        {true, false, "", false, std::nullopt},
        {false, true, "",  true,
         time + R"(\[zel/error\] \{error\} )" + fn + "an error\n" + time + R"(\[zel/warning\] \{warning\} )" + fn +
             "a warning\n" + time + R"(\[zel/info\] \{info\} )" + fn + "some info\n" + time + R"(\[zel/message\] \{message\} )" +
             fn + "a message\n" + time + R"(\[zel/verbose\] \{verbose\} )" + fn + "verbose detail\n"},
        {true, false, "custom", false, time + R"(\[zel/custom\] \{trace\} )" + fn + "custom trace\n"},
        {false, false, "other,,core", true, ""},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(::testing::Message() << "quiet=" << c.quiet << " verbose=" << c.verbose << " traces=" << c.trace_channels);
        readferry_test::TempDir dir;
        // A folder two levels below the temporary one checks that missing parents are created.
        const auto folder = dir.path() / "logs" / "nested";
        LoggerOptionsUtils::SetDefaultSkiffLogOptions(folder.string(), "main", "detail", c.quiet, c.verbose, c.trace_channels);
        EXPECT_TRUE(boost::filesystem::is_directory(folder)) << "log folder and its parents are made";
        const auto output = capture([] { Emitter::emit_all(); });

        // Stderr is the same under every flag: errors and warnings with channel and function.
        EXPECT_EQ(output.err, "[zel/error] " + fn + "an error\n[zel/warning] " + fn + "a warning\n");
        EXPECT_EQ(output.out, c.stdout_message ? "a message\n" : "");
        const auto main_file = only_file(folder, "main_log-");
        ASSERT_TRUE(main_file.has_value());
        // The main file holds message through error with time and channel only, and never verbose
        // or trace records.
        EXPECT_TRUE(std::regex_match(*main_file, std::regex(time + R"(\[zel/error\] an error\n)" + time +
                                                            R"(\[zel/warning\] a warning\n)" + time +
                                                            R"(\[zel/info\] some info\n)" + time +
                                                            R"(\[zel/message\] a message\n)")))
            << *main_file;
        const auto detail_files = files_with_prefix(folder, "detail_log-");
        if (!c.verbose_file) {
            EXPECT_TRUE(detail_files.empty());
        } else {
            // A verbose file sink that admits nothing written opens no file.
            const auto text = only_file(folder, "detail_log-").value_or("");
            // For the last row no file exists, so only_file gives nothing and the empty text
            // matches the empty pattern.
            EXPECT_TRUE(std::regex_match(text, std::regex(*c.verbose_file))) << text;
        }
        LoggerGroup::instance().RemoveSinks();  // closes the files before the folder goes
    }
}

TEST(LogRouting, trace_records_reach_a_sink_only_through_its_channel_set) {
    // std_err lists trace as a level but has no channel set; std_out has the channel set.
    LoggerGroup::instance().SetLoggerOptions(streams(sink({SeverityLevel::trace}), sink({}, {"custom"})));
    auto output = capture([] { Emitter::emit_all(); });
    // std_out lists no levels, so it writes only the trace record its set names.
    EXPECT_EQ(output.out, "custom trace\n");
    EXPECT_EQ(output.err, "custom trace\n") << "a sink without a set admits trace by level, once the core lets it in";

    // Without any sink naming the channel the core itself keeps trace records out.
    LoggerGroup::instance().SetLoggerOptions(streams(sink({SeverityLevel::trace}), sink({SeverityLevel::error}, {"other"})));
    output = capture([] { Emitter::emit_all(); });
    // std_err gets nothing because its only level, trace, never gets through the core, while
    // std_out writes its listed error.
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out, "an error\n");
}

TEST(LogRouting, a_record_without_channel_passes_the_channel_test) {
    // One sink with a channel set and no levels: a trace record without a channel passes, and an
    // error record has no listed level and is dropped.
    LoggerGroup::instance().SetLoggerOptions(streams(sink({}, {"custom"})));
    boost::log::sources::severity_logger_mt<SeverityLevel> bare;
    const auto output = capture([&] {
        BOOST_LOG_SEV(bare, SeverityLevel::trace) << "no channel";
        BOOST_LOG_SEV(bare, SeverityLevel::error) << "not listed";
    });
    EXPECT_EQ(output.err, "no channel\n");
}

// ---- changing the configuration ----

TEST(LoggerOptionsUtils, add_and_remove_keep_the_enabled_flag_in_step) {
    LoggerOptions options;
    // Adds the level to every listed sink and enables each; the second call finds info already
    // there and adds no duplicate.
    LoggerOptionsUtils::AddSeverity(options, SeverityLevel::info, {Loggers::std_out, Loggers::file});
    LoggerOptionsUtils::AddSeverity(options, SeverityLevel::info, {Loggers::std_out});
    EXPECT_EQ(options[Loggers::std_out].severities, std::vector<SeverityLevel>{SeverityLevel::info}) << "no duplicates";
    EXPECT_TRUE(options[Loggers::std_out].enabled);
    EXPECT_TRUE(options[Loggers::file].enabled);
    EXPECT_FALSE(options[Loggers::std_err].enabled);

    LoggerOptionsUtils::AddCustomTrace(options, "custom", {Loggers::std_out});
    // A list limits the change to the named sinks, while std::nullopt, as below, applies it to all
    // sinks. A sink turns off only when both its levels and its channel set are empty.
    LoggerOptionsUtils::RemoveSeverity(options, SeverityLevel::info, {{Loggers::std_out}});
    EXPECT_TRUE(options[Loggers::std_out].enabled) << "the trace channel keeps it enabled";
    EXPECT_TRUE(options[Loggers::file].enabled) << "only the listed sink changes";
    LoggerOptionsUtils::RemoveCustomTrace(options, "custom", std::nullopt);
    EXPECT_FALSE(options[Loggers::std_out].enabled);
    LoggerOptionsUtils::RemoveSeverity(options, SeverityLevel::info, std::nullopt);
    EXPECT_FALSE(options[Loggers::file].enabled);
    EXPECT_TRUE(options[Loggers::file].severities.empty());
}

TEST(LoggerOptionsUtils, host_preset_options_follow_the_flags) {
    // The arguments are quiet, verbose and trace channels, and the preset leaves folder and
    // prefixes empty. The file sink gets message through error with time and channel. The verbose
    // file starts disabled, showing time, severity and function but no channel; the later cases
    // show the channel switched on.
    const auto plain = LoggerOptionsUtils::GetDefaultSkiffLogOptions(false, false, "");
    EXPECT_EQ(plain[Loggers::file].severities, (std::vector<SeverityLevel>{SeverityLevel::message, SeverityLevel::info,
                                                                            SeverityLevel::warning, SeverityLevel::error}));
    EXPECT_EQ(plain[Loggers::file].formatter, (FormatterSettings{true, true, false, false, false}));
    EXPECT_EQ(plain[Loggers::std_err].formatter, (FormatterSettings{false, true, false, true, false}));
    EXPECT_TRUE(plain[Loggers::std_out].enabled);
    EXPECT_FALSE(plain[Loggers::verbose_file].enabled);
    EXPECT_EQ(plain[Loggers::verbose_file].formatter, (FormatterSettings{true, false, true, true, false}));
    EXPECT_TRUE(plain.log_folder.empty() && plain.file_prefix.empty() && plain.verbose_file_prefix.empty());

    const auto quiet = LoggerOptionsUtils::GetDefaultSkiffLogOptions(true, false, "");
    EXPECT_FALSE(quiet[Loggers::std_out].enabled);
    EXPECT_TRUE(quiet[Loggers::std_out].severities.empty());
    EXPECT_TRUE(quiet[Loggers::file].enabled && quiet[Loggers::std_err].enabled);

    // Trace channels are split at commas and empty pieces are dropped, so the leading, double and
    // trailing commas leave two names. These alone enable the verbose file, which has no levels
    // and shows the channel.
    const auto traces = LoggerOptionsUtils::GetDefaultSkiffLogOptions(false, false, ",core,,core_verbose,");
    EXPECT_TRUE(traces[Loggers::verbose_file].enabled);
    EXPECT_TRUE(traces[Loggers::verbose_file].severities.empty());
    EXPECT_TRUE(traces[Loggers::verbose_file].formatter.channel);
    EXPECT_EQ(traces[Loggers::verbose_file].custom_traces, (std::unordered_set<std::string>{"core", "core_verbose"}));

    const auto verbose = LoggerOptionsUtils::GetDefaultSkiffLogOptions(false, true, "custom");
    // Verbose adds five levels to the verbose file, which the host-preset output shows as error,
    // warning, info, message and verbose.
    EXPECT_EQ(verbose[Loggers::verbose_file].severities.size(), 5u);
    EXPECT_EQ(verbose[Loggers::verbose_file].custom_traces, (std::unordered_set<std::string>{"custom"}));
}

TEST(LoggerOptionsUtils, init_data_preset) {
    // This preset names its file prefixes but enables neither file sink; stdout takes info and
    // message with channel, function and thread id.
    const auto options = LoggerOptionsUtils::GetDefaultInitData();
    EXPECT_EQ(options.file_prefix, "core");
    EXPECT_EQ(options.verbose_file_prefix, "core_verbose");
    EXPECT_FALSE(options[Loggers::file].enabled || options[Loggers::verbose_file].enabled);
    EXPECT_EQ(options[Loggers::std_out].severities, (std::vector<SeverityLevel>{SeverityLevel::info, SeverityLevel::message}));
    EXPECT_EQ(options[Loggers::std_out].formatter, (FormatterSettings{false, true, false, true, true}));

    LoggerGroup::instance().SetLoggerOptions(LoggerOptionsUtils::GetDefaultInitData());
    const auto output = capture([] { Emitter::emit_all(); });
    // \S+ accepts any thread id text, since it varies between runs.
    EXPECT_TRUE(std::regex_match(output.out, std::regex(R"(\[zel/info\] logger_test_ns::Emitter<>::emit_all: \(thread: \S+\) some info\n)"
                                                        R"(\[zel/message\] logger_test_ns::Emitter<>::emit_all: \(thread: \S+\) a message\n)")))
        << output.out;
}

TEST(LoggerGroup, adding_and_removing_levels_changes_what_attached_sinks_write) {
    // Group methods change the options and the attached sinks at once, so each capture below
    // reflects the change just made.
    LoggerGroup::instance().SetLoggerOptions(streams(sink({SeverityLevel::error}), sink({SeverityLevel::message})));
    auto& group = LoggerGroup::instance();

    group.AddSeverity(SeverityLevel::info, {Loggers::std_err});
    EXPECT_EQ(capture([] { Emitter::emit_all(); }).err, "an error\nsome info\n");

    group.AddCustomTrace("custom", {Loggers::std_err});
    EXPECT_EQ(capture([] { Emitter::emit_all(); }).err, "an error\nsome info\ncustom trace\n");

    group.RemoveCustomTrace("custom", std::nullopt);
    group.RemoveSeverity(SeverityLevel::info, std::nullopt);
    EXPECT_EQ(capture([] { Emitter::emit_all(); }).err, "an error\n");
    // The options read back agree with what the sinks wrote.
    EXPECT_EQ(group.GetLoggerOptions()[Loggers::std_err].severities, std::vector<SeverityLevel>{SeverityLevel::error});

    // Removing a sink's last level stops it, even while another sink still admits that level.
    group.AddSeverity(SeverityLevel::message, {Loggers::std_err});
    // After these two calls std_err lists error and message, and std_out lists nothing.
    group.RemoveSeverity(SeverityLevel::message, {{Loggers::std_out}});
    const auto output = capture([] { Emitter::emit_all(); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "an error\na message\n");

    // A sink that was off comes on when it gets a level.
    group.AddSeverity(SeverityLevel::warning, {Loggers::std_out});
    // Warning is now the only level std_out lists, so only the warning appears there.
    EXPECT_EQ(capture([] { Emitter::emit_all(); }).out, "a warning\n");
}

TEST(LoggerGroup, remove_sinks_and_disable_all_logs_silence_everything) {
    auto& group = LoggerGroup::instance();
    group.SetLoggerOptions(streams(sink({SeverityLevel::error}), sink({SeverityLevel::message})));
    EXPECT_TRUE(group.isLoggingActive());

    // Silences the core without touching the stored options.
    LoggerOptionsUtils::DisableAllLogs();
    auto output = capture([] { Emitter::emit_all(); });
    EXPECT_EQ(output.err + output.out, "");
    EXPECT_TRUE(group.GetLoggerOptions()[Loggers::std_err].enabled) << "options stay";
    group.AddSeverity(SeverityLevel::warning, {Loggers::std_err});  // applying options switches the core on again
    EXPECT_EQ(capture([] { Emitter::emit_all(); }).err, "an error\na warning\n");

    // Detaches the sinks, after which the group reports logging as inactive; SetLoggerOptions
    // attaches them again.
    group.RemoveSinks();
    EXPECT_FALSE(group.isLoggingActive());
    output = capture([] { Emitter::emit_all(); });
    EXPECT_EQ(output.err + output.out, "");

    group.SetLoggerOptions(streams(sink({SeverityLevel::error})));
    EXPECT_EQ(capture([] { Emitter::emit_all(); }).err, "an error\n");

    group.SetLoggerOptions(LoggerOptions{});
    EXPECT_FALSE(group.isLoggingActive()) << "nothing enabled";
}

TEST(LoggerGroup, wrong_sink_kinds_are_logged_and_ignored) {
    auto& group = LoggerGroup::instance();
    // Stderr shows only the function before the text, which makes the two error lines below exact.
    group.SetLoggerOptions(streams(sink({SeverityLevel::error}, {}, {false, false, false, true, false})));
    const auto output = capture([&] {
        // Each call is given a sink kind that the other call handles. Both log an error naming
        // their function and change nothing, so stdout stays silent and stderr then shows only the
        // emitter's error.
        group.updateFileSink(Loggers::std_out, "", "x", sink({SeverityLevel::message}));
        group.updateStreamSink(Loggers::verbose_file, sink({SeverityLevel::message}));
        Emitter::emit_all();
    });
    EXPECT_EQ(output.err,
              "common::logging::LoggerGroup::updateFileSink: Failed to update file sink - received wrong logger type\n"
              "common::logging::LoggerGroup::updateStreamSink: Failed to update file sink - received wrong logger type\n"
              "logger_test_ns::Emitter<>::emit_all: an error\n");
    EXPECT_EQ(output.out, "");
}

// ---- files ----

TEST(LogFile, percent_in_the_prefix_reaches_the_file_name_and_the_folder_is_taken_literally) {
    readferry_test::TempDir dir;
    // The percent sign in the folder name must not be expanded, so files land in this exact
    // directory; the prefix keeps its percent signs in the file name too.
    const auto folder = dir.path() / "100%d";
    LoggerOptions options;
    options.log_folder = folder.string();
    options.file_prefix = "run%Y%%";
    options[Loggers::file] = sink({SeverityLevel::error});
    LoggerGroup::instance().SetLoggerOptions(std::move(options));
    Emitter::emit_error("kept");
    const auto names = files_with_prefix(folder, "");
    ASSERT_EQ(names.size(), 1u) << "nothing written outside the literal folder";
    // The name shape is prefix, _log-, YYYY-MM-DD_HH-MM-SS, then .log.
    EXPECT_TRUE(std::regex_match(names.front(), std::regex(R"(run%Y%%_log-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")))
        << names.front();
    // The file is read while the sink is still attached, so the text is only there if each record
    // is written out at once.
    EXPECT_EQ(readferry_test::read_file((folder / names.front()).string()), "kept\n") << "flushed per record";
    LoggerGroup::instance().RemoveSinks();
}

TEST(LogFile, a_file_rotates_after_five_mebibytes) {
    readferry_test::TempDir dir;
    LoggerOptions options;
    options.log_folder = dir.str();
    options.file_prefix = "big";
    options[Loggers::file] = sink({SeverityLevel::error});
    LoggerGroup::instance().SetLoggerOptions(std::move(options));
    // 1023 characters plus the line break make 1024 bytes per record, and 5 × 1024 records make 5
    // × 1024 × 1024 = 5242880 bytes, exactly the size the first file must reach.
    const std::string line(1023, 'x');  // 1 KiB with the line break
    for (int i = 0; i < 5 * 1024; ++i) {
        Emitter::emit_error(line);
    }
    // File names carry the time to the second: let it move on so that the next file differs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // This is the first record that does not fit, so it alone goes to the second file.
    Emitter::emit_error("after rotation");
    const auto names = files_with_prefix(dir.path(), "big_log-");
    ASSERT_EQ(names.size(), 2u);
    // The older file holds all 5242880 bytes and none of the later record.
    EXPECT_EQ(boost::filesystem::file_size(dir.path() / names[0]), 5u * 1024 * 1024);
    EXPECT_EQ(readferry_test::read_file((dir.path() / names[1]).string()), "after rotation\n");
    LoggerGroup::instance().RemoveSinks();
}

// ---- host switch ----

TEST(DiagnosticFlags, without_a_folder_verbose_records_go_to_stderr_and_no_file_is_made) {
    readferry_test::TempDir dir;
    const auto previous = boost::filesystem::current_path();
    // Working in the temporary folder makes any file written relative to the current directory
    // visible to the final check.
    boost::filesystem::current_path(dir.path());
    common::diagnostics::DiagnosticFlags flags;
    flags.verbose = true;
    flags.quiet = true;
    // Verbose with quiet and no folder: all five non-trace levels go to stderr with channel,
    // severity and function, none go to stdout, and no file is made.
    common::diagnostics::configure_from_flags(flags);
    LoggerOptionsUtils::SetDefaultLogOptions();  // a client made afterwards keeps the host's choice
    const auto output = capture([] { Emitter::emit_all(); });
    // Restored right after the capture so later tests run in the original directory.
    boost::filesystem::current_path(previous);
    const std::string fn = "logger_test_ns::Emitter<>::emit_all: ";
    EXPECT_EQ(output.err, "[zel/error] {error} " + fn + "an error\n[zel/warning] {warning} " + fn + "a warning\n[zel/info] {info} " +
                              fn + "some info\n[zel/message] {message} " + fn + "a message\n[zel/verbose] {verbose} " + fn +
                              "verbose detail\n");
    EXPECT_EQ(output.out, "");
    EXPECT_TRUE(files_with_prefix(dir.path(), "").empty());
}

TEST(DiagnosticFlags, with_a_folder_records_go_to_the_log_files) {
    readferry_test::TempDir dir;
    common::diagnostics::DiagnosticFlags flags;
    // With a folder the file prefixes are readferry and readferry_verbose. The trace channel sends
    // the custom trace to the verbose file with channel, severity and function, while stdout keeps
    // its bare message.
    flags.log_folder = dir.str();
    flags.trace_channels = "custom";
    common::diagnostics::configure_from_flags(flags);
    const auto output = capture([] { Emitter::emit_all(); });
    EXPECT_EQ(output.out, "a message\n");
    EXPECT_THAT(only_file(dir.path(), "readferry_log-").value_or(""), HasSubstr("[zel/info] some info\n"));
    EXPECT_THAT(only_file(dir.path(), "readferry_verbose_log-").value_or(""),
                HasSubstr("[zel/custom] {trace} logger_test_ns::Emitter<>::emit_all: custom trace\n"));
    LoggerGroup::instance().RemoveSinks();
}

TEST(LogConcurrency, records_from_many_threads_arrive_whole) {
    readferry_test::TempDir dir;
    LoggerOptions options;
    options.log_folder = dir.str();
    options.file_prefix = "threads";
    options[Loggers::file] = sink({SeverityLevel::error});
    LoggerGroup::instance().SetLoggerOptions(std::move(options));
    std::vector<std::thread> threads;
    // Four threads each write 200 distinct error records, 800 in all, through one file sink.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                Emitter::emit_error("thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto text = only_file(dir.path(), "threads_log-").value_or("");
    std::set<std::string> lines;
    std::size_t start = 0;
    // Splits at each line break; every record ends with one, so each line holds one record.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.insert(text.substr(start, end - start));
        start = end + 1;
    }
    // 800 distinct lines give one per record, and the last record of the last thread must be among
    // them intact.
    EXPECT_EQ(lines.size(), 800u);
    EXPECT_EQ(lines.count("thread 3 line 199"), 1u);
    LoggerGroup::instance().RemoveSinks();
}
