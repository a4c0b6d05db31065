#include "portal/app.hpp"

#include "db/pool.hpp"

namespace account_web::portal {

Result<AppState> build_state(std::shared_ptr<const Settings> settings) {
    AppState state;
    state.oidc = {settings->keycloak_issuer_url, settings->keycloak_client_id, settings->keycloak_client_secret,
                  settings->public_origin + "/auth/callback"};
    state.stripe_webhook_secret = settings->stripe_webhook_secret;
    state.stripe_price_id = settings->stripe_price_id;
    // Connections open on first use, so a database that is down now does not stop the portal.
    state.db = std::make_shared<db::Pool>(
        db::PoolOptions{settings->database_url, settings->db_pool_size, settings->db_acquire_timeout});
    state.settings = std::move(settings);
    return state;
}

}  // namespace account_web::portal
