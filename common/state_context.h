#pragma once
// State reports: objects register as named providers; on request each describes itself
// into a logger of named values and nested sections, and a formatter turns the collected
// records into text.
//
//   class Buffer : public common::diagnostics::state::StateProvider {
//       void report_state(StateLogger& logger) const override {
//           logger.log("queued", m_queued.size());
//           auto section = logger.create_child_section("limits");
//           logger.log("max_queued", m_max);
//       }  // the section closes when its handle goes
//   };
//   auto token = context::register_provider(&buffer, "Buffer");   // reported while token lives
//   std::string text = context::request_state(JsonFormatter{});

#include "common/trace.h"

#include <any>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common::diagnostics::state {

// An open section of a report; it closes when this handle is destroyed.
class StateSection {
public:
    virtual ~StateSection() = default;
};

// What a provider writes its state into.
class StateLogger {
public:
    virtual void log(const std::string& name, const std::string& value) = 0;
    virtual void log(const std::string& name, bool value) = 0;
    virtual void log(const std::string& name, std::int64_t value) = 0;
    virtual void log(const std::string& name, std::uint64_t value) = 0;
    virtual void log(const std::string& name, double value) = 0;
    // Values logged while the handle lives belong to the section.
    virtual std::unique_ptr<StateSection> create_child_section(const std::string& name) = 0;
    virtual ~StateLogger() = default;

    // Text; a null pointer is an error of std::string's construction.
    void log(const std::string& name, const char* value) { log(name, std::string(value)); }

    // Other integer types, so that log("count", 3) is not ambiguous.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
    void log(const std::string& name, T value) {
        if constexpr (std::is_signed_v<T>) {
            log(name, static_cast<std::int64_t>(value));
        } else {
            log(name, static_cast<std::uint64_t>(value));
        }
    }
};

class StateProvider {
public:
    virtual ~StateProvider() = default;
    virtual void report_state(StateLogger& logger) const = 0;
};

enum class StateRecordType : std::uint8_t {
    value = 0,
    section_start = 1,
    section_end = 2,
};

// One entry of a report. `value` holds a std::string, bool, std::int64_t, std::uint64_t or
// double for value records and nothing for section records.
struct StateRecord {
    StateRecordType type = StateRecordType::value;
    std::string name;
    std::any value;
};

using StateRecords = std::vector<StateRecord>;
using StateFormatter = std::function<std::string(const StateRecords&)>;

namespace context {

class StateLogging;

// Keeps a provider in reports while it lives. Destroy it before the provider.
class RegisteredProviderToken {
public:
    RegisteredProviderToken() = default;
    RegisteredProviderToken(const StateProvider* provider, std::string name);
    ~RegisteredProviderToken();
    // A moved-from token unregisters nothing.
    RegisteredProviderToken(RegisteredProviderToken&& other) noexcept;
    RegisteredProviderToken& operator=(RegisteredProviderToken&& other) noexcept;
    RegisteredProviderToken(const RegisteredProviderToken&) = delete;
    RegisteredProviderToken& operator=(const RegisteredProviderToken&) = delete;

private:
    void release() noexcept;

    const StateProvider* m_provider = nullptr;
    std::string m_name;
};

// The process's providers, by name.
class StateLogging : private tracing::TraceDomain<StateLogging> {
public:
    static StateLogging& instance();

    RegisteredProviderToken register_provider(const StateProvider* provider, const std::string& name);
    void unregister_provider(const StateProvider* provider, const std::string& name);
    // Every provider's report: names in ascending order, providers of one name in
    // registration order, each in a section of its own.
    StateRecords get_state();

private:
    StateLogging() = default;
    bool collecting_on_this_thread() const;

    std::mutex m_mutex;
    std::map<std::string, std::vector<const StateProvider*>> m_providers;
    // The thread inside get_state: providers must not (un)register from report_state,
    // which would wait on the mutex it holds.
    std::atomic<std::thread::id> m_collecting_thread{};
};

RegisteredProviderToken register_provider(const StateProvider* provider, const std::string& name);

// The collected report, turned into text by the formatter.
std::string request_state(const StateFormatter& formatter);

}  // namespace context

}  // namespace common::diagnostics::state
