/*
 * Routes trace lines from named domains to their destinations. TraceConfiguration maps each domain
 * name to a mode, using exact names, prefixes and exclusions read from text. create_context gives
 * a domain either a shared context that does nothing or an EnabledTraceContext that formats lines.
 * Formatted lines go to ActiveTraceContext, whose single worker thread writes them to stdout,
 * stderr, the verbose log, a custom writer or rotating files, so callers never wait on output.
 * Builder settings are queued until that thread starts and are applied before its first line;
 * Trace objects write an enter line when made and a leave line, optionally timed, when destroyed.
 */
#include "common/trace.h"

#include "common/active_object.h"
#include "common/logger.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace common::diagnostics::tracing {

namespace {

// The table is indexed by TraceMode: to_string and trace_mode_from_word both rely on the
// enumerators following this order.
constexpr std::array<const char*, 8> mode_words{"none",   "verbose_log", "trace_file", "stdout",
                                                "stderr", "win_dbg_out", "custom",     "exclude"};

constexpr std::string_view ENTER_TAG = "[ENTER] ";
constexpr std::string_view LEAVE_TAG = "[LEAVE] ";
constexpr std::string_view TRACE_TAG = "[TRACE] ";
constexpr const char* TRACE_FILE_EXTENSION = ".trace";
constexpr std::uintmax_t TRACE_FILE_SIZE_LIMIT = 7'340'032;  // 7 MiB

// The kernel's id of the calling thread: the number that ps, top and debuggers show.
std::uint64_t current_thread_id() {
    // thread_local limits the system call to one per thread.
    thread_local const auto id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return id;
}

// substr clamps to the text's length, so a prefix longer than the text compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Removes each occurrence of `word` that starts a name, leaving e.g. "Subclass " alone.
void erase_keyword(std::string& text, std::string_view word) {
    std::size_t pos = 0;
    // After an erase, pos stays where the next characters moved in, so adjacent keywords are
    // removed too, while a match inside a longer name is stepped over. For example, "struct
    // Foo<class Bar>" becomes "Foo<Bar>".
    while ((pos = text.find(word, pos)) != std::string::npos) {
        if (pos == 0 || !is_identifier_char(text[pos - 1])) {
            text.erase(pos, word.size());
        } else {
            pos += word.size();
        }
    }
}

// Set once the writer has been destroyed at process exit; later lines are dropped.
std::atomic<bool> g_writer_gone{false};

// Writes finished lines on the single "tracing" thread, started with the first line.
class ActiveTraceContext {
public:
    static ActiveTraceContext& instance() {
        static ActiveTraceContext writer;
        return writer;
    }

    ActiveTraceContext(const ActiveTraceContext&) = delete;
    ActiveTraceContext& operator=(const ActiveTraceContext&) = delete;

    ~ActiveTraceContext() {
        // The flag is set first so that contexts stop posting to a writer that is being destroyed.
        g_writer_gone.store(true);
        std::lock_guard lock(m_start_mutex);
        if (m_worker) {
            // Lines traced before exit still reach their destination.
            m_worker->flush();
            m_worker->join();
        }
    }

    void post_line(std::string line, TraceMode mode) {
        // Every line passes through start(), so the worker exists and any queued settings were
        // sent before this line is sent.
        start();
        m_worker->send([this, line = std::move(line), mode] { write(line, mode); });
    }

    // Settings wait for the thread when it is not running yet, so that they are applied
    // before any line and without starting a thread that may never be needed.
    void post_setting(std::function<void()> task) {
        std::lock_guard lock(m_start_mutex);
        if (m_worker) {
            m_worker->send(std::move(task));
        } else {
            m_pending_settings.push_back(std::move(task));
        }
    }

    void set_custom_writer(TraceWriter writer) {
        // A null writer is replaced by one that discards lines, so write() can call
        // m_custom_writer without a check.
        post_setting([this, writer = std::move(writer)] { m_custom_writer = writer ? writer : TraceWriter([](const std::string&) {}); });
    }

