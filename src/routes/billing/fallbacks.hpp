#pragma once

#include <string_view>

#include "base/error.hpp"
#include "portal/responses.hpp"

// How checkout and portal give up: each failure sends the browser back to the billing page, with no error shown
// to it; only the failures of a Stripe call leave an event in the log.
namespace account_web::routes::billing::fallbacks {

// The one answer of every fallback: 303 to the bare billing page.
inline constexpr std::string_view billing_page = "/billing";

portal::Redirect checkout_request_failure(const Error& error);
portal::Redirect checkout_without_address();
portal::Redirect portal_without_customer_id();
portal::Redirect portal_with_malformed_customer_id();
portal::Redirect portal_request_failure(const Error& error);

}  // namespace account_web::routes::billing::fallbacks
