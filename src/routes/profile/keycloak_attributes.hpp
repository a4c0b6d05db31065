#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "portal/app_state.hpp"
#include "portal/error.hpp"

namespace account_web::routes::profile {

// Records `plan` and `content_expires` in the attributes of the Keycloak user whose id is `sub`, keeping
// every other attribute and field of the user. The error text says what failed and never holds a secret.
boost::asio::awaitable<Result<void>> update_keycloak_user_attributes(const portal::AppState& state, std::string sub,
                                                                     std::string plan, bool content_expires);

}  // namespace account_web::routes::profile
