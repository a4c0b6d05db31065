#pragma once

#include <memory>
#include <optional>
#include <string>

#include "portal/settings.hpp"

namespace account_web {
namespace db {
class Pool;
}
namespace stripe_util {
class Client;
}
namespace keycloak {
class AdminClient;
}
}  // namespace account_web

namespace account_web::portal {

// The portal's shared state: handles to what every handler may use, each safe for concurrent callers.
// Every handler gets its own copy. Configured values are read from `settings`.
struct AppState {
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<db::Pool> db;
    std::shared_ptr<stripe_util::Client> stripe_client;
    std::shared_ptr<keycloak::AdminClient> keycloak;  // Keycloak's admin API, with the service account's tokens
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
