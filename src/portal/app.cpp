/*
 * Fills the portal's shared state from the loaded settings.
 */
#include "portal/app.hpp"

namespace account_web::portal {

Result<AppState> build_state(std::shared_ptr<const Settings> settings) {
    AppState state;
    // The OIDC redirect URI is the public origin with "/auth/callback" appended.
    state.oidc = {settings->keycloak_issuer_url, settings->keycloak_client_id, settings->keycloak_client_secret,
                  settings->public_origin + "/auth/callback"};
    state.stripe_webhook_secret = settings->stripe_webhook_secret;
    state.stripe_price_id = settings->stripe_price_id;
    // Moved last because every line above still reads through `settings`; moving it first would
    // leave it null.
    state.settings = std::move(settings);
    return state;
}

}  // namespace account_web::portal
