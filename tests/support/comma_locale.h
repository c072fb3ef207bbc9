#pragma once
// Switches the C library's number formatting to a comma decimal point for one test, to show
// that text meant for files does not follow the process locale.

#include "support/temp_dir.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace readferry_test {

// Restores LC_NUMERIC when it goes away.
class CommaDecimalLocale {
public:
    CommaDecimalLocale() : m_previous(std::setlocale(LC_NUMERIC, nullptr)) { m_active = activate(); }
    ~CommaDecimalLocale() { std::setlocale(LC_NUMERIC, m_previous.c_str()); }
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    // False when no comma locale could be installed or built; the test should then skip.
    bool active() const { return m_active; }

private:
    static bool uses_comma() {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", 3.25);
        return std::string(text) == "3,25";
    }

    bool activate() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"}) {
            if (std::setlocale(LC_NUMERIC, name) != nullptr && uses_comma()) {
                return true;
            }
        }
        {
            std::ofstream source(m_folder.file("comma.src"));
            source << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
        }
        const std::string command = "localedef -c -i '" + m_folder.file("comma.src") + "' -f UTF-8 '" +
                                    m_folder.file("xx_COMMA.UTF-8") + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == -1) {
            return false;
        }
        // LOCPATH is read by every setlocale() call.
        ::setenv("LOCPATH", m_folder.str().c_str(), 1);
        const bool set = std::setlocale(LC_NUMERIC, "xx_COMMA.UTF-8") != nullptr && uses_comma();
        ::unsetenv("LOCPATH");
        return set;
    }

    std::string m_previous;
    readferry_test::TempDir m_folder;
    bool m_active = false;
};

}  // namespace readferry_test
