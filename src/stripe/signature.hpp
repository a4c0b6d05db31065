#pragma once

#include <chrono>
#include <string_view>

namespace account_web::stripe_util {

// Stripe's default tolerance between a signature's timestamp and now.
inline constexpr std::chrono::seconds default_signature_tolerance{300};

// Whether `signature` (the "stripe-signature" header) authenticates `payload` under `secret`, following
// Stripe's published v1 scheme: some v1 element equals HMAC-SHA256(secret, t + "." + payload) in lower-case
// hex, and t lies within `tolerance` of `now`.
bool verify_webhook_signature(std::string_view payload, std::string_view signature, std::string_view secret,
                              std::chrono::seconds tolerance = default_signature_tolerance,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace account_web::stripe_util