    void set_file_tracing(const std::string& folder, const std::string& unique_id) {
        post_setting([this, folder, unique_id] {
            // The environment's folder takes precedence over the builder's.
            if (m_output_folder.empty()) {
                m_output_folder = folder;
            }
            // An empty id leaves the file name without one. Otherwise "_" and the id follow the
            // program name.
            if (!unique_id.empty()) {
                m_file_id = "_" + unique_id;
            }
        });
    }

    void flush() {
        // Before the first line there is no worker and so nothing to flush.
        if (m_started.load(std::memory_order_acquire)) {
            m_worker->flush();
        }
    }

private:
    ActiveTraceContext() {
        // The environment folder is read once, when the writer is first used.
        if (const char* folder = std::getenv(SKIFF_TRACE_FOLDER)) {
            m_output_folder = folder;
        }
    }

    void start() {
        // call_once lets exactly one thread create the worker. The mutex keeps post_setting from
        // appending to m_pending_settings during the handover, and the release store pairs with
        // the acquire load in flush.
        std::call_once(m_start_once, [this] {
            std::lock_guard lock(m_start_mutex);
            m_worker.emplace("tracing");
            for (auto& task : m_pending_settings) {
                m_worker->send(std::move(task));
            }
            m_pending_settings.clear();
            m_started.store(true, std::memory_order_release);
        });
    }

    // Everything below runs on the tracing thread only.
    void write(const std::string& line, TraceMode mode) {
        switch (mode) {
            case TraceMode::std_out:
                std::cout << line << '\n' << std::flush;
                break;
            case TraceMode::std_err:
                std::cerr << line << '\n' << std::flush;
                break;
            case TraceMode::verbose_log:
                ZEL_LOG(verbose) << line;
                break;
            case TraceMode::custom:
                m_custom_writer(line);
                break;
            case TraceMode::trace_file:
                write_to_file(line);
                break;
            default:  // win_dbg_out: no debug channel on this platform
                break;
        }
    }

    void write_to_file(const std::string& line) {
        // With no folder from the environment or the builder, file lines are dropped.
        if (m_output_folder.empty()) {
            return;
        }
        if (!m_file.is_open()) {
            initialise_file_tracing();
        } else if (m_file_size >= TRACE_FILE_SIZE_LIMIT) {
            open_next_file();
        }
        if (!m_file.is_open()) {
            return;
        }
        m_file << line << '\n';
        m_file.flush();
        // The count includes the newline.
        m_file_size += line.size() + 1;
    }

    void initialise_file_tracing() {
        boost::system::error_code ignored;
        // The program name is the stem of the executable's path, and it is empty if the link
        // cannot be read.
        const auto program = boost::filesystem::read_symlink("/proc/self/exe", ignored).stem().string();
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char stamp[64];
        // One stamp per run gives its files a common base: the program name, "_" and the id if one
        // is set, then "_", the UTC stamp and "_", followed by the counter and ".trace".
        std::strftime(stamp, sizeof stamp, "%F_T%H-%M-%S", &utc);
        m_base_name = program + m_file_id + "_" + stamp + "_";
        // Errors are ignored here. A folder that cannot be made shows up below as a failed open.
        boost::filesystem::create_directories(m_output_folder, ignored);
        open_next_file();
    }

    void open_next_file() {
        m_file.close();
        // clear() resets the stream's error flags so that an earlier failure does not carry over
        // to the new file.
        m_file.clear();
        const auto path = boost::filesystem::path(m_output_folder) /
                          (m_base_name + std::to_string(m_file_counter++) + TRACE_FILE_EXTENSION);
        // Append mode keeps the content of an existing file with the same name, and the count
        // starts from its current size. If that size cannot be read, the count starts from zero.
        m_file.open(path.string(), std::ios::out | std::ios::app);
        if (m_file.is_open()) {
            boost::system::error_code ignored;
            const auto size = boost::filesystem::file_size(path, ignored);
            m_file_size = ignored ? 0 : size;
            m_reported_open_failure = false;
        } else if (!m_reported_open_failure) {
            // Reported once until a file opens again, so a bad folder does not flood the log.
            m_reported_open_failure = true;
            ZEL_LOG(warning) << "Could not open trace file: " << path.string();
        }
    }

