#pragma once

#include <optional>
#include <string>
#include <string_view>

// The message authentication the portal relies on: session tokens and Stripe's webhook signatures.
namespace account_web::crypto {

// HMAC-SHA256 of `data` under `key`, as raw bytes; nothing only when OpenSSL fails.
std::optional<std::string> hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of `bytes`.
std::string to_hex(std::string_view bytes);

// Whether `a` equals `b`, in a time that depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace account_web::crypto
