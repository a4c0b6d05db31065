#pragma once

#include <memory>
#include <optional>
#include <string>

#include "portal/settings.hpp"

namespace account_web {
namespace db {
class Pool;
}
namespace net {
class HttpClient;
}
namespace stripe_util {
class Client;
}
namespace keycloak {
class AdminClient;
}
}  // namespace account_web

namespace account_web::portal {

struct OidcConfig {
    std::string issuer_url;
    std::string client_id;
    std::string client_secret;
    std::string redirect_url;
};

// The portal's shared state. Every handler gets its own copy; the members are shared handles,
// each safe for concurrent callers.
struct AppState {
    std::shared_ptr<db::Pool> db;
    OidcConfig oidc;
    std::shared_ptr<keycloak::AdminClient> keycloak;  // Keycloak's admin API, with the service account's tokens
    std::string stripe_webhook_secret;
    std::shared_ptr<stripe_util::Client> stripe_client;
    std::string stripe_price_id;
    std::shared_ptr<net::HttpClient> http_client;
    std::shared_ptr<const Settings> settings;
};

struct UserClaims {
    std::string sub;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::string> stripe_customer_id;
    std::optional<std::string> display_name;
    std::optional<bool> content_expires;
};

// The signed-in user, as the session guard found it.
struct AuthUser {
    UserClaims claims;
};

}  // namespace account_web::portal
