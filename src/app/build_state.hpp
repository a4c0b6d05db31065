#pragma once

#include <memory>

#include "app/router.hpp"
#include "base/error.hpp"
#include "portal/app_state.hpp"
#include "portal/settings.hpp"

namespace account_web::app {

// Builds the shared state from the settings: peers' clients and the database pool. Nothing here
// contacts a peer, so a database or peer that is down at start-up does not stop the portal.
Result<portal::AppState> build_state(std::shared_ptr<const portal::Settings> settings);

// Everything the server hands requests to, built from the settings in this order: the static files, the
// billing page, the shared state. The first that fails is reported.
Result<std::shared_ptr<const Router>> build_router(std::shared_ptr<const portal::Settings> settings);

}  // namespace account_web::app
