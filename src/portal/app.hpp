#pragma once

#include <memory>

#include "portal/app_state.hpp"
#include "base/error.hpp"
#include "portal/settings.hpp"

namespace account_web::portal {

// Builds the shared state from the settings: peers' clients and the database pool. Nothing here
// contacts a peer, so a database or peer that is down at start-up does not stop the portal.
Result<AppState> build_state(std::shared_ptr<const Settings> settings);

}  // namespace account_web::portal
