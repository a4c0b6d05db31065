#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string_view>

#include "crypto/hmac.hpp"
#include "portal/app_state.hpp"

namespace account_web::portal {

// The signed-in user of a request: the claims of a valid `session` cookie, or nothing.
// `session_key` is the session secret made ready once (crypto::HmacSha256Key).
std::optional<AuthUser> authenticate(const boost::beast::http::fields& headers,
                                     const crypto::HmacSha256Key& session_key);

}  // namespace account_web::portal
