#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <string>

#include "keycloak/token_client.hpp"

namespace account_web::keycloak {

// Why a call failed; the text says what failed and never holds a secret. A failure is permanent when
// repeating the same call cannot succeed: the user is gone (404), the subject is refused, or Keycloak
// refuses the request itself (any other 4xx but 401, 408 and 429). Network failures, time-outs, 5xx, 408,
// 429 and a 401 that outlived the token refresh may pass.
struct Failure {
    std::string text;
    bool permanent = false;
};
template <typename T>
using Outcome = std::expected<T, Failure>;

// A Keycloak user as read for an update, and where it lives in the admin API.
struct User {
    std::string sub;
    std::string url;
    boost::json::value representation;
    bool token_refreshed = false;  // the update's one token refresh is spent
};

// Keycloak's admin REST API, called with the service account's token; a token refused with 401 is replaced
// once per update (its read and its write together). Safe for concurrent callers.
class AdminClient {
public:
    AdminClient(std::string issuer_url, std::shared_ptr<TokenClient> tokens, std::shared_ptr<net::HttpClient> http);

    // The user whose id is `sub`, as Keycloak holds it.
    boost::asio::awaitable<Outcome<User>> read_user(std::string sub);

    // Writes `user` back with the attributes `plan` and `content_expires` set, every other field and attribute
    // kept (Keycloak replaces the whole representation).
    boost::asio::awaitable<Outcome<void>> update_user_attributes(User user, std::string plan, bool content_expires);

    const std::shared_ptr<TokenClient>& tokens() const { return tokens_; }

private:
    std::string issuer_url_;
    std::shared_ptr<TokenClient> tokens_;
    std::shared_ptr<net::HttpClient> http_;
};

}  // namespace account_web::keycloak