    TraceWriter m_custom_writer = [](const std::string&) {};
    std::string m_output_folder;
    std::string m_file_id;
    std::string m_base_name;
    // This is incremented for each attempted file, failed opens included.
    std::uint64_t m_file_counter = 0;
    std::ofstream m_file;
    std::uintmax_t m_file_size = 0;
    bool m_reported_open_failure = false;

    // m_start_mutex guards both the worker's creation and m_pending_settings. m_started lets flush
    // test for the worker without taking the mutex.
    std::mutex m_start_mutex;
    std::once_flag m_start_once;
    std::atomic<bool> m_started{false};
    std::vector<std::function<void()>> m_pending_settings;
    std::optional<common::ActiveObject> m_worker;
};

// One instance is shared by every domain that resolves to no output, so disabled domains need no
// allocation of their own.
class DisabledTraceContext final : public details::TraceContext {
public:
    void write_entry(std::string_view) override {}
    void write_exit(std::string_view) override {}
    void write_exit(std::string_view, std::chrono::nanoseconds) override {}
    void write_message(std::string_view, std::string_view) override {}
    void write_message(std::string_view, TextFunction) override {}
    void write_message(std::string_view, std::string_view, std::chrono::nanoseconds) override {}
    bool is_active() const override { return false; }
};

class EnabledTraceContext final : public details::TraceContext {
public:
    EnabledTraceContext(std::string prefix, TraceMode mode) : m_prefix(std::move(prefix)), m_mode(mode) {}

    void write_entry(std::string_view name) override { post(make_line(name, ENTER_TAG)); }
    void write_exit(std::string_view name) override { post(make_line(name, LEAVE_TAG)); }
    // The elapsed time follows the tag, as in "[LEAVE]  1.234ms ".
    void write_exit(std::string_view name, std::chrono::nanoseconds elapsed) override {
        auto line = make_line(name, LEAVE_TAG);
        line += ' ';
        line += details::format_time(elapsed);
        post(std::move(line));
    }
    void write_message(std::string_view name, std::string_view text) override {
        auto line = make_line(name, TRACE_TAG);
        line += ' ';
        line += text;
        post(std::move(line));
    }
    // The text function is called only here, once the context is known to be active.
    void write_message(std::string_view name, TextFunction text) override { write_message(name, std::string_view(text())); }
    void write_message(std::string_view name, std::string_view text, std::chrono::nanoseconds elapsed) override {
        auto line = make_line(name, TRACE_TAG);
        line += ' ';
        line += text;
        line += ' ';
        line += details::format_time(elapsed);
        post(std::move(line));
    }
    bool is_active() const override { return true; }

private:
    // A line begins with the wall-clock time since the epoch in format_time's form, then the
    // kernel thread id, the domain prefix joined to the name, and the tag.
    std::string make_line(std::string_view name, std::string_view tag) const {
        std::string line = details::format_time(std::chrono::system_clock::now().time_since_epoch());
        line += " thread:";
        line += std::to_string(current_thread_id());
        line += ' ';
        line += m_prefix;
        line += name;
        line += ' ';
        line += tag;
        return line;
    }

    void post(std::string line) const {
        // Once the writer is gone at exit, lines are dropped instead of reaching a destroyed
        // object.
        if (!g_writer_gone.load(std::memory_order_relaxed)) {
            ActiveTraceContext::instance().post_line(std::move(line), m_mode);
        }
    }

