/*
 * Turns the settings into the portal's running parts. build_state makes one outbound HTTP client,
 * hands it to the Keycloak token and admin clients and to the Stripe client, then adds the
 * database pool. build_router loads the static files and the billing page before that state, then
 * joins all three in a Router. Each step returns the first error it meets, and the steps after it
 * are not tried.
 */
#include "app/build_state.hpp"

#include "db/pool.hpp"
#include "keycloak/admin_client.hpp"
#include "net/http_client.hpp"
#include "routes/billing/page.hpp"
#include "stripe/client.hpp"

namespace account_web::app {

Result<portal::AppState> build_state(std::shared_ptr<const portal::Settings> settings) {
    portal::AppState state;
    net::HttpClientOptions outbound;
    outbound.connect_timeout = settings->outbound_connect_timeout;
    outbound.response_timeout = settings->outbound_response_timeout;
    outbound.extra_ca_file = settings->outbound_ca_file;
    auto http = net::HttpClient::create(std::move(outbound));
    // Without the outbound client no peer client can be built, so its error is returned as it is.
    if (!http) return std::unexpected(std::move(http.error()));
    // One outbound client for both peers, so their connections share one pool per origin.
    auto tokens = std::make_shared<keycloak::TokenClient>(
        keycloak::Realm{settings->keycloak_issuer_url, settings->keycloak_client_id, settings->keycloak_client_secret},
        *http);
    state.keycloak = std::make_shared<keycloak::AdminClient>(settings->keycloak_issuer_url, std::move(tokens), *http);
    state.stripe_client =
        std::make_shared<stripe_util::Client>(settings->stripe_api_base, settings->stripe_secret_key, *http);
    // Connections open on first use, so a database that is down now does not stop the portal.
    state.db = std::make_shared<db::Pool>(db::PoolOptions{
        settings->database_url, settings->db_pool_size, settings->db_acquire_timeout, settings->db_statement_timeout});

    // Moved last, because every line above reads through `settings`, which is null after the move.
    state.settings = std::move(settings);
    return state;
}

Result<std::shared_ptr<const Router>> build_router(std::shared_ptr<const portal::Settings> settings) {
    auto statics = portal::StaticFiles::load(settings->static_dir);
    if (!statics) return std::unexpected(std::move(statics.error()));
    auto page = routes::billing::BillingPage::create(routes::billing::PageSettings::from(*settings));
    if (!page) return std::unexpected(std::move(page.error()));
    // Called last because it takes the settings by move; the two loads above read them first.
    auto state = build_state(std::move(settings));
    if (!state) return std::unexpected(std::move(state.error()));
    return std::make_shared<const Router>(std::move(*state), std::move(*page), std::move(*statics));
}

}  // namespace account_web::app
