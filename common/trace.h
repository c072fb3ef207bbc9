#pragma once
// Tracing: fine-grained records per class (the trace domain), silent unless configured.
//
//   class ReadBuffer : private common::diagnostics::tracing::TraceDomain<ReadBuffer> {
//       void push() {
//           auto trace = create_trace("push");           // "[ENTER] " now, "[LEAVE] " when it goes
//           trace.message("queued " + std::to_string(n));
//           write_trace("pull", "nothing pending");        // one line, no entry or exit
//           write_hftrace("pull", [&] { return "read " + id; });  // text made only if enabled
//       }
//   };
//
// Classes that cannot derive use TraceDomainHelper<T>::create_trace(...) and friends.
// A domain is named after its class ("readferry::ReadBuffer"); its high-frequency twin is
// "hftrace::readferry::ReadBuffer". Which domains write, and where, is read from the file
// named by ZEL_BASECALL_TRACE_CONFIG, from the builder's domains file or set through
// `testability`; each domain's mode is fixed when the domain is first used.
//
// Configuration file, one domain per line:
//   # comment
//   readferry::*            stderr      <- every domain starting with "readferry::"
//   readferry::ReadBuffer   exclude     <- except this one
//   hftrace::readferry::ReadBuffer trace_file  <- high-frequency domains need their exact name
//   apps::ReadferryImpl                 <- no mode word: the default mode (verbose_log)
// Mode words (exactly these seven; a line with any other is skipped): verbose_log,
// trace_file, stdout, stderr, win_dbg_out, custom, exclude.

#include "common/singleton.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace common::diagnostics::tracing {

enum class TraceMode : std::uint8_t {
    none = 0,         // disabled
    verbose_log = 1,  // records on the `verbose` logger
    trace_file = 2,   // rotating trace files in the output folder
    std_out = 3,      // configuration word "stdout"
    std_err = 4,      // configuration word "stderr"
    win_dbg_out = 5,  // a platform debug channel; this platform has none, so nothing is written
    custom = 6,       // the writer installed by the host
    exclude = 7,      // configuration only: the domain is excluded
};

// The configuration word of a mode ("stdout" for std_out), "none" for the disabled mode
// (which has no word), or "unknown".
const char* to_string(TraceMode mode);
// The mode named by one of the seven configuration words (exact, case-sensitive), or nothing.
std::optional<TraceMode> trace_mode_from_word(std::string_view word);

// Names of the environment variables read by tracing.
inline constexpr const char* SKIFF_TRACE_CONFIG = "ZEL_BASECALL_TRACE_CONFIG";
inline constexpr const char* SKIFF_TRACE_FOLDER = "ZEL_BASECALL_TRACE_FOLDER";

// Receives one finished line (without a line break) on the tracing thread.
using TraceWriter = std::function<void(const std::string& line)>;

// A non-owning reference to a callable that returns the text of a trace message. It is
// only valid during the call it is passed to, which is all a trace needs: the text is
// made at once, in the caller's thread, and only when the domain is enabled.
class TextFunction {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, TextFunction> && std::is_object_v<std::remove_reference_t<F>> &&
                 std::is_invocable_r_v<std::string, F&>)
    TextFunction(F&& function) noexcept  // NOLINT: implicit, so that lambdas pass straight in
        : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(function)))),
          m_call([](void* object) -> std::string { return std::invoke(*static_cast<std::remove_reference_t<F>*>(object)); }) {}

    std::string operator()() const { return m_call(m_object); }

private:
    void* m_object;
    std::string (*m_call)(void*);
};

namespace details {

inline constexpr std::string_view HFTRACE_PREFIX = "hftrace::";

// Where the traces of one domain go.
class TraceContext {
public:
    virtual void write_entry(std::string_view name) = 0;
    virtual void write_exit(std::string_view name) = 0;
    virtual void write_exit(std::string_view name, std::chrono::nanoseconds elapsed) = 0;
    virtual void write_message(std::string_view name, std::string_view text) = 0;
    virtual void write_message(std::string_view name, TextFunction text) = 0;
    virtual void write_message(std::string_view name, std::string_view text, std::chrono::nanoseconds elapsed) = 0;
    virtual bool is_active() const = 0;
    virtual ~TraceContext() = default;
};

// Decides, from the configuration as it stands now, where the domain's traces go.
std::shared_ptr<TraceContext> create_trace_context(const std::string& domain);

// The demangled name of a type with every "class " and "struct " removed.
std::string domain_name(const std::type_info& type);
// Removes every "class " and "struct " that starts a name ("Subclass " stays).
std::string remove_type_keywords(std::string name);
// True when the id may be part of a file name: letters, digits, ".", "_" and "-" only.
bool is_portable_id(const std::string& id);

// The text of a time stamp or a duration: milliseconds, ".", three digits of microseconds, "ms ".
std::string format_time(std::chrono::nanoseconds since);

}  // namespace details

// One open trace: an entry line when made, message lines, an exit line when destroyed.
class Trace {
public:
    Trace(std::shared_ptr<details::TraceContext> context, std::string name, bool timed = false);
    ~Trace();
    // A moved-from trace writes nothing more.
    Trace(Trace&& other) noexcept;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    Trace& operator=(Trace&&) = delete;

