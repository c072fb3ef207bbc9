/*
 * Turns state records into text in two forms: an indented listing and a pretty-printed JSON
 * object. Both walk the records in order and treat section_start and section_end as brackets. The
 * indented form keeps only a depth string, while the JSON form keeps a stack of open objects, each
 * attached to its parent when it closes. value_text and json_value accept only the five value
 * types a StateRecord may hold and throw on anything else. The JSON form also rejects names and
 * text that are not valid UTF-8.
 */
#include "common/state_formatter.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace common::diagnostics::state {

namespace {

[[noreturn]] void throw_invalid_type(const std::type_info& type) {
    int status = 0;
    // The unique_ptr owns the buffer returned by __cxa_demangle and frees it with std::free. If
    // demangling fails, the mangled name is reported instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    throw std::runtime_error(std::string("invalid type held as state record value: ") +
                             (status == 0 && demangled ? demangled.get() : type.name()));
}

std::string value_text(const std::any& value) {
    // Section records carry an empty value, which prints as an empty string.
    if (!value.has_value()) {
        return {};
    }
    if (const auto* v = std::any_cast<std::int64_t>(&value)) {
        return std::to_string(*v);
    }
    if (const auto* v = std::any_cast<std::uint64_t>(&value)) {
        return std::to_string(*v);
    }
    if (const auto* v = std::any_cast<double>(&value)) {
        char text[512];  // "%f" of the largest double has 309 integer digits
        // "%f" always writes six decimals, so 2.5 prints as "2.500000".
        std::snprintf(text, sizeof text, "%f", *v);
        return text;
    }
    if (const auto* v = std::any_cast<std::string>(&value)) {
        return *v;
    }
    if (const auto* v = std::any_cast<bool>(&value)) {
        return *v ? "true" : "false";
    }
    // Any other held type, such as a plain int stored directly in the any, ends up here and
    // throws.
    throw_invalid_type(value.type());
}

// JSON text is UTF-8; anything else would make a document no reader accepts.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        // ASCII bytes stand alone. Lead bytes C0, C1 and F5 to FF fall to the final else: the
        // first two could only start an overlong two-byte form, and the rest would lead past
        // U+10FFFF.
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is rejected.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        // The code point is rebuilt from the payload bits so that overlong forms, surrogates and
        // values above U+10FFFF can be rejected. For example, ED A0 80 gives 0xD, then 0x360, then
        // 0xD800, which is rejected as a surrogate; E0 80 80 gives 0, which is rejected as
        // overlong.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;
using JsonAllocator = JsonDocument::AllocatorType;

JsonValue json_value(const std::any& value, JsonAllocator& allocator) {
    JsonValue result;
    if (!value.has_value()) {
        return result;  // null
    }
    if (const auto* v = std::any_cast<std::int64_t>(&value)) {
        result.SetInt64(*v);
    } else if (const auto* v = std::any_cast<std::uint64_t>(&value)) {
        result.SetUint64(*v);
    } else if (const auto* v = std::any_cast<double>(&value)) {
        // JSON has no NaN or infinity: they become null rather than failing the whole report.
        if (std::isfinite(*v)) {
            result.SetDouble(*v);
        }
    } else if (const auto* v = std::any_cast<std::string>(&value)) {
        if (!is_valid_utf8(*v)) {
            throw serialization_error("state report text is not valid UTF-8");
        }
        // Passing the allocator makes the document keep its own copy of the bytes, so the record
        // need not outlive the document. The explicit length keeps embedded zero bytes.
        result.SetString(v->data(), static_cast<rapidjson::SizeType>(v->size()), allocator);
    } else if (const auto* v = std::any_cast<bool>(&value)) {
        result.SetBool(*v);
    } else {
        throw_invalid_type(value.type());
    }
    return result;
}

// Stores the member under its name: a repeated name keeps its first position and takes the new value.
void set_member(JsonValue& object, const std::string& name, JsonValue&& value, JsonAllocator& allocator) {
    // Names are JSON strings as much as values are.
    if (!is_valid_utf8(name)) {
        throw serialization_error("state report name is not valid UTF-8");
    }
    // A StringRef key points at `name` without copying it, just for the lookup.
    const auto existing = object.FindMember(JsonValue(rapidjson::StringRef(name.data(), name.size())));
    if (existing != object.MemberEnd()) {
        existing->value = std::move(value);
        return;
    }
    object.AddMember(JsonValue(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator), std::move(value),
                     allocator);
}

}  // namespace

std::string IndentationFormatter::operator()(const StateRecords& records) const {
    std::string text = "\n";
    std::string indentation;
    for (const auto& record : records) {
        switch (record.type) {
            case StateRecordType::section_start:
                text += indentation + record.name + "\n";
                indentation += "    ";
                break;
            case StateRecordType::section_end:
                // A section_end with no open section has no indentation left to remove, so the
                // records are treated as malformed.
                if (indentation.empty()) {
                    throw std::runtime_error("Malformed StateTable detected while formatting.");
                }
                indentation.resize(indentation.size() - 4);
                break;
            case StateRecordType::value:
                text += indentation + record.name + ": " + value_text(record.value) + "\n";
                break;
            // Record types outside the three known ones are skipped.
            default:
                break;
        }
    }
    return text;
}

std::string JsonFormatter::operator()(const StateRecords& records) const {
    JsonDocument document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    // Open sections, innermost last; each is stored in its parent when it closes, so that
    // no pointer into a parent's members is held while the parent grows.
    std::vector<std::pair<std::string, JsonValue>> open;
    // When no section is open, the document itself is the object that receives values.
    auto current = [&]() -> JsonValue& { return open.empty() ? static_cast<JsonValue&>(document) : open.back().second; };
    auto close_section = [&] {
        // The name and object are moved out before pop_back destroys the slot. Only after the pop
        // does current() name the parent.
        auto [name, object] = std::move(open.back());
        open.pop_back();
        set_member(current(), name, std::move(object), allocator);
    };
    for (const auto& record : records) {
        switch (record.type) {
            case StateRecordType::section_start:
                // The new object stays detached on the stack until its end record. For example,
                // start "A", value x=1, end only then yields {"A": {"x": 1}} in the document.
                open.emplace_back(record.name, JsonValue(rapidjson::kObjectType));
                break;
            case StateRecordType::section_end:
                if (open.empty()) {
                    throw std::runtime_error("malformed state_table");
                }
                close_section();
                break;
            case StateRecordType::value:
                set_member(current(), record.name, json_value(record.value, allocator), allocator);
                break;
            default:
                break;
        }
    }
    // A section left open ends with the records.
    while (!open.empty()) {
        close_section();
    }

    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    // Accept returns false when the writer refuses to write the document.
    if (!document.Accept(writer)) {
        throw serialization_error("state report could not be written as JSON");
    }
    // As in the indented form, a newline comes before the text.
    return "\n" + std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace common::diagnostics::state