    std::string m_prefix;
    TraceMode m_mode;
};

class ContextBuilder final : public AbstractContextBuilder {
public:
    AbstractContextBuilder& with_custom_trace_writer(TraceWriter writer) override {
        m_custom_writer = std::move(writer);
        return *this;
    }
    AbstractContextBuilder& with_trace_domains_file(const std::string& path) override {
        m_domains_file = path;
        return *this;
    }
    AbstractContextBuilder& using_trace_output_folder(const std::string& path) override {
        m_output_folder = path;
        return *this;
    }
    AbstractContextBuilder& with_trace_file_unique_id(int id) override {
        // A negative id is ignored and leaves any earlier id in place.
        if (id >= 0) {
            m_unique_id = std::to_string(id);
        }
        return *this;
    }
    AbstractContextBuilder& with_trace_file_unique_id(const std::string& id) override {
        // The id becomes part of a file name: keep to characters every file system takes.
        if (details::is_portable_id(id)) {
            m_unique_id = id;
        }
        return *this;
    }
    void initialise() override {
        // Only the first call applies the settings; calling it again, even after changing
        // settings, has no effect.
        if (m_initialised.exchange(true)) {
            return;
        }
        auto& writer = ActiveTraceContext::instance();
        // Both writer settings are queued and applied on the tracing thread before its first line.
        writer.set_custom_writer(m_custom_writer);
        writer.set_file_tracing(m_output_folder, m_unique_id);
        auto& configuration = TraceConfiguration::instance();
        // The default mode is set before reading so that file lines without a mode word take it.
        // The file adds to whatever the configuration already holds, including domains read from
        // the environment.
        configuration.set_default_mode(m_default_mode);
        if (!m_domains_file.empty()) {
            std::ifstream in(m_domains_file);
            if (in) {
                configuration.read(in);
            } else {
                ZEL_LOG(info) << "Could not read trace configuration file: " << m_domains_file;
            }
        }
    }

private:
    TraceMode m_default_mode = TraceMode::verbose_log;
    TraceWriter m_custom_writer = [](const std::string&) {};
    std::string m_domains_file;
    std::string m_output_folder;
    std::string m_unique_id;
    std::atomic<bool> m_initialised{false};
};

}  // namespace

const char* to_string(TraceMode mode) {
    const auto index = static_cast<std::size_t>(mode);
    // Values outside the table give "unknown" instead of reading past its end.
    return index < mode_words.size() ? mode_words[index] : "unknown";
}

std::optional<TraceMode> trace_mode_from_word(std::string_view word) {
    // From 1: "none" names the disabled mode but is no configuration word.
    for (std::size_t i = 1; i < mode_words.size(); ++i) {
        if (word == mode_words[i]) {
            return static_cast<TraceMode>(i);
        }
    }
    return std::nullopt;
}

namespace details {

std::shared_ptr<TraceContext> create_trace_context(const std::string& domain) {
    return TraceConfiguration::instance().create_context(domain);
}

std::string domain_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // "class " and "struct " are removed so that a domain reads like the type as written; for
    // example, "class Foo" becomes "Foo".
    return remove_type_keywords((status == 0 && demangled) ? demangled.get() : type.name());
}

std::string remove_type_keywords(std::string name) {
    erase_keyword(name, "class ");
    erase_keyword(name, "struct ");
    return name;
}

bool is_portable_id(const std::string& id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
    });
}

std::string format_time(std::chrono::nanoseconds since) {
    // Negative durations print as zero. For example, 1'234'567 ns gives millis 1 and micros 234,
    // so "1.234ms ". The three digits are written one at a time to keep leading zeros: 1'005'000
    // ns gives "1.005ms ".
    const auto count = since.count() < 0 ? 0 : since.count();
    const auto millis = count / 1'000'000;
    const auto micros = (count / 1'000) % 1'000;
    std::string text = std::to_string(millis);
    text += '.';
    text += static_cast<char>('0' + micros / 100);
    text += static_cast<char>('0' + micros / 10 % 10);
    text += static_cast<char>('0' + micros % 10);
    text += "ms ";
    return text;
}

}  // namespace details

