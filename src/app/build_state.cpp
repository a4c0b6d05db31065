#include "app/build_state.hpp"

#include "db/pool.hpp"
#include "keycloak/admin_client.hpp"
#include "net/http_client.hpp"
#include "stripe/client.hpp"

namespace account_web::app {

Result<portal::AppState> build_state(std::shared_ptr<const portal::Settings> settings) {
    portal::AppState state;
    state.oidc = {settings->keycloak_issuer_url, settings->keycloak_client_id, settings->keycloak_client_secret,
                  settings->public_origin + "/auth/callback"};
    state.stripe_webhook_secret = settings->stripe_webhook_secret;
    state.stripe_price_id = settings->stripe_price_id;

    net::HttpClientOptions outbound;
    outbound.connect_timeout = settings->outbound_connect_timeout;
    outbound.response_timeout = settings->outbound_response_timeout;
    outbound.extra_ca_file = settings->outbound_ca_file;
    auto http = net::HttpClient::create(std::move(outbound));
    if (!http) return std::unexpected(std::move(http.error()));
    state.http_client = std::move(*http);
    auto tokens = std::make_shared<keycloak::TokenClient>(
        keycloak::Realm{settings->keycloak_issuer_url, settings->keycloak_client_id, settings->keycloak_client_secret},
        state.http_client);
    state.keycloak =
        std::make_shared<keycloak::AdminClient>(settings->keycloak_issuer_url, std::move(tokens), state.http_client);
    state.stripe_client = std::make_shared<stripe_util::Client>(settings->stripe_api_base, settings->stripe_secret_key,
                                                                state.http_client);
    // Connections open on first use, so a database that is down now does not stop the portal.
    state.db = std::make_shared<db::Pool>(db::PoolOptions{
        settings->database_url, settings->db_pool_size, settings->db_acquire_timeout, settings->db_statement_timeout});

    state.settings = std::move(settings);
    return state;
}

}  // namespace account_web::app
