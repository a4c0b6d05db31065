#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace account_web::net {
class HttpClient;
}

namespace account_web::keycloak {

// The realm the portal's service account belongs to: its issuer URL (".../realms/REALM") and the client's
// credentials.
struct Realm {
    std::string issuer_url;
    std::string client_id;
    std::string client_secret;
};

// Service-account access tokens for Keycloak's admin API: the client-credentials grant at the token endpoint of
// the configured realm. A token is reused until shortly before it expires, and concurrent callers share one
// request for a new one. Error texts never hold the client secret or a token.
class TokenClient {
public:
    TokenClient(Realm realm, std::shared_ptr<net::HttpClient> http);
    ~TokenClient();
    TokenClient(const TokenClient&) = delete;
    TokenClient& operator=(const TokenClient&) = delete;

    boost::asio::awaitable<Result<std::string>> service_token();

    // Forgets `token` after Keycloak refused it, so the next service_token() fetches a new one. A token that has
    // already been replaced is left alone.
    void invalidate(std::string_view token);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace account_web::keycloak