    void message(std::string_view text) const;
    // The function is called only when the domain is enabled.
    void message(TextFunction text) const;
    // Adds the time since the trace was made, when it is timed.
    void timed_message(std::string_view text) const;

    const std::string& name() const { return m_name; }
    bool is_active() const { return m_context && m_context->is_active(); }

private:
    std::chrono::nanoseconds elapsed() const;

    std::shared_ptr<details::TraceContext> m_context;
    std::string m_name;
    bool m_timed;
    std::chrono::steady_clock::time_point m_start;
};

// The trace operations of the domain named after T, for any class.
template <typename T>
struct TraceDomainHelper {
    static const std::string& trace_domain_name() {
        static const std::string name = details::domain_name(typeid(T));
        return name;
    }

    // Each domain's context is decided once, on first use, and kept for the process.
    static const std::shared_ptr<details::TraceContext>& get_trace_context() {
        static const std::shared_ptr<details::TraceContext> context = details::create_trace_context(trace_domain_name());
        return context;
    }

    static const std::shared_ptr<details::TraceContext>& get_hftrace_context() {
        static const std::shared_ptr<details::TraceContext> context =
            details::create_trace_context(std::string(details::HFTRACE_PREFIX) + trace_domain_name());
        return context;
    }

    static Trace create_trace(std::string name) { return Trace(get_trace_context(), std::move(name)); }

    static void write_trace(std::string_view name, std::string_view text) { get_trace_context()->write_message(name, text); }

    static Trace create_hftrace(std::string name) { return Trace(get_hftrace_context(), std::move(name)); }

    static void write_hftrace(std::string_view name, TextFunction text) { get_hftrace_context()->write_message(name, text); }
};

// A base that gives a class the trace operations of its own domain.
template <typename T>
class TraceDomain : public TraceDomainHelper<T> {
protected:
    TraceDomain() = default;
    ~TraceDomain() = default;
};

// Which domains are enabled and how. Process-wide; set it up before domains are first used.
class TraceConfiguration {
public:
    // Made on first use; reads the file named by ZEL_BASECALL_TRACE_CONFIG if there is one.
    static TraceConfiguration& instance();

    void clear();
    // Adds one entry; a trailing "*" makes it a prefix. Throws std::out_of_range for an empty domain.
    void add_trace_domain_mode(const std::string& domain, TraceMode mode);
    // Reads configuration lines in addition to what is configured.
    void read(std::istream& in);
    void set_default_mode(TraceMode mode) { m_default_mode = mode; }
    TraceMode default_mode() const { return m_default_mode; }
    bool empty() const;

    // The mode the configuration gives the domain: none when it is disabled or excluded.
    TraceMode resolve_mode(const std::string& domain) const;
    // The domain's context: disabled unless its mode writes somewhere, and, for verbose_log,
    // unless the log admits verbose records right now.
    std::shared_ptr<details::TraceContext> create_context(const std::string& domain) const;

private:
    TraceConfiguration();

    using descending = std::greater<>;
    std::map<std::string, TraceMode, descending> m_prefix_modes;
    std::map<std::string, TraceMode, descending> m_exact_modes;
    std::set<std::string, descending> m_excluded_prefixes;
    std::set<std::string, descending> m_excluded_domains;
    TraceMode m_default_mode = TraceMode::verbose_log;
    std::shared_ptr<details::TraceContext> m_disabled_context;
};

// Sets up the writer of a process: chain the settings, then initialise() (once per process).
class AbstractContextBuilder : private common::copy_and_move_disabled {
public:
    virtual AbstractContextBuilder& with_custom_trace_writer(TraceWriter writer) = 0;
    // A configuration file read by initialise() in addition to what is configured.
    virtual AbstractContextBuilder& with_trace_domains_file(const std::string& path) = 0;
    // Where trace files go; ZEL_BASECALL_TRACE_FOLDER takes precedence.
    virtual AbstractContextBuilder& using_trace_output_folder(const std::string& path) = 0;
    // Part of the trace file names. Negative numbers are ignored.
    virtual AbstractContextBuilder& with_trace_file_unique_id(int id) = 0;
    // Ignored unless made of letters, digits, ".", "_" and "-" only.
    virtual AbstractContextBuilder& with_trace_file_unique_id(const std::string& id) = 0;
    // Applies the settings. Only the first call in a process does anything.
    virtual void initialise() = 0;

protected:
    AbstractContextBuilder() = default;
    virtual ~AbstractContextBuilder() = default;
};

// The process's builder.
AbstractContextBuilder& context();

// Returns once every line traced so far has been written.
void flush();

namespace testability {
// True when ZEL_BASECALL_TRACE_CONFIG is set.
bool environment_config_exists();
void set_default_trace_mode(TraceMode mode);
// Replaces the configuration with the comma-separated domains, each in the default mode.
void set_enabled_trace_domains(const std::string& domains);
// Installs the writer of the custom mode (applied on the tracing thread).
void set_custom_trace_writer(TraceWriter writer);
// Replaces the configuration with the lines read from the stream.
void configure_trace_domains(std::istream& in);
// Replaces the configuration with the file's lines; an unreadable file is logged and changes nothing.
void configure_trace_domains(const std::string& path);
}  // namespace testability

}  // namespace common::diagnostics::tracing
