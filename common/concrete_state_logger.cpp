/*
 * Collects a state report as one flat list of records. Each logged value appends a value record,
 * and create_child_section() appends a start record and returns a ScopedSection whose destruction
 * appends the matching end record. Neither the logger nor its sections own the list, so it must
 * outlive both. Start and end records nest properly only if each child section is destroyed before
 * its parent's.
 */
#include "common/concrete_state_logger.h"

namespace common::diagnostics::state::detail {

// A destructor is implicitly noexcept, so an exception leaving it would end the process; the catch
// keeps it inside.
ScopedSection::~ScopedSection() {
    try {
        m_records.push_back({StateRecordType::section_end, m_name, {}});
    } catch (...) {
        // Out of memory while closing a section: the formatters treat the report as malformed.
    }
}

void ConcreteStateLogger::log(const std::string& name, const std::string& value) {
    m_records.push_back({StateRecordType::value, name, value});
}

void ConcreteStateLogger::log(const std::string& name, bool value) { m_records.push_back({StateRecordType::value, name, value}); }

void ConcreteStateLogger::log(const std::string& name, std::int64_t value) {
    m_records.push_back({StateRecordType::value, name, value});
}

void ConcreteStateLogger::log(const std::string& name, std::uint64_t value) {
    m_records.push_back({StateRecordType::value, name, value});
}

void ConcreteStateLogger::log(const std::string& name, double value) { m_records.push_back({StateRecordType::value, name, value}); }

std::unique_ptr<StateSection> ConcreteStateLogger::create_child_section(const std::string& name) {
    // The start record is written before the section exists. Releasing the returned pointer writes
    // the end record under the same name, e.g. start "pool" … end "pool".
    m_records.push_back({StateRecordType::section_start, name, {}});
    return std::make_unique<ScopedSection>(m_records, name);
}

}  // namespace common::diagnostics::state::detail
