#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "portal/app_state.hpp"
#include "base/error.hpp"

namespace account_web::routes::profile {

// Why an update failed; the text says what failed and never holds a secret. A failure is permanent when
// repeating the same update cannot succeed: the user is gone (404), the subject is refused, or Keycloak
// refuses the request itself (any other 4xx but 401, 408 and 429). Network failures, time-outs, 5xx, 408,
// 429 and a 401 that outlived the token refresh may pass.
struct UpdateFailure {
    std::string text;
    bool permanent = false;
};
using UpdateResult = std::expected<void, UpdateFailure>;

// Records `plan` and `content_expires` in the attributes of the Keycloak user whose id is `sub`, keeping
// every other attribute and field of the user.
boost::asio::awaitable<UpdateResult> update_keycloak_user_attributes(const portal::AppState& state, std::string sub,
                                                                     std::string plan, bool content_expires);

}  // namespace account_web::routes::profile
