#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string_view>

#include "portal/app_state.hpp"

namespace account_web::portal {

// The signed-in user of a request: the claims of a valid `session` cookie, or nothing.
std::optional<AuthUser> authenticate(const boost::beast::http::fields& headers, std::string_view session_secret);

}  // namespace account_web::portal
