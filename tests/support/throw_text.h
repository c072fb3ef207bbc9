#pragma once
// Checks that a statement throws an exception of exactly the given type (not a subclass)
// whose text is exactly the given text.

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace readferry_test {

// The same check for a callable: exactly `Exception`, exactly `text`.
template <typename Exception, typename F>
void expect_throw_text(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const Exception& e) {
        EXPECT_EQ(typeid(e), typeid(Exception));
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace readferry_test

#define EXPECT_THROW_TEXT(statement, exception_type, text)                  \
    EXPECT_THROW(                                                           \
        {                                                                   \
            try {                                                           \
                statement;                                                  \
            } catch (const exception_type& thrown_) {                       \
                EXPECT_EQ(typeid(thrown_), typeid(exception_type));         \
                EXPECT_EQ(std::string(thrown_.what()), std::string(text));  \
                throw;                                                      \
            }                                                               \
        },                                                                  \
        exception_type)
