#pragma once
// Small class helpers shared by the infrastructure.

namespace common {

// A base for types that must stay where they were made: neither copyable nor movable.
class copy_and_move_disabled {
protected:
    copy_and_move_disabled() = default;
    ~copy_and_move_disabled() = default;

public:
    copy_and_move_disabled(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled& operator=(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled(copy_and_move_disabled&&) = delete;
    copy_and_move_disabled& operator=(copy_and_move_disabled&&) = delete;
};

// One process-wide instance of T, made on first use (thread-safe) and kept until exit.
template <typename T>
class Singleton {
public:
    static T& instance() {
        static T object;
        return object;
    }
};

}  // namespace common