Trace::Trace(std::shared_ptr<details::TraceContext> context, std::string name, bool timed)
    : m_context(std::move(context)), m_name(std::move(name)), m_timed(timed) {
    // m_start is set only for timed traces, and every call to elapsed in this file is guarded by
    // m_timed.
    if (m_timed) {
        m_start = std::chrono::steady_clock::now();
    }
    // A null context makes the trace silent from entry to exit.
    if (m_context) {
        m_context->write_entry(m_name);
    }
}

Trace::~Trace() {
    if (!m_context) {
        return;
    }
    try {
        if (m_timed) {
            m_context->write_exit(m_name, elapsed());
        } else {
            m_context->write_exit(m_name);
        }
    } catch (...) {
        // Diagnostics never change results, least of all from a destructor.
    }
}

// A moved-from shared_ptr is empty, so only the trace that was moved into writes the leave line.
Trace::Trace(Trace&& other) noexcept
    : m_context(std::move(other.m_context)), m_name(std::move(other.m_name)), m_timed(other.m_timed), m_start(other.m_start) {}

void Trace::message(std::string_view text) const {
    if (m_context) {
        m_context->write_message(m_name, text);
    }
}

void Trace::message(TextFunction text) const {
    if (m_context) {
        m_context->write_message(m_name, text);
    }
}

void Trace::timed_message(std::string_view text) const {
    if (!m_context) {
        return;
    }
    // An untimed trace writes its message without a time.
    if (m_timed) {
        m_context->write_message(m_name, text, elapsed());
    } else {
        m_context->write_message(m_name, text);
    }
}

std::chrono::nanoseconds Trace::elapsed() const { return std::chrono::steady_clock::now() - m_start; }

TraceConfiguration& TraceConfiguration::instance() {
    static TraceConfiguration configuration;
    return configuration;
}

TraceConfiguration::TraceConfiguration() : m_disabled_context(std::make_shared<DisabledTraceContext>()) {
    // The file named by SKIFF_TRACE_CONFIG is read when the configuration is first used. An
    // unreadable path is ignored.
    if (const char* path = std::getenv(SKIFF_TRACE_CONFIG)) {
        std::ifstream in(path);
        if (in && empty()) {
            read(in);
        }
    }
}

void TraceConfiguration::clear() {
    m_prefix_modes.clear();
    m_exact_modes.clear();
    m_excluded_prefixes.clear();
    m_excluded_domains.clear();
}

bool TraceConfiguration::empty() const {
    return m_prefix_modes.empty() && m_exact_modes.empty() && m_excluded_prefixes.empty() && m_excluded_domains.empty();
}

void TraceConfiguration::add_trace_domain_mode(const std::string& domain, TraceMode mode) {
    // An empty domain would have no last character to test for '*'.
    if (domain.empty()) {
        throw std::out_of_range("trace domain must not be empty");
    }
    // A trailing '*' makes a prefix, so "Net*" matches every domain starting with "Net". The
    // exclude mode puts the key into the excluded sets instead of the mode maps.
    const bool is_prefix = domain.back() == '*';
    const std::string key = is_prefix ? domain.substr(0, domain.size() - 1) : domain;
    if (mode == TraceMode::exclude) {
        (is_prefix ? m_excluded_prefixes : m_excluded_domains).insert(key);
    } else {
        (is_prefix ? m_prefix_modes : m_exact_modes)[key] = mode;
    }
}

