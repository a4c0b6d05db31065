#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace account_web::testing {

// A text parameter with a readable case name, so ctest lists the case by that name and -R selects it.
struct NamedText {
    std::string name;
    std::string text;
};

inline void PrintTo(const NamedText& param, std::ostream* out) { *out << ::testing::PrintToString(param.text); }

}  // namespace account_web::testing
