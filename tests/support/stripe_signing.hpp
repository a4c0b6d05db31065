#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace account_web::testing {

// A "stripe-signature" header value as Stripe would send it for `body`: t=<unix time>,v1=<HMAC-SHA256 hex>.
std::string sign_stripe_body(std::string_view body, std::string_view secret,
                             std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace account_web::testing
