#pragma once

#include <expected>
#include <string>

namespace account_web {

// A failure that crosses a module border: what went wrong, as a human-readable display text.
// Display texts never carry secrets (keys, tokens, passwords).
struct Error {
    std::string text;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace account_web
