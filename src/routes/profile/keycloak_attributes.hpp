#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "keycloak/admin_client.hpp"
#include "portal/app_state.hpp"

namespace account_web::routes::profile {

// Why an update failed (see keycloak::Failure: what failed, and whether repeating it can help).
using UpdateFailure = keycloak::Failure;
using UpdateResult = std::expected<void, UpdateFailure>;
// A Keycloak user as read for an update, or why it could not be read.
using ReadUser = keycloak::Outcome<keycloak::User>;

// The state is lent to each call: callers co_await the call at once.

// Records `plan` and `content_expires` in the attributes of the Keycloak user whose id is `sub`, keeping
// every other attribute and field of the user.
boost::asio::awaitable<UpdateResult> update_keycloak_user_attributes(const portal::AppState& state, std::string sub,
                                                                     std::string plan, bool content_expires);

// The same update in its two steps, for a caller that reads the user while it does other work and writes
// only once that work says so. Reading changes nothing in Keycloak.
boost::asio::awaitable<ReadUser> read_keycloak_user(const portal::AppState& state, std::string sub);
boost::asio::awaitable<UpdateResult> write_keycloak_user_attributes(const portal::AppState& state, ReadUser user,
                                                                    std::string plan, bool content_expires);

}  // namespace account_web::routes::profile
