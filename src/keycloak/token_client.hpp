#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "portal/app_state.hpp"
#include "portal/error.hpp"

namespace account_web::portal {

// Service-account access tokens for Keycloak's admin API: the client-credentials grant at the token endpoint of
// the configured realm. A token is reused until shortly before it expires, and concurrent callers share one
// request for a new one. Error texts never hold the client secret or a token.
class OidcClient {
public:
    OidcClient(OidcConfig config, std::shared_ptr<net::HttpClient> http);
    ~OidcClient();
    OidcClient(const OidcClient&) = delete;
    OidcClient& operator=(const OidcClient&) = delete;

    boost::asio::awaitable<Result<std::string>> service_token();

    // Forgets `token` after Keycloak refused it, so the next service_token() fetches a new one. A token that has
    // already been replaced is left alone.
    void invalidate(std::string_view token);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace account_web::portal
