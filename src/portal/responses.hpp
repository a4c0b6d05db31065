#pragma once

#include <string>
#include <string_view>

namespace account_web::portal {

// A 303 See Other to `location`.
struct Redirect {
    std::string location;
};

// A short plain-text answer (text/plain; charset=utf-8).
struct TextAnswer {
    unsigned status = 200;
    std::string_view body;  // a constant text
};

}  // namespace account_web::portal
