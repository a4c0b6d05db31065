#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "keycloak/admin_client.hpp"
#include "portal/app_state.hpp"

namespace account_web::routes::profile {

// Why an update failed (see keycloak::Failure: what failed, and whether repeating it can help).
using UpdateFailure = keycloak::Failure;
using UpdateResult = std::expected<void, UpdateFailure>;

// Records `plan` and `content_expires` in the attributes of the Keycloak user whose id is `sub`, keeping
// every other attribute and field of the user. The state is lent: callers co_await the call at once.
boost::asio::awaitable<UpdateResult> update_keycloak_user_attributes(const portal::AppState& state, std::string sub,
                                                                     std::string plan, bool content_expires);

}  // namespace account_web::routes::profile