void TraceConfiguration::read(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string domain;
        // Blank lines and lines whose first word starts with '#' are skipped.
        if (!(words >> domain) || domain.front() == '#') {
            continue;
        }
        // A line that names only a domain takes the default mode; under verbose_log, "Db" maps the
        // exact name Db to verbose_log. With a default of none such a line is skipped, and so is
        // any line with an unknown mode word.
        TraceMode mode = m_default_mode;
        std::string word;
        if (words >> word && word.front() != '#') {
            const auto named = trace_mode_from_word(word);
            if (!named) {
                continue;
            }
            mode = *named;
        } else if (m_default_mode == TraceMode::none) {
            continue;
        }
        add_trace_domain_mode(domain, mode);
    }
}

TraceMode TraceConfiguration::resolve_mode(const std::string& domain) const {
    // Checks run in a fixed order: excluded prefixes, then excluded names, then exact names, then
    // prefixes. An exclusion therefore wins over any mode.
    for (const auto& prefix : m_excluded_prefixes) {
        if (starts_with(domain, prefix)) {
            return TraceMode::none;
        }
    }
    if (m_excluded_domains.count(domain) != 0) {
        return TraceMode::none;
    }
    if (const auto exact = m_exact_modes.find(domain); exact != m_exact_modes.end()) {
        return exact->second;
    }
    if (starts_with(domain, details::HFTRACE_PREFIX)) {
        return TraceMode::none;  // high-frequency domains are enabled by exact name only
    }
    // Descending order puts the longer of two nested prefixes first.
    for (const auto& [prefix, mode] : m_prefix_modes) {
        if (starts_with(domain, prefix)) {
            return mode;
        }
    }
    return TraceMode::none;
}

std::shared_ptr<details::TraceContext> TraceConfiguration::create_context(const std::string& domain) const {
    const TraceMode mode = resolve_mode(domain);
    // Both none and exclude get the shared disabled context.
    if (mode == TraceMode::none || mode == TraceMode::exclude) {
        return m_disabled_context;
    }
    if (mode == TraceMode::verbose_log) {
        // A domain whose records the log would drop costs nothing instead of formatting for no one.
        auto probe = logging::named_logger<logging::verbose>().open_record();
        if (!probe) {
            return m_disabled_context;
        }
    }
    // The prefix makes each line read as domain, "::" and then the trace name.
    return std::make_shared<EnabledTraceContext>(domain + "::", mode);
}

AbstractContextBuilder& context() {
    // There is one builder per process, and its settings take effect on initialise().
    static ContextBuilder builder;
    return builder;
}

void flush() { ActiveTraceContext::instance().flush(); }

namespace testability {

bool environment_config_exists() { return std::getenv(SKIFF_TRACE_CONFIG) != nullptr; }

void set_default_trace_mode(TraceMode mode) { TraceConfiguration::instance().set_default_mode(mode); }

// Replaces the configuration with a comma-separated list, each piece trimmed and added with the
// default mode. For example, " Net*, Db" gives the prefix Net and the exact name Db; empty pieces
// are skipped.
void set_enabled_trace_domains(const std::string& domains) {
    auto& configuration = TraceConfiguration::instance();
    configuration.clear();
    std::istringstream in(domains);
    std::string piece;
    while (std::getline(in, piece, ',')) {
        const auto first = piece.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos) {
            continue;
        }
        const auto last = piece.find_last_not_of(" \t\r\n\f\v");
        configuration.add_trace_domain_mode(piece.substr(first, last - first + 1), configuration.default_mode());
    }
}

void set_custom_trace_writer(TraceWriter writer) { ActiveTraceContext::instance().set_custom_writer(std::move(writer)); }

void configure_trace_domains(std::istream& in) {
    auto& configuration = TraceConfiguration::instance();
    // This clears everything configured before reading, whereas the builder only adds to it.
    configuration.clear();
    configuration.read(in);
}

void configure_trace_domains(const std::string& path) {
    std::ifstream in(path);
    // An unreadable path leaves the configuration unchanged.
    if (!in) {
        ZEL_LOG(info) << "Could not read trace configuration file: " << path;
        return;
    }
    configure_trace_domains(in);
}

}  // namespace testability

}  // namespace common::diagnostics::tracing
