#pragma once
// The logger that collects a report into a flat list of records.

#include "common/state_context.h"

namespace common::diagnostics::state::detail {

// Appends the end record of its section when destroyed.
class ScopedSection final : public StateSection {
public:
    ScopedSection(StateRecords& records, std::string name) : m_records(records), m_name(std::move(name)) {}
    ~ScopedSection() override;
    ScopedSection(const ScopedSection&) = delete;
    ScopedSection& operator=(const ScopedSection&) = delete;

private:
    StateRecords& m_records;
    std::string m_name;
};

// Appends one record per value and a start record per section to a list it does not own.
class ConcreteStateLogger final : public StateLogger {
public:
    explicit ConcreteStateLogger(StateRecords& records) : m_records(records) {}

    using StateLogger::log;
    void log(const std::string& name, const std::string& value) override;
    void log(const std::string& name, bool value) override;
    void log(const std::string& name, std::int64_t value) override;
    void log(const std::string& name, std::uint64_t value) override;
    void log(const std::string& name, double value) override;
    std::unique_ptr<StateSection> create_child_section(const std::string& name) override;

private:
    StateRecords& m_records;
};

}  // namespace common::diagnostics::state::detail
